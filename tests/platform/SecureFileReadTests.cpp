/*
 * Writes files of known content and checks what SecureFile gives back for them: an error number, 0
 * on success, and the bytes. Two tests use the read into a string, with and without a cap; the
 * last uses the read of an exact size into the caller's buffer. Table cases write one path again
 * and again, so each sets up its own content and mode.
 */
#include "platform/process/SecureFile.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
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
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before it is read.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
        // Old content shows that a refused read empties the string: 11 bytes under a cap of 10
        // give EFBIG and no text.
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
    // The stated size of 0 is under the cap, so the limit has to be held against the bytes
    // actually read.
    EXPECT_EQ(SecureFile::read("/proc/self/status", out, false, 16), EFBIG);
    EXPECT_TRUE(out.empty());
}

TEST(SecureFileReadTest, ReadsExactlyTheSizeAskedForUnderTheSameChecks)
{
    korvel::testing::TemporaryDirectory directory;
    const auto file = directory.path() / "data";
    struct Case {
        std::size_t size;
        std::size_t asked;
        mode_t mode;
        bool privateOnly;
        int error;
    };
    const Case cases[] = {
        {64, 64, 0600, true, 0},         {0, 0, 0600, true, 0},       {63, 64, 0600, true, EMSGSIZE},
        {65, 64, 0600, true, EMSGSIZE},  {64, 64, 0644, true, EPERM}, {64, 64, 0644, false, 0},
        {100000, 100000, 0600, true, 0},
    };
    for (const auto& c : cases) {
        std::string data(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i)
            data[i] = char('a' + i % 26);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
        // Truncating keeps the mode of the case before, so it is set again each time.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        std::string buffer(c.asked, '-');
        EXPECT_EQ(SecureFile::readExactly(file, buffer.data(), c.asked, c.privateOnly), c.error) << c.size;
        if (c.error == 0) {
            EXPECT_EQ(buffer, data) << c.size;
        }
    }
    // Neither a symlink nor anything but a regular file is followed or read.
    const auto link = directory.path() / "link";
    std::filesystem::create_symlink(file, link);
    char byte;
    EXPECT_EQ(SecureFile::readExactly(link, &byte, 1), ELOOP);
    const auto fifo = directory.path() / "fifo";
    // Nothing opens the other end, so an open that waits for a writer would hang the test here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(SecureFile::readExactly(fifo, &byte, 1), EINVAL);
    EXPECT_EQ(SecureFile::readExactly(directory.path() / "missing", &byte, 1), ENOENT);
}

} // namespace
