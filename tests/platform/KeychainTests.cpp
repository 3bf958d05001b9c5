/*
 * Tests the keychain stores, mostly against real files, modes, links, locks and killed processes.
 * One parameterised suite holds the behaviour the file store and the in-memory store share;
 * separate suites then cover what only one of them has: crash-proof writes and damaged or foreign
 * files on one side, forced faults and blocked calls on the other. The last tests cover the
 * process-wide choice of stores, which is global state and is reset between steps. Each test works
 * in its own temporary directory or memory store.
 */
#include "platform/bundle/Bundle.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/Keychain.h"
#include "platform/process/SecureFile.h"
#include "platform/testing/MemoryKeychain.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvel;
using namespace korvel::platform;
namespace fs = std::filesystem;

namespace {

const std::string group = "TEAM.com.korvel.vpn.shared";

// Attributes for an item in the shared test group unless told otherwise. Passing nullopt makes an
// item without a group, which is a different item from one with the same service and account in a
// group.
KeychainItemAttributes item(std::string service, std::string account, std::optional<std::string> accessGroup = group)
{
    KeychainItemAttributes a;
    a.service = std::move(service);
    a.account = std::move(account);
    a.accessGroup = std::move(accessGroup);
    return a;
}

// What is left out widens the match: without an account every account of the service matches, and
// with an explicit nullopt group items of any group do. By default only the test group is
// searched.
KeychainQuery query(std::string service, std::optional<std::string> account = std::nullopt,
                    std::optional<std::string> accessGroup = group)
{
    return KeychainQuery{std::move(service), std::move(account), std::move(accessGroup)};
}

// Collects the accounts in a set, because the order in which a store lists its items is not part
// of the shared contract.
std::set<std::string> accounts(const std::vector<KeychainItem>& items)
{
    std::set<std::string> out;
    for (const auto& i : items)
        out.insert(i.attributes.account);
    return out;
}

// lstat looks at the entry itself, so a symlink is reported and not followed. If the call fails,
// the zeroed struct yields 0, which matches none of the modes the tests expect.
mode_t modeOf(const fs::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The behaviour every store shares, run against the file store and the test double.
class KeychainContract : public ::testing::TestWithParam<std::string> {
protected:
    // The parameter picks the store, so each TEST_P below runs once per kind. The file store gets
    // a subdirectory that does not exist yet and has to create it.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        if (GetParam() == "file")
            keychain_ = std::make_unique<FileKeychain>(fs::path(dir_.path().toStdString()) / "kc");
        else
            keychain_ = std::make_unique<MemoryKeychain>();
    }
    Keychain& kc() { return *keychain_; }

    // Declared before the store: members are destroyed in reverse order, so the store is gone
    // before its directory is deleted.
    QTemporaryDir dir_;
    std::unique_ptr<Keychain> keychain_;
};

TEST_P(KeychainContract, AddAndCopyData)
{
    Bytes out;
    EXPECT_EQ(kc().copyData(query("svc", "a"), out), keychainItemNotFound);
    EXPECT_EQ(kc().add(item("svc", "a"), bytesFromString("one")), keychainSuccess);
    EXPECT_EQ(kc().add(item("svc", "a"), bytesFromString("two")), keychainDuplicateItem);
    ASSERT_EQ(kc().copyData(query("svc", "a"), out), keychainSuccess);
    EXPECT_EQ(out, bytesFromString("one")); // the duplicate add changed nothing

    // The access group is part of the key; an absent group in a query matches any.
    EXPECT_EQ(kc().add(item("svc", "a", "other.group"), bytesFromString("g2")), keychainSuccess);
    // Now three items share service and account and differ only in the group: the test group,
    // other.group and none.
    EXPECT_EQ(kc().add(item("svc", "a", std::nullopt), bytesFromString("none")), keychainSuccess);
    ASSERT_EQ(kc().copyData(query("svc", "a", "other.group"), out), keychainSuccess);
    EXPECT_EQ(out, bytesFromString("g2"));
    EXPECT_EQ(kc().copyData(query("svc", "a", "missing.group"), out), keychainItemNotFound);
    // All three items match here and the contract does not say which is returned, so only the
    // status is checked.
    EXPECT_EQ(kc().copyData(query("svc", "a", std::nullopt), out), keychainSuccess);
    EXPECT_EQ(kc().copyData(query("other-svc", "a"), out), keychainItemNotFound);

    // Empty data and empty accounts are items like any other.
    EXPECT_EQ(kc().add(item("svc", ""), Bytes{}), keychainSuccess);
    // A non-empty buffer shows that a successful read of empty data replaces what the caller had,
    // and does not leave it as it was.
    out = bytesFromString("stale");
    ASSERT_EQ(kc().copyData(query("svc", ""), out), keychainSuccess);
    EXPECT_TRUE(out.empty());
}

// Without a service a query would have no bound at all, and a remove could take every item. Each
// of the five calls refuses it before looking for matches, so the answer is keychainParam and not
// keychainItemNotFound on this empty store.
TEST_P(KeychainContract, EmptyServiceIsAParameterError)
{
    Bytes out;
    std::vector<KeychainItem> all;
    EXPECT_EQ(kc().add(item("", "a"), bytesFromString("x")), keychainParam);
    EXPECT_EQ(kc().copyData(query(""), out), keychainParam);
    EXPECT_EQ(kc().copyAll(query(""), true, all), keychainParam);
    EXPECT_EQ(kc().update(query(""), {bytesFromString("x")}), keychainParam);
    EXPECT_EQ(kc().remove(query("")), keychainParam);
}

TEST_P(KeychainContract, CopyAllWithAndWithoutData)
{
    std::vector<KeychainItem> all;
    EXPECT_EQ(kc().copyAll(query("svc"), true, all), keychainItemNotFound);
    EXPECT_TRUE(all.empty());
    for (std::string account : {"issuance-v1", "active-v1", "revoke-1"})
        ASSERT_EQ(kc().add(item("svc", account), bytesFromString("data-" + account)), keychainSuccess);
    // Two decoys: one in the same service but another group, one with a known account but another
    // service. A listing of "svc" in the test group must contain neither.
    ASSERT_EQ(kc().add(item("svc", "elsewhere", "other.group"), bytesFromString("x")), keychainSuccess);
    ASSERT_EQ(kc().add(item("another", "active-v1"), bytesFromString("x")), keychainSuccess);

    ASSERT_EQ(kc().copyAll(query("svc"), false, all), keychainSuccess);
    EXPECT_EQ(accounts(all), (std::set<std::string>{"issuance-v1", "active-v1", "revoke-1"}));
    for (const auto& i : all) {
        // Without the data flag the field stays unset, which is different from present and empty.
        EXPECT_FALSE(i.data.has_value());
        EXPECT_EQ(i.attributes.service, "svc");
        EXPECT_EQ(i.attributes.accessGroup, group);
        EXPECT_FALSE(i.attributes.synchronizable);
    }

    ASSERT_EQ(kc().copyAll(query("svc"), true, all), keychainSuccess);
    ASSERT_EQ(all.size(), 3u);
    for (const auto& i : all)
        EXPECT_EQ(i.data, bytesFromString("data-" + i.attributes.account));

    // An open group adds "elsewhere" to the three items, making four; the item of the other
    // service still stays out. The same vector is used again each time, so the sizes also show
    // that a listing replaces its contents and does not append.
    ASSERT_EQ(kc().copyAll(query("svc", std::nullopt, std::nullopt), false, all), keychainSuccess);
    EXPECT_EQ(all.size(), 4u);
    ASSERT_EQ(kc().copyAll(query("svc", "active-v1"), true, all), keychainSuccess);
    EXPECT_EQ(all.size(), 1u);
}

TEST_P(KeychainContract, Update)
{
    EXPECT_EQ(kc().update(query("svc", "a"), {bytesFromString("x")}), keychainItemNotFound);
    ASSERT_EQ(kc().add(item("svc", "a"), bytesFromString("old")), keychainSuccess);
    ASSERT_EQ(kc().add(item("svc", "b"), bytesFromString("old-b")), keychainSuccess);
    // A change with no field set is a parameter error even though the item exists.
    EXPECT_EQ(kc().update(query("svc", "a"), KeychainUpdate{}), keychainParam);

    // Sets all three fields at once, so that none of them can be lost when the item is rewritten.
    KeychainUpdate change{bytesFromString("new"), KeychainAccessibility::whenUnlocked, "a label"};
    ASSERT_EQ(kc().update(query("svc", "a"), change), keychainSuccess);
    std::vector<KeychainItem> all;
    ASSERT_EQ(kc().copyAll(query("svc", "a"), true, all), keychainSuccess);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].data, bytesFromString("new"));
    EXPECT_EQ(all[0].attributes.accessibility, KeychainAccessibility::whenUnlocked);
    EXPECT_EQ(all[0].attributes.label, "a label");
    // Greater or equal, since add and update can fall on the same clock reading.
    EXPECT_GE(all[0].attributes.modificationDate, all[0].attributes.creationDate);

    // The neighbour in the same service must be untouched by an update that named an account.
    Bytes out;
    ASSERT_EQ(kc().copyData(query("svc", "b"), out), keychainSuccess);
    EXPECT_EQ(out, bytesFromString("old-b"));

    // Without an account the update reaches every item of the service.
    ASSERT_EQ(kc().update(query("svc"), {bytesFromString("all")}), keychainSuccess);
    ASSERT_EQ(kc().copyAll(query("svc"), true, all), keychainSuccess);
    for (const auto& i : all)
        EXPECT_EQ(i.data, bytesFromString("all"));
}

TEST_P(KeychainContract, RemoveByAccountAndByService)
{
    EXPECT_EQ(kc().remove(query("svc", "a")), keychainItemNotFound);
    for (std::string account : {"a", "b", "c"})
        ASSERT_EQ(kc().add(item("svc", account), Bytes{1}), keychainSuccess);
    // Same account as one of the items removed below, but another service: the remove must not go
    // by account alone.
    ASSERT_EQ(kc().add(item("keep", "a"), Bytes{2}), keychainSuccess);

    EXPECT_EQ(kc().remove(query("svc", "a")), keychainSuccess);
    EXPECT_EQ(kc().remove(query("svc", "a")), keychainItemNotFound);
    std::vector<KeychainItem> all;
    ASSERT_EQ(kc().copyAll(query("svc"), false, all), keychainSuccess);
    EXPECT_EQ(accounts(all), (std::set<std::string>{"b", "c"}));

    EXPECT_EQ(kc().remove(query("svc")), keychainSuccess);
    EXPECT_EQ(kc().copyAll(query("svc"), false, all), keychainItemNotFound);
    Bytes out;
    EXPECT_EQ(kc().copyData(query("keep", "a"), out), keychainSuccess);
    // A removed item can be added again.
    EXPECT_EQ(kc().add(item("svc", "a"), Bytes{3}), keychainSuccess);
}

// The names given here are what SetUp compares with: "file" selects the file store, anything else
// the memory store.
INSTANTIATE_TEST_SUITE_P(Stores, KeychainContract, ::testing::Values("file", "memory"));

// For what only the file store does. It gives each test an empty temporary root and leaves it to
// the test to open stores below it, often several on one directory.
class FileKeychainTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }
    fs::path root() const { return fs::path(tmp_.path().toStdString()); }
    // Every name in the directory, in no particular order, including the lock and leftovers that
    // itemFiles leaves out.
    static std::vector<std::string> entries(const fs::path& dir)
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        return names;
    }
    // Two items of the service "svc" in kc's store, one of each account; the first one's file.
    static fs::path addTwoItems(FileKeychain& kc, const std::string& first, const std::string& second)
    {
        // The data is the first letter of the account, so "bad" holds b and "small" holds s.
        // EXPECT is used because the ASSERT macros return without a value and need a void
        // function.
        EXPECT_EQ(kc.add(item("svc", first), bytesFromString(first.substr(0, 1))), keychainSuccess);
        EXPECT_EQ(kc.add(item("svc", second), bytesFromString(second.substr(0, 1))), keychainSuccess);
        return kc.directory() / FileKeychain::fileName("svc", first, group);
    }
    // Goes by the last extension only, so the lock, temporary files and copies set aside with a
    // suffix after .item are not counted.
    static std::vector<fs::path> itemFiles(const fs::path& dir)
    {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".item")
                files.push_back(e.path());
        return files;
    }
    QTemporaryDir tmp_;
};

TEST_F(FileKeychainTest, PrivateModesWhateverTheUmask)
{
    const auto dir = root() / "a" / "b" / "store";
    // With a umask of 0 nothing is masked away, so the modes checked below must come from the
    // store itself. The umask belongs to the whole process and is therefore put back right after
    // the calls.
    mode_t old = ::umask(0);
    {
        FileKeychain kc(dir);
        ASSERT_EQ(kc.add(item("svc", "acct"), bytesFromString("secret")), keychainSuccess);
        // An update puts a new file in the item's place, so the mode of that second file needs
        // checking too.
        ASSERT_EQ(kc.update(query("svc", "acct"), {bytesFromString("secret2")}), keychainSuccess);
    }
    ::umask(old);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(root() / "a"), 0700u); // parents we create are private too
    auto files = itemFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(modeOf(files[0]), 0600u);
    EXPECT_EQ(modeOf(dir / ".lock"), 0600u);

    // A store directory that someone loosened is tightened again.
    ::chmod(dir.c_str(), 0755);
    // Opening is enough to restore the mode; no item has to be read or written first.
    FileKeychain again(dir);
    EXPECT_EQ(again.openStatus(), keychainSuccess);
    EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(FileKeychainTest, ItemsSurviveReopeningWithAllAttributes)
{
    const auto dir = root() / "store";
    KeychainItemAttributes a = item("svc", "acct");
    a.accessibility = KeychainAccessibility::whenUnlockedThisDeviceOnly;
    a.label = "label";
    {
        FileKeychain kc(dir);
        ASSERT_EQ(kc.add(a, bytesFromString("value")), keychainSuccess);
        // An item without a group, to show that the absence is stored as such and does not come
        // back as an empty string.
        ASSERT_EQ(kc.add(item("svc", "nogroup", std::nullopt), bytesFromString("v2")), keychainSuccess);
    }
    // The first store went out of scope, so all that is read here comes from the files.
    FileKeychain kc(dir);
    std::vector<KeychainItem> all;
    ASSERT_EQ(kc.copyAll(query("svc", std::nullopt, std::nullopt), true, all), keychainSuccess);
    ASSERT_EQ(all.size(), 2u);
    // The listing has no fixed order, so the two results are told apart by account.
    const auto& stored = all[0].attributes.account == "acct" ? all[0] : all[1];
    const auto& other = all[0].attributes.account == "acct" ? all[1] : all[0];
    EXPECT_EQ(stored.attributes.accessibility, KeychainAccessibility::whenUnlockedThisDeviceOnly);
    EXPECT_EQ(stored.attributes.label, "label");
    EXPECT_EQ(stored.attributes.accessGroup, group);
    EXPECT_EQ(stored.data, bytesFromString("value"));
    EXPECT_GT(stored.attributes.creationDate, Date{});
    EXPECT_EQ(other.attributes.accessGroup, std::nullopt);
    EXPECT_EQ(other.data, bytesFromString("v2"));
}

TEST_F(FileKeychainTest, AnUpdateThatChangesNothingLeavesTheFileAsItIs)
{
    FileKeychain kc(root() / "store");
    KeychainItemAttributes stored = item("svc", "a");
    stored.accessibility = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
    stored.label = "label";
    ASSERT_EQ(kc.add(stored, bytesFromString("value")), keychainSuccess);
    const auto file = kc.directory() / FileKeychain::fileName("svc", "a", group);
    // Every write puts a new file in place.
    const auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_ino;
    };
    // The cases run in this order on one item, and each starts from what the one before left. "the
    // data back" is a write only because "other data" has just stored something else.
    const struct {
        const char* what;
        KeychainUpdate update;
        bool writes;
    } cases[] = {
        {"the same data", {bytesFromString("value"), std::nullopt, std::nullopt}, false},
        {"the same of everything",
         {bytesFromString("value"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly, "label"},
         false},
        {"the same label", {std::nullopt, std::nullopt, "label"}, false},
        {"other data", {bytesFromString("other"), std::nullopt, std::nullopt}, true},
        {"the data back, another accessibility",
         {bytesFromString("value"), KeychainAccessibility::whenUnlocked, std::nullopt},
         true},
        {"another label only", {std::nullopt, std::nullopt, "another"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = inode();
        EXPECT_EQ(kc.update(query("svc", "a"), c.update), keychainSuccess);
        EXPECT_EQ(inode() != before, c.writes);
    }
    std::vector<KeychainItem> all;
    // Read through a second store opened for this call, so the result comes from disk and not from
    // what kc remembers.
    ASSERT_EQ(FileKeychain(kc.directory()).copyAll(query("svc", "a"), true, all), keychainSuccess);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].data, bytesFromString("value"));
    EXPECT_EQ(all[0].attributes.accessibility, KeychainAccessibility::whenUnlocked);
    EXPECT_EQ(all[0].attributes.label, "another");

    // Of several matching items only the one the update changes is written.
    ASSERT_EQ(kc.add(item("svc", "b"), bytesFromString("other")), keychainSuccess);
    const auto untouched = inode();
    // Item a already holds "value" and item b holds "other". The query matches both, but only b
    // differs from the change and is rewritten.
    EXPECT_EQ(kc.update(query("svc"), {bytesFromString("value")}), keychainSuccess);
    EXPECT_EQ(inode(), untouched);
    Bytes out;
    ASSERT_EQ(kc.copyData(query("svc", "b"), out), keychainSuccess);
    EXPECT_EQ(out, bytesFromString("value"));
}

TEST_F(FileKeychainTest, OutsideTextNeverChoosesThePath)
{
    const auto dir = root() / "store";
    FileKeychain kc(dir);
    // Path separators, parent steps, an embedded NUL (the length 10 keeps it), a name far above
    // the usual limit of 255 bytes, the name of the store's own lock file, and non-ASCII text.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"../../escape", "../../../etc/passwd"},
        {"/absolute", "a/b/c"},
        {"svc", std::string("nul\0inside", 10)},
        {"svc", std::string(5000, 'x')}, // longer than any file name
        {"svc", ".lock"},
        {"svc", "名前"},
    };
    for (const auto& [service, account] : keys)
        ASSERT_EQ(kc.add(item(service, account), bytesFromString(account)), keychainSuccess) << account;
    // One file for each pair: no two keys share a file and none was written elsewhere.
    EXPECT_EQ(itemFiles(dir).size(), keys.size());
    for (const auto& name : entries(dir)) {
        if (name == ".lock")
            continue;
        // 64 lower-case hex digits and the five characters of ".item". The next check finds the
        // first other character at index 64, the dot, so nothing of the service or account shows
        // in the name.
        EXPECT_EQ(name.size(), 64u + 5u) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 64u) << name;
    }
    EXPECT_EQ(entries(root()).size(), 1u); // nothing was written beside the store
    // Reading each one back shows that the exact key was stored, including the part after the NUL.
    for (const auto& [service, account] : keys) {
        Bytes out;
        ASSERT_EQ(kc.copyData(query(service, account), out), keychainSuccess);
        EXPECT_EQ(out, bytesFromString(account));
    }
    // Text that cannot be stored as UTF-8 is refused rather than altered.
    EXPECT_EQ(kc.add(item("svc", "\xff\xfe"), Bytes{1}), keychainParam);
}

TEST_F(FileKeychainTest, DamagedItemFile)
{
    const auto dir = root() / "store";
    FileKeychain kc(dir);
    const auto badFile = addTwoItems(kc, "bad", "good");
    // Truncates and rewrites in place, so the name and mode of a valid item remain and only the
    // content is bad.
    std::ofstream(badFile, std::ios::trunc) << "{not json";

    Bytes out;
    // Damage is reported as such and not as a missing item, so a caller does not take lost data
    // for data that was never there.
    EXPECT_EQ(kc.copyData(query("svc", "bad"), out), keychainDecode);
    EXPECT_EQ(kc.update(query("svc", "bad"), {Bytes{1}}), keychainDecode);
    std::vector<KeychainItem> all;
    ASSERT_EQ(kc.copyAll(query("svc"), true, all), keychainSuccess); // a listing skips it
    EXPECT_EQ(accounts(all), (std::set<std::string>{"good"}));

    // The damaged item can be replaced by an add, and removed.
    EXPECT_EQ(kc.add(item("svc", "bad"), bytesFromString("fresh")), keychainSuccess);
    ASSERT_EQ(kc.copyData(query("svc", "bad"), out), keychainSuccess);
    EXPECT_EQ(out, bytesFromString("fresh"));
    // Well-formed JSON this time, but an array and no item. A remove succeeds without needing the
    // content to be readable.
    std::ofstream(badFile, std::ios::trunc) << "[]";
    EXPECT_EQ(kc.remove(query("svc", "bad")), keychainSuccess);
    EXPECT_FALSE(fs::exists(badFile));

    // Set aside, the damaged text is kept beside as it was; an older such copy is never replaced, the next one
    // takes the next number.
    const auto textOf = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // += appends to the file name itself, giving name.item.corrupt; the / operator would look for
    // a file inside the item.
    const auto aside = [&](const char* suffix) {
        auto path = badFile;
        path += suffix;
        return path;
    };
    std::ofstream(badFile, std::ios::trunc) << "{damaged";
    // An earlier copy takes the plain name, so this round must use .corrupt.1 and the next one
    // .corrupt.2.
    std::ofstream(aside(".corrupt")) << "older";
    EXPECT_EQ(kc.setAside(query("svc", "bad")), keychainSuccess);
    EXPECT_EQ(textOf(aside(".corrupt")), "older");
    EXPECT_EQ(textOf(aside(".corrupt.1")), "{damaged");
    std::ofstream(badFile, std::ios::trunc) << "{damaged again";
    EXPECT_EQ(kc.setAside(query("svc", "bad")), keychainSuccess);
    EXPECT_EQ(textOf(aside(".corrupt")), "older");
    EXPECT_EQ(textOf(aside(".corrupt.1")), "{damaged");
    EXPECT_EQ(textOf(aside(".corrupt.2")), "{damaged again");
    // After setting aside, the item counts as missing and no longer as damaged, and a second
    // attempt finds nothing to move.
    EXPECT_EQ(kc.copyData(query("svc", "bad"), out), keychainItemNotFound);
    EXPECT_EQ(kc.setAside(query("svc", "bad")), keychainItemNotFound);
    ASSERT_EQ(kc.copyAll(query("svc"), true, all), keychainSuccess);
    EXPECT_EQ(accounts(all), (std::set<std::string>{"good"}));

    // Any copy says the item was set aside; a file of a name alike, or another item, does not.
    EXPECT_TRUE(kc.holdsSetAside(query("svc", "bad")));
    EXPECT_FALSE(kc.holdsSetAside(query("svc", "good")));
    // Leaves only .corrupt.2, so the question cannot be answered by looking for the plain name,
    // nor by counting up from 1 until a gap.
    fs::remove(aside(".corrupt"));
    fs::remove(aside(".corrupt.1"));
    EXPECT_TRUE(kc.holdsSetAside(query("svc", "bad"))) << "a numbered copy alone";
    fs::remove(aside(".corrupt.2"));
    // Three near misses: a longer word, a number followed by a letter, and a dot without a number.
    // Only the bare suffix or one with a full number counts.
    std::ofstream(aside(".corrupted")) << "other";
    std::ofstream(aside(".corrupt.2x")) << "other";
    std::ofstream(aside(".corrupt.")) << "other";
    EXPECT_FALSE(kc.holdsSetAside(query("svc", "bad")));
}

// An item file larger than any item is not read (a huge one would stall every call); an item that large is
// refused, so the store never writes what it would not read back.
TEST_F(FileKeychainTest, ItemsLargerThanTheMaximumAreNeitherReadNorWritten)
{
    const auto dir = root() / "store";
    FileKeychain kc(dir);
    const auto file = addTwoItems(kc, "big", "small");
    {
        std::ifstream in(file);
        std::string text(std::istreambuf_iterator<char>(in), {});
        // Still a well-formed item, only with data past the maximum.
        const auto data = text.find("\"data\":\"");
        ASSERT_NE(data, std::string::npos);
        // The 8 skips "data":" including the opening quote, so the letters go in at the start of
        // the Base64 text. Rounding the count down to a multiple of 4 adds whole groups only, so
        // the text stays valid Base64 and size is the only thing wrong.
        text.insert(data + 8, std::string(FileKeychain::maximumItemBytes / 4 * 4, 'A'));
        std::ofstream(file, std::ios::trunc) << text;
    }
    // Guards the setup: the rounding drops at most three letters, and the rest of the item more
    // than makes up for them.
    ASSERT_GT(fs::file_size(file), FileKeychain::maximumItemBytes);

    Bytes out;
    EXPECT_EQ(kc.copyData(query("svc", "big"), out), keychainDecode);
    std::vector<KeychainItem> all;
    // The listing skips the oversized file as it does a damaged one and still succeeds.
    ASSERT_EQ(kc.copyAll(query("svc"), false, all), keychainSuccess);
    EXPECT_EQ(accounts(all), (std::set<std::string>{"small"}));

    // The data alone is as large as the whole file may be. Base64 makes 4 characters of every 3
    // bytes and the attributes come on top, so the item file would be past the limit.
    const Bytes tooLarge(FileKeychain::maximumItemBytes, 7);
    EXPECT_EQ(kc.add(item("svc", "other"), tooLarge), keychainParam);
    // Refused before anything is written: the old value "s" must still be readable at the end.
    EXPECT_EQ(kc.update(query("svc", "small"), {tooLarge}), keychainParam);
    EXPECT_FALSE(fs::exists(dir / FileKeychain::fileName("svc", "other", group)));
    ASSERT_EQ(kc.copyData(query("svc", "small"), out), keychainSuccess);
    EXPECT_EQ(out, bytesFromString("s"));
}

// A call about one item (account and access group named) opens that item's file alone, however many others
// the store holds; a listing reads them all.
TEST_F(FileKeychainTest, ACallAboutOneItemReadsOnlyItsFile)
{
    const auto dir = root() / "store";
    FileKeychain kc(dir);
    for (const char* account : {"a", "b", "c"})
        ASSERT_EQ(kc.add(item("svc", account), bytesFromString(account)), keychainSuccess);
    ASSERT_EQ(kc.add(item("svc", "nogroup", std::nullopt), bytesFromString("n")), keychainSuccess);

    // Asks the kernel which files are opened, so the test does not rely on counters in the store.
    // Non-blocking, so that reading ends with an error once the queue is empty and does not wait
    // for more.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_OPEN), 0);
    // Drains all events since the last call and returns the item names among them. Because each
    // call empties the queue, a check sees only the opens made by the store call just before it.
    const auto opened = [watch] {
        std::set<std::string> names;
        // The events are read as structs straight out of this buffer, so it needs their alignment.
        alignas(inotify_event) char buffer[16384];
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                // Leaves out the lock and temporary files, which any call may open. An event with
                // len 0 carries no name and cannot be tested.
                if (event->len > 0 && std::string_view(event->name).ends_with(".item"))
                    names.insert(event->name);
                // Events vary in length: the header is followed by len bytes of name, padding
                // included, and the next header begins right after.
                p += sizeof(inotify_event) + event->len;
            }
        return names;
    };
    const std::set<std::string> onlyB = {FileKeychain::fileName("svc", "b", group)};

    Bytes out;
    ASSERT_EQ(kc.copyData(query("svc", "b"), out), keychainSuccess);
    EXPECT_EQ(opened(), onlyB) << "copyData";
    ASSERT_EQ(kc.update(query("svc", "b"), {bytesFromString("b2")}), keychainSuccess);
    EXPECT_EQ(opened(), onlyB) << "update";
    // A duplicate is recognised by opening the one file that the key leads to, with no search
    // through the others.
    EXPECT_EQ(kc.add(item("svc", "b"), bytesFromString("again")), keychainDuplicateItem);
    EXPECT_EQ(opened(), onlyB) << "add";
    ASSERT_EQ(kc.remove(query("svc", "b")), keychainSuccess);
    EXPECT_EQ(opened(), onlyB) << "remove";
    EXPECT_EQ(kc.copyData(query("svc", "b"), out), keychainItemNotFound);
    (void)opened();

    // Without the access group a query may match items of any group: every file is read.
    ASSERT_EQ(kc.copyData(query("svc", "nogroup", std::nullopt), out), keychainSuccess);
    EXPECT_EQ(out, bytesFromString("n"));
    // a, c and nogroup; b was removed above.
    EXPECT_EQ(opened().size(), 3u);
    ::close(watch);
}

// A store keeps what it decoded of each file, but answers from the file as it is now: another store's change of
// the same length, a file put back from before, one damaged in place and one removed are all seen, both by the
// calls that read every file (no access group) and by those that read only the item's.
TEST_F(FileKeychainTest, EveryChangeOfAnItemFileIsSeen)
{
    // Runs everything twice. Without a group the items are stored with none and the query matches
    // any, so every file is read; with the group named only the item's own file is.
    for (const auto& accessGroup : {std::optional<std::string>(), std::optional<std::string>(group)}) {
        SCOPED_TRACE(accessGroup ? "one file" : "every file");
        const auto dir = root() / (accessGroup ? "one" : "every");
        // Two stores on one directory. kc does the reading, and other makes changes that kc is not
        // told about.
        FileKeychain kc(dir);
        FileKeychain other(dir);
        const auto mine = query("svc", "a", accessGroup);
        ASSERT_EQ(kc.add(item("svc", "a", accessGroup), bytesFromString("one")), keychainSuccess);
        ASSERT_EQ(kc.add(item("svc", "b", accessGroup), bytesFromString("bee")), keychainSuccess);
        const auto name = FileKeychain::fileName("svc", "a", accessGroup);
        // Gives the text on success and the status as a string otherwise, so each step is one
        // comparison and a wrong status shows in the failure message.
        const auto data = [&](const KeychainQuery& q) {
            Bytes out;
            const auto status = kc.copyData(q, out);
            return status == keychainSuccess ? stringFromBytes(out) : "status " + std::to_string(status);
        };
        // Not just a check: the read gives the store a chance to remember the decoded item, which
        // the following steps then make out of date.
        EXPECT_EQ(data(mine), "one");
        std::string before;
        ASSERT_EQ(SecureFile::read(dir / name, before), 0);

        ASSERT_EQ(other.update(mine, {bytesFromString("two")}), keychainSuccess);
        EXPECT_EQ(data(mine), "two");

        // Puts the earlier text back as a new file. Content and length are those the store has
        // already seen once, and the answer must change back with it.
        ASSERT_EQ(SecureFile::writeAtomically(dir, name, before, 0600), 0);
        EXPECT_EQ(data(mine), "one");

        // In place and of the same length: the file keeps its inode.
        auto damaged = before;
        // Turns the key "data" into "xata" by one character: still valid JSON of the same length,
        // but without the member an item needs.
        damaged[damaged.find("\"data\"") + 1] = 'x';
        {
            // Opening for both in and out overwrites from the start without truncating, so inode
            // and size stay the same and a check of those two alone would miss the change.
            std::ofstream out(dir / name, std::ios::binary | std::ios::in | std::ios::out);
            out << damaged;
        }
        EXPECT_EQ(data(mine), "status " + std::to_string(keychainDecode));

        ASSERT_EQ(other.remove(mine), keychainSuccess);
        EXPECT_EQ(data(mine), "status " + std::to_string(keychainItemNotFound));
        // The neighbour is unaffected by all that was done to a.
        EXPECT_EQ(data(query("svc", "b", accessGroup)), "bee");
    }
}

TEST_F(FileKeychainTest, EntriesThatAreNotOurPrivateFilesAreSkippedAsUnreadable)
{
    const auto dir = root() / "store";
    struct Case {
        const char* name;
        // Creates the odd entry at the given path. The second argument is a valid item file
        // outside the store, used by the link and, for its directory, by the socket case.
        std::function<void(const fs::path& entry, const fs::path& validItem)> make;
    };
    const std::vector<Case> cases = {
        // Opened without O_NONBLOCK, a FIFO would block every call until someone writes to it.
        {"fifo", [](const fs::path& entry, const fs::path&) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }},
        {"directory", [](const fs::path& entry, const fs::path&) { fs::create_directory(entry); }},
        {"symlink", [](const fs::path& entry, const fs::path& valid) { fs::create_symlink(valid, entry); }},
        {"a socket",
         [](const fs::path& entry, const fs::path& valid) {
             // Bound at a short name (an item's whole path is too long for one) and moved into place.
             const auto bound = valid.parent_path() / "s";
             // A Unix socket leaves a node in the file system that stays after the descriptor is
             // closed, so it can be renamed like a file.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // Strictly less, which leaves room for the terminating NUL that strcpy writes into
             // the fixed-size array.
             ASSERT_LT(bound.native().size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, bound.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
             fs::rename(bound, entry);
         }},
        {"deeply nested",
         [](const fs::path& entry, const fs::path&) {
             // A regular file of ours this time, whose nesting is far too deep to parse. It has to
             // end as a decoding failure and not exhaust the stack.
             std::ofstream(entry) << std::string(100000, '[') << std::string(100000, ']');
             ::chmod(entry.c_str(), 0600);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty store, so an entry that could not be removed in one case
        // does not affect the next.
        fs::remove_all(dir);
        FileKeychain kc(dir);
        ASSERT_EQ(kc.add(item("svc", "good"), bytesFromString("g")), keychainSuccess);
        ASSERT_EQ(kc.add(item("svc", "model"), bytesFromString("m")), keychainSuccess);
        // A valid item file outside the store, written by the store under the name it will be found at.
        const auto entry = dir / FileKeychain::fileName("svc", "bad", group);
        const auto outside = root() / "outside.item";
        fs::remove(outside);
        {
            // The file name depends on service, account and group and not on the directory. An
            // item written by another store therefore has the very name under which kc will look
            // for it.
            FileKeychain source(root() / "source");
            ASSERT_EQ(source.add(item("svc", "bad"), bytesFromString("planted")), keychainSuccess);
            fs::copy_file(root() / "source" / entry.filename(), outside);
            fs::remove_all(root() / "source");
        }
        c.make(entry, outside);

        Bytes out;
        // The symlink leads to a readable, valid item for exactly this key. Its content "planted"
        // must not be returned, so the entry itself is judged and not what it points to.
        EXPECT_EQ(kc.copyData(query("svc", "bad"), out), keychainDecode);
        EXPECT_TRUE(out.empty());
        std::vector<KeychainItem> all;
        ASSERT_EQ(kc.copyAll(query("svc"), true, all), keychainSuccess);
        EXPECT_EQ(accounts(all), (std::set<std::string>{"good", "model"}));
        // The odd entry must affect only its own item: adding, updating, reading and removing
        // others go on working beside it.
        EXPECT_EQ(kc.add(item("svc", "other"), Bytes{1}), keychainSuccess);
        EXPECT_EQ(kc.update(query("svc", "good"), {Bytes{2}}), keychainSuccess);
        ASSERT_EQ(kc.copyData(query("svc", "good"), out), keychainSuccess);
        EXPECT_EQ(out, Bytes{2});
        EXPECT_EQ(kc.remove(query("svc", "model")), keychainSuccess);

        // Set aside, the entry is kept beside the items as it was and the name is free for a new item.
        EXPECT_EQ(kc.setAside(query("svc", "bad")), keychainSuccess);
        auto aside = entry;
        aside += ".corrupt";
        // symlink_status looks at the link itself. Plain fs::exists would follow it and ask about
        // the target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
        EXPECT_EQ(kc.copyData(query("svc", "bad"), out), keychainItemNotFound);
        // With the entry out of the way the add creates an ordinary new item under the same name.
        EXPECT_EQ(kc.add(item("svc", "bad"), bytesFromString("fresh")), keychainSuccess);
        ASSERT_EQ(kc.copyData(query("svc", "bad"), out), keychainSuccess);
        EXPECT_EQ(out, bytesFromString("fresh"));
        EXPECT_TRUE(fs::exists(outside)) << "a link's target is left alone";
    }
}

// A lock that is not our own regular file would fail or hang every call; it is replaced at once.
TEST_F(FileKeychainTest, ALockThatIsNotOurRegularFileIsReplaced)
{
    const auto dir = root() / "store";
    const auto target = root() / "target";
    struct Case {
        const char* name;
        // Puts something unsuitable where the lock belongs; the proper lock has been deleted just
        // before.
        std::function<void(const fs::path& lock)> make;
    };
    const std::vector<Case> cases = {
        {"symlink", [&](const fs::path& lock) { fs::create_symlink(target, lock); }},
        {"fifo", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"directory",
         [](const fs::path& lock) {
             // The directory is given content, because an empty one could be replaced by a plain
             // rmdir.
             fs::create_directory(lock);
             std::ofstream(lock / "inside") << "x";
         }},
        {"mode 0000",
         [](const fs::path& lock) {
             std::ofstream(lock) << "";
             ::chmod(lock.c_str(), 0);
         }},
        {"another owner's file",
         [](const fs::path& lock) {
             std::ofstream(lock) << "";
             // Only root can give a file away. For other users the case still runs, with an
             // ordinary empty file of their own as the lock.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        {
            // Creates the store and an item, then closes it, so no open lock is held while the
            // file is exchanged.
            FileKeychain first(dir);
            ASSERT_EQ(first.add(item("svc", "kept"), bytesFromString("k")), keychainSuccess);
        }
        // Written anew for each case. Its text is compared at the end to show that the symlink was
        // replaced and its target neither opened for writing nor truncated.
        std::ofstream(target) << "not a lock";
        fs::remove(dir / ".lock");
        c.make(dir / ".lock");

        FileKeychain kc(dir);
        EXPECT_EQ(kc.openStatus(), keychainSuccess);
        Bytes out;
        // The store is not just open but usable, and replacing the lock has not cost the item.
        ASSERT_EQ(kc.copyData(query("svc", "kept"), out), keychainSuccess);
        EXPECT_EQ(out, bytesFromString("k"));
        const auto status = fs::symlink_status(dir / ".lock");
        EXPECT_EQ(status.type(), fs::file_type::regular);
        EXPECT_EQ(modeOf(dir / ".lock"), 0600u);
        struct stat st {};
        ASSERT_EQ(::lstat((dir / ".lock").c_str(), &st), 0);
        // The replacement must belong to this process, which matters where the old lock was
        // another user's.
        EXPECT_EQ(st.st_uid, ::geteuid());
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a lock");
    }
}

// An intact item of ours whose mode was loosened (a backup put back with 0644) is tightened to 0600 and used.
TEST_F(FileKeychainTest, AnItemOfOursWithLooseModesIsTightenedAndKept)
{
    const auto dir = root() / "store";
    // Too open, too closed and plainly odd modes. Even with 0000 the owner may change the mode of
    // a file, so the store can repair it before reading. The trace shows these in decimal: 0644
    // appears as 420.
    for (mode_t mode : {0644, 0620, 0604, 0400, 0700, 0000}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir);
        FileKeychain kc(dir);
        ASSERT_EQ(kc.add(item("svc", "loose"), bytesFromString("kept")), keychainSuccess);
        const auto file = dir / FileKeychain::fileName("svc", "loose", group);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        Bytes out;
        ASSERT_EQ(kc.copyData(query("svc", "loose"), out), keychainSuccess);
        EXPECT_EQ(out, bytesFromString("kept"));
        EXPECT_EQ(modeOf(file), 0600u);
        // Still a single item file: it was repaired in place and not copied under another name.
        EXPECT_EQ(itemFiles(dir).size(), 1u);
    }
}

// An item of another user (a backup restored as someone else) is never read, replaced or removed: each call
// about it answers keychainNoAccessForItem and the file stays as it is; the other items are served.
TEST_F(FileKeychainTest, AnItemOfAnotherOwnerIsRefusedAndLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    const auto dir = root() / "store";
    FileKeychain kc(dir);
    ASSERT_EQ(kc.add(item("svc", "given"), bytesFromString("v")), keychainSuccess);
    ASSERT_EQ(kc.add(item("svc", "mine"), bytesFromString("m")), keychainSuccess);
    const auto file = dir / FileKeychain::fileName("svc", "given", group);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    // Readable by everyone, so the mode gives no reason to refuse; the owner is what counts.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    Bytes out;
    EXPECT_EQ(kc.copyData(query("svc", "given"), out), keychainNoAccessForItem);
    EXPECT_EQ(kc.update(query("svc", "given"), {Bytes{1}}), keychainNoAccessForItem);
    // A damaged item may be replaced by an add, one of another owner may not.
    EXPECT_EQ(kc.add(item("svc", "given"), Bytes{1}), keychainNoAccessForItem);
    EXPECT_EQ(kc.remove(query("svc", "given")), keychainNoAccessForItem);
    std::vector<KeychainItem> all;
    // The listing succeeds without it, in contrast to an item that cannot be read for the moment.
    ASSERT_EQ(kc.copyAll(query("svc"), true, all), keychainSuccess);
    EXPECT_EQ(accounts(all), (std::set<std::string>{"mine"}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    // The loose mode is still there: tightening is done only on files of our own.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(itemFiles(dir).size(), 2u);
}

// An item file that cannot be opened now (here another holder's lease, as EMFILE or EIO would) is no damage: the
// calls that need it fail with keychainIO, nothing is set aside or removed, and later it reads as before.
TEST_F(FileKeychainTest, AnItemThatCannotBeReadNowIsKeptAndFailsTheCallsThatNeedIt)
{
    const auto dir = root() / "store";
    FileKeychain kc(dir);
    ASSERT_EQ(kc.add(item("svc", "busy"), bytesFromString("b")), keychainSuccess);
    ASSERT_EQ(kc.add(item("svc", "other"), bytesFromString("o")), keychainSuccess);
    const auto file = dir / FileKeychain::fileName("svc", "busy", group);
    // While a write lease is held, another open with O_NONBLOCK fails at once and does not wait
    // for the holder. That gives a temporary failure on an otherwise intact file.
    const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // Breaking the lease signals its holder, this process.
    const auto previous = std::signal(SIGIO, SIG_IGN);
    if (::fcntl(holder, F_SETLEASE, F_WRLCK) != 0) {
        ::close(holder);
        std::signal(SIGIO, previous);
        GTEST_SKIP() << "no leases on this filesystem";
    }
    Bytes out;
    EXPECT_EQ(kc.copyData(query("svc", "busy"), out), keychainIO);
    EXPECT_EQ(kc.update(query("svc", "busy"), {Bytes{1}}), keychainIO);
    // An add must not treat this file like a damaged one and write over it, since its content is
    // still good.
    EXPECT_EQ(kc.add(item("svc", "busy"), Bytes{1}), keychainIO);
    // Even a remove fails, as the store cannot make sure what it would be deleting.
    EXPECT_EQ(kc.remove(query("svc", "busy")), keychainIO);
    std::vector<KeychainItem> all;
    EXPECT_EQ(kc.copyAll(query("svc"), true, all), keychainIO) << "a listing would miss the item";
    // Only the item concerned is blocked; a call that names another one does not touch the leased
    // file.
    ASSERT_EQ(kc.copyData(query("svc", "other"), out), keychainSuccess);
    EXPECT_EQ(out, bytesFromString("o"));
    ::fcntl(holder, F_SETLEASE, F_UNLCK);
    ::close(holder);
    std::signal(SIGIO, previous);

    ASSERT_EQ(kc.copyData(query("svc", "busy"), out), keychainSuccess);
    EXPECT_EQ(out, bytesFromString("b"));
    EXPECT_EQ(entries(dir).size(), 3u) << "two items and the lock, nothing set aside";
}

TEST_F(FileKeychainTest, ItemDataIsStrictBase64)
{
    const auto dir = root() / "store";
    FileKeychain kc(dir);
    // "fo" is two bytes, which Base64 writes as Zm8= with one padding character. That allows a
    // missing padding to be tested.
    ASSERT_EQ(kc.add(item("svc", "acct"), bytesFromString("fo")), keychainSuccess);
    const auto file = dir / FileKeychain::fileName("svc", "acct", group);
    std::string content;
    {
        std::ifstream in(file);
        // Reads up to a NUL, which JSON text does not contain, so the whole file ends up in
        // content.
        std::getline(in, content, '\0');
    }
    const auto at = content.find("\"Zm8=\"");
    ASSERT_NE(at, std::string::npos);
    // "Zm\u00e9" is valid JSON text; a decoder that reads bytes above 0x7F as characters takes it for data.
    for (const std::string& bad : {std::string("\"Zm\xc3\xa9\""), std::string("\"Zm8\""), std::string("\" Zm8=\"")}) {
        std::string damaged = content;
        // The 6 covers the four Base64 characters and both quotes. The replacements bring their
        // own quotes, so the JSON stays well formed and only the data is at fault: a non-ASCII
        // character, missing padding, a leading space.
        damaged.replace(at, 6, bad);
        EXPECT_FALSE(FileKeychain::decodeItem(damaged)) << bad;
    }
    // The unchanged text decodes, so the refusals above come from the replacement and nothing
    // else.
    EXPECT_TRUE(FileKeychain::decodeItem(content));
}

TEST_F(FileKeychainTest, StaleTemporaryFilesAreRemovedOnOpen)
{
    const auto dir = root() / "store";
    {
        // Opened and closed once so that the directory exists before a leftover is placed in it.
        FileKeychain kc(dir);
    }
    // Looks like the temporary file of a writer that died before its rename. It may hold secret
    // data, so it must not lie around until the item is next written.
    std::ofstream(dir / ".tmp-0123456789abcdef") << "half a secret";
    FileKeychain kc(dir);
    EXPECT_FALSE(fs::exists(dir / ".tmp-0123456789abcdef"));
}

TEST_F(FileKeychainTest, UnusableDirectory)
{
    // A plain file where the directory should be.
    std::ofstream(root() / "file") << "x";
    // The constructor does not throw; it keeps the reason, and each later call answers with it.
    FileKeychain onFile(root() / "file");
    Bytes out;
    EXPECT_EQ(onFile.copyData(query("svc", "a"), out), keychainIO);
    EXPECT_EQ(onFile.add(item("svc", "a"), Bytes{1}), keychainIO);

    // A relative path would mean a different store depending on the working directory, so it is
    // refused.
    FileKeychain relative(fs::path("relative/dir"));
    EXPECT_EQ(relative.openStatus(), keychainIO);

    // A directory owned by someone else is refused (needs root to set up).
    if (::geteuid() == 0) {
        const auto foreign = root() / "foreign";
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        FileKeychain kc(foreign);
        // A different status from the plain file above, so a caller can tell a directory that is
        // not ours from one that does not work.
        EXPECT_EQ(kc.add(item("svc", "a"), Bytes{1}), keychainInteractionNotAllowed);
    }
}

// A value whose every byte is derived from its first: a torn write cannot pass for a whole one.
Bytes generation(std::uint32_t n)
{
    Bytes b(64 * 1024 + n % 7, static_cast<std::uint8_t>(n * 31 + 7));
    b[0] = static_cast<std::uint8_t>(n);
    return b;
}

// The first byte holds only the low 8 bits of n, so the search starts there and goes on in steps
// of 256, at most 16 candidates below 4096. That bound has to match the modulus the writing
// process uses.
bool isWholeGeneration(const Bytes& b)
{
    if (b.empty())
        return false;
    for (std::uint32_t n = b[0]; n < 4096; n += 256)
        if (b == generation(n))
            return true;
    return false;
}

TEST_F(FileKeychainTest, KilledWriterLeavesOldOrNewItemNeverATornOne)
{
    const auto dir = root() / "store";
    {
        FileKeychain kc(dir);
        ASSERT_EQ(kc.add(item("svc", "acct"), generation(0)), keychainSuccess);
    }
    // Several rounds, because the moment of the kill within a write is left to chance.
    for (int round = 0; round < 5; ++round) {
        int fds[2];
        // Carries one byte from the child for each finished update, so the parent knows that
        // writing is under way before it kills.
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            FileKeychain kc(dir);
            // Goes on without end; only the signal or a failure stops it. Wrapping at 4096 keeps
            // each value within what isWholeGeneration can recognise.
            for (std::uint32_t n = 1;; ++n) {
                // _exit leaves without running the exit handlers and flushing the buffers that the
                // child has inherited from the parent.
                if (kc.update(query("svc", "acct"), {generation(n % 4096)}) != keychainSuccess)
                    ::_exit(2);
                if (::write(fds[1], "x", 1) != 1)
                    ::_exit(3);
            }
        }
        ::close(fds[1]);
        // Let the writer finish a few writes, then kill it wherever it is in the next one.
        char buffer[8];
        std::size_t seen = 0;
        // Round 0 waits for one finished update, round 4 for five, so the kill falls at different
        // distances from the start.
        const std::size_t wanted = 1 + static_cast<std::size_t>(round);
        while (seen < wanted) {
            // Returns 0 when the child is gone, since the parent has closed its own write end.
            // Without that close this read would block forever.
            ssize_t n = ::read(fds[0], buffer, std::min(sizeof buffer, wanted - seen));
            ASSERT_GT(n, 0) << "writer died early";
            seen += static_cast<std::size_t>(n);
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        // Confirms that the child died by the signal and did not stop earlier with one of its own
        // exit codes.
        EXPECT_TRUE(WIFSIGNALED(status));

        // The killed process may have left its lock file and a half-written temporary file.
        // Opening must get past the first and clear away the second.
        FileKeychain reader(dir);
        Bytes out;
        ASSERT_EQ(reader.copyData(query("svc", "acct"), out), keychainSuccess) << "round " << round;
        EXPECT_TRUE(isWholeGeneration(out)) << "round " << round << ", " << out.size() << " bytes";
        // One item file: an interrupted write leaves no second one, and the directory holds no
        // temporary file after opening.
        EXPECT_EQ(itemFiles(dir).size(), 1u);
        for (const auto& name : entries(dir))
            EXPECT_FALSE(name.starts_with(".tmp-")) << name;
    }
}

// Set by the parent before each fork, so the child finds it in its copy of memory. The observer
// captures nothing and reads the stage from here.
SecureFile::WriteStage stageToDieAt;

// A writer killed at each point of a write: before the rename the old item stays, after it the new one.
TEST_F(FileKeychainTest, WriterKilledAtEachStageOfAWrite)
{
    using Stage = SecureFile::WriteStage;
    const auto dir = root() / "store";
    {
        FileKeychain kc(dir);
        ASSERT_EQ(kc.add(item("svc", "acct"), generation(0)), keychainSuccess);
    }
    // In the order in which a write passes through them. The flag tells whether a reader must see
    // the new value after a death at that stage, which is true only once the rename is done.
    const std::pair<Stage, bool> stages[] = {
        {Stage::partlyWritten, false}, {Stage::written, false}, {Stage::synced, false}, {Stage::renamed, true}};
    // The generation a reader should find now. It moves on only when a write became visible, so
    // after three failed stages the fourth still writes generation 1.
    std::uint32_t current = 0;
    for (const auto& [stage, newValueVisible] : stages) {
        const std::uint32_t next = current + 1;
        stageToDieAt = stage;
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Installed after the fork and therefore in the child only; the parent's own writes
            // are not affected.
            SecureFile::setWriteObserver([](Stage reached) {
                if (reached == stageToDieAt)
                    ::raise(SIGKILL);
            });
            FileKeychain kc(dir);
            kc.update(query("svc", "acct"), {generation(next)});
            ::_exit(0); // not reached when the stage came
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // If the stage were never reported, the child would finish and exit with 0. Then nothing
        // was tested, and this catches it.
        ASSERT_TRUE(WIFSIGNALED(status)) << static_cast<int>(stage);

        FileKeychain reader(dir);
        Bytes out;
        ASSERT_EQ(reader.copyData(query("svc", "acct"), out), keychainSuccess);
        if (newValueVisible)
            current = next;
        EXPECT_EQ(out, generation(current)) << "stage " << static_cast<int>(stage);
        EXPECT_EQ(itemFiles(dir).size(), 1u);
    }
}

// A forced status is spent only by calls that fit its filter of operation, service and account;
// fields left out match anything.
TEST(MemoryKeychainTest, ForcedStatusesMatchTheirCalls)
{
    MemoryKeychain kc;
    ASSERT_EQ(kc.add(item("svc", "a"), Bytes{1}), keychainSuccess);
    kc.failNext(keychainInteractionNotAllowed, {MemoryKeychain::Operation::copyData, "svc", "b"});
    // Good for two matching adds. The third one further down goes through to the store.
    kc.failNext(keychainDuplicateItem, {MemoryKeychain::Operation::add}, 2);

    Bytes out;
    // Does not match the account of the first fault, so it succeeds and leaves the fault waiting
    // for the next call.
    EXPECT_EQ(kc.copyData(query("svc", "a"), out), keychainSuccess); // other account: not this fault
    EXPECT_EQ(kc.copyData(query("svc", "b"), out), keychainInteractionNotAllowed);
    EXPECT_EQ(kc.copyData(query("svc", "b"), out), keychainItemNotFound); // used up
    EXPECT_EQ(kc.add(item("svc", "c"), Bytes{1}), keychainDuplicateItem);
    EXPECT_EQ(kc.add(item("svc", "c"), Bytes{1}), keychainDuplicateItem);
    EXPECT_EQ(kc.count(), 1u); // forced calls leave the store alone
    EXPECT_EQ(kc.add(item("svc", "c"), Bytes{1}), keychainSuccess);

    // An empty filter fits each call, and always keeps the fault from being used up. It lasts
    // until clearFaults.
    kc.failNext(keychainIO, {}, MemoryKeychain::always);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kc.remove(query("svc")), keychainIO);
    kc.clearFaults();
    EXPECT_EQ(kc.remove(query("svc")), keychainSuccess);
    // One add, three reads, three adds and four removes make 11: calls that were answered with a
    // forced status are recorded as well.
    EXPECT_EQ(kc.calls().size(), 11u);
    EXPECT_EQ(kc.calls().back().operation, MemoryKeychain::Operation::remove);
}

TEST(MemoryKeychainTest, CorruptedReadLeavesTheStoredBytes)
{
    MemoryKeychain kc;
    ASSERT_EQ(kc.add(item("svc", "a"), bytesFromString("written")), keychainSuccess);
    ASSERT_EQ(kc.add(item("svc", "b"), bytesFromString("other")), keychainSuccess);
    // Changes what the next matching read returns and nothing else. Operation and service are
    // open, the account must be a.
    kc.corruptNextRead(bytesFromString("garbled"), {std::nullopt, std::nullopt, "a"});
    std::vector<KeychainItem> all;
    // The altered read may also be a listing; there only the item that matches is changed and b
    // arrives intact.
    ASSERT_EQ(kc.copyAll(query("svc"), true, all), keychainSuccess);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].data, bytesFromString("garbled"));
    EXPECT_EQ(all[1].data, bytesFromString("other"));
    Bytes out;
    // The second read gives the true bytes again, so the alteration applied to one read only and
    // did not reach the store.
    ASSERT_EQ(kc.copyData(query("svc", "a"), out), keychainSuccess);
    EXPECT_EQ(out, bytesFromString("written"));
    // storedData looks at the store directly and not through a read that a fault could alter.
    EXPECT_EQ(kc.storedData("svc", "a", group), bytesFromString("written"));
}

TEST(MemoryKeychainTest, MatchAllOrderCanBeScrambled)
{
    MemoryKeychain kc;
    std::vector<std::string> inserted;
    // Eight items, so that a shuffled order has very little chance of being the original one.
    for (int i = 0; i < 8; ++i) {
        inserted.push_back("acct-" + std::to_string(i));
        ASSERT_EQ(kc.add(item("svc", inserted.back()), Bytes{}), keychainSuccess);
    }
    // Lists the accounts in the order the store returns them, where the helper accounts would lose
    // it by sorting.
    auto order = [&] {
        std::vector<KeychainItem> all;
        EXPECT_EQ(kc.copyAll(query("svc"), false, all), keychainSuccess);
        std::vector<std::string> names;
        for (const auto& i : all)
            names.push_back(i.attributes.account);
        return names;
    };
    // Unless told otherwise the store lists items in the order they were added.
    EXPECT_EQ(order(), inserted);
    kc.reverseCopyAll();
    EXPECT_EQ(order(), std::vector<std::string>(inserted.rbegin(), inserted.rend()));
    kc.shuffleCopyAll(7);
    auto shuffled = order();
    EXPECT_NE(shuffled, inserted);
    // Scrambling may change the order only: no item may be lost or doubled.
    EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), inserted.begin()));
}

TEST(MemoryKeychainTest, BlockedCallWaitsForReleaseWhileOthersProceed)
{
    MemoryKeychain kc;
    ASSERT_EQ(kc.add(item("svc", "a"), bytesFromString("v")), keychainSuccess);
    auto gate = kc.blockNext({MemoryKeychain::Operation::copyData});
    // Applies to the same call as the gate. This shows the order of the two: the call waits first
    // and gets its forced status afterwards.
    kc.failNext(keychainInteractionNotAllowed, {MemoryKeychain::Operation::copyData});
    // A marker no call here returns, so that the later check can tell "still waiting" from
    // "finished".
    KeychainStatus blockedStatus = 1;
    std::thread worker([&] {
        Bytes out;
        blockedStatus = kc.copyData(query("svc", "a"), out);
    });
    // Needed before anything else: without it the add below could run before the worker has
    // reached the gate, and would prove nothing.
    gate->waitUntilEntered();
    // The store is not held by the waiting call.
    EXPECT_EQ(kc.add(item("svc", "b"), Bytes{}), keychainSuccess);
    // Reading the variable here does not race with the worker, which writes it only after the
    // release.
    EXPECT_EQ(blockedStatus, 1);
    gate->release();
    // After the join the worker has finished, so its result can be read without further locking.
    worker.join();
    EXPECT_EQ(blockedStatus, keychainInteractionNotAllowed); // a forced status still applies after the gate
}

TEST(KeychainStoresTest, ReplaceableStoresAndTheSystemStore)
{
    QTemporaryDir tmp;
    auto memory = std::make_shared<MemoryKeychain>();
    KeychainStores::setDataProtection(memory);
    // The stores are handed out by reference to the very object that was set, not to a wrapper
    // around it.
    Keychain& held = KeychainStores::dataProtection();
    EXPECT_EQ(&held, memory.get());
    auto legacy = std::make_shared<MemoryKeychain>();
    KeychainStores::setLegacy(legacy);
    EXPECT_EQ(&KeychainStores::legacy(), legacy.get());

    std::shared_ptr<Keychain> system;
    KeychainStores::reset();
    // After a reset there is no system store until a directory is configured. The call says so
    // through its status and leaves the pointer empty.
    EXPECT_EQ(KeychainStores::copySystem(system), keychainNoDefaultKeychain);
    EXPECT_EQ(system, nullptr);
    KeychainStores::configureSystemDirectory(fs::path(tmp.path().toStdString()) / "system");
    ASSERT_EQ(KeychainStores::copySystem(system), keychainSuccess);
    // Configuring the directory is enough; the store is opened when it is asked for and creates
    // its directory with private mode.
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->add(item("svc.direct-system", "a", std::nullopt), Bytes{1}), keychainSuccess);
    EXPECT_EQ(modeOf(fs::path(tmp.path().toStdString()) / "system"), 0700u);

    // A status set here replaces the configured directory, so callers' handling of an unavailable
    // store can be tried without breaking a real one.
    KeychainStores::setSystemUnavailable(keychainInteractionNotAllowed);
    std::shared_ptr<Keychain> none;
    EXPECT_EQ(KeychainStores::copySystem(none), keychainInteractionNotAllowed);
    auto fake = std::make_shared<MemoryKeychain>();
    // Setting a store also lifts the forced unavailability from before.
    KeychainStores::setSystem(fake);
    ASSERT_EQ(KeychainStores::copySystem(none), keychainSuccess);
    EXPECT_EQ(none, fake);
    // These settings are shared by the whole process, so they are cleared for the tests that
    // follow.
    KeychainStores::reset();
}

TEST(KeychainStoresTest, DefaultStoresFollowTheProcessRole)
{
    QTemporaryDir tmp;
    const fs::path root = tmp.path().toStdString();
    const char* oldData = std::getenv("XDG_DATA_HOME");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::optional<std::string> saved = oldData ? std::optional<std::string>(oldData) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

    // The application: the user's store and the legacy store below the XDG data directory.
    KeychainStores::reset();
    ASSERT_EQ(KeychainStores::dataProtection().add(item("svc", "a"), Bytes{1}), keychainSuccess);
    // Same key but other data than in the user's store; reading 2 back below shows that the two do
    // not share a directory.
    ASSERT_EQ(KeychainStores::legacy().add(item("svc", "a"), Bytes{2}), keychainSuccess);
    EXPECT_EQ(KeychainStores::userStoreDirectory(), root / "data" / "korvelvpn" / "keychain");
    EXPECT_EQ(modeOf(KeychainStores::userStoreDirectory()), 0700u);
    Bytes out;
    // Opened as a separate store on the reported directory, which proves that the legacy data
    // really lies there.
    ASSERT_EQ(FileKeychain(KeychainStores::legacyStoreDirectory()).copyData(query("svc", "a"), out), keychainSuccess);
    EXPECT_EQ(out, Bytes{2});

    // The tunnel host: its data-protection store is the system store.
    const Bundle& previous = Bundle::main();
    const auto ext = root / "tunnel.systemextension";
    fs::create_directories(ext / "Contents");
    // The role is taken from the main bundle, here one whose path ends in .systemextension. The
    // reset that follows is needed so that the choice is made again.
    Bundle::setMain(std::make_shared<Bundle>(ext));
    KeychainStores::reset();
    // Never the user's store, even before the system store was configured.
    EXPECT_EQ(KeychainStores::dataProtection().copyData(query("svc", "a"), out), keychainNoDefaultKeychain);
    KeychainStores::reset();
    KeychainStores::configureSystemDirectory(root / "system");
    std::shared_ptr<Keychain> system;
    ASSERT_EQ(KeychainStores::copySystem(system), keychainSuccess);
    // Both ways lead to the same object, so the host does not work with two stores on one
    // directory.
    EXPECT_EQ(&KeychainStores::dataProtection(), system.get());
    // The new system store is empty: the item added in the application role is not visible here.
    EXPECT_EQ(KeychainStores::dataProtection().copyData(query("svc", "a"), out), keychainItemNotFound);

    Bundle::setMain(std::make_shared<Bundle>(previous.bundleURL()));
    KeychainStores::reset();
    // Puts the environment back as it was, where a variable that was not set is removed and not
    // left empty.
    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

} // namespace
