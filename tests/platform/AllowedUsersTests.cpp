/*
 * Checks how a list of allowed users becomes a set of uids: which lines count, which files and
 * folders are refused, and when the cache has to look again. The fixture's source holds the path
 * of the list, the owner it must have and a name lookup. Tests put a list in place with write(),
 * change the file, its folder or the source, and compare what AllowedUsers::read or a Cache then
 * returns or throws.
 */
#include "platform/log/Logger.h"
#include "platform/process/AllowedUsers.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

using namespace korvel;
using korvel::platform::AllowedUsers;

namespace {

class AllowedUsersTest : public ::testing::Test {
protected:
    AllowedUsersTest()
    {
        source.path = dir.path() / "allowed-users";
        // The files belong to whoever runs the tests, so that uid is the expected owner. Names
        // come from a fixed table, so the machine's own accounts do not matter.
        source.owner = ::geteuid();
        source.userID = [](const std::string& name) -> std::optional<uid_t> {
            static const std::map<std::string, uid_t> users = {{"alice", 1500}, {"bob", 1600}, {"root", 0}};
            const auto found = users.find(name);
            if (found == users.end())
                return std::nullopt;
            return found->second;
        };
    }
    // The sinks capture a test's local vector by reference, so none may outlive its test.
    ~AllowedUsersTest() override { platform::Logger::setCaptureSink(nullptr); }

    void write(const std::string& text, mode_t mode = 0644)
    {
        // Removing first gives a new file each time. Without root, a leftover of mode 0444 could
        // not be opened for writing.
        std::filesystem::remove_all(source.path);
        std::ofstream(source.path, std::ios::binary) << text;
        ASSERT_EQ(::chmod(source.path.c_str(), mode), 0);
    }

    korvel::testing::TemporaryDirectory dir;
    AllowedUsers::Source source;
};

TEST_F(AllowedUsersTest, ReadsNamesAndUidsAndIgnoresCommentsAndBlankLines)
{
    // With a 32-bit uid_t, 4294967295 is (uid_t)-1, which chown reads as "leave unchanged", so
    // 4294967294 is the last that counts. In the duplicates case alice is 1500, so four lines give
    // two uids, 1000 and 1500.
    const std::vector<std::tuple<std::string, std::string, std::set<uid_t>>> cases = {
        {"empty file", "", {}},
        {"only comments and blanks", "# users\n\n   \n\t# more\n", {}},
        {"uids", "1000\n1001\n", {1000, 1001}},
        {"names", "alice\nbob\n", {1500, 1600}},
        {"no final newline", "1000", {1000}},
        {"blanks around, a trailing comment and CRLF", "  alice  # the admin\r\n\t1001\t\r\n", {1500, 1001}},
        {"duplicates once", "1000\n1000\nalice\n1500\n", {1000, 1500}},
        {"root by name and number", "root\n0\n", {0}},
        {"unknown name skipped", "ghost\n1000\n", {1000}},
        {"a whole-line comment hides its user", "# alice\nbob\n", {1600}},
        {"no valid uid: (uid_t)-1, too long, signed", "4294967295\n12345678901\n-5\n+5\n", {}},
        {"largest valid uid", "4294967294\n", {4294967294u}},
        {"two names on a line are not a user", "alice bob\n", {}},
    };
    for (const auto& [name, text, expected] : cases) {
        write(text);
        EXPECT_EQ(AllowedUsers::read(source), expected) << name;
    }
}

TEST_F(AllowedUsersTest, AnUnknownNameIsLogged)
{
    std::vector<std::string> lines;
    platform::Logger::setCaptureSink([&](const platform::Logger::Entry& entry) { lines.push_back(entry.message); });
    write("ghost\nalice\n");
    EXPECT_EQ(AllowedUsers::read(source), (std::set<uid_t>{1500}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"ghost\""), std::string::npos) << lines[0];
}

TEST_F(AllowedUsersTest, AMissingFileListsNobody)
{
    EXPECT_EQ(AllowedUsers::read(source), std::set<uid_t>{});
}

TEST_F(AllowedUsersTest, AFileOthersCouldHaveWrittenIsRefused)
{
    // A refusal must be an AllowedUsers::Error whose text names the path. ADD_FAILURE does not end
    // the test, so the remaining modes are still tried.
    const auto refused = [&](const std::string& why) {
        try {
            AllowedUsers::read(source);
            ADD_FAILURE() << why << ": accepted";
        } catch (const AllowedUsers::Error& error) {
            EXPECT_NE(std::string(error.what()).find(source.path.string()), std::string::npos) << error.what();
        }
    };
    // Each of these sets the group's write bit (0020), the others' (0002) or both: 0620 fails on
    // the first, 0602 on the second.
    for (const mode_t mode : {0664, 0646, 0666, 0620, 0602}) {
        write("1000\n", mode);
        refused("mode " + std::to_string(mode));
    }
    // Read-only or owner-writable modes pass.
    for (const mode_t mode : {0600, 0644, 0444, 0400}) {
        write("1000\n", mode);
        EXPECT_EQ(AllowedUsers::read(source), std::set<uid_t>{1000}) << "mode " << mode;
    }

    write("1000\n");
    // Moving the expected owner instead of the file's needs no root.
    source.owner = ::geteuid() + 1;
    refused("another owner");
    source.owner = ::geteuid();

    // A link is not followed, even to a file that would pass.
    const auto target = dir.path() / "elsewhere";
    // rename keeps owner and mode, so the link itself is the only thing left to refuse.
    std::filesystem::rename(source.path, target);
    std::filesystem::create_symlink(target, source.path);
    refused("a symbolic link");

    std::filesystem::remove(source.path);
    std::filesystem::create_directory(source.path);
    refused("a directory");
    std::filesystem::remove(source.path);
}

// Whoever may write the folder may swap in a list of its own, so such a folder is refused whatever the file.
TEST_F(AllowedUsersTest, AFolderOthersCouldWriteIsRefused)
{
    const auto folder = dir.path() / "etc";
    std::filesystem::create_directory(folder);
    source.path = folder / "allowed-users";
    write("1000\n");
    // chmod of the folder leaves the file untouched, so a cache that watched only the file would
    // miss it. The folder has to be checked at each look.
    AllowedUsers::Cache cache(source, std::chrono::nanoseconds(0));
    // Even 01777 is refused, although its sticky bit keeps other users from replacing a file they
    // do not own.
    for (const mode_t mode : {0775, 0757, 0777, 01777}) {
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        SCOPED_TRACE("folder mode " + std::to_string(mode));
        try {
            AllowedUsers::read(source);
            ADD_FAILURE() << "accepted";
        } catch (const AllowedUsers::Error& error) {
            EXPECT_NE(std::string(error.what()).find("writable"), std::string::npos) << error.what();
        }
        EXPECT_THROW(cache.current(), AllowedUsers::Error) << "the cache kept what it read before";
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        EXPECT_EQ(cache.current(), std::set<uid_t>{1000});
    }
    if (::geteuid() == 0) {
        // Giving a folder away needs root. The mode is 0755 again by now, so the owner is the only
        // reason to refuse; a gid of -1 leaves the group alone.
        ASSERT_EQ(::chown(folder.c_str(), 4242, static_cast<gid_t>(-1)), 0);
        EXPECT_THROW(AllowedUsers::read(source), AllowedUsers::Error) << "a folder of another owner";
        EXPECT_THROW(cache.current(), AllowedUsers::Error);
        ASSERT_EQ(::chown(folder.c_str(), 0, static_cast<gid_t>(-1)), 0);
    }
    // A missing folder lists nobody, as a missing file does.
    source.path = dir.path() / "absent" / "allowed-users";
    EXPECT_TRUE(AllowedUsers::read(source).empty());
}

} // namespace

namespace {

TEST_F(AllowedUsersTest, ALineHoldingANulByteIsRefused)
{
    // The system's user database sees a name only up to its first NUL byte.
    const auto byName = source.userID;
    source.userID = [byName](const std::string& name) { return byName(std::string(name.c_str())); };
    std::vector<std::string> lines;
    platform::Logger::setCaptureSink([&](const platform::Logger::Entry& entry) { lines.push_back(entry.message); });
    // The length is given because the literal would otherwise end at its first NUL: 10 bytes for
    // the alice line, 4 for bob and 6 for 1000 make 20. Passed on whole, the first line would be
    // looked up as alice and let in 1500.
    write(std::string("alice\0bob\nbob\n1000\0\n", 20));
    EXPECT_EQ(AllowedUsers::read(source), std::set<uid_t>{1600});
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(AllowedUsersTest, TheCacheReadsTheFileOnlyWhenItChanged)
{
    int lookups = 0;
    const auto byName = source.userID;
    source.userID = [&lookups, byName](const std::string& name) {
        ++lookups;
        return byName(name);
    };
    // Without the settling time of a fresh change, which would read this test's new files every time.
    AllowedUsers::Cache cache(source, std::chrono::nanoseconds(0));
    EXPECT_EQ(cache.current(), std::set<uid_t>{});

    write("alice\n");
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(cache.current(), std::set<uid_t>{1500});
    EXPECT_EQ(lookups, 1);

    // Replaced with another file, or changed in place: read again.
    write("bob\n");
    EXPECT_EQ(cache.current(), std::set<uid_t>{1600});
    std::ofstream(source.path, std::ios::binary | std::ios::app) << "alice\n";
    EXPECT_EQ(cache.current(), (std::set<uid_t>{1500, 1600}));
    // One lookup for alice, one for bob, then two for the file that holds both: 4.
    EXPECT_EQ(lookups, 4);

    // A file that cannot be trusted keeps failing, without being read again, until it changes.
    ASSERT_EQ(::chmod(source.path.c_str(), 0666), 0);
    // chmod changes neither length nor modification time, so a cache comparing only those would go
    // on answering with the old set.
    EXPECT_THROW(cache.current(), AllowedUsers::Error);
    EXPECT_THROW(cache.current(), AllowedUsers::Error);
    ASSERT_EQ(::chmod(source.path.c_str(), 0644), 0);
    EXPECT_EQ(cache.current(), (std::set<uid_t>{1500, 1600}));
    std::filesystem::remove(source.path);
    EXPECT_EQ(cache.current(), std::set<uid_t>{});

    // A file changed moments ago is read at every look: a rewrite of the same length in the same tick of the
    // clock is still seen.
    AllowedUsers::Cache settling(source);
    write("1000\n");
    EXPECT_EQ(settling.current(), std::set<uid_t>{1000});
    {
        // Opening for both reading and writing does not truncate, so five bytes replace five in
        // the same file and its length gives nothing away.
        std::ofstream out(source.path, std::ios::binary | std::ios::in | std::ios::out);
        out << "1001\n";
    }
    EXPECT_EQ(settling.current(), std::set<uid_t>{1001});
}

} // namespace
