/*
 * Checks the preference stores: what the file store writes and reads back, when it touches the
 * disk, what it does with files it cannot use, and how readers convert stored types. File tests
 * get a temporary folder of their own and usually open a second store on the same path, since only
 * that shows what reached the disk. A changed inode number stands for a write, as a save puts a
 * new file in place. Changes are seen in memory at once even when the save is held back or fails.
 * Reader and signal tests use the memory store, and the deferred save test needs a running Qt
 * application object.
 */
#include "platform/defaults/FileDefaults.h"
#include "platform/testing/MemoryDefaults.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/stat.h>

using namespace korvel;
using namespace korvel::platform;
namespace fs = std::filesystem;

namespace {

// lstat describes a link itself instead of its target, and the mask drops the file type but keeps
// the permission and special bits. If the call fails, the zeroed struct gives 0, which matches
// none of the expected modes.
mode_t fileModeOf(const fs::path& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Keys in the order valueChanged reported them.
struct ChangeRecorder {
    // The context object is the receiver of the connection, so the connection ends with the
    // recorder and the lambda cannot run on a destroyed one. The QObject member also makes the
    // recorder uncopyable, which keeps the captured pointer valid.
    explicit ChangeRecorder(UserDefaults& defaults)
    {
        QObject::connect(&defaults, &UserDefaults::valueChanged, &context,
                         [this](const QString& key) { keys.push_back(key.toStdString()); });
    }
    QObject context;
    std::vector<std::string> keys;
};

// A file that cannot be opened reads as an empty string, the same as an empty file; comparisons
// against non-empty text therefore also prove that the file exists.
std::string readText(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// GoogleTest builds a new fixture for each test, so each gets its own temporary folder, deleted
// with the fixture.
class FileDefaultsTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a folder.
    void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }
    fs::path root() const { return fs::path(tmp_.path().toStdString()); }
    // Neither folder above the file exists at first. Tests that just open a store and set a value
    // rely on the save to create them; tests that plant a file must create them first.
    fs::path file() const { return root() / "config" / "korvelvpn" / "preferences.json"; }
    fs::path legacyFile() const { return root() / "config" / "korvelvpn" / "com.korvel.vpn.macos.json"; }
    QTemporaryDir tmp_;
};

TEST_F(FileDefaultsTest, EveryTypeComesBackAsStoredAfterAReload)
{
    // Pairs chosen to be confused if types were lost: 1, 1.0, true and "1" must stay distinct,
    // also inside an array. Infinity has no JSON number and the integer limits do not fit exactly
    // in a double, so both need care in the file format.
    const std::map<std::string, DefaultsValue> values = {
        {"bool.true", {true}},
        {"bool.false", {false}},
        {"int.one", {std::int64_t{1}}},
        {"int.min", {std::numeric_limits<std::int64_t>::min()}},
        {"int.max", {std::numeric_limits<std::int64_t>::max()}},
        {"double.one", {1.0}},
        {"double.zero", {0.0}},
        {"double.fraction", {0.1}},
        {"double.huge", {1e300}},
        {"double.inf", {std::numeric_limits<double>::infinity()}},
        {"string.empty", {std::string()}},
        {"string.text", {std::string("YES 名前 \"quoted\"\n")}},
        {"data", {Bytes{0x00, 0xff, 0x10}}},
        {"data.empty", {Bytes{}}},
        {"array", {DefaultsArray{{true}, {std::int64_t{1}}, {1.0}, {std::string("1")}}}},
        {"dict", {DefaultsDictionary{{"nested", {DefaultsArray{{false}}}}, {"n", {2.5}}}}},
    };
    {
        FileDefaults defaults(file());
        for (const auto& [key, value] : values)
            defaults.set(key, value);
        // NaN is kept out of the map because it is unequal to itself and would make the comparison
        // of whole maps fail. It is checked alone after the reload and erased before that
        // comparison.
        defaults.set("double.nan", DefaultsValue{std::nan("")});
        EXPECT_EQ(defaults.lastSaveError(), 0);
    }
    // The first store is gone by now, so these values can only come from the file.
    FileDefaults reloaded(file());
    auto stored = reloaded.dictionaryRepresentation();
    ASSERT_TRUE(stored.contains("double.nan"));
    auto* nan = std::get_if<double>(&stored["double.nan"].value);
    ASSERT_NE(nan, nullptr);
    EXPECT_TRUE(std::isnan(*nan));
    stored.erase("double.nan");
    EXPECT_EQ(stored, values);
    // A double that happens to be whole is still a double, and 1 is not a Boolean.
    EXPECT_TRUE(std::holds_alternative<double>(reloaded.object("double.one")->value));
    EXPECT_FALSE(reloaded.object("int.one")->isBool());
    EXPECT_TRUE(reloaded.object("bool.false")->isBool());
}

TEST_F(FileDefaultsTest, PrivateFileReplacedWholeAndRemovalsPersist)
{
    {
        FileDefaults defaults(file());
        defaults.set("a", true);
        defaults.set("b", "text");
        defaults.removeObject("a");
    }
    // Only the owner may read or write the file or enter its folder, whatever the umask of the
    // test run would have allowed.
    EXPECT_EQ(fileModeOf(file()), 0600u);
    EXPECT_EQ(fileModeOf(file().parent_path()), 0700u);
    for (const auto& entry : fs::directory_iterator(file().parent_path()))
        EXPECT_EQ(entry.path(), file()); // no temporary left behind
    FileDefaults reloaded(file());
    EXPECT_FALSE(reloaded.object("a"));
    EXPECT_EQ(reloaded.string("b"), "text");
}

TEST_F(FileDefaultsTest, UnreadableFileIsMovedAsideNotOverwritten)
{
    fs::create_directories(file().parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // store opens the file. The other tests that plant a file depend on the same thing.
    std::ofstream(file()) << "{\"values\": [oops";
    FileDefaults defaults(file());
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    auto aside = file();
    aside += ".corrupt";
    EXPECT_EQ(readText(aside), "{\"values\": [oops");
    defaults.set("k", true);
    // The damaged file has left the original name, so a new save can take it, and a second store
    // reads that save.
    EXPECT_TRUE(FileDefaults(file()).boolValue("k"));
}

// Each damaged file found at a start is kept: a later one never replaces an earlier one set aside.
TEST_F(FileDefaultsTest, EveryDamagedFileSetAsideIsKept)
{
    fs::create_directories(file().parent_path());
    const std::vector<std::string> damaged = {"first [", "second {", "third"};
    for (const auto& text : damaged) {
        // Overwrites the good file saved by the previous round, so each start finds new damage
        // while the copies set aside earlier are still there.
        std::ofstream(file()) << text;
        FileDefaults defaults(file());
        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
        defaults.set("k", true);
    }
    // Copy 0 is expected at preferences.json.corrupt, copy 1 at preferences.json.corrupt.1 and
    // copy 2 at preferences.json.corrupt.2, oldest first.
    for (std::size_t copy = 0; copy < damaged.size(); ++copy) {
        auto aside = file();
        aside += ".corrupt";
        if (copy) {
            aside += ".";
            aside += std::to_string(copy);
        }
        EXPECT_EQ(readText(aside), damaged[copy]) << aside;
    }
    EXPECT_TRUE(FileDefaults(file()).boolValue("k"));
}

TEST_F(FileDefaultsTest, FileThatCannotBeReadIsNeverSavedOver)
{
    struct Case {
        const char* name;
        // Puts something other than a regular file at the store's path. Only the symlink case uses
        // the second path, which names a valid preferences file.
        std::function<void(const fs::path& path, const fs::path& real)> make;
    };
    const std::vector<Case> cases = {
        {"symlink", [](const fs::path& path, const fs::path& real) { fs::create_symlink(real, path); }},
        {"directory", [](const fs::path& path, const fs::path&) { fs::create_directory(path); }},
        {"fifo", [](const fs::path& path, const fs::path&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    };
    const std::string stored = R"({"format":1,"values":{"kept":{"type":"bool","value":true}}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the temporary folder itself along with the previous case's entries; the next
        // line creates it again at the same path.
        fs::remove_all(root());
        fs::create_directories(file().parent_path());
        const auto real = root() / "real.json";
        std::ofstream(real) << stored;
        c.make(file(), real);

        // The FIFO has no writer, so a plain blocking open for reading would hang here.
        FileDefaults defaults(file());
        // Empty even for the symlink, whose target holds the key "kept": the link is not followed.
        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
        defaults.set("new", true);
        EXPECT_NE(defaults.lastSaveError(), 0);
        EXPECT_TRUE(defaults.boolValue("new")); // kept in memory for this run
        // A removal is a change that must be saved too, so it has to be refused in the same way.
        defaults.removeObject("new");
        EXPECT_NE(defaults.lastSaveError(), 0);
        EXPECT_EQ(readText(real), stored);
        // symlink_status looks at the link itself. Following it would find real.json, a regular
        // file, and the check could not tell a surviving link from a replaced one.
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file())));
    }
}

TEST_F(FileDefaultsTest, TextThatIsNotUtf8IsRefusedAtSetAndLaterSavesWork)
{
    FileDefaults defaults(file());
    ChangeRecorder changes(defaults);
    defaults.set("good", "text");
    // Bad bytes at three depths: the string itself, the second element of an array, which ends in
    // a lead byte with nothing after it, and a dictionary key. Checking only the outer value would
    // miss the last two.
    const std::vector<DefaultsValue> invalid = {
        {std::string("\xff")},
        {DefaultsArray{{std::string("ok")}, {std::string("ab\xc3")}}},
        {DefaultsDictionary{{"\xfe", {true}}}},
    };
    for (const auto& value : invalid) {
        defaults.set("bad", value);
        EXPECT_EQ(defaults.lastSaveError(), EILSEQ);
        EXPECT_FALSE(defaults.object("bad"));
    }
    defaults.set(std::string("\xff"), true);
    // Refused sets, including the one with a bad key just above, send no signal, since nothing
    // changed.
    EXPECT_EQ(changes.keys, (std::vector<std::string>{"good"}));
    defaults.set("later", std::int64_t{7});
    // The error code describes the latest save and not the worst so far: it was EILSEQ for the
    // refused values and returns to 0 here.
    EXPECT_EQ(defaults.lastSaveError(), 0);
    FileDefaults reloaded(file());
    EXPECT_EQ(reloaded.string("good"), "text");
    EXPECT_EQ(reloaded.integer("later"), 7);
}

TEST_F(FileDefaultsTest, LeftoverTemporaryFilesAreRemovedOnOpen)
{
    {
        FileDefaults defaults(file());
        defaults.set("k", true);
    }
    // Stands for a save cut short before its temporary file was moved into place. Opening the
    // store clears it away, and the finished file beside it is still read.
    const auto leftover = file().parent_path() / ".tmp-0123456789abcdef";
    std::ofstream(leftover) << "half a save";
    FileDefaults defaults(file());
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(defaults.boolValue("k"));
}

TEST_F(FileDefaultsTest, DeeplyNestedFileIsMovedAsideWithoutCrashing)
{
    fs::create_directories(file().parent_path());
    std::string nested;
    // Each round opens an object and an array, so the text nests 200,000 containers deep. A parser
    // that recursed without a limit would run out of stack.
    for (int i = 0; i < 100000; ++i)
        nested += R"({"type":"array","value":[)";
    nested += R"({"type":"bool","value":true})";
    for (int i = 0; i < 100000; ++i)
        nested += "]}";
    std::ofstream(file()) << R"({"format":1,"values":{"deep":)" << nested << "}}";
    FileDefaults defaults(file());
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    auto aside = file();
    aside += ".corrupt";
    EXPECT_TRUE(fs::exists(aside));
}

TEST_F(FileDefaultsTest, EntriesOfUnknownTypeSurviveASave)
{
    fs::create_directories(file().parent_path());
    // Three kinds of entry: a type the store does not know, a valid integer, and a Boolean whose
    // value is a string. Only the integer is visible to readers.
    std::ofstream(file()) << R"({"format":1,"values":{"future":{"type":"date","value":12.5},)"
                          << R"("ok":{"type":"integer","value":3},"wrong":{"type":"bool","value":"yes"}}})";
    FileDefaults defaults(file());
    EXPECT_EQ(defaults.integer("ok"), 3);
    EXPECT_FALSE(defaults.object("future"));
    EXPECT_FALSE(defaults.object("wrong"));
    defaults.set("new", std::int64_t{4});
    // Saving "new" rewrites the whole file, so the unknown entry is there only if the store
    // carried it along.
    const auto text = readText(file());
    EXPECT_NE(text.find("\"date\""), std::string::npos);
    // An entry that readers cannot see can still be removed by its key.
    defaults.removeObject("future");
    EXPECT_EQ(readText(file()).find("\"date\""), std::string::npos);
}

// A file larger than any save writes is not read at start-up (it would stall it): it is kept aside whole and
// the store starts empty. A save that would pass the maximum is refused, so the next start can read the file.
TEST_F(FileDefaultsTest, PreferencesLargerThanTheMaximumAreNeitherReadNorWritten)
{
    fs::create_directories(file().parent_path());
    // The run of x alone is as long as the maximum, so the JSON around it pushes the file over.
    const std::string huge = R"({"format":1,"values":{"big":{"type":"string","value":")" +
                             std::string(FileDefaults::maximumFileBytes, 'x') + R"("}}})";
    std::ofstream(file()) << huge;
    {
        FileDefaults defaults(file());
        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
        auto aside = file();
        aside += ".corrupt";
        EXPECT_EQ(readText(aside), huge);
        defaults.set("small", true);
        EXPECT_EQ(defaults.lastSaveError(), 0);
    }
    // Taken after a good save, as the reference for showing that the refused save below leaves the
    // file untouched.
    const std::string saved = readText(file());
    FileDefaults defaults(file());
    EXPECT_TRUE(defaults.boolValue("small"));
    defaults.set("big", std::string(FileDefaults::maximumFileBytes, 'x'));
    EXPECT_EQ(defaults.lastSaveError(), EFBIG);
    EXPECT_TRUE(defaults.object("big")); // kept for this run
    EXPECT_EQ(readText(file()), saved);
    // Without the large value the contents fit again, so the next save succeeds and clears the
    // error.
    defaults.removeObject("big");
    EXPECT_EQ(defaults.lastSaveError(), 0);
}

// The file of the earlier name is taken over once: moved when it is alone, merged (without overriding a
// value of the new file) when both exist, which is also what a crash between a merge's save and the removal
// leaves. Nothing is taken over from a file the store cannot read, and nothing is thrown away.
TEST_F(FileDefaultsTest, TheFileOfTheEarlierNameIsTakenOverOnce)
{
    // Builds a preferences file of string entries. The text ends in { only before the first entry,
    // so a comma goes before the later ones: language and region give
    // "language":{...},"region":{...}. Keys and values are inserted without escaping and must not
    // contain quotes or backslashes.
    const auto prefs = [](std::initializer_list<std::pair<const char*, const char*>> values) {
        std::string text = R"({"format":1,"values":{)";
        for (const auto& [key, value] : values)
            text += std::string(text.back() == '{' ? "" : ",") + "\"" + key + R"(":{"type":"string","value":")" +
                    value + "\"}";
        return text + "}}";
    };
    // An absent optional means that file is not created for the case. The expected map is checked
    // twice, in the store that does the takeover and in a later one that is given only the new
    // file.
    struct Case {
        const char* name;
        std::optional<std::string> legacy, current;
        std::map<std::string, std::string> expected;
        bool legacyRemains;
    };
    // In "both", language stays "en" because the new file wins, while region "jp" is added from
    // the earlier one. "Already merged" repeats a takeover whose values are in place, which must
    // change nothing. A damaged earlier file adds nothing but still leaves its old name.
    const Case cases[] = {
        {"only the earlier file",
         prefs({{"language", "ja"}, {"region", "jp"}}),
         std::nullopt,
         {{"language", "ja"}, {"region", "jp"}},
         false},
        {"both",
         prefs({{"language", "ja"}, {"region", "jp"}}),
         prefs({{"language", "en"}}),
         {{"language", "en"}, {"region", "jp"}},
         false},
        {"both, already merged",
         prefs({{"language", "ja"}}),
         prefs({{"language", "ja"}, {"more", "1"}}),
         {{"language", "ja"}, {"more", "1"}},
         false},
        {"only the new file", std::nullopt, prefs({{"language", "en"}}), {{"language", "en"}}, false},
        {"earlier file damaged", std::string("{oops"), prefs({{"language", "en"}}), {{"language", "en"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root() / "config");
        fs::create_directories(file().parent_path());
        if (c.legacy)
            std::ofstream(legacyFile()) << *c.legacy;
        if (c.current)
            std::ofstream(file()) << *c.current;
        {
            FileDefaults defaults(file(), legacyFile());
            std::map<std::string, std::string> found;
            // Each value here is a string; std::get would throw on any other type and fail the
            // test.
            for (const auto& [key, value] : defaults.dictionaryRepresentation())
                found[key] = std::get<std::string>(value.value);
            EXPECT_EQ(found, c.expected);
        }
        EXPECT_EQ(fs::exists(legacyFile()), c.legacyRemains);
        // What was taken over is in the new file, read without the earlier one.
        std::map<std::string, std::string> reread;
        for (const auto& [key, value] : FileDefaults(file()).dictionaryRepresentation())
            reread[key] = std::get<std::string>(value.value);
        EXPECT_EQ(reread, c.expected);
    }

    // A new name the store cannot read (here a directory) leaves the earlier file exactly as it was.
    fs::remove_all(root() / "config");
    // Creates a directory at the path of the file itself, so the store can neither read that name
    // nor save to it.
    fs::create_directories(file());
    std::ofstream(legacyFile()) << prefs({{"language", "ja"}});
    {
        FileDefaults defaults(file(), legacyFile());
        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    }
    EXPECT_EQ(readText(legacyFile()), prefs({{"language", "ja"}}));
}

TEST(FileDefaultsNamesTest, PreferencesLiveUnderTheConfigFolderWithoutTheBundleIdentifier)
{
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned. An unset variable is
    // kept apart from an empty one so that the end of the test can restore either state.
    const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", "/home/someone/.config", 1);
    EXPECT_EQ(FileDefaults::defaultFile(), fs::path("/home/someone/.config/korvelvpn/preferences.json"));
    EXPECT_EQ(FileDefaults::defaultLegacyFile().parent_path(), fs::path("/home/someone/.config/korvelvpn"));
    EXPECT_EQ(FileDefaults::defaultLegacyFile().extension(), ".json");
    EXPECT_NE(FileDefaults::defaultLegacyFile(), FileDefaults::defaultFile());
    if (kept)
        ::setenv("XDG_CONFIG_HOME", kept->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(FileDefaultsTest, FailedSaveKeepsTheValueInMemory)
{
    // A regular file where a folder is needed makes the save fail for any user, even root, which
    // permission bits would not.
    std::ofstream(root() / "blocker") << "x";
    FileDefaults defaults(root() / "blocker" / "prefs.json");
    defaults.set("k", true);
    EXPECT_NE(defaults.lastSaveError(), 0);
    EXPECT_TRUE(defaults.boolValue("k"));
}

TEST_F(FileDefaultsTest, AValueSetAgainUnchangedIsNotWrittenUnlessTheLastSaveFailed)
{
    // Tells whether a save happened without relying on timestamps, which may be too coarse for two
    // quick writes. A path that cannot be read gives 0.
    const auto inode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_ino;
    };
    const auto folder = root() / "prefs";
    fs::create_directories(folder);
    FileDefaults defaults(folder / "prefs.json");
    ChangeRecorder changes(defaults);
    defaults.set("language", std::string("ja"));
    const auto written = inode(folder / "prefs.json");
    defaults.set("language", std::string("ja"));
    EXPECT_EQ(inode(folder / "prefs.json"), written);
    defaults.set("language", std::string("en"));
    EXPECT_NE(inode(folder / "prefs.json"), written);
    // Every set still tells its observers.
    EXPECT_EQ(changes.keys, (std::vector<std::string>{"language", "language", "language"}));

    // A save that failed leaves the file behind; setting the same value again writes it once the folder is back.
    fs::rename(folder, root() / "away");
    // A plain file takes the folder's name, because a store creates missing folders and would
    // otherwise save successfully into a new one.
    std::ofstream(folder) << "x";
    defaults.set("language", std::string("zh-Hans"));
    EXPECT_NE(defaults.lastSaveError(), 0);
    fs::remove(folder);
    fs::rename(root() / "away", folder);
    // The store already holds this value in memory, so comparing values alone would skip the
    // write. The failed save before it must force one.
    defaults.set("language", std::string("zh-Hans"));
    EXPECT_EQ(defaults.lastSaveError(), 0);
    EXPECT_EQ(FileDefaults(folder / "prefs.json").string("language"), "zh-Hans");
}

TEST_F(FileDefaultsTest, ChangesSavedTogetherAreOneWriteWhenTheOutermostScopeEnds)
{
    const auto folder = root() / "prefs";
    fs::create_directories(folder);
    const auto path = folder / "prefs.json";
    // Every write puts a new file in place.
    const auto inode = [&] {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_ino;
    };
    FileDefaults defaults(path);
    ChangeRecorder changes(defaults);
    defaults.set("kept", std::string("old"));
    defaults.set("gone", true);
    // Both sets above were saved separately; this is the file the scope below must leave in place
    // until it ends.
    const auto before = inode();
    {
        UserDefaults::SavedTogether outer(defaults);
        defaults.set("kept", std::string("new"));
        defaults.removeObject("gone");
        {
            // The end of an inner scope must not save; the unchanged inode checked after it shows
            // that only the outermost one does.
            UserDefaults::SavedTogether inner(defaults);
            defaults.set("added", 7);
        }
        // Read back at once, on disk not yet.
        EXPECT_EQ(defaults.string("kept"), "new");
        EXPECT_FALSE(defaults.object("gone"));
        EXPECT_EQ(defaults.integer("added"), 7);
        EXPECT_EQ(inode(), before);
        // A second store reads the disk and still finds the old value, while the first already
        // answers with the new one.
        EXPECT_EQ(FileDefaults(path).string("kept"), "old");
    }
    const auto together = inode();
    EXPECT_NE(together, before);
    FileDefaults reloaded(path);
    EXPECT_EQ(reloaded.string("kept"), "new");
    EXPECT_FALSE(reloaded.object("gone"));
    EXPECT_EQ(reloaded.integer("added"), 7);
    // Holding back the write does not drop or merge signals: two come from the sets before the
    // scope and three from the changes inside it.
    EXPECT_EQ(changes.keys, (std::vector<std::string>{"kept", "gone", "kept", "gone", "added"}));

    // A scope that changes nothing writes nothing.
    {
        UserDefaults::SavedTogether nothing(defaults);
        defaults.set("kept", std::string("new"));
    }
    EXPECT_EQ(inode(), together);

    // Another thread's change is written at once and takes what the scope holds back with it; the scope's end
    // then has nothing left to write.
    ino_t byTheOtherThread = 0;
    {
        UserDefaults::SavedTogether held(defaults);
        defaults.set("kept", std::string("held"));
        // Joined inside the scope, so the other thread's write is complete while this thread's
        // scope is still open.
        std::thread([&] { defaults.set("other", true); }).join();
        byTheOtherThread = inode();
        EXPECT_NE(byTheOtherThread, together);
        FileDefaults seen(path);
        EXPECT_TRUE(seen.boolValue("other"));
        EXPECT_EQ(seen.string("kept"), "held");
    }
    // The same inode after the scope shows that its end wrote nothing more.
    EXPECT_EQ(inode(), byTheOtherThread);
    EXPECT_EQ(FileDefaults(path).string("kept"), "held");
}

// Runs a look when a posted event reaches it.
class QueuedLook : public QObject {
public:
    // The look is run later from the event loop, so whatever it captures by reference must outlive
    // the event.
    explicit QueuedLook(std::function<void()> look) : look_(std::move(look)) {}

protected:
    // Only the User event posted by the test runs the look; the rest go to QObject, which needs
    // them for its own work such as queued calls. Returning true marks the event as handled.
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        look_();
        return true;
    }

private:
    std::function<void()> look_;
};

TEST_F(FileDefaultsTest, ChangesSavedAfterThisTurnWaitForWhatWasQueuedBeforeThem)
{
    const auto folder = root() / "prefs";
    fs::create_directories(folder);
    const auto path = folder / "prefs.json";
    const auto inode = [&] {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_ino;
    };
    // Held by pointer so that the test can destroy the store at a chosen moment further down.
    auto defaults = std::make_unique<FileDefaults>(path);
    defaults->set("region", std::string("tokyo"));
    const auto before = inode();

    // What the changes' observers queue runs before the disk is waited for, a window's repaint (which Qt
    // posts at low priority) too.
    ino_t seenByTheQueuedWork = 0;
    // Both start at 0, which is no valid result here, so a callback that did not run fails the
    // comparison with the old inode.
    ino_t seenByTheRepaint = 0;
    QueuedLook repaint([&] { seenByTheRepaint = inode(); });
    {
        UserDefaults::SavedAfterThisTurn scope(*defaults);
        defaults->set("region", std::string("singapore"));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { seenByTheQueuedWork = inode(); }, Qt::QueuedConnection);
        // The event must come from the heap, since Qt's queue takes ownership and deletes it after
        // delivery. Both callbacks are queued before the scope ends, so they stand ahead of the
        // save.
        QCoreApplication::postEvent(&repaint, new QEvent(QEvent::User), Qt::LowEventPriority);
    }
    EXPECT_EQ(defaults->string("region"), "singapore");
    // The scope has ended but control has not returned to the event loop, so the disk still holds
    // "tokyo".
    EXPECT_EQ(inode(), before);
    QCoreApplication::processEvents();
    EXPECT_EQ(seenByTheQueuedWork, before);
    EXPECT_EQ(seenByTheRepaint, before);
    // Both callbacks saw the old file, yet the same round of events has replaced it: the save ran
    // after them.
    const auto afterTheTurn = inode();
    EXPECT_NE(afterTheTurn, before);
    EXPECT_EQ(FileDefaults(path).string("region"), "singapore");

    // A write before the turn takes the held change along, and the turn then writes nothing more.
    {
        UserDefaults::SavedAfterThisTurn scope(*defaults);
        defaults->set("region", std::string("london"));
    }
    defaults->set("other", true);
    // "other" was set outside any scope and is saved at once, with the waiting "london" in the
    // same write. The inode must then stay the same through the event loop.
    const auto byTheWrite = inode();
    EXPECT_NE(byTheWrite, afterTheTurn);
    EXPECT_EQ(FileDefaults(path).string("region"), "london");
    QCoreApplication::processEvents();
    EXPECT_EQ(inode(), byTheWrite);

    // Inside a scope that saves at its end, that end decides.
    {
        UserDefaults::SavedTogether outer(*defaults);
        {
            UserDefaults::SavedAfterThisTurn inner(*defaults);
            defaults->set("region", std::string("sydney"));
        }
    }
    // Read without running the event loop, so the save must have happened at the end of the outer
    // scope.
    EXPECT_EQ(FileDefaults(path).string("region"), "sydney");

    // A store that goes away before the turn writes what waits.
    {
        UserDefaults::SavedAfterThisTurn scope(*defaults);
        defaults->set("region", std::string("seattle"));
    }
    // Destroying the store is the last chance to save "seattle", and the file is checked before
    // any event runs. Running the events afterwards shows that nothing still queued needs the
    // destroyed store.
    defaults.reset();
    EXPECT_EQ(FileDefaults(path).string("region"), "seattle");
    QCoreApplication::processEvents();
}

// The platform-style readers over each stored type.
TEST(UserDefaultsReadersTest, ConversionsByStoredType)
{
    // One stored value and what each reader must make of it. No stored value means the key is not
    // set at all, which gives false, 0, 0 and no string.
    struct Case {
        const char* name;
        std::optional<DefaultsValue> stored;
        bool asBool;
        std::int64_t asInteger;
        double asDouble;
        std::optional<std::string> asString;
    };
    // Fractions are cut toward zero: 2.7 reads as 2 and -2.7 as -2. Text is parsed, so " 42 "
    // gives 42 though the string reader returns it with its spaces, and "1.5" gives 1 or 1.5.
    // "YES" is true but has no number, and "nan" reads as 0. Numbers and Booleans are not turned
    // into strings.
    const Case cases[] = {
        {"absent", std::nullopt, false, 0, 0, std::nullopt},
        {"true", DefaultsValue{true}, true, 1, 1, std::nullopt},
        {"false", DefaultsValue{false}, false, 0, 0, std::nullopt},
        {"int 2", DefaultsValue{std::int64_t{2}}, true, 2, 2, std::nullopt},
        {"int 0", DefaultsValue{std::int64_t{0}}, false, 0, 0, std::nullopt},
        {"double 2.7", DefaultsValue{2.7}, true, 2, 2.7, std::nullopt},
        {"double -2.7", DefaultsValue{-2.7}, true, -2, -2.7, std::nullopt},
        {"string YES", DefaultsValue{std::string("YES")}, true, 0, 0, "YES"},
        {"string true", DefaultsValue{std::string("True")}, true, 0, 0, "True"},
        {"string 1", DefaultsValue{std::string("1")}, true, 1, 1, "1"},
        {"string 0", DefaultsValue{std::string("0")}, false, 0, 0, "0"},
        {"string 42", DefaultsValue{std::string(" 42 ")}, true, 42, 42, " 42 "},
        {"string 1.5", DefaultsValue{std::string("1.5")}, true, 1, 1.5, "1.5"},
        {"string no", DefaultsValue{std::string("no")}, false, 0, 0, "no"},
        {"string nan", DefaultsValue{std::string("nan")}, false, 0, 0, "nan"},
        {"data", DefaultsValue{Bytes{1}}, false, 0, 0, std::nullopt},
        {"array", DefaultsValue{DefaultsArray{{true}}}, false, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        MemoryDefaults defaults;
        if (c.stored)
            defaults.set("k", *c.stored);
        EXPECT_EQ(defaults.boolValue("k"), c.asBool) << c.name;
        EXPECT_EQ(defaults.integer("k"), c.asInteger) << c.name;
        EXPECT_DOUBLE_EQ(defaults.doubleValue("k"), c.asDouble) << c.name;
        EXPECT_EQ(defaults.string("k"), c.asString) << c.name;
        EXPECT_EQ(defaults.object("k").has_value(), c.stored.has_value()) << c.name;
        // Reading 1 or "YES" as true does not make the stored value a Boolean; isBool must follow
        // the type that was set.
        EXPECT_EQ(defaults.object("k") && defaults.object("k")->isBool(), c.stored && c.stored->isBool()) << c.name;
    }
    MemoryDefaults defaults;
    defaults.set("d", Bytes{1, 2});
    EXPECT_EQ(defaults.data("d"), (Bytes{1, 2}));
    defaults.set("i", 7); // a plain int is stored as an integer
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(defaults.object("i")->value));
}

TEST(UserDefaultsSignalTest, ChangeSignalsPerKey)
{
    MemoryDefaults defaults;
    ChangeRecorder changes(defaults);
    int watchedCalls = 0;
    QObject context;
    // Bound to a single key, unlike the recorder, which hears them all. The changes to "other"
    // must therefore not raise this count.
    defaults.observe("watched", &context, [&] { ++watchedCalls; });

    defaults.set("watched", true);
    defaults.set("watched", true); // an equal value still notifies
    defaults.set("other", "x");
    defaults.removeObject("other");
    defaults.removeObject("never-set"); // nothing changed, no signal
    EXPECT_EQ(changes.keys, (std::vector<std::string>{"watched", "watched", "other", "other"}));
    EXPECT_EQ(watchedCalls, 2);
}

TEST_F(FileDefaultsTest, FileStoreSignalsToo)
{
    // Repeats the signal check on the file store, where a set and a removal must each report the
    // key once.
    FileDefaults defaults(file());
    ChangeRecorder changes(defaults);
    defaults.set("k", 1.5);
    defaults.removeObject("k");
    EXPECT_EQ(changes.keys, (std::vector<std::string>{"k", "k"}));
}

TEST(UserDefaultsStandardTest, Replaceable)
{
    auto memory = std::make_shared<MemoryDefaults>();
    UserDefaults::setStandard(memory);
    // Set through the global accessor and read through the local pointer, which shows that both
    // reach the same object.
    UserDefaults::standard().set("k", false);
    EXPECT_TRUE(memory->object("k")->isBool());
    auto second = std::make_shared<MemoryDefaults>();
    UserDefaults::setStandard(second);
    // Addresses are compared because two empty stores would look alike by content.
    EXPECT_EQ(&UserDefaults::standard(), second.get());
}

} // namespace
