/*
 * Checks how client releases are decoded, compared with an installed version and turned into
 * update addresses, and how often dedicated IP status is polled. The release tests start from one
 * valid document and change single members. Poll intervals are tried through both overloads, one
 * taking a flag and one a low power source. The last test covers the real source of that setting,
 * which reads two files, and the replaceable system-wide instance.
 */
#include "platform/power/LowPowerMode.h"
#include "shared/models/ClientRelease.h"
#include "shared/models/DedicatedIPStatusPollInterval.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

using namespace korvel;

namespace {

// Only the general appStore address is given, not macAppStore, while platform is macos;
// updateAddresses relies on that gap.
JsonValue releaseJson()
{
    return parseJson(R"({"platform":"macos","version":"1.2.0","updateRequired":false,"releaseNotes":["Faster"],
        "distribution":"direct_download","releaseChannel":"testflight",
        "directDownload":{"enabled":true,"installReady":true,"connectionReady":false},
        "runtime":{"packetTunnelReady":true,"signedCoreReady":true,"connectionReady":true},
        "availability":{"installReady":true,"connectionReady":true,"customerFacingStatus":"connect_ready"},
        "urls":{"appStore":"https://apps.korvel.test/app","officialDownload":"https://korvel.test/download.dmg"}})");
}

// Decodes a changed copy of the valid release. A DecodingError escapes to the caller, so this
// suits only changes that should still decode.
ClientRelease releaseWith(const std::function<void(JsonValue&)>& change)
{
    JsonValue json = releaseJson();
    change(json);
    return ClientRelease::decode(json);
}

// Replaces the whole content. The temporary stream closes at the end of the statement, so a read
// that follows sees the complete file.
void writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream(path) << contents;
}

} // namespace

TEST(ClientReleaseVersionTest, grammar)
{
    using V = std::vector<std::int64_t>;
    struct Case {
        std::string text;
        std::optional<V> components;
    };
    // A version has one to four dot-separated groups of ASCII digits. Leading zeros are dropped,
    // so 01.002 gives 1 and 2. Each group must fit a signed 64-bit integer: the largest value
    // passes and one more gives no version instead of wrapping round. Signs, spaces and other
    // scripts' digits are refused.
    const std::vector<Case> cases = {
        {"1", V{1}},
        {"1.2.3.4", V{1, 2, 3, 4}},
        {"01.002", V{1, 2}},
        {"9223372036854775807", V{9223372036854775807}},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"1.", std::nullopt},
        {".1", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {" 1.2", std::nullopt},
        {"1.2 ", std::nullopt},
        {"v1.2", std::nullopt},
        {"1.-2", std::nullopt},
        {"+1", std::nullopt},
        {"1.\xD9\xA3", std::nullopt}, // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClientRelease::versionComponents(c.text), c.components) << c.text;

    EXPECT_FALSE(ClientRelease::isVersion({1, 2}, {1, 2, 0, 0}));
    EXPECT_FALSE(ClientRelease::isVersion({1, 2, 0, 0}, {1, 2}));
    // Components compare as numbers, not text: 9 is below 10.
    EXPECT_TRUE(ClientRelease::isVersion({1, 9}, {1, 10}));
    EXPECT_TRUE(ClientRelease::isVersion({1, 99, 99, 99}, {2}));
    EXPECT_FALSE(ClientRelease::isVersion({2}, {1, 99}));
}

TEST(ClientReleaseVersionTest, newerAndAtLeastInstalled)
{
    struct Case {
        std::string release;
        std::optional<std::string> installed;
        bool newer;
        bool atLeast;
    };
    // Equal versions are not newer but are at least the installed one. If either side can't be
    // parsed, or no version is installed, both answers are false; so a false isNewer doesn't prove
    // that the release is old.
    const std::vector<Case> cases = {
        {"1.2.0", "1.2", false, true},       {"2.0", "1.99.99.99", true, true},
        {"1.10", "1.9", true, true},         {"1.9", "1.10", false, false},
        {"1.2", std::nullopt, false, false}, {"1.2", " 1.2", false, false},
        {"1.2", "1.2 ", false, false},       {"1.2", "v1.2", false, false},
        {"1.2", "1..2", false, false},       {"1.2", "1.2.3.4.5", false, false},
        {"1.2", "1.-2", false, false},       {"1.2", "99999999999999999999", false, false},
        {"1.2 beta", "1.0", false, false},   {"", "1.0", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release + " vs " + c.installed.value_or("<none>"));
        // Decoding keeps the version as plain text, so even a malformed one gets this far and is
        // refused only when compared.
        const auto release = releaseWith([&](JsonValue& j) { j["version"] = c.release; });
        EXPECT_EQ(release.isNewer(c.installed), c.newer);
        EXPECT_EQ(release.isAtLeastInstalledVersion(c.installed), c.atLeast);
    }
}

TEST(ClientReleaseTest, decodingRules)
{
    const auto release = ClientRelease::decode(releaseJson());
    EXPECT_EQ(release.releaseChannel, ClientReleaseChannel::testFlight);
    EXPECT_EQ(release.availability->customerFacingStatus,
              ClientReleaseAvailability::CustomerFacingStatus::connectReady);
    EXPECT_EQ(ClientRelease::decode(release.encode()), release);

    struct Case {
        const char* name;
        std::function<void(JsonValue&)> change;
        bool decodes;
    };
    // distribution may be null or missing, but testflight is valid only as a release channel. An
    // optional group may be left out whole, yet once present it needs its required members. urls
    // must be there, though it may hold nothing.
    const std::vector<Case> cases = {
        {"testflight distribution", [](JsonValue& j) { j["distribution"] = "testflight"; }, false},
        {"null distribution", [](JsonValue& j) { j["distribution"] = nullptr; }, true},
        {"no availability", [](JsonValue& j) { j.erase("availability"); }, true},
        {"no urls", [](JsonValue& j) { j.erase("urls"); }, false},
        {"null notes", [](JsonValue& j) { j["releaseNotes"] = nullptr; }, false},
        {"empty urls", [](JsonValue& j) { j["urls"] = JsonValue::object(); }, true},
        {"partial direct download",
         [](JsonValue& j) {
             j["directDownload"] = {{"enabled", true}};
         },
         false},
        {"availability without status", [](JsonValue& j) { j["availability"].erase("customerFacingStatus"); }, false},
        {"unknown status", [](JsonValue& j) { j["availability"]["customerFacingStatus"] = "ready"; }, false},
        {"flag as number", [](JsonValue& j) { j["updateRequired"] = 0; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonValue json = releaseJson();
        c.change(json);
        if (c.decodes) {
            EXPECT_NO_THROW(ClientRelease::decode(json));
        } else {
            EXPECT_THROW(ClientRelease::decode(json), DecodingError);
        }
    }

    // Strips the optional groups to pin the exact output: absent members are left out instead of
    // being written as null, and the key order is fixed because the text is compared as a whole.
    const auto bare = releaseWith([](JsonValue& j) {
        for (const char* key : {"distribution", "releaseChannel", "directDownload", "runtime", "availability"})
            j.erase(key);
        j["urls"] = JsonValue::object();
    });
    EXPECT_EQ(writeJson(bare.encode()),
              R"({"platform":"macos","version":"1.2.0","updateRequired":false,"releaseNotes":["Faster"],"urls":{}})");
    EXPECT_FALSE(ClientReleaseResponse::decode(JsonValue::object()).release);
    EXPECT_FALSE(ClientReleaseResponse::decode(parseJson(R"({"release":null})")).release);
}

TEST(ClientReleaseTest, updateAddresses)
{
    auto release = ClientRelease::decode(releaseJson());
    EXPECT_FALSE(release.appStoreUpdateURL()); // macos reads only macAppStore
    EXPECT_EQ(release.directDownloadUpdateURL()->absoluteString(), "https://korvel.test/download.dmg");

    // The platform comparison is case-sensitive. macOS doesn't count as macos, so the general
    // store address is used.
    release.platform = "macOS";
    EXPECT_EQ(release.appStoreUpdateURL()->absoluteString(), "https://apps.korvel.test/app");
    release.platform = "macos";
    release.urls.macAppStore = "https://apps.korvel.test/mac";
    EXPECT_EQ(release.appStoreUpdateURL()->absoluteString(), "https://apps.korvel.test/mac");
    release.urls.macAppStore = "";
    EXPECT_FALSE(release.appStoreUpdateURL());

    // Each condition is broken alone and then restored, so the next check fails for its own
    // reason. The address needs installReady, a direct download distribution and an official
    // download link; connectionReady is false all along and doesn't matter.
    release.directDownload->installReady = false;
    EXPECT_FALSE(release.directDownloadUpdateURL());
    release.directDownload->installReady = true;
    release.distribution.reset();
    EXPECT_FALSE(release.directDownloadUpdateURL());
    release.distribution = ClientReleaseDistribution::directDownload;
    release.urls.officialDownload.reset();
    EXPECT_FALSE(release.directDownloadUpdateURL());

    EXPECT_TRUE(release.runtimeConnectionReady());
    // connectionReady inside runtime stays true, so it isn't enough without a signed core.
    release.runtime->signedCoreReady = false;
    EXPECT_FALSE(release.runtimeConnectionReady());
    release.runtime.reset();
    EXPECT_FALSE(release.runtimeConnectionReady());
}

TEST(DedicatedIPStatusPollIntervalTest, intervals)
{
    struct Case {
        std::int64_t attempt;
        std::optional<std::int64_t> suggested;
        bool lowPower;
        std::int64_t seconds;
    };
    // Attempts 0 to 4 wait 5, 10, 20, 30 and 60 seconds; later ones stay at 60 and negative ones
    // count as 0. A suggestion can only lengthen the wait: 7 leaves attempt 2 at 20, while 45
    // lifts attempt 1 from 10 to 45. Low power sets a floor of 30, and 300 is the ceiling, so 900
    // becomes 300. The last row shows that extreme integers don't overflow.
    const Case cases[] = {
        {0, std::nullopt, false, 5},
        {1, std::nullopt, false, 10},
        {2, std::nullopt, false, 20},
        {3, std::nullopt, false, 30},
        {4, std::nullopt, false, 60},
        {2, 7, false, 20},
        {1, 45, false, 45},
        {9, std::nullopt, false, 60},
        {3, 900, false, 300},
        {0, std::nullopt, true, 30},
        {4, std::nullopt, true, 60},
        {-3, std::nullopt, false, 5},
        {0, -50, false, 5},
        {0, 900, true, 300},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), false, 300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dedicatedIPStatusPollInterval(c.attempt, c.suggested, c.lowPower), c.seconds)
            << c.attempt << " " << c.suggested.value_or(-1) << " " << c.lowPower;
        // The overload taking a power source must agree with the one taking the flag.
        EXPECT_EQ(dedicatedIPStatusPollInterval(c.attempt, c.suggested, platform::FixedLowPowerMode(c.lowPower)),
                  c.seconds);
    }
}

TEST(LowPowerModeTest, readsThePowerProfile)
{
    QTemporaryDir dir;
    const std::string state = dir.filePath("state.ini").toStdString();
    const std::string acpi = dir.filePath("platform_profile").toStdString();
    // Created before either file exists and kept throughout, so the changing answers below show
    // that isEnabled reads the files again on each call.
    const platform::PowerProfileLowPowerMode source(state, acpi);

    EXPECT_FALSE(source.isEnabled()); // nothing readable
    writeFile(acpi, "low-power\n");
    EXPECT_TRUE(source.isEnabled());
    writeFile(acpi, "balanced\n");
    EXPECT_FALSE(source.isEnabled());

    // Only Profile decides; PreviousProfile is there to show that it isn't taken for the current
    // one.
    writeFile(state, "[State]\nProfile=power-saver\nPreviousProfile=balanced\n");
    EXPECT_TRUE(source.isEnabled());
    writeFile(state, "[State]\nProfile=balanced\n");
    // Both files are written so that they disagree, which shows which one takes precedence.
    writeFile(acpi, "low-power\n");
    EXPECT_FALSE(source.isEnabled()); // the daemon's profile wins
    // Profile counts only inside the State section. The kernel file still says low-power from the
    // step before, hence the true result.
    writeFile(state, "[Other]\nProfile=power-saver\n");
    EXPECT_TRUE(source.isEnabled()); // no daemon profile: the kernel's

    auto fake = std::make_shared<platform::FixedLowPowerMode>(true);
    platform::LowPowerMode::setSystem(fake);
    EXPECT_TRUE(platform::LowPowerMode::system()->isEnabled());
    // The instance is shared by the whole process. Passing null removes the fake, which would
    // otherwise remain in place for tests that run later.
    platform::LowPowerMode::setSystem(nullptr);
    EXPECT_NE(platform::LowPowerMode::system(), fake);
}
