#include "platform/process/SecureFile.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <sys/stat.h>

using korvel::platform::SecureFile;

namespace {

TEST(SecureFileReadTest, ReadsWholeFilesUpToTheCap)
{
    korvel::testing::TemporaryDirectory directory;
    const auto file = directory.path() / "data";
    struct Case {
        std::size_t size;
        std::size_t cap;
        int error;
    };
    const Case cases[] = {
        {0, 10, 0},
        {1, 10, 0},
        {10, 10, 0},
        {11, 10, EFBIG},
        {0, 0, 0},
        {1, 0, EFBIG},
        {100000, 100000, 0},
        {100000, 99999, EFBIG},
        {100000, std::string::npos, 0},
    };
    for (const auto& c : cases) {
        std::string data(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i)
            data[i] = char('a' + i % 26);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
        std::string out = "left over";
        EXPECT_EQ(SecureFile::read(file, out, false, c.cap), c.error) << c.size << " of " << c.cap;
        EXPECT_EQ(out, c.error ? "" : data) << c.size << " of " << c.cap;
    }
}

TEST(SecureFileReadTest, AFileLongerThanItsStatedSizeIsReadToItsEnd)
{
    // /proc files state a size of 0 and have content.
    std::string out;
    ASSERT_EQ(SecureFile::read("/proc/self/status", out), 0);
    EXPECT_NE(out.find("VmRSS:"), std::string::npos);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(SecureFile::read("/proc/self/status", out, false, 16), EFBIG);
    EXPECT_TRUE(out.empty());
}

} // namespace
