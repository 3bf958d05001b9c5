/*
 * Checks which route a press of the primary button takes and what the connect task asks of the
 * backend. The first test is a table: each row changes the inputs of a new fake and names the
 * route that routePrimaryAction must return for them, with no event loop involved. The second
 * starts the task on a shared fake, then takes turns draining the loop and resolving the pending
 * connect result, comparing the recorded call list at each stage.
 */
#include "app/views/dashboard/ConnectionDashboardActions.h"
#include "platform/testing/ManualClocks.h"
#include "tests/app/views/dashboard/DashboardTestSupport.h"

#include <memory>

namespace korvel {
namespace {

using Route = PrimaryActionRoute;

class DashboardActionsTest : public AppViewTest {
protected:
    void SetUp() override
    {
        AppViewTest::SetUp();
        useLanguage(AppLanguage::english);
        backend = std::make_shared<FakeDashboardBackend>();
    }
    std::shared_ptr<FakeDashboardBackend> backend;
};

struct RouteCase {
    const char* name;
    std::function<void(ConnectionDashboardInputs&)> setUp;
    bool disclosureAccepted;
    Route expected;
};

TEST_F(DashboardActionsTest, ThePressIsRoutedInOrder)
{
    const RouteCase cases[] = {
        {"idle and accepted connects", [](auto&) {}, false, Route::startConnect},
        {"paused counts as idle", [](auto& s) { s.state = ConnectionState::paused(Date()); }, false,
         Route::startConnect},
        {"error counts as idle", [](auto& s) { s.state = ConnectionState::error("x"); }, false, Route::startConnect},
        {"first connect asks for the disclosure", [](auto& s) { s.hasAcceptedDataUseDisclosure = false; }, false,
         Route::presentDataUseDisclosure},
        {"acceptance skips the disclosure gate", [](auto& s) { s.hasAcceptedDataUseDisclosure = false; }, true,
         Route::startConnect},
        {"connected disconnects without the sheet",
         [](auto& s) {
             // An unaccepted disclosure on a connected tunnel still gives disconnect, so the
             // disclosure gate may only stand in front of starting.
             s.state = ConnectionState::connected();
             s.hasAcceptedDataUseDisclosure = false;
         },
         false, Route::disconnect},
        {"acceptance never disconnects", [](auto& s) { s.state = ConnectionState::connected(); }, true, Route::none},
        {"connecting does nothing", [](auto& s) { s.state = ConnectionState::connecting(); }, false, Route::none},
        {"disconnecting does nothing, accepted or not", [](auto& s) { s.state = ConnectionState::disconnecting(); },
         true, Route::none},
        {"a command in flight blocks everything",
         [](auto& s) {
             // Connected with nothing in flight routes to disconnect; this flag has to win over
             // the state.
             s.state = ConnectionState::connected();
             s.connectionCommandInFlight = true;
         },
         false, Route::none},
        {"unavailable with a retry fetches routes",
         [](auto& s) {
             // The disclosure is left unaccepted as well, which fixes the order: the route retry
             // is chosen before the disclosure gate is looked at.
             s.isConnectionActionBlocked = true;
             s.regionCatalogState = RegionCatalogState::failed;
             s.needsRegionCatalogRecovery = true;
             s.hasAcceptedDataUseDisclosure = false;
         },
         false, Route::catalogRetry},
        {"unavailable without a retry does nothing",
         [](auto& s) {
             // A failed catalogue is not enough for a retry. needsRegionCatalogRecovery stays at
             // the fake's default here, and a refresh is already running.
             s.isConnectionActionBlocked = true;
             s.regionCatalogState = RegionCatalogState::failed;
             s.isRegionCatalogRefreshing = true;
         },
         false, Route::none},
        {"unusable dedicated exit with a catalogue retry fetches routes",
         [](auto& s) {
             // The store's block is not set in this row; the unusable exit alone makes connecting
             // unavailable, and the recovery flag then gives the retry.
             s.selectedEgressMode = DedicatedIPEgressMode::dedicated;
             s.isSelectedEgressUsable = false;
             s.needsRegionCatalogRecovery = true;
         },
         false, Route::catalogRetry},
        {"unusable private exit does nothing",
         [](auto& s) {
             s.selectedEgressMode = DedicatedIPEgressMode::privateIP;
             s.isSelectedEgressUsable = false;
         },
         false, Route::none},
        {"a running tunnel ignores unavailability",
         [](auto& s) {
             // The same two flags gave catalogRetry on an idle tunnel; with a running one the
             // press must still be able to disconnect.
             s.state = ConnectionState::connected();
             s.isConnectionActionBlocked = true;
             s.needsRegionCatalogRecovery = true;
         },
         false, Route::disconnect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row keeps one row's changes out of the next.
        FakeDashboardBackend fake;
        c.setUp(fake.state);
        EXPECT_EQ(routePrimaryAction(fake.state, c.disclosureAccepted), c.expected);
    }
}

// The controller's connect entry holds the checks, the command lock and the revocation retry (its tests are
// the controller's); the task asks it once and refreshes the account only after a tunnel came up.
TEST_F(DashboardActionsTest, TheTaskConnectsOnceAndRefreshesOnlyAfterASuccess)
{
    struct Case {
        const char* name;
        bool connected;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"connected", true, {"connect tokyo acct dedicated", "refresh"}},
        {"refused or failed", false, {"connect tokyo acct dedicated"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeDashboardBackend>();
        // The mode ends up as the last word of the recorded call; region and account are the
        // fake's defaults.
        fake->state.selectedEgressMode = DedicatedIPEgressMode::dedicated;
        startDashboardConnect(fake);
        // The press has returned; the task runs from the loop.
        EXPECT_TRUE(fake->calls.empty());
        drainEventLoop();
        EXPECT_EQ(fake->calls, (std::vector<std::string>{"connect tokyo acct dedicated"}));
        // The connect call is pending until here, so the comparison before it also shows that no
        // refresh runs ahead of the answer.
        fake->connectResult.resolve(c.connected);
        drainEventLoop();
        EXPECT_EQ(fake->calls, c.calls);
    }
}

} // namespace
} // namespace korvel
