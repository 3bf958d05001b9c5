/*
 * Holds the VPN preferences stores to one contract and then tests what is special to the
 * file-backed one. The parameterised tests run against a memory store and a file store, so both
 * must agree on identifiers, order, ownership and refusals. The file tests go through the disk:
 * they write or damage the JSON file directly, open several stores on one path, and compare file
 * text, inode and mode before and after a call. Failures are read from the kind of the thrown
 * VPNPreferencesError, and a refused call must leave the stored profiles as they were.
 */
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/vpn/VPNPreferencesStore.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <sys/stat.h>

using namespace korvel;
using namespace korvel::platform;
namespace fs = std::filesystem;

namespace vpn_preferences_store_tests {
namespace {

const std::string app = "com.korvel.vpn.macos";

JsonValue binary(std::initializer_list<std::uint8_t> bytes)
{
    return JsonValue::binary(std::vector<std::uint8_t>(bytes));
}

// A profile with every kind of field and provider configuration value the store must keep.
VPNProfile fullProfile()
{
    TunnelProviderProtocol protocol("com.korvel.vpn.macos.tunnel", JsonValue::object());
    auto& configuration = *protocol.providerConfiguration;
    configuration["tunnelConfig"] = "eyJhIjoxfQ==";
    configuration["empty"] = "";
    // A zero byte, a byte that is not UTF-8, a newline and a quote: content that would be cut
    // short or refused if it were stored as plain text.
    configuration["key"] = binary({0x00, 0xff, 0x0a, 0x22});
    configuration["emptyData"] = binary({});
    configuration["count"] = std::int64_t{-3};
    // Larger than a signed 64-bit integer can hold, so the unsigned kind has to survive as well as
    // the negative number above.
    configuration["big"] = std::numeric_limits<std::uint64_t>::max();
    // A floating-point value without a fraction: written carelessly as 2 it would come back as an
    // integer.
    configuration["ratio"] = 2.0;
    configuration["flag"] = false;
    configuration["list"] = JsonValue::array({"a", 1, binary({0x01})});
    configuration["nested"] = JsonValue{{"名前", JsonValue{{"deep", true}}}};
    protocol.serverAddress = "203.0.113.7";
    protocol.includeAllNetworks = true;
    protocol.enforceRoutes = true;
    protocol.excludeLocalNetworks = true;

    VPNProfile profile;
    profile.protocolConfiguration = protocol;
    profile.localizedDescription = "科维VPN";
    profile.isEnabled = true;
    profile.isOnDemandEnabled = true;
    OnDemandRule trusted = OnDemandRule::disconnect();
    trusted.interfaceTypeMatch = OnDemandInterfaceType::wiFi;
    // The empty name and the non-ASCII one have to come back too, so a store may neither skip nor
    // normalise entries.
    trusted.ssidMatch = std::vector<std::string>{"Home", "Büro", ""};
    profile.onDemandRules = std::vector<OnDemandRule>{trusted, OnDemandRule::connect()};
    return profile;
}

VPNProfile described(const std::string& description)
{
    VPNProfile profile;
    profile.localizedDescription = description;
    return profile;
}

// Reduces a list of profiles to their descriptions in load order, so one comparison checks count,
// order and content. A profile without a description shows as "-".
std::vector<std::string> descriptions(const std::vector<VPNProfile>& profiles)
{
    std::vector<std::string> out;
    for (const auto& profile : profiles)
        out.push_back(profile.localizedDescription.value_or("-"));
    return out;
}

// Runs the call and returns the kind of the VPNPreferencesError it throws. Another exception type
// passes through and fails the test. If nothing is thrown the test is already marked failed, and
// the writeFailed returned is just a value to return, so a test expecting writeFailed would still
// fail.
template <class F> VPNPreferencesError::Case failureOf(F call)
{
    try {
        call();
    } catch (const VPNPreferencesError& error) {
        return error.kind;
    }
    ADD_FAILURE() << "the call did not fail";
    return VPNPreferencesError::Case::writeFailed;
}

struct StoreKind {
    const char* name;
    std::function<std::shared_ptr<VPNPreferencesStore>(const fs::path& dir)> make;
};

// The tests that hold for both stores. They use the VPNPreferencesStore interface alone, so a
// behaviour added here becomes a requirement on each store listed in the instantiation below.
class VPNPreferencesStoreContract : public ::testing::TestWithParam<StoreKind> {
protected:
    // Makes a new, empty store on each call. Two calls within one test do not share profiles,
    // because the file store gets a new file name each time.
    std::shared_ptr<VPNPreferencesStore> make() { return GetParam().make(dir_.path()); }
    korvel::testing::TemporaryDirectory dir_;
};

TEST_P(VPNPreferencesStoreContract, SavedProfileComesBackWhole)
{
    auto store = make();
    const auto original = fullProfile();
    const auto identifier = store->save(app, original);
    ASSERT_FALSE(identifier.empty());

    // The saved profile had no identifier and the store assigned one, so that is the one
    // difference allowed between what went in and what comes out.
    auto expected = original;
    expected.identifier = identifier;
    const auto loaded = store->loadAll(app);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], expected);
    // Equality alone may not tell 2 from 2.0, so the kind of the value is asked for separately.
    EXPECT_TRUE(loaded[0].protocolConfiguration->providerConfiguration->at("key").is_binary());
    EXPECT_TRUE(loaded[0].protocolConfiguration->providerConfiguration->at("ratio").is_number_float());
}

TEST_P(VPNPreferencesStoreContract, AbsentAndEmptyRulesStayApart)
{
    auto store = make();
    VPNProfile absent = described("absent");
    VPNProfile empty = described("empty");
    // An engaged optional holding no rules, as opposed to no optional at all. A store that leaves
    // out empty lists when writing would turn this one into the other.
    empty.onDemandRules = std::vector<OnDemandRule>{};
    store->save(app, absent);
    store->save(app, empty);
    const auto loaded = store->loadAll(app);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_FALSE(loaded[0].onDemandRules.has_value());
    ASSERT_TRUE(loaded[1].onDemandRules.has_value());
    EXPECT_TRUE(loaded[1].onDemandRules->empty());
}

TEST_P(VPNPreferencesStoreContract, OrderIsFirstSaveAndUpdatesKeepTheirPlace)
{
    auto store = make();
    const auto first = store->save(app, described("one"));
    store->save(app, described("two"));
    store->save(app, described("three"));
    // With the identifier set the save is an update: it returns the same identifier and replaces
    // the first entry where it stands, instead of adding a fourth at the end.
    auto update = described("one again");
    update.identifier = first;
    EXPECT_EQ(store->save(app, update), first);
    EXPECT_EQ(descriptions(store->loadAll(app)), (std::vector<std::string>{"one again", "two", "three"}));
    EXPECT_EQ(descriptions(store->loadAll(app)), descriptions(store->loadAll(app)));
}

TEST_P(VPNPreferencesStoreContract, AnotherApplicationsProfilesAreOutOfReach)
{
    auto store = make();
    const auto theirs = store->save("com.example.other", described("theirs"));
    store->save(app, described("ours"));
    EXPECT_EQ(descriptions(store->loadAll(app)), (std::vector<std::string>{"ours"}));

    // Knowing a foreign identifier is not enough: the application is matched as well. The answer
    // is notFound, the same as for a profile that does not exist, so the caller does not learn
    // that another application has it.
    auto takeover = described("taken");
    takeover.identifier = theirs;
    EXPECT_EQ(failureOf([&] { store->save(app, takeover); }), VPNPreferencesError::Case::notFound);
    EXPECT_EQ(failureOf([&] { store->remove(app, theirs); }), VPNPreferencesError::Case::notFound);
    EXPECT_EQ(descriptions(store->loadAll("com.example.other")), (std::vector<std::string>{"theirs"}));
}

TEST_P(VPNPreferencesStoreContract, RemoveDeletesOnlyThatProfile)
{
    auto store = make();
    const auto first = store->save(app, described("one"));
    store->save(app, described("two"));
    store->remove(app, first);
    EXPECT_EQ(descriptions(store->loadAll(app)), (std::vector<std::string>{"two"}));
    EXPECT_EQ(failureOf([&] { store->remove(app, first); }), VPNPreferencesError::Case::notFound);
    // A removed profile is not brought back by a save of an old copy.
    auto stale = described("stale");
    // The identifier is set but no longer stored. An unknown identifier must fail and not be taken
    // as a new profile, or a late save would undo the removal.
    stale.identifier = first;
    EXPECT_EQ(failureOf([&] { store->save(app, stale); }), VPNPreferencesError::Case::notFound);
}

TEST_P(VPNPreferencesStoreContract, WhatJsonCannotHoldIsRefusedAndNothingChanges)
{
    // Each case breaks one thing in an otherwise valid profile. Nulls are refused at the top and
    // inside a list, and text is checked in values, keys, the description and the SSIDs.
    struct Case {
        const char* name;
        std::function<void(VPNProfile&)> spoil;
    };
    const Case cases[] = {
        {"configuration not an object",
         [](VPNProfile& p) { p.protocolConfiguration->providerConfiguration = JsonValue::array({"x"}); }},
        {"null member", [](VPNProfile& p) { (*p.protocolConfiguration->providerConfiguration)["gone"] = nullptr; }},
        {"nested null",
         [](VPNProfile& p) {
             (*p.protocolConfiguration->providerConfiguration)["list"] = JsonValue::array({nullptr});
         }},
        {"not a number",
         [](VPNProfile& p) {
             (*p.protocolConfiguration->providerConfiguration)["n"] = std::numeric_limits<double>::quiet_NaN();
         }},
        {"infinite", [](VPNProfile& p) { (*p.protocolConfiguration->providerConfiguration)["n"] = INFINITY; }},
        {"text not UTF-8", [](VPNProfile& p) { (*p.protocolConfiguration->providerConfiguration)["t"] = "\xff"; }},
        {"key not UTF-8", [](VPNProfile& p) { (*p.protocolConfiguration->providerConfiguration)["\xc3"] = "t"; }},
        {"description not UTF-8", [](VPNProfile& p) { p.localizedDescription = "\x80"; }},
        {"SSID not UTF-8", [](VPNProfile& p) { p.onDemandRules->front().ssidMatch->push_back("\xfe"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = make();
        const auto kept = store->save(app, described("kept"));
        // Starts from the full profile because the spoil functions dereference its configuration,
        // its first rule and that rule's SSID list, which a profile made by described() does not
        // have.
        auto bad = fullProfile();
        c.spoil(bad);
        EXPECT_EQ(failureOf([&] { store->save(app, bad); }), VPNPreferencesError::Case::invalidProfile);
        // The first attempt was an insert, this one is an update of the kept profile. Both ways in
        // have to validate before anything is replaced.
        bad.identifier = kept;
        EXPECT_EQ(failureOf([&] { store->save(app, bad); }), VPNPreferencesError::Case::invalidProfile);
        EXPECT_EQ(descriptions(store->loadAll(app)), (std::vector<std::string>{"kept"}));
        // Also shows that the kept profile can still be reached under its identifier after the two
        // refusals.
        store->remove(app, kept);
    }
}

// Numbers the files of the file store, giving profiles-1.json, profiles-2.json and so on. It is
// raised before use and shared by the whole test run, so a test that calls make() in a loop starts
// from an empty store each time.
int fileNumber = 0;

INSTANTIATE_TEST_SUITE_P(
    Stores, VPNPreferencesStoreContract,
    ::testing::Values(StoreKind{"memory",
                                [](const fs::path&) { return std::make_shared<MemoryVPNPreferencesStore>(); }},
                      StoreKind{"file",
                                [](const fs::path& dir) {
                                    return std::make_shared<FileVPNPreferencesStore>(
                                        dir / "vpn" / ("profiles-" + std::to_string(++fileNumber) + ".json"));
                                }}),
    [](const ::testing::TestParamInfo<StoreKind>& param) { return std::string(param.param.name); });

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file's text in place, creating the directories first. The mode is set afterwards
// with chmod because the mode of a newly created file depends on the umask, and an existing file
// would keep its old one. The stream is a temporary, so the text is written out before the mode
// changes.
void writeText(const fs::path& path, const std::string& text, mode_t mode = 0600)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// The host's record of a profile: kept by saves, ended by the removal, never part of a load.
TEST_P(VPNPreferencesStoreContract, ARecordStaysWithItsProfile)
{
    auto store = make();
    const auto identifier = store->save(app, described("one"));
    const auto other = store->save(app, described("two"));
    // A profile saved without an owner starts with the default record, so asking for it is no
    // error.
    EXPECT_EQ(store->recordOf(app, identifier), VPNProfileRecord{});
    const VPNProfileRecord record{1000, true};
    store->setRecord(app, identifier, record);
    // The changed profile carries nothing of the record. The save must therefore keep the stored
    // record beside the new profile instead of writing a fresh entry.
    auto changed = described("one, renamed");
    changed.identifier = identifier;
    store->save(app, changed);
    EXPECT_EQ(store->recordOf(app, identifier), record);
    EXPECT_EQ(store->recordOf(app, other), VPNProfileRecord{});
    // The flag must be able to go back to false, not just be raised.
    const VPNProfileRecord started{1000, false};
    store->setRecord(app, identifier, started);
    EXPECT_EQ(store->recordOf(app, identifier), started);
    store->setRecord(app, identifier, record);
    // The record is guarded like the profile: both the application and the identifier have to
    // match.
    EXPECT_EQ(failureOf([&] { store->recordOf("com.example.other", identifier); }),
              VPNPreferencesError::Case::notFound);
    EXPECT_EQ(failureOf([&] { store->setRecord(app, "absent", record); }), VPNPreferencesError::Case::notFound);

    store->remove(app, identifier);
    EXPECT_EQ(failureOf([&] { store->recordOf(app, identifier); }), VPNPreferencesError::Case::notFound);
}

// A new profile saved for its owner is the owner's; an edit, also another user's or root's, keeps the owner.
TEST_P(VPNPreferencesStoreContract, ANewProfileSavedForItsOwnerIsTheOwners)
{
    auto store = make();
    const auto identifier = store->saveOwned(app, described("one"), 1000);
    EXPECT_EQ(store->recordOf(app, identifier).owner, 1000u);
    auto changed = described("one, renamed");
    changed.identifier = identifier;
    // The uid passed here is 0, yet the owner stays 1000: the uid counts when the profile is
    // created and is not applied to an update.
    EXPECT_EQ(store->saveOwned(app, changed, 0), identifier);
    EXPECT_EQ(store->recordOf(app, identifier).owner, 1000u);
    EXPECT_EQ(descriptions(store->loadAll(app)), std::vector<std::string>{"one, renamed"});
    EXPECT_EQ(store->recordOf(app, store->saveOwned(app, described("root's"), 0)).owner, 0u);
}

class FileVPNPreferencesStoreTest : public ::testing::Test {
protected:
    // The korvelvpn directory is not created by the fixture. The first save has to make it, which
    // is why its mode can be tested too.
    fs::path file() const { return dir_.path() / "korvelvpn" / "vpn-profiles.json"; }
    korvel::testing::TemporaryDirectory dir_;
};

TEST_F(FileVPNPreferencesStoreTest, AnotherStoreOnTheSameFileSeesTheSavesAndTheFileIsPrivate)
{
    FileVPNPreferencesStore writer(file());
    const auto identifier = writer.save(app, fullProfile());
    FileVPNPreferencesStore reader(file());
    const auto loaded = reader.loadAll(app);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].identifier, identifier);

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask keeps the permission bits and the set-uid, set-gid and sticky bits, and drops the
    // file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Anything besides the profile file in this directory would be left over from the write.
    for (const auto& entry : fs::directory_iterator(file().parent_path()))
        EXPECT_EQ(entry.path().filename(), file().filename()) << "a temporary file was left behind";
}

// Each write of the file waits for the disk; a save that changes nothing must not write it. A real change, of
// the profile or of another one, still does.
TEST_F(FileVPNPreferencesStoreTest, ASaveThatChangesNothingLeavesTheFileAsItIs)
{
    FileVPNPreferencesStore store(file());
    auto profile = fullProfile();
    // Without the identifier the later saves would each add a profile instead of repeating this
    // one.
    profile.identifier = store.save(app, profile);
    store.save(app, described("other"));
    // Every write puts a new file in place.
    const auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file().c_str(), &st), 0);
        return st.st_ino;
    };
    const auto written = inode();
    EXPECT_EQ(store.save(app, profile), profile.identifier);
    EXPECT_EQ(inode(), written);
    // Another store on the file (the file read back, not this store's memory) changes nothing either.
    FileVPNPreferencesStore reader(file());
    // Saves back exactly what was loaded. This holds only if reading and writing are lossless,
    // since a value that changed its kind on the way would count as a change.
    EXPECT_EQ(reader.save(app, reader.loadAll(app).at(0)), profile.identifier);
    EXPECT_EQ(inode(), written);

    profile.isOnDemandEnabled = false;
    store.save(app, profile);
    EXPECT_NE(inode(), written);
    // The reader had already loaded the file before this change, so it has to notice the
    // replacement.
    EXPECT_FALSE(reader.loadAll(app).at(0).isOnDemandEnabled);
    // The same profile saved by another application is still refused.
    EXPECT_EQ(failureOf([&] { store.save("com.example.other", profile); }), VPNPreferencesError::Case::notFound);
    EXPECT_EQ(descriptions(store.loadAll(app)).size(), 2u);
}

TEST_F(FileVPNPreferencesStoreTest, AFileItCannotReadIsNeverWrittenOver)
{
    // Text that a store wrote itself, used for the last case below: there the content is good and
    // just the mode 0644 is wrong.
    const std::string valid = [&] {
        FileVPNPreferencesStore seed(file());
        seed.save(app, described("valid"));
        return readText(file());
    }();
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
    };
    // Several entries belong to the application "a" while the test asks for another one. One bad
    // entry makes the whole file unreadable, since a save would otherwise rewrite the file without
    // what it did not understand.
    const Case cases[] = {
        {"not JSON", "{\"format\":1,\"profiles\":[", 0600},
        {"not an object", "[]", 0600},
        {"unknown format", "{\"format\":2,\"profiles\":[]}", 0600},
        {"no profile list", "{\"format\":1}", 0600},
        {"profile without identifier", "{\"format\":1,\"profiles\":[{\"application\":\"a\",\"profile\":{}}]}", 0600},
        {"value of unknown kind",
         "{\"format\":1,\"profiles\":[{\"application\":\"a\",\"profile\":{\"identifier\":\"x\","
         "\"protocolConfiguration\":{\"providerConfiguration\":{\"dictionary\":{\"k\":{\"date\":1}}}}}}]}",
         0600},
        {"data not base64",
         "{\"format\":1,\"profiles\":[{\"application\":\"a\",\"profile\":{\"identifier\":\"x\","
         "\"protocolConfiguration\":{\"providerConfiguration\":{\"dictionary\":{\"k\":{\"data\":\"%%\"}}}}}}]}",
         0600},
        {"readable by others", valid, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites the same path for each case and sets the mode again, so no case inherits the
        // state of the one before.
        writeText(file(), c.text, c.mode);
        FileVPNPreferencesStore store(file());
        EXPECT_EQ(failureOf([&] { store.loadAll(app); }), VPNPreferencesError::Case::unreadable);
        EXPECT_EQ(failureOf([&] { store.save(app, described("new")); }), VPNPreferencesError::Case::unreadable);
        // The answer is unreadable and not notFound: the store cannot say that a profile is
        // missing from a file it did not understand.
        EXPECT_EQ(failureOf([&] { store.remove(app, "x"); }), VPNPreferencesError::Case::unreadable);
        EXPECT_EQ(readText(file()), c.text);
    }
}

TEST_F(FileVPNPreferencesStoreTest, ARecordOutlivesTheStoreAndABadOneMakesTheFileUnreadable)
{
    std::string identifier;
    {
        FileVPNPreferencesStore writer(file());
        identifier = writer.save(app, described("one"));
        // 4294967294 is the largest owner accepted. The next value, 4294967295, is among the
        // refused ones below, and the number would not fit a signed 32-bit integer.
        writer.setRecord(app, identifier, VPNProfileRecord{4294967294u, true});
    }
    FileVPNPreferencesStore reader(file());
    EXPECT_EQ(reader.recordOf(app, identifier), (VPNProfileRecord{4294967294u, true}));
    reader.setRecord(app, identifier, VPNProfileRecord{4294967294u, false});
    // A store made just for this line has nothing in memory, so the record must come from the
    // file.
    EXPECT_EQ(FileVPNPreferencesStore(file()).recordOf(app, identifier), (VPNProfileRecord{4294967294u, false}));
    // A pause's end to the millisecond, and a file written before pauses were kept reads as before.
    const auto end = Date::fromUnixSeconds(1798761600.125);
    reader.setRecord(app, identifier, VPNProfileRecord{1000u, true, end});
    EXPECT_EQ(FileVPNPreferencesStore(file()).recordOf(app, identifier), (VPNProfileRecord{1000u, true, end}));
    writeText(file(),
              "{\"format\":1,\"profiles\":[{\"application\":\"" + app +
                  "\",\"profile\":{\"identifier\":\"x\"},\"owner\":1000,\"stoppedByApplication\":true}]}",
              0600);
    EXPECT_EQ(FileVPNPreferencesStore(file()).recordOf(app, "x"), (VPNProfileRecord{1000u, true, std::nullopt}));
    // Replaces the file behind the reader, which has to start from the now empty list and not from
    // the records it saw before.
    writeText(file(), "{\"format\":1,\"profiles\":[]}", 0600);
    identifier = reader.save(app, described("one"));
    // A loaded profile equals the saved one plus its identifier, so nothing of the record shows up
    // in it.
    EXPECT_EQ(reader.loadAll(app).at(0), [&] {
        auto expected = described("one");
        expected.identifier = identifier;
        return expected;
    }());

    // Leaves the entry object open. Each bad text adds one member and "}]}" closes the entry, the
    // list and the file, so the result is well-formed JSON with a single wrong value.
    const std::string entry = "{\"format\":1,\"profiles\":[{\"application\":\"a\",\"profile\":{\"identifier\":\"x\"}";
    // The owner must be a whole number from 0 to 4294967294, given as a number and not as text.
    // The flag must be a boolean, so 1 is not taken for true, and the pause's end is neither a
    // word nor a boolean.
    for (const char* bad : {",\"owner\":-1", ",\"owner\":4294967295", ",\"owner\":\"1000\"", ",\"owner\":1.5",
                            ",\"stoppedByApplication\":1", ",\"pausedUntil\":\"soon\"", ",\"pausedUntil\":true"}) {
        SCOPED_TRACE(bad);
        const auto text = entry + bad + "}]}";
        writeText(file(), text, 0600);
        FileVPNPreferencesStore store(file());
        EXPECT_EQ(failureOf([&] { store.loadAll(app); }), VPNPreferencesError::Case::unreadable);
        EXPECT_EQ(readText(file()), text);
    }
}

TEST_F(FileVPNPreferencesStoreTest, NoFileIsNoProfiles)
{
    FileVPNPreferencesStore store(file());
    EXPECT_TRUE(store.loadAll(app).empty());
    // Loading must not create the file; the first save does that.
    EXPECT_FALSE(fs::exists(file()));
}

// A profile whose configuration carries this many bytes of text.
VPNProfile sized(std::size_t bytes, const std::string& description = "sized")
{
    VPNProfile profile = described(description);
    profile.protocolConfiguration =
        TunnelProviderProtocol("com.korvel.vpn.macos.tunnel", JsonValue{{"tunnelConfig", std::string(bytes, 'x')}});
    return profile;
}

TEST_F(FileVPNPreferencesStoreTest, ASaveBeyondALimitIsRefusedBeforeTheFileIsTouched)
{
    // The limits are small enough to be reached one at a time. Two profiles with 3000 bytes of
    // text leave room for a third by count, and about 1500 of the 7500 bytes in total.
    FileVPNPreferencesStore::Limits limits;
    limits.maximumProfiles = 3;
    limits.maximumProfileBytes = 4000;
    limits.maximumTotalBytes = 7500;
    limits.maximumFileBytes = 20000;
    FileVPNPreferencesStore store(file(), limits);
    const auto first = store.save(app, sized(3000, "first"));
    store.save("com.other.app", sized(3000, "second"));
    const std::string before = readText(file());

    struct Case {
        const char* name;
        std::function<void()> save;
    };
    // The indentation grows with the depth, so 200 levels, each opened and closed, cost about 200
    // × 200 = 40000 indents. That is past the 20000 bytes for the file, although the compact form
    // needs just a few bytes a level.
    VPNProfile nested = described("nested");
    // Small as it travels, but every level indents its lines in the file.
    JsonValue deep = "end";
    for (int level = 0; level < 200; ++level)
        deep = JsonValue{{"k", deep}};
    nested.protocolConfiguration = TunnelProviderProtocol("com.korvel.vpn.macos.tunnel", deep);
    auto roomy = limits;
    // Lifts the two profile limits to 1 MiB, so that the file size is the limit that refuses the
    // nested profile.
    roomy.maximumProfileBytes = roomy.maximumTotalBytes = 1u << 20;
    FileVPNPreferencesStore roomyStore(file(), roomy);
    // A single text of 5000 bytes breaks the limit of 4000. One of 3500 fits alone but brings the
    // total to 9500. The edit's text would fit by itself, 3900 of 4000 and 6900 of 7500, so its
    // refusal depends on the rest of the profile being counted as well.
    const Case cases[] = {
        {"one profile too large", [&] { store.save(app, sized(5000)); }},
        {"the profiles together too large", [&] { store.save(app, sized(3500)); }},
        {"an edit that makes them too large",
         [&] {
             auto edited = sized(3900);
             edited.identifier = first;
             store.save(app, edited);
         }},
        {"a file too large", [&] { roomyStore.save(app, nested); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.save), VPNPreferencesError::Case::invalidProfile);
        EXPECT_EQ(readText(file()), before);
        // One and not two, because the second profile belongs to the other application. It still
        // counts towards the limits.
        EXPECT_EQ(store.loadAll(app).size(), 1u);
    }
    // Within the limits, until the count is reached.
    store.save(app, sized(100, "third"));
    EXPECT_EQ(failureOf([&] { store.save(app, sized(100, "fourth")); }), VPNPreferencesError::Case::invalidProfile);
    store.remove(app, first);
    store.save(app, sized(100, "fourth"));
    EXPECT_EQ(descriptions(store.loadAll(app)), (std::vector<std::string>{"third", "fourth"}));
}

// Each user other than root has room of its own: one that fills its own cannot take another's, and the
// refusal names whose limit it is; root and the profiles without an owner count for the machine alone.
TEST_F(FileVPNPreferencesStoreTest, EachUserHasItsOwnLimitsBelowTheMachines)
{
    // The limits per owner lie below those of the machine: 2 of 6 profiles and 6000 of 14500
    // bytes. One user can therefore run out while the store still has room.
    FileVPNPreferencesStore::Limits limits;
    limits.maximumProfilesPerOwner = 2;
    limits.maximumBytesPerOwner = 6000;
    limits.maximumProfiles = 6;
    limits.maximumProfileBytes = 4500;
    limits.maximumTotalBytes = 14500;
    FileVPNPreferencesStore store(file(), limits);
    constexpr uid_t filler = 1001;
    constexpr uid_t victim = 1000;
    // The filler at both of its limits.
    store.saveOwned(app, sized(2000, "filler one"), filler);
    store.saveOwned(app, sized(2000, "filler two"), filler);
    const auto victims = store.saveOwned(app, sized(2000, "victim's"), victim);

    // Returns the text of the refusal, or "saved" if the call went through, so one table can hold
    // both outcomes. On a refusal it also checks that the file's text did not change.
    const auto refusal = [&](const std::function<void()>& save) -> std::string {
        const auto before = readText(file());
        try {
            save();
        } catch (const VPNPreferencesError& error) {
            EXPECT_EQ(error.kind, VPNPreferencesError::Case::invalidProfile);
            EXPECT_EQ(readText(file()), before) << "the file was touched";
            return error.what();
        }
        return "saved";
    };
    // Builds an edit of a stored profile: the identifier makes the save replace it, so its old
    // size must be left out when the new total is counted.
    const auto grown = [&](const std::string& identifier, std::size_t bytes) {
        auto profile = sized(bytes);
        profile.identifier = identifier;
        return profile;
    };
    // The order matters, because each case marked "saved" stays in the store for the next. After
    // root's own profile the text adds up to 4000 + 4400 + 3000 = 11400 bytes in five profiles.
    // Another 2500 then fails on the machine's bytes once the rest of each profile is counted, and
    // the small one without an owner becomes the sixth, so the last case fails on the count.
    const struct {
        const char* name;
        std::function<void()> save;
        const char* answer;
    } cases[] = {
        {"the filler's third", [&] { store.saveOwned(app, sized(10, "three"), filler); }, "uid 1001 has its most"},
        {"the filler's growth", [&] { store.saveOwned(app, grown(store.loadAll(app)[0].identifier, 3800), filler); },
         "the profiles of uid 1001 would take"},
        {"the victim's new one", [&] { store.saveOwned(app, sized(2000, "victim's two"), victim); }, "saved"},
        {"the victim's growth", [&] { store.saveOwned(app, grown(victims, 2400), victim); }, "saved"},
        {"root's edit past the owner's room", [&] { store.saveOwned(app, grown(victims, 3800), 0); },
         "the profiles of uid 1000 would take"},
        {"root's own past a user's room", [&] { store.saveOwned(app, sized(3000, "root's"), 0); }, "saved"},
        {"a third user past every user's bytes", [&] { store.saveOwned(app, sized(2500, "third's"), 1002); },
         "the profiles of every user would take"},
        {"one without an owner", [&] { store.save(app, sized(100, "legacy")); }, "saved"},
        {"a third user past every user's count", [&] { store.saveOwned(app, sized(10, "third's"), 1002); },
         "the store holds its most profiles of every user (6)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected answer is just a part of the message. It has to name the right uid, or
        // every user, so that a refusal for the wrong reason does not pass.
        const auto answer = refusal(c.save);
        EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    }
    // A removal makes room for its owner again.
    store.remove(app, store.loadAll(app)[0].identifier);
    // The profile removed was the filler's first. Its owner now has 2000 bytes in one profile, so
    // 2500 more stay below 6000, and the machine is back at six profiles.
    EXPECT_EQ(refusal([&] { store.saveOwned(app, sized(2500, "filler's again"), filler); }), "saved");
}

TEST_F(FileVPNPreferencesStoreTest, AFileOverTheSizeLimitIsNotRead)
{
    FileVPNPreferencesStore::Limits limits;
    limits.maximumFileBytes = 1000;
    // Spaces after the object are valid JSON, so the 26 bytes of content would load. The 2000
    // spaces alone put the file over its limit of 1000.
    writeText(file(), "{\"format\":1,\"profiles\":[]}" + std::string(2000, ' '));
    FileVPNPreferencesStore store(file(), limits);
    EXPECT_EQ(failureOf([&] { store.loadAll(app); }), VPNPreferencesError::Case::unreadable);
    EXPECT_EQ(failureOf([&] { store.save(app, described("new")); }), VPNPreferencesError::Case::unreadable);
}

// The store answers from what it read while the file stays as it was; every kind of change is seen.
TEST_F(FileVPNPreferencesStoreTest, EveryChangeOfTheFileIsSeen)
{
    FileVPNPreferencesStore store(file());
    FileVPNPreferencesStore other(file());
    store.save(app, described("one"));
    EXPECT_EQ(descriptions(store.loadAll(app)), std::vector<std::string>{"one"});

    // The first store has already read the file, so it must notice that the other one replaced it.
    other.save(app, described("two"));
    EXPECT_EQ(descriptions(store.loadAll(app)), (std::vector<std::string>{"one", "two"}));

    // Rewritten in place with the same length.
    auto text = readText(file());
    const auto at = text.find("\"two\"");
    ASSERT_NE(at, std::string::npos);
    // Five characters for five, quotes included, so the file's size gives no hint of the change.
    text.replace(at, 5, "\"owt\"");
    {
        // Opening for input and output does not truncate, so the same file is overwritten and
        // keeps its inode. With the size equal as well, the store has to look at more than those
        // two. The block closes the stream, which puts the text in the file before the next load.
        std::ofstream out(file(), std::ios::binary | std::ios::in | std::ios::out);
        out << text;
    }
    EXPECT_EQ(descriptions(store.loadAll(app)), (std::vector<std::string>{"one", "owt"}));

    // The text is untouched here, so the mode has to be part of what the store compares. What it
    // read earlier must not be served once others may read the file.
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    EXPECT_EQ(failureOf([&] { store.loadAll(app); }), VPNPreferencesError::Case::unreadable);
    ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
    // The failure does not stick: with the mode restored the same store loads both profiles again.
    EXPECT_EQ(store.loadAll(app).size(), 2u);

    // A missing file means no profiles, even for a store that has just read two.
    fs::remove(file());
    EXPECT_TRUE(store.loadAll(app).empty());
}

TEST(VPNProfileTest, ARefusedValueIsNamedByItsPlace)
{
    VPNProfile profile = described("deep");
    JsonValue configuration = JsonValue::object();
    // The bad text is the second element of a list inside an object. Elements count from zero, so
    // the place expected in the message ends in list[1].
    configuration["outer"] = JsonValue{{"list", JsonValue::array({"fine", std::string("\xff", 1)})}};
    profile.protocolConfiguration = TunnelProviderProtocol("com.korvel.vpn.macos.tunnel", configuration);
    // Encoding alone finds the fault, without a store. The catch is written out because the test
    // needs the detail text as well as the kind.
    try {
        (void)profile.encode();
        ADD_FAILURE() << "text that is not UTF-8 was encoded";
    } catch (const VPNPreferencesError& error) {
        EXPECT_EQ(error.kind, VPNPreferencesError::Case::invalidProfile);
        EXPECT_NE(error.detail.find("providerConfiguration.outer.list[1]"), std::string::npos) << error.detail;
    }
}

TEST(OnDemandRuleTest, UnknownActionOrInterfaceIsADecodingError)
{
    // An unknown word must be an error and not fall back to some default, which could connect or
    // disconnect on a rule nobody wrote.
    EXPECT_THROW(OnDemandRule::decode(JsonValue{{"action", "evaluate"}}), DecodingError);
    EXPECT_THROW(OnDemandRule::decode(JsonValue{{"action", "connect"}, {"interfaceTypeMatch", "satellite"}}),
                 DecodingError);
    // The interface may be left out: the result equals a plain connect rule. An unknown interface
    // is an error, a missing one is not.
    EXPECT_EQ(OnDemandRule::decode(JsonValue{{"action", "connect"}}), OnDemandRule::connect());
}

} // namespace
} // namespace vpn_preferences_store_tests
