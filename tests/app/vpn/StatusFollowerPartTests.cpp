/*
 * Exercises how a tunnel's status reports and runtime snapshots turn into published connection
 * state. The fixtures set up a proven tunnel with its lease and diagnostics, then drive the
 * connected step or the status follower and read the board, the ledger, the run and the requests
 * the service received. Work started by a status runs as tasks, so the tests drain the event loop
 * or advance the virtual clock before they look at its effects. Table cases rebuild the tunnel
 * each time, because an earlier case may have changed the run, the lease or the diagnostics.
 */
#include "app/copy/AppCopy.h"
#include "app/vpn/VPNControllerError.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"

#include <QObject>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace status_follower_parts {

// Read from the current copy and not written out, so the expected error state follows the wording
// the app shows.
std::string connectionIssue()
{
    return std::string(AppCopy::current().connectionIssue);
}

// The record must have a tunnel session id, since it is dereferenced here. The version and the
// reconnect attempt are fixed, so a test can find them again in the request that is sent.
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

class ConnectedPublicationTest : public TunnelRoomsTest {
protected:
    // Signals the service received, once the report tasks have run.
    const std::vector<TunnelClientSignalRequest>& reportedSignals()
    {
        // A report is sent by a task of its own, so the list is complete only after the loop has
        // drained. The reference is to the service's live list.
        drainEventLoop();
        return api->signalReports;
    }
};

// The proof clears the start time and the pending signal as it publishes, which is why a later
// failure report for the same attempt finds nothing to send.
TEST_F(ConnectedPublicationTest, AProvenSnapshotPublishesTheRegionThenConnectedAndReportsTheAttemptOnce)
{
    provenTunnel();
    const auto started = clocks().wallNow();
    run.started(started, pendingSignal(record, started));
    run.connectRequested();
    // The tunnel counts as connected 1500 ms after its start, the connect time expected in the
    // report below.
    clocks().advance(1500ms);
    std::vector<std::string> order;
    QObject context;
    // Collects the name of each changed property in the order observers hear of it; the slot runs
    // inside the publishing call, so no draining is needed.
    QObject::connect(&board, &ObservableObject::didChange, &context,
                     [&](const QString& property) { order.push_back(property.toStdString()); });

    connected.markTunnelConnected(diagnostics);

    // Observers see the snapshot and the region before connected.
    EXPECT_EQ(order, (std::vector<std::string>{"runtimeSnapshot", "activeRegion", "state"}));

    EXPECT_EQ(board.state(), ConnectionState::connected());
    EXPECT_EQ(board.runtimeSnapshot(), diagnostics);
    ASSERT_TRUE(board.activeRegion().has_value());
    EXPECT_EQ(*board.activeRegion(),
              VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::degraded, std::nullopt, 1, 1));
    // Cleared so that a later drop no longer counts as a failed start.
    EXPECT_FALSE(run.connectionStartedAt().has_value());
    EXPECT_FALSE(run.pendingTunnelSignal().has_value());
    EXPECT_EQ(defaults->string("korvelvpn.lastSuccessfulRegion"), "tokyo");

    ASSERT_EQ(reportedSignals().size(), 1u);
    const auto& sent = reportedSignals().front();
    EXPECT_EQ(sent.outcome, "connected");
    EXPECT_FALSE(sent.failureCode.has_value());
    EXPECT_EQ(sent.connectMs, 1500);
    EXPECT_EQ(sent.tunnelSessionId, *record.tunnelSessionId);
    EXPECT_EQ(sent.appVersion, "2.4.1(318)");
    EXPECT_EQ(sent.networkProfile->reconnectAttempt, 2);

    connected.reportPendingTunnelSignal("failed", std::string("probe_failed"));
    EXPECT_EQ(reportedSignals().size(), 1u) << "an attempt is reported once";
}

// Each case breaks one condition of the proof. The call must throw before it publishes anything
// and leave the signal and the start time in place, so whoever handles the failure can still
// report the attempt.
TEST_F(ConnectedPublicationTest, ASnapshotThatDoesNotProveTheTunnelChangesNothing)
{
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"running without an authenticated data plane", [this] { diagnostics.authenticatedDataPlane = false; }},
        {"authenticated but reconnecting", [this] { diagnostics.status = "reconnecting"; }},
        {"another tunnel session", [this] { diagnostics.identity->sessionId = "tunnel-session-7"; }},
        {"no active lease to compare with", [this] { ledger.takeActiveLease(); }},
        {"a disconnect was asked for", [this] { run.disconnectRequested(); }},
        {"no manager", [this] { run.adopted(nullptr); }},
        {"the tunnel is down",
         [this] {
             run.manager()->connection()->stopVPNTunnel();
             ASSERT_TRUE(
                 runEventLoopUntil([&] { return run.manager()->connection()->status() == VPNStatus::disconnected; }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        resetKeychain();
        // Takes back the stop an earlier case asked for; left standing, it alone would make each
        // later case throw.
        run.connectRequested();
        provenTunnel();
        const auto started = clocks().wallNow();
        run.started(started, pendingSignal(record, started));
        rooms.showConnection(ConnectionState::connecting(), board.activeRegion(), std::nullopt);
        c.arrange();
        try {
            connected.markTunnelConnected(diagnostics);
            ADD_FAILURE() << "published";
        } catch (const VPNControllerError& error) {
            EXPECT_EQ(error.kind(), VPNControllerError::Case::dataPlaneAuthenticationFailed);
        }
        EXPECT_EQ(board.state(), ConnectionState::connecting());
        EXPECT_FALSE(board.runtimeSnapshot().has_value());
        EXPECT_TRUE(run.pendingTunnelSignal().has_value());
        EXPECT_EQ(run.connectionStartedAt(), started);
        EXPECT_TRUE(reportedSignals().empty());
    }
}

// With no identity in the snapshot there is nothing to compare with the lease, yet the rest of the
// proof still holds. The region then has to come from the stored configuration, and when that
// gives none the region shown before is removed, not kept.
TEST_F(ConnectedPublicationTest, ASnapshotWithoutIdentityIsAcceptedAndTheRegionComesFromTheProfile)
{
    provenTunnel();
    diagnostics.identity.reset();
    rooms.showConnection(board.state(), VPNRegion(VPNRegionCode::london, "London", "GB", NodeStatus::healthy),
                         board.runtimeSnapshot());
    connected.markTunnelConnected(diagnostics);
    EXPECT_EQ(board.state(), ConnectionState::connected());
    EXPECT_FALSE(board.activeRegion().has_value()) << "the stored configuration names no region of the lease";
    EXPECT_TRUE(reportedSignals().empty()) << "no attempt was pending";
}

// The pending signal is gone as soon as the report is made, whether or not the service takes it,
// so a failed send has no second try.
TEST_F(ConnectedPublicationTest, TheConnectTimeIsNeverNegativeAndALostReportIsNotSentAgain)
{
    provenTunnel();
    // The unreachable co_return makes the lambda a coroutine, so the error reaches whoever awaits
    // the report.
    api->onSignal = [](const TunnelClientSignalRequest&) -> Task<TunnelClientSignalResponse> {
        throw std::runtime_error("offline");
        co_return TunnelClientSignalResponse{};
    };
    // With the start 90 s ahead the difference would be -90000 ms; the report gives 0.
    arrangePendingSignal(run, pendingSignal(record, clocks().wallNow().addingSeconds(90)));
    connected.reportPendingTunnelSignal("failed", std::string("network_reasserted"));
    EXPECT_FALSE(run.pendingTunnelSignal().has_value());
    ASSERT_EQ(reportedSignals().size(), 1u);
    EXPECT_EQ(reportedSignals().front().connectMs, 0) << "a start in the future counts as no time";
    EXPECT_EQ(reportedSignals().front().failureCode, "network_reasserted");
    connected.reportPendingTunnelSignal("failed", std::string("network_reasserted"));
    EXPECT_EQ(reportedSignals().size(), 1u);
}

class StatusHandlingTest : public TunnelRoomsTest {
protected:
    // A tunnel that was proven: connected, its snapshot and region published.
    void provenAndPublished()
    {
        // Marking the tunnel connected also closes the start window, so a later drop is no early
        // one. Reports are cleared after draining, so whatever a test finds later came from the
        // status it handled.
        provenTunnel();
        connected.markTunnelConnected(diagnostics);
        drainEventLoop();
        api->signalReports.clear();
    }
};

// Connecting and reasserting drop the snapshot but keep the region, while invalid and disconnected
// drop both and show a pause that is still ahead. Disconnecting keeps both. A value outside the
// known ones shows disconnected without touching the snapshot or the region.
TEST_F(StatusHandlingTest, EachStatusBesidesConnectedMapsToItsStateAndDropsWhatNoLongerApplies)
{
    const auto pauseEnd = clocks().wallNow().addingSeconds(600);
    const struct {
        const char* name;
        // Held as a plain number so that values without an enumerator, such as 42 and -1, can be
        // cast and handed over.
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
        pause.clear();
        if (c.paused)
            pauseUntil(pauseEnd);
        provenAndPublished();
        const auto region = board.activeRegion();
        // With no region to begin with, keeping and dropping it would look the same.
        ASSERT_TRUE(region.has_value());
        follower->handleStatusChange(static_cast<VPNStatus>(c.status));
        EXPECT_EQ(board.state(), c.expected);
        EXPECT_EQ(board.runtimeSnapshot().has_value(), c.keepsSnapshot);
        EXPECT_EQ(board.activeRegion(), c.keepsRegion ? region : std::nullopt);
        EXPECT_TRUE(ledger.activeLease().has_value()) << "only an early drop touches the lease";
        EXPECT_TRUE(api->signalReports.empty());
    }
    pause.clear();
}

// The proof generation fences the flows that stop and start a tunnel themselves: a status without a proof
// running must leave it, or their own stop's statuses would look like a newer command. A running proof ends.
TEST_F(StatusHandlingTest, AStatusOtherThanConnectedEndsOnlyARunningProof)
{
    // Each status comes first without and then with a proof running: the first must leave the
    // generation alone, the second must raise it and give up the handle at once, before the
    // cancelled task has had a turn.
    for (const auto status : {VPNStatus::invalid, VPNStatus::disconnected, VPNStatus::connecting,
                              VPNStatus::reasserting, VPNStatus::disconnecting}) {
        SCOPED_TRACE(static_cast<int>(status));
        stopTunnelHosts();
        resetKeychain();
        provenAndPublished();
        const auto idle = run.dataPlaneAuthenticationGeneration();
        follower->handleStatusChange(status);
        EXPECT_EQ(run.dataPlaneAuthenticationGeneration(), idle) << "no proof ran";

        follower->startDataPlaneAuthentication(run.manager()->connection());
        const auto running = run.dataPlaneAuthenticationGeneration();
        follower->handleStatusChange(status);
        EXPECT_FALSE(follower->dataPlaneAuthenticationTask().isValid());
        EXPECT_GT(run.dataPlaneAuthenticationGeneration(), running) << "the running proof is superseded";
        // Lets the superseded task end before the next round replaces the tunnel under it.
        drainEventLoop();
    }
}

// The window is open below 20 s: a drop after 19.9 s fails the attempt, one at exactly 20 s is a
// plain disconnect. An early drop takes the lease out for revocation and reports the failure; the
// other drops keep the lease and send nothing. A stop that was asked for wins over the window, as
// in the cases at 2 s.
TEST_F(StatusHandlingTest, ADropSoonAfterTheStartFailsTheAttemptAndALaterOrAskedForDropDoesNot)
{
    const struct {
        const char* name;
        // None means the window was closed, as it is once connected has been published.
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
        rooms.showConnection(ConnectionState::connecting(),
                             VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy), diagnostics);
        if (c.disconnectRequested)
            run.disconnectRequested();
        else
            run.connectRequested();
        const auto pauseEnd = clocks().wallNow().addingSeconds(300);
        pause.clear();
        if (c.pausedAhead)
            pauseUntil(pauseEnd);
        // The signal waits to be reported whether or not the start window is still open.
        run.started(clocks().wallNow().addingSeconds(-c.startedSecondsAgo.value_or(0)),
                    pendingSignal(record, clocks().wallNow().addingSeconds(-3)));
        // The start is set to now first, so only the closing of the window keeps this drop from
        // being early.
        if (!c.startedSecondsAgo)
            run.startWindowClosed();

        follower->handleStatusChange(VPNStatus::disconnected);

        EXPECT_FALSE(board.runtimeSnapshot().has_value());
        EXPECT_FALSE(board.activeRegion().has_value());
        if (c.early) {
            EXPECT_EQ(board.state(), ConnectionState::error(connectionIssue()));
            EXPECT_FALSE(ledger.activeLease().has_value());
            EXPECT_FALSE(run.connectionStartedAt().has_value());
            // The state changes within the call, but the revocation runs as a task and has to be
            // waited for.
            ASSERT_TRUE(runEventLoopUntil([&] { return !api->revocations.empty(); }))
                << "the lease goes to the failed-lease revocation";
            EXPECT_EQ(api->revocations.front().tunnelSessionId, *record.tunnelSessionId);
            ASSERT_EQ(api->signalReports.size(), 1u);
            EXPECT_EQ(api->signalReports.front().outcome, "failed");
            EXPECT_EQ(api->signalReports.front().failureCode, "network_reasserted");
        } else {
            EXPECT_EQ(board.state(),
                      c.pausedAhead ? ConnectionState::paused(pauseEnd) : ConnectionState::disconnected());
            EXPECT_TRUE(ledger.activeLease().has_value());
            drainEventLoop();
            EXPECT_TRUE(api->revocations.empty());
            EXPECT_TRUE(api->signalReports.empty());
        }
    }
    pause.clear();
}

// While a flow drives the tunnel itself, neither a drop nor a connected report may change the
// state, the lease or the signal, or start a proof.
TEST_F(StatusHandlingTest, ATunnelBeingReplacedByTheConnectOrARegionSwitchIsLeftToThatFlow)
{
    provenTunnel();
    run.recoveryStarted();
    rooms.showConnection(ConnectionState::connecting(), board.activeRegion(), diagnostics);
    // Started just now, so without the running flow the drop would count as early and cost the
    // attempt its lease.
    run.started(clocks().wallNow(), pendingSignal(record, clocks().wallNow()));

    follower->handleStatusChange(VPNStatus::disconnected);
    EXPECT_EQ(board.state(), ConnectionState::connecting()) << "a drop during the attempt is the attempt's";
    EXPECT_TRUE(ledger.activeLease().has_value());
    EXPECT_TRUE(run.pendingTunnelSignal().has_value());

    follower->handleStatusChange(VPNStatus::connected);
    EXPECT_EQ(board.state(), ConnectionState::connecting());
    EXPECT_FALSE(follower->dataPlaneAuthenticationTask().isValid()) << "the flow proves its own tunnel";
    drainEventLoop();
    EXPECT_EQ(diagnosticsAsked, 0);
}

// A proven tunnel stays connected and each report only asks for a new snapshot. One not shown as
// connected gets a proof, and further reports join the one already running, so the generation
// rises by one for two reports.
TEST_F(StatusHandlingTest, AConnectedReportEitherKeepsAProvenTunnelOrStartsItsProof)
{
    provenAndPublished();
    const auto generation = run.dataPlaneAuthenticationGeneration();
    follower->handleStatusChange(VPNStatus::connected);
    follower->handleStatusChange(VPNStatus::connected);
    EXPECT_EQ(board.state(), ConnectionState::connected());
    ASSERT_TRUE(runEventLoopUntil([&] { return diagnosticsAsked == 2; })) << "each report refreshes the snapshot";
    EXPECT_FALSE(follower->dataPlaneAuthenticationTask().isValid());
    EXPECT_EQ(run.dataPlaneAuthenticationGeneration(), generation);

    // Not proven: connecting, and one proof for however many reports.
    board.state = ConnectionState::connecting();
    follower->handleStatusChange(VPNStatus::connected);
    const auto task = follower->dataPlaneAuthenticationTask();
    EXPECT_TRUE(task.isValid());
    follower->handleStatusChange(VPNStatus::connected);
    EXPECT_EQ(follower->dataPlaneAuthenticationTask(), task);
    EXPECT_EQ(run.dataPlaneAuthenticationGeneration(), generation + 1);
    EXPECT_EQ(board.state(), ConnectionState::connecting());

    // Without a profile nothing can be proven.
    follower->cancelDataPlaneAuthentication();
    // The proof was cancelled just before, so a valid handle below could only come from this
    // report.
    run.adopted(nullptr);
    follower->handleStatusChange(VPNStatus::connected);
    EXPECT_EQ(board.state(), ConnectionState::error(connectionIssue()));
    EXPECT_FALSE(follower->dataPlaneAuthenticationTask().isValid());
}

// Staying connected needs all of these at once: connected published, no stop asked for, a manager,
// and an authenticated snapshot whose identity fits the active lease. Each case after the first
// takes away one.
TEST_F(StatusHandlingTest, OnlyAPublishedStillProvenTunnelMayStayConnected)
{
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"proven", [] {}},
        {"connecting is published", [this] { board.state = ConnectionState::connecting(); }},
        {"a disconnect was asked for", [this] { run.disconnectRequested(); }},
        {"no snapshot", [this] { rooms.showConnection(board.state(), board.activeRegion(), std::nullopt); }},
        {"a snapshot without identity",
         [this] {
             // Enough for the first publication, as tested above, but not for staying connected.
             auto s = *board.runtimeSnapshot();
             s.identity.reset();
             rooms.showConnection(board.state(), board.activeRegion(), s);
         }},
        {"the lease changed",
         [this] {
             auto held = ledger.activeLease()->record;
             held.nodeId = "node-elsewhere";
             ledger.activate(held);
         }},
        {"not authenticated any more",
         [this] {
             auto s = *board.runtimeSnapshot();
             s.authenticatedDataPlane = false;
             rooms.showConnection(board.state(), board.activeRegion(), s);
         }},
        {"no manager", [this] { run.adopted(nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        resetKeychain();
        // Has to come before the proof is published, since markTunnelConnected throws while an
        // earlier case's disconnect still stands.
        run.connectRequested();
        provenAndPublished();
        c.change();
        // Only the case with this name expects true, so renaming it changes the expectation.
        EXPECT_EQ(follower->canReportConnected(), std::string(c.name) == "proven");
    }
}

class DataPlaneAuthenticationTest : public StatusHandlingTest {
protected:
    // Starts the proof of the rooms' tunnel and lets it run to its end in virtual time.
    void proveToTheEnd()
    {
        follower->startDataPlaneAuthentication(run.manager()->connection());
        // A copy of the handle is kept, because the follower clears its own when the proof ends.
        const auto task = follower->dataPlaneAuthenticationTask();
        ASSERT_TRUE(task.isValid());
        runAdvancing(task.finished());
    }
};

TEST_F(DataPlaneAuthenticationTest, AProvenTunnelIsPublishedAndTheHandleCleared)
{
    provenTunnel();
    arrangePendingSignal(run, pendingSignal(record, clocks().wallNow()));
    proveToTheEnd();
    EXPECT_EQ(board.state(), ConnectionState::connected());
    EXPECT_EQ(board.runtimeSnapshot(), diagnostics);
    EXPECT_FALSE(follower->dataPlaneAuthenticationTask().isValid());
    drainEventLoop();
    ASSERT_EQ(api->signalReports.size(), 1u);
    EXPECT_EQ(api->signalReports.front().outcome, "connected");
}

// The second round asks for a disconnect in the middle of the proof. The failed proof then belongs
// to a wanted stop, so the lease, the signal and the failure history are left alone.
TEST_F(DataPlaneAuthenticationTest, AFailedProofCleansTheAttemptUpAndShowsWhyUnlessADisconnectWasAsked)
{
    for (const bool disconnectRequested : {false, true}) {
        SCOPED_TRACE(disconnectRequested);
        stopTunnelHosts();
        resetKeychain();
        api->signalReports.clear();
        run.connectRequested();
        provenTunnel();
        instantProbe();
        diagnostics.authenticatedDataPlane = false;
        rooms.showConnection(ConnectionState::connecting(),
                             VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy),
                             board.runtimeSnapshot());
        arrangePendingSignal(run, pendingSignal(record, clocks().wallNow()));
        // The history is not emptied between the rounds here, so the change is compared and not
        // the total.
        const auto failuresBefore = history.recentConnectionFailures().size();
        if (disconnectRequested)
            onDiagnostics = [this] { run.disconnectRequested(); };
        proveToTheEnd();
        onDiagnostics = nullptr;
        drainEventLoop();
        EXPECT_FALSE(follower->dataPlaneAuthenticationTask().isValid());
        if (!disconnectRequested) {
            EXPECT_EQ(board.state(), ConnectionState::error(connectionIssue()));
            EXPECT_FALSE(board.activeRegion().has_value());
            EXPECT_EQ(history.recentConnectionFailures().size(), failuresBefore + 1);
            EXPECT_FALSE(ledger.activeLease().has_value()) << "the failed tunnel's lease was taken out";
            ASSERT_EQ(api->signalReports.size(), 1u);
            EXPECT_EQ(api->signalReports.front().outcome, "failed");
            EXPECT_EQ(api->signalReports.front().failureCode, "probe_failed");
        } else {
            EXPECT_EQ(board.state(), ConnectionState::connecting()) << "nothing is shown for a wanted stop";
            EXPECT_TRUE(ledger.activeLease().has_value());
            EXPECT_TRUE(run.pendingTunnelSignal().has_value());
            EXPECT_TRUE(api->signalReports.empty());
            EXPECT_EQ(history.recentConnectionFailures().size(), failuresBefore);
        }
    }
}

// The older proof gets a good snapshot after it was superseded, so it would publish if it did not
// notice that it is out of date. When it ends it must also leave the handle alone, since that now
// belongs to the newer proof.
TEST_F(DataPlaneAuthenticationTest, ASupersededProofNeitherPublishesNorClearsTheNewerHandle)
{
    provenTunnel();
    instantProbe();
    holdDiagnostics = true;
    follower->startDataPlaneAuthentication(run.manager()->connection());
    const auto older = follower->dataPlaneAuthenticationTask();
    // The proof waits on the virtual clock, so each pass moves it 50 ms until the snapshot request
    // is held.
    ASSERT_TRUE(runEventLoopUntil([&] {
        clocks().advance(50ms);
        return !heldDiagnostics.empty();
    }));
    // A newer proof takes over while the older one waits for its snapshot.
    follower->cancelDataPlaneAuthentication();
    holdDiagnostics = true;
    follower->startDataPlaneAuthentication(run.manager()->connection());
    const auto newer = follower->dataPlaneAuthenticationTask();
    heldDiagnostics.front()(writeJsonBytes(diagnostics.encode()));
    runAdvancing(older.finished());
    EXPECT_EQ(follower->dataPlaneAuthenticationTask(), newer);
    EXPECT_NE(board.state(), ConnectionState::connected());
    EXPECT_FALSE(board.runtimeSnapshot().has_value());
    follower->cancelDataPlaneAuthentication();
    runAdvancing(newer.finished());
}

// The task may still be waiting for its snapshot when the follower is destroyed. It then has to
// end without publishing, reporting or using the follower.
TEST_F(DataPlaneAuthenticationTest, AProofOutlivingItsFollowerEndsWithoutEffect)
{
    provenTunnel();
    instantProbe();
    arrangePendingSignal(run, pendingSignal(record, clocks().wallNow()));
    holdDiagnostics = true;
    follower->startDataPlaneAuthentication(run.manager()->connection());
    // The handle is copied out, since the follower that holds it is about to go while the test
    // still has to wait for the task.
    const auto task = follower->dataPlaneAuthenticationTask();
    ASSERT_TRUE(runEventLoopUntil([&] {
        clocks().advance(50ms);
        return !heldDiagnostics.empty();
    }));
    follower.reset();
    heldDiagnostics.front()(writeJsonBytes(diagnostics.encode()));
    runAdvancing(task.finished());
    drainEventLoop();
    EXPECT_NE(board.state(), ConnectionState::connected());
    EXPECT_TRUE(api->signalReports.empty());
}

class SnapshotRefreshTest : public StatusHandlingTest {};

// An answer counts only if nothing changed between request and reply: same proof generation, same
// manager, no stop asked for, and the identity of the leased session. A missing answer clears the
// snapshot, but not once a new proof has begun.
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
        {"no answer after a new proof started", [this] { run.raiseDataPlaneAuthenticationGeneration(); }, [] {}, false,
         false, false},
        {"an answer after a new proof started", [this] { run.raiseDataPlaneAuthenticationGeneration(); }, [] {}, true,
         false, false},
        {"another tunnel session", [] {}, [this] { diagnostics.identity->sessionId = "tunnel-session-8"; }, true, false,
         false},
        {"a disconnect asked for meanwhile", [this] { run.disconnectRequested(); }, [] {}, true, false, false},
        {"the manager replaced meanwhile",
         [this] { run.adopted(runUntilDone(service->loadAllFromPreferences()).front()); }, [] {}, true, false, false},
        {"reconnecting is still published", [] {}, [this] { diagnostics.status = "reconnecting"; }, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        resetKeychain();
        run.connectRequested();
        provenAndPublished();
        const auto earlier = board.runtimeSnapshot();
        // Marks the new answer, so it differs from the earlier snapshot even where nothing else
        // changed.
        diagnostics.fields = {{"fresh", "yes"}};
        c.answerChange();
        holdDiagnostics = true;
        heldDiagnostics.clear();
        Task<void> refresh = follower->refreshRuntimeSnapshot();
        ASSERT_TRUE(runEventLoopUntil([&] { return !heldDiagnostics.empty(); }));
        // Runs while the reply is held, so the change falls between the request and its answer.
        c.duringFetch();
        // Without an answer, moving the clock 1250 ms lets the request run out of time.
        if (c.answered)
            heldDiagnostics.front()(writeJsonBytes(diagnostics.encode()));
        else
            clocks().advance(1250ms);
        runUntilDone(refresh);
        if (c.publishesFresh)
            EXPECT_EQ(board.runtimeSnapshot(), diagnostics);
        else if (c.clears)
            EXPECT_FALSE(board.runtimeSnapshot().has_value());
        else
            EXPECT_EQ(board.runtimeSnapshot(), earlier);
        holdDiagnostics = false;
    }
}

// A snapshot that is not authenticated is published but may not move the region. Only an
// authenticated one restores Tokyo in place of the London shown here. With the tunnel down the old
// snapshot is cleared without sending a message.
TEST_F(SnapshotRefreshTest, TheRegionFollowsOnlyAnAuthenticatedSnapshotAndADownTunnelIsNotAsked)
{
    provenAndPublished();
    const VPNRegion shown(VPNRegionCode::london, "London", "GB", NodeStatus::healthy);

    rooms.showConnection(board.state(), shown, board.runtimeSnapshot());
    diagnostics.authenticatedDataPlane = false;
    runUntilDone(follower->refreshRuntimeSnapshot());
    EXPECT_EQ(board.runtimeSnapshot(), diagnostics);
    EXPECT_EQ(board.activeRegion(), shown);

    diagnostics.authenticatedDataPlane = true;
    runUntilDone(follower->refreshRuntimeSnapshot());
    ASSERT_TRUE(board.activeRegion().has_value());
    EXPECT_EQ(board.activeRegion()->id, VPNRegionCode::tokyo) << "restored from the tunnel's identity";

    // Counted before the stop, so that a request sent to the tunnel afterwards would show as a
    // difference.
    const int asked = diagnosticsAsked;
    run.manager()->connection()->stopVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([&] { return run.manager()->connection()->status() == VPNStatus::disconnected; }));
    runUntilDone(follower->refreshRuntimeSnapshot());
    EXPECT_FALSE(board.runtimeSnapshot().has_value());
    EXPECT_EQ(diagnosticsAsked, asked) << "no message to a tunnel that is down";
}

class StatusObservationTest : public StatusHandlingTest {};

// The follower watches one profile at a time: a second registration is ignored while the first
// stands. Each stop raises the observation generation, even with nothing observed.
TEST_F(StatusObservationTest, OneRegistrationWhoseNotificationsMoveThePathAndRunTheHandling)
{
    auto installed = provenTunnel();
    follower->stopObservingStatus();
    const auto before = follower->statusObservationGeneration();
    follower->stopObservingStatus();
    EXPECT_EQ(follower->statusObservationGeneration(), before + 1) << "also without an observer";

    follower->observeStatus(installed);
    const auto observing = follower->statusObservationGeneration();
    auto other = installProfile();
    follower->observeStatus(other);
    EXPECT_EQ(follower->statusObservationGeneration(), observing) << "the first registration stays";

    // Every report of the observed profile other than connected moves the path, one by one.
    const auto path = run.directAuthenticationPathGeneration();
    std::vector<VPNStatus> seen;
    // Connected after the follower's own slot, so it runs after the follower saw the report.
    const auto reports =
        QObject::connect(installed->connection().get(), &platform::TunnelProviderSession::statusDidChange,
                         [&] { seen.push_back(installed->connection()->status()); });
    installed->connection()->stopVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::disconnected; }));
    drainEventLoop();
    EXPECT_EQ(run.directAuthenticationPathGeneration() - path, seen.size()) << "disconnecting and disconnected";
    EXPECT_EQ(board.state(), ConnectionState::disconnected()) << "the handling ran";

    other->connection()->startVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([&] { return other->connection()->status() == VPNStatus::connected; }));
    drainEventLoop();
    EXPECT_EQ(run.directAuthenticationPathGeneration() - path, seen.size()) << "the other profile is not observed";

    const auto beforeConnect = run.directAuthenticationPathGeneration();
    const auto reported = seen.size();
    installed->connection()->startVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::connected; }));
    drainEventLoop();
    // If the start reports connecting and then connected, two were seen and the path moves once.
    EXPECT_EQ(run.directAuthenticationPathGeneration() - beforeConnect, seen.size() - reported - 1)
        << "every report but connected moves the path";
    // The connected report started a proof, which must not run on past the test.
    follower->cancelDataPlaneAuthentication();
    QObject::disconnect(reports);
}

// A notification and its handling are two steps: the slot runs at once, the handling later. Ending
// the observation in between must stop the handling, or a status from an observation that is over
// would still change what is shown.
TEST_F(StatusObservationTest, ANotificationJustBeforeTheObservationEndsRunsNoHandling)
{
    auto installed = provenTunnel();
    follower->observeStatus(installed);
    // Disconnecting or disconnected in its place would betray that the handling ran.
    board.state = ConnectionState::connected();
    installed->connection()->stopVPNTunnel();
    // The notifications are delivered, but the observation ends before their handling runs.
    int delivered = 0;
    const auto notified =
        QObject::connect(installed->connection().get(), &platform::TunnelProviderSession::statusDidChange, [&] {
            // Only the first delivery ends the observation; the stop may bring another one after
            // it.
            if (++delivered == 1)
                follower->stopObservingStatus();
        });
    ASSERT_TRUE(runEventLoopUntil([&] { return delivered > 0; }));
    drainEventLoop();
    EXPECT_EQ(board.state(), ConnectionState::connected());
    QObject::disconnect(notified);
}

} // namespace status_follower_parts
