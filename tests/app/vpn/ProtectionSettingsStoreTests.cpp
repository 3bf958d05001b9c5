#include "app/vpn/ProtectionSettingsStore.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/json/Json.h"
#include "tests/app/vpn/VPNControllerTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::platform;

namespace {

using Journal = ProtectionPreferenceRepairJournal;
using Expectation = ProtectionPreferenceJournalWriteExpectation;

VPNConnectionPreferences chosen(bool autoConnect, bool killSwitch, std::vector<std::string> trustedNames = {})
{
    const bool trusted = !trustedNames.empty();
    return VPNConnectionPreferences{autoConnect, killSwitch, true, false, trusted, std::move(trustedNames)};
}

VPNManager profileWith(bool onDemand, std::optional<std::vector<OnDemandRule>> rules)
{
    VPNManager profile(nullptr);
    profile.protocolConfiguration = TunnelProviderProtocol();
    profile.isOnDemandEnabled = onDemand;
    profile.onDemandRules = std::move(rules);
    return profile;
}

// A store of its own over the fixture's credential store; no controller is involved.
class ProtectionSettingsStoreTest : public VPNControllerFixture {
protected:
    ProtectionSettingsStore settings{credentials};

    std::optional<std::string> storedText() const { return credentials->string(Journal::storageKey); }
};

// The checks take the suppression flag and the on-demand intent as given, never from the defaults.
TEST_F(ProtectionSettingsStoreTest, StateChecksFollowTheGivenSuppressionAndIntent)
{
    const std::vector<OnDemandRule> connectOnly{OnDemandRule::connect()};
    const std::vector<OnDemandRule> trusted{
        {OnDemandRuleAction::disconnect, OnDemandInterfaceType::wiFi, std::vector<std::string>{"Home"}},
        OnDemandRule::connect()};
    struct Case {
        const char* name;
        VPNConnectionPreferences preferences;
        bool suppressed;
        bool intent;
        bool onDemand;
        std::optional<std::vector<OnDemandRule>> rules;
        bool matches;
    };
    const Case cases[] = {
        {"auto-connect on", chosen(true, false), false, false, true, connectOnly, true},
        {"auto-connect, suppressed, still on", chosen(true, false), true, false, true, connectOnly, false},
        {"auto-connect, suppressed, off", chosen(true, false), true, true, false, std::nullopt, true},
        {"kill switch with the intent", chosen(false, true), false, true, true, connectOnly, true},
        {"kill switch without the intent, on", chosen(false, true), false, false, true, connectOnly, false},
        {"kill switch without the intent, off", chosen(false, true), false, false, false, std::nullopt, true},
        {"off but rules left", chosen(false, false), false, false, false, connectOnly, false},
        {"trusted names as rules", chosen(true, false, {"Home"}), false, false, true, trusted, true},
        {"trusted names missing", chosen(true, false, {"Home"}), false, false, true, connectOnly, false},
        {"connect rule missing", chosen(true, false), false, false, true, std::vector<OnDemandRule>{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto profile = profileWith(c.onDemand, c.rules);
        EXPECT_EQ(ProtectionSettingsStore::onDemandStateMatches(profile, c.preferences, c.suppressed, c.intent),
                  c.matches);
        // The full check also needs the preferences entry: without it nothing matches; with it, what the
        // on-demand check says.
        EXPECT_FALSE(ProtectionSettingsStore::installedStateMatches(profile, c.preferences, c.suppressed, c.intent));
        ProtectionSettingsStore::writeInstalledPreferences(c.preferences, profile);
        EXPECT_EQ(ProtectionSettingsStore::installedPreferences(profile), c.preferences);
        EXPECT_EQ(ProtectionSettingsStore::installedStateMatches(profile, c.preferences, c.suppressed, c.intent),
                  c.matches);
        EXPECT_FALSE(ProtectionSettingsStore::installedStateMatches(profile, chosen(true, true, {"Other"}),
                                                                    c.suppressed, c.intent));
    }
}

// The commit writes the next generation as committed over exactly the started record.
TEST_F(ProtectionSettingsStoreTest, CommitAdvancesOnlyTheStartedRecord)
{
    Journal started;
    started.id = UUID::random();
    started.generation = 4;
    started.previousPreferences = chosen(true, true);
    runUntilDone(settings.writeRepairJournal(started, Expectation::empty()));

    const auto committed = runUntilDone(settings.commitRepairJournal(started));
    EXPECT_EQ(committed.id, started.id);
    EXPECT_EQ(committed.generation, 5u);
    EXPECT_EQ(committed.phase, Journal::Phase::committed);
    EXPECT_EQ(committed.previousPreferences, started.previousPreferences);
    EXPECT_EQ(runUntilDone(settings.loadRepairJournal()), committed);

    // Committing the old record again finds another stored and leaves it alone.
    EXPECT_THROW(runUntilDone(settings.commitRepairJournal(started)), VPNControllerError);
    EXPECT_EQ(storedText(), committed.storedText());

    EXPECT_TRUE(runUntilDone(settings.clearRepairJournal(committed)));
    EXPECT_FALSE(storedText());
    // Nothing stored: nothing to commit over.
    EXPECT_THROW(runUntilDone(settings.commitRepairJournal(started)), VPNControllerError);
    EXPECT_FALSE(storedText());
}

} // namespace
