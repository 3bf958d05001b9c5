#include "app/copy/AppCopy.h"
#include "app/vpn/VPNControllerError.h"
#include "tests/app/vpn/TunnelRuntimeTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

#include <limits>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

std::string connectionIssue()
{
    return std::string(AppCopy::current().connectionIssue);
}

PendingTunnelSignal pendingSignal(const TunnelLeaseJournalRecord& record, Date startedAt)
{
    PendingTunnelSignal signal;
    signal.accountId = record.accountId;
    signal.deviceId = record.deviceId;
    signal.sessionToken = record.sessionToken;
    signal.tunnelSessionId = *record.tunnelSessionId;
    signal.networkProfile.mode = "standard";
    signal.networkProfile.reconnectAttempt = 2;
    signal.startedAt = startedAt;
    signal.appVersion = "2.4.1(318)";
    signal.platform = "macos";
    signal.regionId = VPNRegionCode::tokyo;
    return signal;
}

class ConnectedPublicationTest : public TunnelRuntimeTest {
protected:
    // Signals the service received, once the report tasks have run.
    const std::vector<TunnelClientSignalRequest>& reportedSignals()
    {
        drainEventLoop();
        return api->signalReports;
    }
};

TEST_F(ConnectedPublicationTest, AProvenSnapshotPublishesTheRegionThenConnectedAndReportsTheAttemptOnce)
{
    provenTunnel();
    const auto started = clocks().wallNow();
    testAccess(*controller).run().started(started, pendingSignal(record, started));
    testAccess(*controller).run().connectRequested();
    clocks().advance(1500ms);
    std::vector<std::string> order;
    QObject context;
    QObject::connect(controller.get(), &ObservableObject::didChange, &context,
                     [&](const QString& property) { order.push_back(property.toStdString()); });

    testAccess(*controller).connected().markTunnelConnected(diagnostics);

    // Observers see the snapshot and the region before connected.
    EXPECT_EQ(order, (std::vector<std::string>{"runtimeSnapshot", "activeRegion", "state"}));

    EXPECT_EQ(controller->state(), ConnectionState::connected());
    EXPECT_EQ(controller->runtimeSnapshot(), diagnostics);
    ASSERT_TRUE(controller->activeRegion().has_value());
    EXPECT_EQ(*controller->activeRegion(),
              VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::degraded, std::nullopt, 1, 1));
    EXPECT_FALSE(testAccess(*controller).run().connectionStartedAt().has_value());
    EXPECT_FALSE(testAccess(*controller).run().pendingTunnelSignal().has_value());
    EXPECT_EQ(defaults->string("korvelvpn.lastSuccessfulRegion"), "tokyo");

    ASSERT_EQ(reportedSignals().size(), 1u);
    const auto& sent = reportedSignals().front();
    EXPECT_EQ(sent.outcome, "connected");
    EXPECT_FALSE(sent.failureCode.has_value());
    EXPECT_EQ(sent.connectMs, 1500);
    EXPECT_EQ(sent.tunnelSessionId, *record.tunnelSessionId);
    EXPECT_EQ(sent.appVersion, "2.4.1(318)");
    EXPECT_EQ(sent.networkProfile->reconnectAttempt, 2);

    testAccess(*controller).connected().reportPendingTunnelSignal("failed", std::string("probe_failed"));
    EXPECT_EQ(reportedSignals().size(), 1u) << "an attempt is reported once";
}

TEST_F(ConnectedPublicationTest, ASnapshotThatDoesNotProveTheTunnelChangesNothing)
{
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"running without an authenticated data plane", [this] { diagnostics.authenticatedDataPlane = false; }},
        {"authenticated but reconnecting", [this] { diagnostics.status = "reconnecting"; }},
        {"another tunnel session", [this] { diagnostics.identity->sessionId = "tunnel-session-7"; }},
        {"no active lease to compare with", [this] { testAccess(*controller).leases().takeActiveLease(); }},
        {"a disconnect was asked for", [this] { testAccess(*controller).run().disconnectRequested(); }},
        {"no manager", [this] { testAccess(*controller).run().adopted(nullptr); }},
        {"the tunnel is down",
         [this] {
             testAccess(*controller).run().manager()->connection()->stopVPNTunnel();
             ASSERT_TRUE(runEventLoopUntil([&] {
                 return testAccess(*controller).run().manager()->connection()->status() == VPNStatus::disconnected;
             }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        resetKeychain();
        testAccess(*controller).run().connectRequested();
        provenTunnel();
        const auto started = clocks().wallNow();
        testAccess(*controller).run().started(started, pendingSignal(record, started));
        testAccess(*controller)
            .arrangeShownConnection(ConnectionState::connecting(), controller->activeRegion(), std::nullopt);
        c.arrange();
        try {
            testAccess(*controller).connected().markTunnelConnected(diagnostics);
            ADD_FAILURE() << "published";
        } catch (const VPNControllerError& error) {
            EXPECT_EQ(error.kind(), VPNControllerError::Case::dataPlaneAuthenticationFailed);
        }
        EXPECT_EQ(controller->state(), ConnectionState::connecting());
        EXPECT_FALSE(controller->runtimeSnapshot().has_value());
        EXPECT_TRUE(testAccess(*controller).run().pendingTunnelSignal().has_value());
        EXPECT_EQ(testAccess(*controller).run().connectionStartedAt(), started);
        EXPECT_TRUE(reportedSignals().empty());
    }
}

TEST_F(ConnectedPublicationTest, ASnapshotWithoutIdentityIsAcceptedAndTheRegionComesFromTheProfile)
{
    provenTunnel();
    diagnostics.identity.reset();
    testAccess(*controller)
        .arrangeShownConnection(controller->state(),
                                VPNRegion(VPNRegionCode::london, "London", "GB", NodeStatus::healthy),
                                controller->runtimeSnapshot());
    testAccess(*controller).connected().markTunnelConnected(diagnostics);
    EXPECT_EQ(controller->state(), ConnectionState::connected());
    EXPECT_FALSE(controller->activeRegion().has_value()) << "the stored configuration names no region of the lease";
    EXPECT_TRUE(reportedSignals().empty()) << "no attempt was pending";
}

TEST_F(ConnectedPublicationTest, TheConnectTimeIsNeverNegativeAndALostReportIsNotSentAgain)
{
    provenTunnel();
    api->onSignal = [](const TunnelClientSignalRequest&) -> Task<TunnelClientSignalResponse> {
        throw std::runtime_error("offline");
        co_return TunnelClientSignalResponse{};
    };
    arrangePendingSignal(testAccess(*controller).run(), pendingSignal(record, clocks().wallNow().addingSeconds(90)));
    testAccess(*controller).connected().reportPendingTunnelSignal("failed", std::string("network_reasserted"));
    EXPECT_FALSE(testAccess(*controller).run().pendingTunnelSignal().has_value());
    ASSERT_EQ(reportedSignals().size(), 1u);
    EXPECT_EQ(reportedSignals().front().connectMs, 0) << "a start in the future counts as no time";
    EXPECT_EQ(reportedSignals().front().failureCode, "network_reasserted");
    testAccess(*controller).connected().reportPendingTunnelSignal("failed", std::string("network_reasserted"));
    EXPECT_EQ(reportedSignals().size(), 1u);
}

class StatusHandlingTest : public TunnelRuntimeTest {
protected:
    // A tunnel that was proven: connected, its snapshot and region published.
    void provenAndPublished()
    {
        provenTunnel();
        testAccess(*controller).connected().markTunnelConnected(diagnostics);
        drainEventLoop();
        api->signalReports.clear();
    }
};

TEST_F(StatusHandlingTest, EachStatusBesidesConnectedMapsToItsStateAndDropsWhatNoLongerApplies)
{
    const auto pauseEnd = clocks().wallNow().addingSeconds(600);
    const struct {
        const char* name;
        std::int64_t status;
        bool paused;
        ConnectionState expected;
        bool keepsSnapshot;
        bool keepsRegion;
    } cases[] = {
        {"invalid", 0, false, ConnectionState::disconnected(), false, false},
        {"disconnected", 1, false, ConnectionState::disconnected(), false, false},
        {"disconnected while paused", 1, true, ConnectionState::paused(pauseEnd), false, false},
        {"invalid while paused", 0, true, ConnectionState::paused(pauseEnd), false, false},
        {"connecting", 2, false, ConnectionState::connecting(), false, true},
        {"reasserting", 4, false, ConnectionState::connecting(), false, true},
        {"disconnecting", 5, false, ConnectionState::disconnecting(), true, true},
        {"an unknown status", 42, false, ConnectionState::disconnected(), true, true},
        {"a negative status", -1, false, ConnectionState::disconnected(), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        resetKeychain();
        testAccess(*controller).pause().clear();
        if (c.paused)
            arrangePauseInForce(pauseEnd);
        provenAndPublished();
        const auto region = controller->activeRegion();
        ASSERT_TRUE(region.has_value());
        testAccess(*controller).status().handleStatusChange(static_cast<VPNStatus>(c.status));
        EXPECT_EQ(controller->state(), c.expected);
        EXPECT_EQ(controller->runtimeSnapshot().has_value(), c.keepsSnapshot);
        EXPECT_EQ(controller->activeRegion(), c.keepsRegion ? region : std::nullopt);
        EXPECT_TRUE(testAccess(*controller).leases().activeLease().has_value())
            << "only an early drop touches the lease";
        EXPECT_TRUE(api->signalReports.empty());
    }
    testAccess(*controller).pause().clear();
}

// The proof generation fences the flows that stop and start a tunnel themselves: a status without a proof
// running must leave it, or their own stop's statuses would look like a newer command. A running proof ends.
TEST_F(StatusHandlingTest, AStatusOtherThanConnectedEndsOnlyARunningProof)
{
    for (const auto status : {VPNStatus::invalid, VPNStatus::disconnected, VPNStatus::connecting,
                              VPNStatus::reasserting, VPNStatus::disconnecting}) {
        SCOPED_TRACE(static_cast<int>(status));
        stopTunnelHosts();
        resetKeychain();
        provenAndPublished();
        const auto idle = testAccess(*controller).run().dataPlaneAuthenticationGeneration();
        testAccess(*controller).status().handleStatusChange(status);
        EXPECT_EQ(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), idle) << "no proof ran";

        testAccess(*controller)
            .status()
            .startDataPlaneAuthentication(testAccess(*controller).run().manager()->connection());
        const auto running = testAccess(*controller).run().dataPlaneAuthenticationGeneration();
        testAccess(*controller).status().handleStatusChange(status);
        EXPECT_FALSE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid());
        EXPECT_GT(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), running)
            << "the running proof is superseded";
        drainEventLoop();
    }
}

TEST_F(StatusHandlingTest, ADropSoonAfterTheStartFailsTheAttemptAndALaterOrAskedForDropDoesNot)
{
    const struct {
        const char* name;
        std::optional<double> startedSecondsAgo;
        bool disconnectRequested;
        bool pausedAhead;
        bool early;
    } cases[] = {
        {"19.9 s after the start", 19.9, false, false, true},
        {"at once", 0, false, false, true},
        {"20 s after the start", 20, false, false, false},
        {"a minute after the start", 60, false, false, false},
        {"after connected was published", std::nullopt, false, false, false},
        {"2 s after the start, asked for", 2, true, false, false},
        {"2 s after the start, paused", 2, true, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        resetKeychain();
        api->revocations.clear();
        api->signalReports.clear();
        // A lease of its own each time: a revocation still running for one journal id takes no second turn.
        provenTunnel(++n);
        testAccess(*controller)
            .arrangeShownConnection(ConnectionState::connecting(),
                                    VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy), diagnostics);
        if (c.disconnectRequested)
            testAccess(*controller).run().disconnectRequested();
        else
            testAccess(*controller).run().connectRequested();
        const auto pauseEnd = clocks().wallNow().addingSeconds(300);
        testAccess(*controller).pause().clear();
        if (c.pausedAhead)
            arrangePauseInForce(pauseEnd);
        // The signal waits to be reported whether or not the start window is still open.
        testAccess(*controller)
            .run()
            .started(clocks().wallNow().addingSeconds(-c.startedSecondsAgo.value_or(0)),
                     pendingSignal(record, clocks().wallNow().addingSeconds(-3)));
        if (!c.startedSecondsAgo)
            testAccess(*controller).run().startWindowClosed();

        testAccess(*controller).status().handleStatusChange(VPNStatus::disconnected);

        EXPECT_FALSE(controller->runtimeSnapshot().has_value());
        EXPECT_FALSE(controller->activeRegion().has_value());
        if (c.early) {
            EXPECT_EQ(controller->state(), ConnectionState::error(connectionIssue()));
            EXPECT_FALSE(testAccess(*controller).leases().activeLease().has_value());
            EXPECT_FALSE(testAccess(*controller).run().connectionStartedAt().has_value());
            ASSERT_TRUE(runEventLoopUntil([&] { return !api->revocations.empty(); }))
                << "the lease goes to the failed-lease revocation";
            EXPECT_EQ(api->revocations.front().tunnelSessionId, *record.tunnelSessionId);
            ASSERT_EQ(api->signalReports.size(), 1u);
            EXPECT_EQ(api->signalReports.front().outcome, "failed");
            EXPECT_EQ(api->signalReports.front().failureCode, "network_reasserted");
        } else {
            EXPECT_EQ(controller->state(),
                      c.pausedAhead ? ConnectionState::paused(pauseEnd) : ConnectionState::disconnected());
            EXPECT_TRUE(testAccess(*controller).leases().activeLease().has_value());
            drainEventLoop();
            EXPECT_TRUE(api->revocations.empty());
            EXPECT_TRUE(api->signalReports.empty());
        }
    }
    testAccess(*controller).pause().clear();
}

TEST_F(StatusHandlingTest, ATunnelBeingReplacedByTheConnectOrARegionSwitchIsLeftToThatFlow)
{
    provenTunnel();
    testAccess(*controller).run().recoveryStarted();
    testAccess(*controller)
        .arrangeShownConnection(ConnectionState::connecting(), controller->activeRegion(), diagnostics);
    testAccess(*controller).run().started(clocks().wallNow(), pendingSignal(record, clocks().wallNow()));

    testAccess(*controller).status().handleStatusChange(VPNStatus::disconnected);
    EXPECT_EQ(controller->state(), ConnectionState::connecting()) << "a drop during the attempt is the attempt's";
    EXPECT_TRUE(testAccess(*controller).leases().activeLease().has_value());
    EXPECT_TRUE(testAccess(*controller).run().pendingTunnelSignal().has_value());

    testAccess(*controller).status().handleStatusChange(VPNStatus::connected);
    EXPECT_EQ(controller->state(), ConnectionState::connecting());
    EXPECT_FALSE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid())
        << "the flow proves its own tunnel";
    drainEventLoop();
    EXPECT_EQ(diagnosticsAsked, 0);
}

TEST_F(StatusHandlingTest, AConnectedReportEitherKeepsAProvenTunnelOrStartsItsProof)
{
    provenAndPublished();
    const auto generation = testAccess(*controller).run().dataPlaneAuthenticationGeneration();
    testAccess(*controller).status().handleStatusChange(VPNStatus::connected);
    testAccess(*controller).status().handleStatusChange(VPNStatus::connected);
    EXPECT_EQ(controller->state(), ConnectionState::connected());
    ASSERT_TRUE(runEventLoopUntil([&] { return diagnosticsAsked == 2; })) << "each report refreshes the snapshot";
    EXPECT_FALSE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid());
    EXPECT_EQ(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), generation);

    // Not proven: connecting, and one proof for however many reports.
    testAccess(*controller).arrangeShownState(ConnectionState::connecting());
    testAccess(*controller).status().handleStatusChange(VPNStatus::connected);
    const auto task = testAccess(*controller).status().dataPlaneAuthenticationTask();
    EXPECT_TRUE(task.isValid());
    testAccess(*controller).status().handleStatusChange(VPNStatus::connected);
    EXPECT_EQ(testAccess(*controller).status().dataPlaneAuthenticationTask(), task);
    EXPECT_EQ(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), generation + 1);
    EXPECT_EQ(controller->state(), ConnectionState::connecting());

    // Without a profile nothing can be proven.
    testAccess(*controller).status().cancelDataPlaneAuthentication();
    testAccess(*controller).run().adopted(nullptr);
    testAccess(*controller).status().handleStatusChange(VPNStatus::connected);
    EXPECT_EQ(controller->state(), ConnectionState::error(connectionIssue()));
    EXPECT_FALSE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid());
}

TEST_F(StatusHandlingTest, OnlyAPublishedStillProvenTunnelMayStayConnected)
{
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"proven", [] {}},
        {"connecting is published",
         [this] { testAccess(*controller).arrangeShownState(ConnectionState::connecting()); }},
        {"a disconnect was asked for", [this] { testAccess(*controller).run().disconnectRequested(); }},
        {"no snapshot",
         [this] {
             testAccess(*controller)
                 .arrangeShownConnection(controller->state(), controller->activeRegion(), std::nullopt);
         }},
        {"a snapshot without identity",
         [this] {
             auto s = *controller->runtimeSnapshot();
             s.identity.reset();
             testAccess(*controller).arrangeShownConnection(controller->state(), controller->activeRegion(), s);
         }},
        {"the lease changed",
         [this] {
             auto held = testAccess(*controller).leases().activeLease()->record;
             held.nodeId = "node-elsewhere";
             testAccess(*controller).leases().activate(held);
         }},
        {"not authenticated any more",
         [this] {
             auto s = *controller->runtimeSnapshot();
             s.authenticatedDataPlane = false;
             testAccess(*controller).arrangeShownConnection(controller->state(), controller->activeRegion(), s);
         }},
        {"no manager", [this] { testAccess(*controller).run().adopted(nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        resetKeychain();
        testAccess(*controller).run().connectRequested();
        provenAndPublished();
        c.change();
        EXPECT_EQ(testAccess(*controller).status().canReportConnected(), std::string(c.name) == "proven");
    }
}

TEST_F(StatusHandlingTest, StartingAndCancellingTheProofKeepOneTaskAndOneGeneration)
{
    provenTunnel();
    const auto connection = testAccess(*controller).run().manager()->connection();
    controller->setDataPlaneAuthenticationSuspended(true);
    testAccess(*controller).status().startDataPlaneAuthentication(connection);
    EXPECT_FALSE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid());
    EXPECT_EQ(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), 0u);

    controller->setDataPlaneAuthenticationSuspended(false);
    testAccess(*controller).status().cancelDataPlaneAuthentication();
    EXPECT_EQ(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), 1u) << "also without a task";
    EXPECT_FALSE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid());

    testAccess(*controller).arrangeDataPlaneAuthenticationGeneration(std::numeric_limits<std::uint64_t>::max());
    testAccess(*controller).status().startDataPlaneAuthentication(connection);
    EXPECT_EQ(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), 0u) << "the counter wraps";
    const auto running = testAccess(*controller).status().dataPlaneAuthenticationTask();
    testAccess(*controller).status().startDataPlaneAuthentication(connection);
    EXPECT_EQ(testAccess(*controller).status().dataPlaneAuthenticationTask(), running);
    EXPECT_EQ(testAccess(*controller).run().dataPlaneAuthenticationGeneration(), 0u);

    testAccess(*controller).status().cancelDataPlaneAuthentication();
    EXPECT_TRUE(running.isCancelled());
    EXPECT_FALSE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid());
    drainEventLoop();
    EXPECT_NE(controller->state(), ConnectionState::connected()) << "a cancelled proof publishes nothing";
}

class DataPlaneAuthenticationTest : public StatusHandlingTest {
protected:
    // Starts the proof of the controller's tunnel and lets it run to its end in virtual time.
    void proveToTheEnd()
    {
        testAccess(*controller)
            .status()
            .startDataPlaneAuthentication(testAccess(*controller).run().manager()->connection());
        const auto task = testAccess(*controller).status().dataPlaneAuthenticationTask();
        ASSERT_TRUE(task.isValid());
        runAdvancing(task.finished());
    }
};

TEST_F(DataPlaneAuthenticationTest, AProvenTunnelIsPublishedAndTheHandleCleared)
{
    provenTunnel();
    arrangePendingSignal(testAccess(*controller).run(), pendingSignal(record, clocks().wallNow()));
    proveToTheEnd();
    EXPECT_EQ(controller->state(), ConnectionState::connected());
    EXPECT_EQ(controller->runtimeSnapshot(), diagnostics);
    EXPECT_FALSE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid());
    drainEventLoop();
    ASSERT_EQ(api->signalReports.size(), 1u);
    EXPECT_EQ(api->signalReports.front().outcome, "connected");
}

TEST_F(DataPlaneAuthenticationTest, AFailedProofCleansTheAttemptUpAndShowsWhyUnlessADisconnectWasAsked)
{
    for (const bool disconnectRequested : {false, true}) {
        SCOPED_TRACE(disconnectRequested);
        stopTunnelHosts();
        resetKeychain();
        api->signalReports.clear();
        testAccess(*controller).run().connectRequested();
        provenTunnel();
        instantProbe();
        diagnostics.authenticatedDataPlane = false;
        testAccess(*controller)
            .arrangeShownConnection(ConnectionState::connecting(),
                                    VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy),
                                    controller->runtimeSnapshot());
        arrangePendingSignal(testAccess(*controller).run(), pendingSignal(record, clocks().wallNow()));
        const auto failuresBefore = testAccess(*controller).attemptHistory().recentConnectionFailures().size();
        if (disconnectRequested)
            onDiagnostics = [this] { testAccess(*controller).run().disconnectRequested(); };
        proveToTheEnd();
        onDiagnostics = nullptr;
        drainEventLoop();
        EXPECT_FALSE(testAccess(*controller).status().dataPlaneAuthenticationTask().isValid());
        if (!disconnectRequested) {
            EXPECT_EQ(controller->state(), ConnectionState::error(connectionIssue()));
            EXPECT_FALSE(controller->activeRegion().has_value());
            EXPECT_EQ(testAccess(*controller).attemptHistory().recentConnectionFailures().size(), failuresBefore + 1);
            EXPECT_FALSE(testAccess(*controller).leases().activeLease().has_value())
                << "the failed tunnel's lease was taken out";
            ASSERT_EQ(api->signalReports.size(), 1u);
            EXPECT_EQ(api->signalReports.front().outcome, "failed");
            EXPECT_EQ(api->signalReports.front().failureCode, "probe_failed");
        } else {
            EXPECT_EQ(controller->state(), ConnectionState::connecting()) << "nothing is shown for a wanted stop";
            EXPECT_TRUE(testAccess(*controller).leases().activeLease().has_value());
            EXPECT_TRUE(testAccess(*controller).run().pendingTunnelSignal().has_value());
            EXPECT_TRUE(api->signalReports.empty());
            EXPECT_EQ(testAccess(*controller).attemptHistory().recentConnectionFailures().size(), failuresBefore);
        }
    }
}

TEST_F(DataPlaneAuthenticationTest, ASupersededProofNeitherPublishesNorClearsTheNewerHandle)
{
    provenTunnel();
    instantProbe();
    holdDiagnostics = true;
    testAccess(*controller)
        .status()
        .startDataPlaneAuthentication(testAccess(*controller).run().manager()->connection());
    const auto older = testAccess(*controller).status().dataPlaneAuthenticationTask();
    ASSERT_TRUE(runEventLoopUntil([&] {
        clocks().advance(50ms);
        return !heldDiagnostics.empty();
    }));
    // A newer proof takes over while the older one waits for its snapshot.
    testAccess(*controller).status().cancelDataPlaneAuthentication();
    holdDiagnostics = true;
    testAccess(*controller)
        .status()
        .startDataPlaneAuthentication(testAccess(*controller).run().manager()->connection());
    const auto newer = testAccess(*controller).status().dataPlaneAuthenticationTask();
    heldDiagnostics.front()(writeJsonBytes(diagnostics.encode()));
    runAdvancing(older.finished());
    EXPECT_EQ(testAccess(*controller).status().dataPlaneAuthenticationTask(), newer);
    EXPECT_NE(controller->state(), ConnectionState::connected());
    EXPECT_FALSE(controller->runtimeSnapshot().has_value());
    testAccess(*controller).status().cancelDataPlaneAuthentication();
    runAdvancing(newer.finished());
}

TEST_F(DataPlaneAuthenticationTest, AProofOutlivingTheControllerEndsWithoutEffect)
{
    provenTunnel();
    instantProbe();
    holdDiagnostics = true;
    testAccess(*controller)
        .status()
        .startDataPlaneAuthentication(testAccess(*controller).run().manager()->connection());
    const auto task = testAccess(*controller).status().dataPlaneAuthenticationTask();
    ASSERT_TRUE(runEventLoopUntil([&] {
        clocks().advance(50ms);
        return !heldDiagnostics.empty();
    }));
    controller.reset();
    heldDiagnostics.front()(writeJsonBytes(diagnostics.encode()));
    runAdvancing(task.finished());
    EXPECT_TRUE(api->signalReports.empty());
}

class SnapshotRefreshTest : public StatusHandlingTest {};

TEST_F(SnapshotRefreshTest, ALateOrForeignAnswerIsDroppedAndAMissingOneClearsTheSnapshot)
{
    const struct {
        const char* name;
        std::function<void()> duringFetch;
        std::function<void()> answerChange;
        bool answered;
        // none: dropped, the earlier snapshot stays; else whether the fresh one is published
        bool publishesFresh;
        bool clears;
    } cases[] = {
        {"a current answer", [] {}, [] {}, true, true, false},
        {"no answer", [] {}, [] {}, false, false, true},
        {"no answer after a new proof started",
         [this] { testAccess(*controller).run().raiseDataPlaneAuthenticationGeneration(); }, [] {}, false, false,
         false},
        {"an answer after a new proof started",
         [this] { testAccess(*controller).run().raiseDataPlaneAuthenticationGeneration(); }, [] {}, true, false, false},
        {"another tunnel session", [] {}, [this] { diagnostics.identity->sessionId = "tunnel-session-8"; }, true, false,
         false},
        {"a disconnect asked for meanwhile", [this] { testAccess(*controller).run().disconnectRequested(); }, [] {},
         true, false, false},
        {"the manager replaced meanwhile",
         [this] { testAccess(*controller).run().adopted(runUntilDone(service->loadAllFromPreferences()).front()); },
         [] {}, true, false, false},
        {"reconnecting is still published", [] {}, [this] { diagnostics.status = "reconnecting"; }, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        resetKeychain();
        testAccess(*controller).run().connectRequested();
        provenAndPublished();
        const auto earlier = controller->runtimeSnapshot();
        diagnostics.fields = {{"fresh", "yes"}};
        c.answerChange();
        holdDiagnostics = true;
        heldDiagnostics.clear();
        Task<void> refresh = controller->refreshRuntimeSnapshot();
        ASSERT_TRUE(runEventLoopUntil([&] { return !heldDiagnostics.empty(); }));
        c.duringFetch();
        if (c.answered)
            heldDiagnostics.front()(writeJsonBytes(diagnostics.encode()));
        else
            clocks().advance(1250ms);
        runUntilDone(refresh);
        if (c.publishesFresh)
            EXPECT_EQ(controller->runtimeSnapshot(), diagnostics);
        else if (c.clears)
            EXPECT_FALSE(controller->runtimeSnapshot().has_value());
        else
            EXPECT_EQ(controller->runtimeSnapshot(), earlier);
        holdDiagnostics = false;
    }
}

TEST_F(SnapshotRefreshTest, TheRegionFollowsOnlyAnAuthenticatedSnapshotAndADownTunnelIsNotAsked)
{
    provenAndPublished();
    const VPNRegion shown(VPNRegionCode::london, "London", "GB", NodeStatus::healthy);

    testAccess(*controller).arrangeShownConnection(controller->state(), shown, controller->runtimeSnapshot());
    diagnostics.authenticatedDataPlane = false;
    runUntilDone(controller->refreshRuntimeSnapshot());
    EXPECT_EQ(controller->runtimeSnapshot(), diagnostics);
    EXPECT_EQ(controller->activeRegion(), shown);

    diagnostics.authenticatedDataPlane = true;
    runUntilDone(controller->refreshRuntimeSnapshot());
    ASSERT_TRUE(controller->activeRegion().has_value());
    EXPECT_EQ(controller->activeRegion()->id, VPNRegionCode::tokyo) << "restored from the tunnel's identity";

    const int asked = diagnosticsAsked;
    testAccess(*controller).run().manager()->connection()->stopVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return testAccess(*controller).run().manager()->connection()->status() == VPNStatus::disconnected; }));
    runUntilDone(controller->refreshRuntimeSnapshot());
    EXPECT_FALSE(controller->runtimeSnapshot().has_value());
    EXPECT_EQ(diagnosticsAsked, asked) << "no message to a tunnel that is down";
}

class StatusObservationTest : public StatusHandlingTest {};

TEST_F(StatusObservationTest, OneRegistrationWhoseNotificationsMoveThePathAndRunTheHandling)
{
    auto installed = provenTunnel();
    testAccess(*controller).status().stopObservingStatus();
    const auto before = testAccess(*controller).status().statusObservationGeneration();
    testAccess(*controller).status().stopObservingStatus();
    EXPECT_EQ(testAccess(*controller).status().statusObservationGeneration(), before + 1) << "also without an observer";

    testAccess(*controller).status().observeStatus(installed);
    const auto observing = testAccess(*controller).status().statusObservationGeneration();
    auto other = installProfile();
    testAccess(*controller).status().observeStatus(other);
    EXPECT_EQ(testAccess(*controller).status().statusObservationGeneration(), observing)
        << "the first registration stays";

    // Every report of the observed profile other than connected moves the path, one by one.
    const auto path = testAccess(*controller).run().directAuthenticationPathGeneration();
    std::vector<std::uint64_t> seen;
    QObject context;
    QObject::connect(controller.get(), &VPNController::observedStatusChanged, &context,
                     [&](std::uint64_t g) { seen.push_back(g); });
    installed->connection()->stopVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::disconnected; }));
    drainEventLoop();
    EXPECT_EQ(testAccess(*controller).run().directAuthenticationPathGeneration() - path, seen.size())
        << "disconnecting and disconnected";
    EXPECT_EQ(controller->state(), ConnectionState::disconnected()) << "the handling ran";

    other->connection()->startVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([&] { return other->connection()->status() == VPNStatus::connected; }));
    drainEventLoop();
    EXPECT_EQ(testAccess(*controller).run().directAuthenticationPathGeneration() - path, seen.size())
        << "the other profile is not observed";

    const auto beforeConnect = testAccess(*controller).run().directAuthenticationPathGeneration();
    const auto reports = seen.size();
    installed->connection()->startVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::connected; }));
    drainEventLoop();
    EXPECT_EQ(testAccess(*controller).run().directAuthenticationPathGeneration() - beforeConnect,
              seen.size() - reports - 1)
        << "every report but connected moves the path";
    testAccess(*controller).status().cancelDataPlaneAuthentication();
}

TEST_F(StatusObservationTest, ANotificationJustBeforeTheObservationEndsRunsNoHandling)
{
    auto installed = provenTunnel();
    testAccess(*controller).status().observeStatus(installed);
    testAccess(*controller).arrangeShownState(ConnectionState::connected());
    installed->connection()->stopVPNTunnel();
    // The notifications are delivered, but the observation ends before their handling runs.
    int delivered = 0;
    QObject context;
    QObject::connect(controller.get(), &VPNController::observedStatusChanged, &context, [&](std::uint64_t) {
        if (++delivered == 1)
            testAccess(*controller).status().stopObservingStatus();
    });
    ASSERT_TRUE(runEventLoopUntil([&] { return delivered > 0; }));
    drainEventLoop();
    EXPECT_EQ(controller->state(), ConnectionState::connected());
}

} // namespace
