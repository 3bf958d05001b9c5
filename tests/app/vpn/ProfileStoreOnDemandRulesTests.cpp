#include "app/vpn/VPNControllerError.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace korvel;

namespace {

// The started tunnel's on-demand rules go on only while the run keeps its connected profile with the attempt's
// configuration; otherwise the intent stays and the profile on the system keeps on-demand off.
TEST_F(TunnelRoomsTest, OnDemandRulesGoOnlyOnTheRunsConnectedProfileOfThisConfiguration)
{
    struct Case {
        const char* name;
        std::function<void(std::string& tunnelConfig)> arrange;
        bool applied;
    };
    const std::vector<Case> cases = {
        {"the run's connected profile with its configuration", [](std::string&) {}, true},
        {"the run keeps no profile", [this](std::string&) { run.adopted(nullptr); }, false},
        {"the profile holds another configuration", [](std::string& tunnelConfig) { tunnelConfig.append("x"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        const auto profile = provenTunnel();
        ASSERT_TRUE(profile->protocolConfiguration);
        const std::string* held = profile->protocolConfiguration->providerText(tunnelConfigProviderKey);
        std::string tunnelConfig = held ? *held : std::string();
        c.arrange(tunnelConfig);
        VPNConnectionPreferences preferences;
        preferences.autoConnect = true;
        const auto intent = run.onDemandIntentGeneration();

        bool refused = false;
        try {
            runAdvancing(profiles.applyOnDemandRules(profile, tunnelConfig, preferences));
        } catch (const VPNControllerError& error) {
            refused = error.kind() == VPNControllerError::Case::configurationUnavailable;
        }

        EXPECT_EQ(refused, !c.applied);
        EXPECT_EQ(run.onDemandIntentGeneration() != intent, c.applied) << "the intent raised";
        ASSERT_EQ(savedProfiles().size(), 1u);
        EXPECT_EQ(savedProfiles().front()->isOnDemandEnabled, c.applied);
    }
}

} // namespace
