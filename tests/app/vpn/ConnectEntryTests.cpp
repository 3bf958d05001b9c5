#include "app/shell/AppRuntime.h"
#include "app/store/KorvelVPNStore.h"
#include "app/store/StoreSessionSource.h"
#include "app/views/dashboard/StoreDashboardBackend.h"
#include "shared/models/KorvelAPIError.h"
#include "tests/app/vpn/VPNControllerTestSupport.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace std::chrono_literals;

namespace {

Task<TunnelConfiguration> everyEndpointUnreachable(const TunnelConfigurationFetchInput&)
{
    throw KorvelAPIError::allEndpointsUnavailable();
    co_return fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard);
}

// The dashboard's and the tray's connect over one real store and controller. Every configuration request
// fails as an unreachable service would, so a connect walks its candidates within the retry budget and the
// requests show what each entry asked for.
class ConnectEntryTest : public VPNControllerFixture {
protected:
    ConnectEntryTest()
    {
        AppRuntime::Parts parts;
        parts.api = api;
        parts.defaults = defaults;
        parts.credentials = credentials;
        shellStore = AppRuntime::defaultStoreFactory()(parts);
        store = shellStore->applicationStore();
        store->catalogue().apply({tokyo, london});
        store->catalogue().select(tokyo);
        PersistedCredentialSnapshot session;
        session.accountId = "acct";
        session.deviceId = "device";
        session.sessionToken = "token";
        testAccess(*store).credentials().applySnapshot(session);
        sessions->from = std::make_shared<StoreSessionSource>(*store);
        api->onFetchConfiguration = everyEndpointUnreachable;
    }

    // The region and exit of each configuration request since the last call.
    std::vector<std::string> takeRequests()
    {
        std::vector<std::string> out;
        for (const auto& fetch : api->configurationFetches)
            out.push_back(std::string(rawValue(fetch.preferredRegion.value_or(VPNRegionCode::tokyo))) + " " +
                          std::string(rawValue(fetch.egressMode)));
        api->configurationFetches.clear();
        return out;
    }

    const VPNRegion tokyo{VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy, 10};
    const VPNRegion london{VPNRegionCode::london, "London", "GB", NodeStatus::healthy, 20};
    std::unique_ptr<ShellStore> shellStore;
    KorvelVPNStore* store = nullptr;
};

TEST_F(ConnectEntryTest, TheDashboardAndTheTrayAskForTheSameTunnel)
{
    struct Case {
        const char* name;
        DedicatedIPEgressMode exit;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        // The dashboard used to leave the catalog out, so a failing region had nowhere to fall back to.
        {"shared exit falls back on the catalog",
         DedicatedIPEgressMode::shared,
         {"tokyo shared", "london shared", "tokyo shared", "london shared"}},
        // The tray used to ask for the shared exit whatever the person had selected.
        {"private exit stays on its region",
         DedicatedIPEgressMode::privateIP,
         {"tokyo private_ip", "tokyo private_ip", "tokyo private_ip", "tokyo private_ip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->exits().selectEgressMode(c.exit);

        auto backend = std::make_shared<StoreDashboardBackend>(*store, *controller);
        runAdvancing(runDashboardConnect(backend));
        const auto fromDashboard = takeRequests();
        // Each entry starts over a controller that remembers no failed attempt, as those weigh on its candidates.
        relaunchController();

        // What the tray and the window menu hand the controller once their own checks passed.
        EXPECT_FALSE(runAdvancing(controller->connectIfIdle(shellStore->connectRequest())));
        const auto fromTray = takeRequests();
        relaunchController();

        EXPECT_EQ(fromDashboard, c.requests);
        EXPECT_EQ(fromTray, fromDashboard);
        EXPECT_FALSE(controller->connectionCommandInFlight());
    }
}

// The controller reads the store's session, and whether it is complete enough to connect under, from the store,
// while neither the shell nor a request carries the token.
TEST_F(ConnectEntryTest, TheControllerReadsTheStoresSessionAndWhetherItIsComplete)
{
    struct Case {
        const char* name;
        std::optional<std::string> accountId, deviceId, sessionToken;
        bool complete;
    };
    const Case cases[] = {
        {"account, device and token", "acct", "device", "token", true},
        {"no account", std::nullopt, "device", "token", false},
        {"no device", "acct", std::nullopt, "token", false},
        {"no token", "acct", "device", std::nullopt, false},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, false},
        // The service's empty texts still count as present.
        {"empty texts", "", "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PersistedCredentialSnapshot snapshot;
        snapshot.accountId = c.accountId;
        snapshot.deviceId = c.deviceId;
        snapshot.sessionToken = c.sessionToken;
        testAccess(*store).credentials().applySnapshot(snapshot);
        EXPECT_EQ(sessions->currentSession().isComplete(), c.complete);
        EXPECT_EQ(shellStore->accountId(), c.accountId);
        EXPECT_EQ(sessions->currentSession(), (DeviceSession{c.accountId, c.deviceId, c.sessionToken}));
    }
}

TEST_F(ConnectEntryTest, QuickDashboardPressesConnectOnce)
{
    auto backend = std::make_shared<StoreDashboardBackend>(*store, *controller);
    startDashboardConnect(backend);
    startDashboardConnect(backend);
    runEventLoopUntil([] { return false; }, 0ms);
    ASSERT_TRUE(controller->connectionCommandInFlight());
    for (int step = 0; step < 2000 && controller->connectionCommandInFlight(); ++step) {
        clocks().advance(5ms);
        runEventLoopUntil([] { return false; }, 0ms);
    }
    EXPECT_FALSE(controller->connectionCommandInFlight());
    // One connect's budget of requests: the second press met the command lock.
    EXPECT_EQ(takeRequests().size(), 4u);
}

} // namespace
