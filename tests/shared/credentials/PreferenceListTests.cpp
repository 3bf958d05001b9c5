/*
 * Pins the list of stored preferences and checks what an account reset does with it. One test
 * compares the list entry by entry with a literal table; the others fill in-memory defaults, run
 * the reset and look at what is left and at the result it returns. Listed keys are judged by their
 * mark and unlisted ones by their prefix, so the tests plant both kinds.
 */
#include "platform/testing/MemoryDefaults.h"
#include "shared/credentials/PreferenceList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::preferences {
namespace {

using platform::DefaultsValue;

// Gives a value of the type the entry declares. The dictionary case leaves the switch and returns
// at the end, so every path returns a value. The same type gives an equal value each time, which
// lets a test compare a kept entry with a fresh sample.
DefaultsValue sampleOf(PreferenceType type)
{
    switch (type) {
    case PreferenceType::boolean:
        return DefaultsValue{true};
    case PreferenceType::number:
        return DefaultsValue{1.5};
    case PreferenceType::text:
        return DefaultsValue{std::string("stored")};
    case PreferenceType::dictionary:
        break;
    }
    return DefaultsValue{platform::DefaultsDictionary{{"code", DefaultsValue{std::string("ABC")}}}};
}

// The stored key strings and what the list says of them: preference files written by earlier builds hold these
// keys, so a key that changes loses what a person had chosen.
TEST(PreferenceList, KeysAndMarksStayAsStored)
{
    using T = PreferenceType;
    using D = PreferenceDefault;
    // Rows are matched to the list by index, so a new entry must be added here at the same
    // position. Just two rows survive a reset: the app language and the favorite regions.
    const struct {
        std::string key;
        T type;
        D fallback;
        bool reset;
        bool sensitive;
    } expected[] = {
        {"com.korvel.vpn.appLanguage.v1", T::text, D::absent, false, false},
        {"korvel.recentConnectedRegions", T::text, D::empty, true, false},
        {"korvel.favoriteRegions", T::text, D::empty, false, false},
        {"korvelvpn.autoConnect", T::boolean, D::on, true, false},
        {"korvelvpn.restrictedNetworkBoost", T::boolean, D::off, true, false},
        {"korvelvpn.trustedWiFi", T::boolean, D::off, true, false},
        {"korvelvpn.trustedWiFiNames", T::text, D::absent, true, true},
        {"korvelvpn.manualOnDemandSuppression", T::boolean, D::absent, true, false},
        {"korvelvpn.pausedUntil", T::number, D::absent, true, false},
        {"korvelvpn.lastSuccessfulRegion", T::text, D::absent, true, false},
        {"korvelvpn.dataUseDisclosureAccepted", T::boolean, D::off, true, false},
        {"korvelvpn.dedicatedIPPrivacyDisclosureAccepted.v2", T::boolean, D::off, true, false},
        {"korvelvpn.selectedEgressMode", T::text, D::absent, true, false},
        {"korvelvpn.selectedPrivateIPAccount", T::text, D::absent, true, true},
        {"korvelvpn.accountCredentialTransitionIncomplete", T::boolean, D::off, true, false},
        {"korvelvpn.credentialBundleSetAside.v1", T::boolean, D::off, true, false},
        {"korvelvpn.pendingReferral", T::dictionary, D::absent, true, false},
        {"korvelvpn.accountId", T::text, D::absent, true, true},
        {"korvelvpn.appStoreAccountToken", T::text, D::absent, true, true},
        {"korvelvpn.accountAccessToken", T::text, D::absent, true, true},
        {"korvelvpn.deviceId", T::text, D::absent, true, true},
        {"korvelvpn.sessionToken", T::text, D::absent, true, true},
        {"korvelvpn.deviceFingerprint", T::text, D::absent, true, true},
        {"korvelvpn.recoveryKitPending", T::text, D::absent, true, false},
    };
    // Has to be an ASSERT: with lists of different length the loop below would read past the end
    // of the shorter table.
    ASSERT_EQ(std::size(all), std::size(expected));
    for (std::size_t i = 0; i < std::size(all); ++i) {
        const auto& entry = all[i];
        const auto& want = expected[i];
        EXPECT_EQ(entry.key, want.key);
        EXPECT_EQ(entry.type, want.type) << want.key;
        EXPECT_EQ(entry.fallback, want.fallback) << want.key;
        EXPECT_EQ(entry.removedByAccountReset, want.reset) << want.key;
        EXPECT_EQ(entry.sensitive, want.sensitive) << want.key;
        // Looks the entry up by the literal key, so a lookup that returned a neighbouring entry
        // would show up in the comparison below.
        const auto found = entryFor(want.key);
        ASSERT_TRUE(found) << want.key;
        EXPECT_EQ(std::string(found->key), want.key);
    }
    // The lookup wants the exact key: neither the bare prefix nor a spelling that differs in one
    // capital finds an entry.
    EXPECT_FALSE(entryFor("korvelvpn."));
    EXPECT_FALSE(entryFor("korvelvpn.autoconnect"));
}

// Every listed key holds a value, beside keys the list does not know: the reset removes exactly the marked
// entries and the unknown keys an older build wrote under its prefix, and keeps everything else.
TEST(PreferenceList, TheAccountResetRemovesExactlyTheMarkedEntriesAndOlderKeys)
{
    platform::MemoryDefaults defaults;
    for (const auto& entry : all)
        defaults.set(entry.key, sampleOf(entry.type));
    // The flag says whether the key is kept. Removal needs "korvelvpn." at the very start and in
    // this case: the bare prefix goes, while "xkorvelvpn.autoConnect", which has it from the
    // second character on, stays.
    const std::vector<std::pair<std::string, bool>> unknown = {
        {"korvelvpn.writtenByAnOlderBuild", false},
        {"korvelvpn.", false},
        {"Korvelvpn.otherCase", true},
        {"korvel.notListed", true},
        {"com.korvel.vpn.somethingElse", true},
        {"xkorvelvpn.autoConnect", true},
    };
    for (const auto& [key, kept] : unknown)
        defaults.set(key, std::string("value"));

    EXPECT_TRUE(removeAccountPreferences(defaults));

    // Checks both directions at once: a marked entry that stays fails, and so does an unmarked one
    // that goes.
    for (const auto& entry : all)
        EXPECT_EQ(defaults.object(entry.key).has_value(), !entry.removedByAccountReset) << entry.key;
    for (const auto& [key, kept] : unknown)
        EXPECT_EQ(defaults.object(key).has_value(), kept) << key;
    // Presence is not enough for a kept entry; its value must be unchanged too.
    EXPECT_EQ(defaults.object(appLanguage.key), sampleOf(PreferenceType::text));
}

// Preferences that keep one key no matter what is removed: the reset must say it is not done.
class StickyDefaults : public platform::MemoryDefaults {
public:
    explicit StickyDefaults(std::string sticky) : sticky_(std::move(sticky)) {}
    // Ignores the request silently, with no error to report, so a reset can learn of the failure
    // just by looking at what remains.
    void removeObject(const std::string& key) override
    {
        if (key != sticky_)
            MemoryDefaults::removeObject(key);
    }

private:
    std::string sticky_;
};

TEST(PreferenceList, AResetThatLeavesAKeyBehindSaysSo)
{
    // Tries one listed key and one known by its prefix alone, since the reset finds the two in
    // different ways and must check both.
    for (const std::string& sticky : {std::string(legacySessionToken.key), std::string("korvelvpn.olderKey")}) {
        StickyDefaults defaults(sticky);
        defaults.set(sticky, std::string("secret"));
        // A second, removable key shows that the reset still clears the rest although one key
        // stays behind.
        defaults.set(autoConnect.key, false);
        EXPECT_FALSE(removeAccountPreferences(defaults)) << sticky;
        EXPECT_FALSE(defaults.object(autoConnect.key)) << sticky;
    }
    // The language is not marked for removal, so its staying does not count as a failure and the
    // reset reports success.
    StickyDefaults keepsLanguage(appLanguage.key);
    keepsLanguage.set(appLanguage.key, std::string("ja"));
    EXPECT_TRUE(removeAccountPreferences(keepsLanguage));
}

} // namespace
} // namespace korvel::preferences
