/*
 * Tests the steps between stored preferences and a saved VPN profile: reading the preferences,
 * deriving the on-demand settings from them, and switching off or finding the profile. Preference
 * values come from the in-memory defaults, except the trusted network names, which come from the
 * credential store. The derived settings depend on the preferences together with a separate
 * suppression flag. Tests of the profile store save their profiles first and arm the store's
 * faults afterwards, so that only the call under test meets them.
 */
#include "app/views/settings/TrustedWiFiEditor.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"
#include "tests/app/vpn/VPNControllerTestSupport.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;

namespace {

const std::string app = SharedIdentifiers::applicationBundleIdentifier;

// A saved profile of the provider with on-demand on.
std::shared_ptr<VPNManager> onDemandProfileSavedIn(VPNService& service, const std::string& bundle)
{
    auto made = service.makeManager();
    made->protocolConfiguration = TunnelProviderProtocol(bundle, JsonValue{{"tunnelConfig", "c"}});
    made->isEnabled = true;
    made->isOnDemandEnabled = true;
    made->onDemandRules = std::vector<OnDemandRule>{OnDemandRule::connect()};
    // The save runs to its end here, so a later load in the test finds this profile in the store.
    runUntilDone(service.saveToPreferences(made));
    return made;
}

class VPNControllerPreferencesTest : public VPNControllerFixture {
protected:
    std::shared_ptr<VPNManager>
    installed(const std::string& bundle = SharedIdentifiers::tunnelExtensionBundleIdentifier)
    {
        return onDemandProfileSavedIn(*service, bundle);
    }
};

// The profile store built from its rooms.
class ProfileStorePartTest : public WithTunnelRooms<VPNControllerFixture> {
protected:
    // Without an argument the profile belongs to the tunnel extension and can be found by
    // loadManager(). Another bundle id makes a profile that the lookup has to pass over.
    std::shared_ptr<VPNManager>
    installed(const std::string& bundle = SharedIdentifiers::tunnelExtensionBundleIdentifier)
    {
        return onDemandProfileSavedIn(*service, bundle);
    }
};

TEST_F(VPNControllerPreferencesTest, PreferencesHaveTheirDefaultsAndOnlyBooleansCount)
{
    auto loaded = controller->loadConnectionPreferences();
    EXPECT_TRUE(loaded.autoConnect);
    EXPECT_FALSE(loaded.restrictedNetworkBoost) << "no engine here runs its lane";
    EXPECT_FALSE(loaded.trustedWiFi);
    EXPECT_TRUE(loaded.killSwitch);
    EXPECT_TRUE(loaded.dnsLeakProtection);
    EXPECT_TRUE(loaded.trustedWiFiNames.empty());

    // Both wrongly typed values contradict their defaults, so a conversion would show: taking
    // "false" as a Boolean would switch autoConnect off, and taking 1 as true would switch
    // trustedWiFi on.
    defaults->set(preferences::autoConnect.key, std::string("false"));
    defaults->set(preferences::restrictedNetworkBoost.key, true);
    defaults->set(preferences::trustedWiFi.key, std::int64_t{1});
    // The names are one text with a name per line. Loading splits it, drops the repeated Home and
    // keeps the order.
    credentials->set(std::string("Home\nHome\nOffice"), credentialitems::trustedWiFiNames.name);
    loaded = controller->loadConnectionPreferences();
    EXPECT_TRUE(loaded.autoConnect) << "a text is not a Boolean";
    EXPECT_TRUE(loaded.restrictedNetworkBoost) << "a person's choice is kept";
    EXPECT_FALSE(loaded.trustedWiFi) << "a number is not a Boolean";
    EXPECT_EQ(loaded.trustedWiFiNames, (std::vector<std::string>{"Home", "Office"}));
}

TEST_F(VPNControllerPreferencesTest, TheLaunchTestAndTheOnDemandSettingsFollowThePreferencesAndTheFlag)
{
    // Absent and off are different states. A stored false is an active on-demand intent and keeps
    // on-demand enabled even with auto-connect off, a stored true suppresses on-demand whatever
    // the preferences say, and an absent flag leaves the decision to autoConnect.
    enum class Flag { absent, off, on };
    const std::vector<OnDemandRule> connectOnly{OnDemandRule::connect()};
    // The comparison below is ordered, so the disconnect rule for the named networks has to stand
    // before the general connect rule.
    const std::vector<OnDemandRule> trusted{
        {OnDemandRuleAction::disconnect, OnDemandInterfaceType::wiFi, std::vector<std::string>{"Home", "Cafe"}},
        OnDemandRule::connect()};
    const std::vector<OnDemandRule> none{};
    struct Case {
        const char* name;
        bool autoConnect;
        bool trustedWiFi;
        std::vector<std::string> names;
        Flag flag;
        bool launches;
        bool onDemand;
        std::vector<OnDemandRule> rules;
    };
    // Launch and on-demand can differ. With trusted Wi-Fi and the names Home and Cafe, on-demand
    // is on with both rules but shouldAutoConnect() is false. Trusted Wi-Fi without names, or
    // names while it is off, gives the plain connect rule.
    const Case cases[] = {
        {"defaults", true, false, {}, Flag::absent, true, true, connectOnly},
        {"trusted Wi-Fi without names", true, true, {}, Flag::absent, true, true, connectOnly},
        {"trusted Wi-Fi with names", true, true, {"Home", "Cafe"}, Flag::absent, false, true, trusted},
        {"names while trusted Wi-Fi is off", true, false, {"Home", "Cafe"}, Flag::absent, true, true, connectOnly},
        {"auto-connect off, no intent", false, false, {}, Flag::absent, false, false, none},
        {"auto-connect off, a connect's intent", false, false, {}, Flag::off, false, true, connectOnly},
        {"auto-connect off, intent with trusted names", false, true, {"Home", "Cafe"}, Flag::off, false, true, trusted},
        {"suppressed", true, true, {"Home", "Cafe"}, Flag::on, false, false, none},
        {"suppressed without auto-connect", false, false, {}, Flag::on, false, false, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The defaults outlive a pass of the loop, so an absent flag needs an explicit removal;
        // otherwise the value of an earlier case would count.
        if (c.flag == Flag::absent)
            defaults->removeObject(preferences::manualOnDemandSuppression.key);
        else
            defaults->set(preferences::manualOnDemandSuppression.key, c.flag == Flag::on);
        VPNConnectionPreferences preferences = VPNConnectionPreferences::secureDefault();
        preferences.autoConnect = c.autoConnect;
        preferences.killSwitch = true;
        preferences.trustedWiFi = c.trustedWiFi;
        preferences.trustedWiFiNames = c.names;
        EXPECT_EQ(controller->shouldAutoConnect(preferences), c.launches);
        // The intent follows the stored flag alone; the preferences built above play no part in
        // it.
        EXPECT_EQ(testAccess(*controller).run().isOnDemandIntentActive(), c.flag == Flag::off);

        auto target = service->makeManager();
        // Starting without a list gives the later check its force: configureOnDemand() must write
        // an empty list itself when on-demand is off.
        target->onDemandRules.reset();
        testAccess(*controller).profiles().configureOnDemand(*target, preferences);
        EXPECT_EQ(target->isOnDemandEnabled, c.onDemand);
        ASSERT_TRUE(target->onDemandRules.has_value()) << "always a list, never absent";
        EXPECT_EQ(*target->onDemandRules, c.rules);
    }
}

TEST_F(ProfileStorePartTest, SwitchingOnDemandOffIsProvenByTheReloadedProfile)
{
    const auto failure = std::make_exception_ptr(VPNPreferencesError(VPNPreferencesError::Case::writeFailed, "x"));
    struct Case {
        const char* name;
        std::function<void(MemoryVPNPreferencesStore::Faults&)> fault;
        enum { succeeds, suppressionFailed, storeError } outcome;
    };
    // keepOnDemandEnabled and keepOneRule let the save pass but leave something behind in the
    // reloaded profile, which must end in onDemandSuppressionFailed. Rules that come back absent
    // count as empty. Errors of the save or the reload reach the caller as VPNPreferencesError.
    const Case cases[] = {
        {"a store that keeps it off", [](auto&) {}, Case::succeeds},
        {"empty rules come back absent", [](auto& f) { f.emptyRulesAsAbsent = true; }, Case::succeeds},
        {"on-demand stays on", [](auto& f) { f.keepOnDemandEnabled = true; }, Case::suppressionFailed},
        {"a rule stays", [](auto& f) { f.keepOneRule = true; }, Case::suppressionFailed},
        {"the save fails", [&](auto& f) { f.save = failure; }, Case::storeError},
        {"the reload fails", [&](auto& f) { f.load = failure; }, Case::storeError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The setup below saves a profile too, so a save fault left from an earlier case would
        // break it before disableOnDemand() is reached.
        store->setFaults({});
        auto target = installed();
        MemoryVPNPreferencesStore::Faults faults;
        c.fault(faults);
        store->setFaults(faults);
        try {
            runUntilDone(profiles.disableOnDemand(target));
            // Reached only if nothing was thrown, so a case that expects a failure is reported
            // here when none comes.
            EXPECT_EQ(c.outcome, Case::succeeds);
        } catch (const VPNControllerError& error) {
            EXPECT_EQ(c.outcome, Case::suppressionFailed);
            EXPECT_EQ(error.kind(), VPNControllerError::Case::onDemandSuppressionFailed);
        } catch (const VPNPreferencesError&) {
            EXPECT_EQ(c.outcome, Case::storeError);
            // Whatever failed, the object keeps on-demand off with an empty list.
            EXPECT_FALSE(target->isOnDemandEnabled);
            EXPECT_EQ(target->onDemandRules, std::vector<OnDemandRule>{});
        }
    }
}

TEST_F(ProfileStorePartTest, TheInstalledProfileIsTheFirstOfTheTunnelHostsAndIsKept)
{
    // An empty store is an ordinary answer: a null manager, no error, and nothing adopted.
    EXPECT_EQ(runUntilDone(profiles.loadManager()), nullptr);
    EXPECT_EQ(run.manager(), nullptr);

    // The foreign profile is saved first and a second matching one last, so taking simply the
    // first or the last entry would fail.
    installed("com.example.other.tunnel");
    auto first = installed();
    installed();
    auto found = runUntilDone(profiles.loadManager());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->identifier, first->identifier);
    EXPECT_EQ(run.manager(), found);
    EXPECT_EQ(follower->statusObservationGeneration(), 1u);

    // Kept: no further load, and the observation is not registered twice.
    MemoryVPNPreferencesStore::Faults faults;
    // With this fault a real load would throw, so getting the same pointer back shows that the
    // kept manager is returned without asking the store.
    faults.load = std::make_exception_ptr(VPNPreferencesError(VPNPreferencesError::Case::unreadable, "x"));
    store->setFaults(faults);
    EXPECT_EQ(runUntilDone(profiles.loadManager()), found);
    follower->observeStatus(found);
    EXPECT_EQ(follower->statusObservationGeneration(), 1u);

    // Forgetting the manager ends the shortcut. The next call has to load and meets the fault,
    // which also proves that the fault was armed during the call before.
    run.adopted(nullptr);
    EXPECT_THROW(runUntilDone(profiles.loadManager()), VPNPreferencesError);
}

} // namespace
