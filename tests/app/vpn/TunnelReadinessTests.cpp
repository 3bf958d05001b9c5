/*
 * Drives the wait for a proven tunnel over virtual time and checks what ends it: a snapshot, an
 * interruption or the deadline. Test cases bring up a tunnel with provenTunnel, disturb one piece
 * of shared state (run, ledger, board or the tunnel itself), and then call awaitReadiness, which
 * turns a controller error into a comparable value. The counts of probes and of diagnostics
 * messages show how far a pass got, since a pass probes first and asks the tunnel host afterwards.
 * Changes during the wait are made through onDiagnostics, which the fake host calls before it
 * answers.
 */
#include "app/copy/AppCopy.h"
#include "app/vpn/VPNControllerError.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

using Case = VPNControllerError::Case;

// Adds the one call these tests share. A controller error becomes the second alternative of the
// result, while other exceptions, such as CancellationError, pass through to the test.
class TunnelReadinessTest : public TunnelRoomsTest {
protected:
    // The outcome of one wait of the attempt: the snapshot, or the controller error it ended with.
    std::variant<TunnelRuntimeSnapshot, Case> awaitReadiness(double timeout = 12, CancellationToken token = {})
    {
        // Without an adopted manager the first saved profile lends its connection, so the "no
        // manager" case still passes a real connection and the interruption comes from the run's
        // missing manager.
        auto connection = run.manager() ? run.manager()->connection() : nullptr;
        if (!connection && !savedProfiles().empty())
            connection = savedProfiles().front()->connection();
        // Taken just before the wait starts, so the tests can measure its length as
        // continuousNow() minus startedAt.
        startedAt = clocks().continuousNow();
        try {
            return runAdvancing(attempt.awaitReadiness(connection, timeout, token));
        } catch (const VPNControllerError& error) {
            return error.kind();
        }
    }
};

TEST_F(TunnelReadinessTest, AProbedRunningTunnelOfTheActiveLeaseIsReadyAndNothingIsPublishedOnSuccess)
{
    provenTunnel();
    ASSERT_EQ(board.state(), ConnectionState::disconnected());
    const auto outcome = awaitReadiness();
    ASSERT_TRUE(std::holds_alternative<TunnelRuntimeSnapshot>(outcome));
    // The host sends the snapshot as JSON, so equality also shows that the identity and status
    // survive encoding and decoding.
    EXPECT_EQ(std::get<TunnelRuntimeSnapshot>(outcome), diagnostics);
    EXPECT_EQ(probes(), 1u);
    EXPECT_EQ(diagnosticsAsked, 1);
    EXPECT_EQ(board.state(), ConnectionState::connecting()) << "the wait shows connecting until the caller publishes";
    EXPECT_FALSE(board.runtimeSnapshot().has_value());
}

TEST_F(TunnelReadinessTest, AnAttemptThatIsNotCurrentAtEntryIsInterruptedBeforeTheDeadline)
{
    // The timeout is in seconds. A ready tunnel with 0 or -3 fails as the deadline does, yet "no
    // manager" with 0 is interrupted: the check of the attempt comes before the check of the time.
    const struct {
        const char* name;
        std::function<void()> arrange;
        double timeout;
        Case expected;
    } cases[] = {
        {"ready but no time", [] {}, 0, Case::dataPlaneAuthenticationFailed},
        {"ready, negative time", [] {}, -3, Case::dataPlaneAuthenticationFailed},
        {"no manager", [this] { run.adopted(nullptr); }, 0, Case::connectionInterrupted},
        {"no active lease", [this] { ledger.takeActiveLease(); }, 12, Case::connectionInterrupted},
        {"a lease without a session",
         [this] {
             // The record is copied, changed and activated again, so the ledger holds an active
             // lease that differs from the journal's in its session alone.
             auto held = ledger.activeLease()->record;
             held.tunnelSessionId.reset();
             ledger.activate(held);
         },
         12, Case::connectionInterrupted},
        {"a profile without its configuration",
         [this] {
             run.manager()->protocolConfiguration->providerConfiguration = JsonValue{{"other", "x"}};
         },
         12, Case::connectionInterrupted},
        {"an account operation holds the tunnel",
         [this] { board.accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountSwitch; }, 12,
         Case::connectionInterrupted},
        {"a disconnect was asked for", [this] { run.disconnectRequested(); }, 12, Case::connectionInterrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        resetKeychain();
        // probes() counts the requests logged by the service, so the log is emptied for the zero
        // expected below to concern this case alone.
        probeService->clearRequests();
        // The board and the run outlive a case. An owner or a disconnect request left from the
        // case before would interrupt this one too, and hide whether its own change does.
        board.accountLifecycleTunnelOwner = std::nullopt;
        run.connectRequested();
        provenTunnel();
        c.arrange();
        const auto outcome = awaitReadiness(c.timeout);
        ASSERT_TRUE(std::holds_alternative<Case>(outcome));
        EXPECT_EQ(std::get<Case>(outcome), c.expected);
        EXPECT_EQ(probes(), 0u);
    }
}

TEST_F(TunnelReadinessTest, AnythingThatSupersedesTheAttemptDuringTheWaitInterruptsIt)
{
    // Declared outside the cases so the handle outlives the hook that starts the removal.
    TaskHandle removal;
    const struct {
        const char* name;
        std::function<void()> supersede;
    } cases[] = {
        {"a disconnect", [this] { run.disconnectRequested(); }},
        {"a new on-demand intent", [this] { run.raiseOnDemandIntent(OnDemandIntent::bringUp); }},
        {"an account switch",
         [this] { board.accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountSwitch; }},
        {"a reloaded manager", [this] { run.adopted(runUntilDone(service->loadAllFromPreferences()).front()); }},
        {"a new active lease",
         [this] {
             auto held = ledger.activeLease()->record;
             held.tunnelSessionId = "another-session";
             ledger.activate(held);
         }},
        {"a new installed configuration",
         [this] {
             // Here the key is still present with another value, whereas the entry test takes the
             // key away altogether.
             run.manager()->protocolConfiguration->providerConfiguration = JsonValue{{"tunnelConfig", "d"}};
         }},
        // The tunnel itself leaves: stopping (its stop held, so it stays disconnecting), or its profile gone.
        {"the tunnel is stopping",
         [this] {
             providers.back()->holdStops = true;
             run.manager()->connection()->stopVPNTunnel();
         }},
        {"the profile is removed",
         [this, &removal] {
             // The task takes its own copies of the service and the manager, so it does not depend
             // on the hook's captures, which go when the hook is cleared.
             removal = TaskHandle::start([vpn = service, removed = run.manager()](CancellationToken) {
                 return vpn->removeFromPreferences(removed);
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        resetKeychain();
        board.accountLifecycleTunnelOwner = std::nullopt;
        run.connectRequested();
        provenTunnel();
        // Not ready at first, so the wait goes round; the change comes while the snapshot is asked for.
        diagnostics.authenticatedDataPlane = false;
        onDiagnostics = [this, &c] {
            c.supersede();
            onDiagnostics = nullptr;
        };
        const auto outcome = awaitReadiness();
        ASSERT_TRUE(std::holds_alternative<Case>(outcome));
        EXPECT_EQ(std::get<Case>(outcome), Case::connectionInterrupted);
        EXPECT_LT(clocks().continuousNow() - startedAt, 2s) << "found at the next check, not at the deadline";
        // Finishes the stop that the "stopping" case held, so no tunnel is left disconnecting for
        // the next case. The exchange empties the slot before the call, so a completion cannot run
        // twice.
        for (const auto& provider : providers)
            if (provider->pendingStop)
                std::exchange(provider->pendingStop, nullptr)();
    }
}

TEST_F(TunnelReadinessTest, SnapshotsThatDoNotProveTheActiveLeaseKeepTheWaitGoingUntilTheDeadline)
{
    const struct {
        const char* name;
        std::function<void(TunnelRuntimeSnapshot&)> change;
    } cases[] = {
        {"no authenticated data plane", [](TunnelRuntimeSnapshot& s) { s.authenticatedDataPlane = false; }},
        {"reconnecting", [](TunnelRuntimeSnapshot& s) { s.status = "reconnecting"; }},
        {"another session", [](TunnelRuntimeSnapshot& s) { s.identity->sessionId = "tunnel-session-9"; }},
        {"another region", [](TunnelRuntimeSnapshot& s) { s.identity->region = "london"; }},
        {"no identity", [](TunnelRuntimeSnapshot& s) { s.identity.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        resetKeychain();
        diagnosticsAsked = 0;
        provenTunnel();
        instantProbe();
        // Must follow provenTunnel, which rebuilds diagnostics as a fully proven snapshot and
        // would undo the change.
        c.change(diagnostics);
        // Whatever else publishes meanwhile, the wait shows connecting and no snapshot after each round.
        onDiagnostics = [this] {
            rooms.showConnection(ConnectionState::connected(), board.activeRegion(), diagnostics);
        };
        const auto outcome = awaitReadiness();
        ASSERT_TRUE(std::holds_alternative<Case>(outcome));
        EXPECT_EQ(std::get<Case>(outcome), Case::dataPlaneAuthenticationFailed) << "not connectionTimedOut";
        // Eleven or more requests in a 12 s wait put them about a second apart on average, so the
        // wait really polls.
        EXPECT_GT(diagnosticsAsked, 10);
        EXPECT_GE(clocks().continuousNow() - startedAt, 12s);
        // The hook published connected with a snapshot at each request, so these values show that
        // the wait wrote over it afterwards.
        EXPECT_EQ(board.state(), ConnectionState::connecting());
        EXPECT_FALSE(board.runtimeSnapshot().has_value());
    }
}

TEST_F(TunnelReadinessTest, ADownTunnelIsWaitedForWithoutProbes)
{
    provenTunnel();
    run.manager()->connection()->stopVPNTunnel();
    // The stop takes turns of the event loop to finish. Starting earlier would test a tunnel that
    // is disconnecting, which interrupts the wait instead of prolonging it.
    ASSERT_TRUE(runEventLoopUntil([&] { return run.manager()->connection()->status() == VPNStatus::disconnected; }));
    const auto outcome = awaitReadiness();
    ASSERT_TRUE(std::holds_alternative<Case>(outcome));
    EXPECT_EQ(std::get<Case>(outcome), Case::dataPlaneAuthenticationFailed);
    EXPECT_EQ(probes(), 0u);
    EXPECT_EQ(diagnosticsAsked, 0);
}

TEST_F(TunnelReadinessTest, AFailedProbeIsTriedAgainAndOnlyThenIsTheTunnelHostAsked)
{
    provenTunnel();
    // The 503 serves the first probe alone. The pass ends there, and the second probe succeeds and
    // leads to the single diagnostics request.
    probeService->enqueue("GET", "/generate_204", test::FakeAnswer::json(503, "{}"));
    const auto outcome = awaitReadiness();
    ASSERT_TRUE(std::holds_alternative<TunnelRuntimeSnapshot>(outcome));
    EXPECT_EQ(probes(), 2u);
    EXPECT_EQ(diagnosticsAsked, 1) << "no snapshot is asked for after a failed probe";
}

TEST_F(TunnelReadinessTest, ASnapshotFromBeforeTheTunnelLeftConnectedDoesNotCount)
{
    provenTunnel();
    // A status report other than connected arrives while the tunnel host answers.
    onDiagnostics = [this] {
        // Makes the first answer stale although its content is good. The wait drops it and starts
        // over with a new probe, giving two probes and two requests; the hook then clears itself
        // so the second answer counts.
        run.notePathLeftConnected();
        onDiagnostics = nullptr;
    };
    const auto outcome = awaitReadiness();
    ASSERT_TRUE(std::holds_alternative<TunnelRuntimeSnapshot>(outcome));
    EXPECT_EQ(diagnosticsAsked, 2);
    EXPECT_EQ(probes(), 2u) << "the second pass proves the path again";
}

TEST_F(TunnelReadinessTest, AProbeAnswerFromAnEarlierConnectionDoesNotCount)
{
    auto installed = provenTunnel();
    const auto firstDate = installed->connection()->connectedDate();
    int probed = 0;
    const auto url = probeService->url("/generate_204");
    attempt.dataPlaneProbe().url = url;
    // These transports never reach probeService, so probes() would stay at 0 and the test counts
    // the transports made. The first gets reconnect as true (1 == 1), the second false (2 == 1).
    attempt.dataPlaneProbe().makeTransport = [this, installed, url, &probed] {
        return std::make_unique<ReconnectingTransport>(installed->connection(), url, ++probed == 1);
    };
    const auto outcome = awaitReadiness();
    ASSERT_TRUE(std::holds_alternative<TunnelRuntimeSnapshot>(outcome));
    EXPECT_NE(installed->connection()->connectedDate(), firstDate) << "the system reconnected during the first probe";
    EXPECT_EQ(probed, 2);
    EXPECT_EQ(diagnosticsAsked, 1);
}

TEST_F(TunnelReadinessTest, CancellationEndsTheWaitWithItsOwnError)
{
    provenTunnel();
    // Keeps the first answer from ending the wait as ready, so the cancellation is what ends it.
    diagnostics.authenticatedDataPlane = false;
    CancellationToken token;
    // The hook cancels its own copy of the token; copies share one cancellation, so the wait sees
    // it through the token passed below.
    onDiagnostics = [token] { token.cancel(); };
    EXPECT_THROW(awaitReadiness(12, token), CancellationError);
}

} // namespace
