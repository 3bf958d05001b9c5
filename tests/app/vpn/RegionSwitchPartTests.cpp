#include "app/vpn/RegionSwitch.h"
#include "shared/credentials/PreferenceList.h"
#include "tests/app/vpn/PartRoomsTestSupport.h"

#include <QObject>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace korvel;

namespace {

// The region switch built on its own rooms; a tunnel of the fixture's service is connected.
class RegionSwitchPartTest : public PartRoomsTest {
protected:
    RegionSwitchPartTest()
    {
        profiles.installed = installProfile();
        run.adopted(profiles.installed);
        board.state = ConnectionState::connected();
        board.activeRegion = tokyo;
    }

    RegionSwitch regionSwitch{run, history, attempt, stops, connected, pause, board.publication(), nullptr};

    const VPNRegion tokyo{VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy};
    const VPNRegion london{VPNRegionCode::london, "London", "GB", NodeStatus::healthy};
    const DeviceSession session{"acct_0123456789", "dev_0123", "ks_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG"};
};

// A switch that cannot prepare its attempt gives up while the old tunnel still runs: nothing is stopped, shown or
// raised, and a pause the run still has stays as it is, stored for the next launch too.
TEST_F(RegionSwitchPartTest, ASwitchThatCannotPrepareLeavesTheOldTunnelAndThePauseAsTheyWere)
{
    DeviceSession withoutToken = session;
    withoutToken.sessionToken.reset();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        DeviceSession session;
    };
    const std::vector<Case> cases = {
        {"the service gives no configuration", [] {}, session},
        {"the service refuses the configuration",
         [this] {
             api->onFetchConfiguration = [](const TunnelConfigurationFetchInput&) -> Task<TunnelConfiguration> {
                 throw std::runtime_error("refused");
                 co_return TunnelConfiguration{};
             };
         },
         session},
        {"the session has no token", [] {}, withoutToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const Date end = clocks().wallNow().addingSeconds(600);
        pause.begin(end);
        const auto intent = run.onDemandIntentGeneration();

        const RegionSwitch::Ended ended =
            runAdvancing(regionSwitch.switchTo(london, c.session, DedicatedIPEgressMode::shared));

        EXPECT_EQ(ended.outcome, RegionSwitch::Outcome::failed);
        EXPECT_EQ(board.state(), ConnectionState::connected());
        EXPECT_EQ(board.activeRegion(), tokyo);
        EXPECT_EQ(run.onDemandIntentGeneration(), intent) << "no stop began";
        EXPECT_TRUE(profiles.onDemandSwitchedOff.empty());
        EXPECT_EQ(pause.until(), end);
        EXPECT_TRUE(defaults->object(preferences::pausedUntil.key).has_value());
    }
}

} // namespace
