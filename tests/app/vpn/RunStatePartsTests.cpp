#include "app/vpn/AccountTunnelCleanup.h"
#include "app/vpn/ConnectedStep.h"
#include "app/vpn/LeaseRevocation.h"
#include "app/vpn/PauseSchedule.h"
#include "app/vpn/ProtectionPreferenceWork.h"
#include "app/vpn/TunnelAttempt.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelRun.h"
#include "app/vpn/TunnelStatusFollower.h"
#include "tests/app/vpn/LeaseJournalControllerTestSupport.h"
#include "tests/app/vpn/RunStateFakes.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <QObject>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace korvel;

namespace {

using JournalCase = TunnelLeaseJournalError::Case;

// The run state, the ledger and the parts built on their own, over fakes of the profiles and the published state;
// the fixture's controller only lends its keychain, preferences, identities and tunnel host.
class RunStatePartsTest : public LeaseJournalControllerTest {
protected:
    // The state in which nothing holds the tunnel and a confirmed tunnel is up.
    void clearRun(const std::shared_ptr<platform::VPNManager>& up)
    {
        board.connectionCommandInFlight = false;
        board.accountLifecycleTunnelOwner = std::nullopt;
        board.state = ConnectionState::connected();
        run.connectRequested();
        run.adopted(up);
    }

    // The journal ids whose revocation ran, once the queue's tasks had their turn.
    std::vector<std::string> revocationsRun()
    {
        drainEventLoop();
        return std::exchange(ran, {});
    }

    const ReviewSafeWireGuardIdentityStore& identities() { return ReviewSafeWireGuardIdentityStore::shared(); }

    FakeConnectionBoard board;
    FakeTunnelProfiles profiles;
    QObject owner;
    std::vector<std::string> ran;
    TunnelLeaseLedger ledger{&owner, identities(), [this](const TunnelLeaseJournalRecord& r) {
                                 return DirectPendingRevocationQueue::Operation(
                                     [this, id = r.journalId](CancellationToken) -> Task<void> {
                                         ran.push_back(id);
                                         co_return;
                                     });
                             }};
    TunnelRun run{*defaults, board.connectionCommandInFlight, board.accountLifecycleTunnelOwner, ledger};

    PauseSchedule pause{*defaults};
    LeaseRevocation revocation{run, ledger, profiles, api, identities(), board.state};
    ConnectedStep connected{
        run, ledger, testAccess(*controller).attemptHistory(), revocation, api, *defaults, board.publication()};
    TunnelStops stops{run, ledger, profiles, board.publication()};
    TunnelAttempt attempt{run,
                          ledger,
                          testAccess(*controller).attemptHistory(),
                          profiles,
                          revocation,
                          api,
                          identities(),
                          board.publication(),
                          connected};
    TunnelStatusFollower follower{run,       ledger,   testAccess(*controller).attemptHistory(),
                                  attempt,   profiles, stops,
                                  connected, pause,    board.publication()};
};

// The command lock's holder clears the lock once, whether released or destroyed, and a holder that outlives the
// run changes nothing.
TEST_F(RunStatePartsTest, TheCommandLockIsClearedOnceByItsHolderAndNeverAfterTheRunIsGone)
{
    {
        auto lock = run.takeCommandLock();
        EXPECT_TRUE(board.connectionCommandInFlight());
        EXPECT_TRUE(run.isHeld());
        EXPECT_FALSE(run.mayTakeTunnel());
        auto moved = std::move(lock);
        lock.release();
        EXPECT_TRUE(board.connectionCommandInFlight()) << "the moved-from holder holds nothing";
    }
    EXPECT_FALSE(board.connectionCommandInFlight()) << "cleared when the holder went";
    EXPECT_TRUE(run.mayTakeTunnel());

    auto first = run.takeCommandLock();
    first.release();
    auto second = run.takeCommandLock();
    first.release();
    EXPECT_TRUE(board.connectionCommandInFlight()) << "a released holder does not clear a later command's lock";
    second.release();
    EXPECT_FALSE(board.connectionCommandInFlight());

    auto shortRun = std::make_unique<TunnelRun>(*defaults, board.connectionCommandInFlight,
                                                board.accountLifecycleTunnelOwner, ledger);
    auto outliving = shortRun->takeCommandLock();
    shortRun.reset();
    outliving.release();
    EXPECT_TRUE(board.connectionCommandInFlight()) << "the lock of a run that is gone is no longer its holder's";
}

// Every raise moves the generation on and stores the flag it wants; forgetting removes the flag, as before any
// command.
TEST_F(RunStatePartsTest, TheOnDemandIntentStoresTheFlagOfEachRaise)
{
    EXPECT_FALSE(run.isOnDemandIntentActive()) << "no flag stored";
    const auto down = run.raiseOnDemandIntent(OnDemandIntent::keepDown);
    EXPECT_TRUE(run.isOnDemandIntentCurrent(down));
    EXPECT_TRUE(run.manualOnDemandSuppression());
    EXPECT_FALSE(run.isOnDemandIntentActive());

    const auto up = run.raiseOnDemandIntent(OnDemandIntent::bringUp);
    EXPECT_EQ(up, down + 1);
    EXPECT_FALSE(run.isOnDemandIntentCurrent(down));
    EXPECT_FALSE(run.manualOnDemandSuppression());
    EXPECT_TRUE(run.isOnDemandIntentActive());

    run.forgetOnDemandIntent();
    EXPECT_FALSE(defaults->object(preferences::manualOnDemandSuppression.key).has_value());
    EXPECT_FALSE(run.isOnDemandIntentActive());
    EXPECT_TRUE(run.isOnDemandIntentCurrent(up)) << "forgetting the flag is no change of mind";

    const auto stopped = run.requestStop();
    EXPECT_EQ(stopped, up + 1);
    EXPECT_TRUE(run.disconnectWasRequested());
    EXPECT_TRUE(run.manualOnDemandSuppression());
}

// The staged revocations are retried only while a confirmed tunnel is up and nothing else drives it.
TEST_F(RunStatePartsTest, TheRevocationsRetryOnlyWhileAConfirmedTunnelIsUpAndNothingHoldsIt)
{
    const auto record = staged(1);
    const auto up = VPNControllerFixture::runningTunnel();
    const auto down = installProfile();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool retried;
    };
    const std::vector<Case> cases = {
        {"nothing holds it", [] {}, true},
        {"a command holds the lock", [&] { board.connectionCommandInFlight = true; }, false},
        {"an account change owns the tunnel",
         [&] { board.accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountSwitch; }, false},
        {"a stop was asked for", [&] { run.disconnectRequested(); }, false},
        {"connected is not shown", [&] { board.state = ConnectionState::connecting(); }, false},
        {"no profile is installed", [&] { run.adopted(nullptr); }, false},
        {"the installed tunnel is down", [&] { run.adopted(down); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearRun(up);
        c.arrange();
        revocation.retryPendingRevocations();
        EXPECT_EQ(revocationsRun(),
                  c.retried ? std::vector<std::string>{record.journalId} : std::vector<std::string>{});
    }
}

// The tunnel host's copy of a record is purged by the revocations only while nothing holds the tunnel, and by an
// account change only while it owns it.
TEST_F(RunStatePartsTest, AHostCopyIsPurgedOnlyByWhoeverMayTouchTheTunnel)
{
    const auto up = VPNControllerFixture::runningTunnel();
    profiles.answer = [](const Bytes&) { return replyBytes({std::nullopt, true}); };
    using Outcome = std::variant<bool, JournalCase>;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool accountLifecycle;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"nothing holds the tunnel", [] {}, false, true},
        {"a command holds the lock", [&] { board.connectionCommandInFlight = true; }, false, false},
        {"an account change owns the tunnel",
         [&] { board.accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountDeletion; }, false, false},
        {"the account change's own purge",
         [&] { board.accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountDeletion; }, true, true},
        {"an account purge without the claim", [] {}, true, JournalCase::recordConflict},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearRun(up);
        profiles.messages.clear();
        c.arrange();
        Outcome outcome = false;
        try {
            outcome = runInVirtualTime(clocks(),
                                       revocation.purgeDirectJournal(lease(1), up->connection(), c.accountLifecycle));
        } catch (const TunnelLeaseJournalError& error) {
            outcome = error.kind();
        }
        EXPECT_EQ(outcome, c.outcome);
        const bool sent = !profiles.messages.empty();
        EXPECT_EQ(sent, outcome == Outcome(true)) << "the host is asked only when the purge may run";
    }
}

// After a failed start the attempt switches on-demand off only on a profile that is still its own: the run's
// installed profile, holding the attempt's configuration.
TEST_F(RunStatePartsTest, AFailedStartSwitchesOnDemandOffOnlyOnTheAttemptsOwnProfile)
{
    const auto ours = installProfile();
    const auto another = installProfile();
    struct Case {
        const char* name;
        std::shared_ptr<platform::VPNManager> installed;
        std::string tunnelConfig;
        bool switchedOff;
    };
    const std::vector<Case> cases = {
        {"the run's profile with the attempt's configuration", ours, "c", true},
        {"another profile is the run's now", another, "c", false},
        {"the profile holds another configuration", ours, "newer", false},
        {"no profile is installed", nullptr, "c", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        profiles.onDemandSwitchedOff.clear();
        run.adopted(c.installed);
        const auto before = run.onDemandIntentGeneration();
        runInVirtualTime(clocks(), attempt.suppressOnDemandAfterFailedStart(ours, c.tunnelConfig));
        EXPECT_EQ(profiles.onDemandSwitchedOff.size(), c.switchedOff ? 1u : 0u);
        EXPECT_EQ(run.onDemandIntentGeneration() - before, c.switchedOff ? 1u : 0u);
    }
}

// A tunnel that falls away unasked within 20 s of its start failed as an attempt: its lease goes to revocation, the
// signal says why and the error is shown. Later, or after a stop was asked for, it is a plain disconnect; while a
// connect's own loop runs, its statuses are left to it.
TEST_F(RunStatePartsTest, AnUnaskedDropSoonAfterTheStartFailsTheAttempt)
{
    struct Case {
        const char* name;
        int startedSecondsAgo;
        bool stopAsked;
        bool ownLoop;
        std::optional<ConnectionState::Kind> shown; // none: left as it was
        std::vector<std::string> reported;
    };
    const std::vector<Case> cases = {
        {"5 s after the start", 5, false, false, ConnectionState::Kind::error, {"failed:network_reasserted"}},
        {"25 s after the start", 25, false, false, ConnectionState::Kind::disconnected, {}},
        {"5 s after the start, asked to stop", 5, true, false, ConnectionState::Kind::disconnected, {}},
        {"5 s after the start, in the connect's own loop", 5, false, true, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->signalReports.clear();
        board.state = ConnectionState::connecting();
        run.started(clocks().wallNow().addingSeconds(-c.startedSecondsAgo), PendingTunnelSignal{});
        if (c.stopAsked)
            run.disconnectRequested();
        else
            run.connectRequested();
        if (c.ownLoop)
            run.recoveryStarted();
        else
            run.recoveryEnded();
        follower.handleStatusChange(platform::VPNStatus::disconnected);
        EXPECT_EQ(board.state().kind, c.shown.value_or(ConnectionState::Kind::connecting));
        drainEventLoop();
        std::vector<std::string> reported;
        for (const auto& sent : api->signalReports)
            reported.push_back(sent.outcome + ":" + sent.failureCode.value_or(""));
        EXPECT_EQ(reported, c.reported);
    }
}

// An account switch claims the tunnel before anything else can act on it: never beside a deletion or a running
// command, and before the drain of the background work begins. A preference operation holds the lock, so a drain
// shows as a wait for it, and the claim is read while it waits.
TEST_F(RunStatePartsTest, AnAccountSwitchClaimsTheTunnelBeforeItDrainsAndNeverBesideAnotherOwner)
{
    ProtectionPreferenceWork protection{run, profiles, credentials, board.protectionPreferenceRepairPending};
    AccountTunnelCleanup cleanup{{run, ledger, testAccess(*controller).attemptHistory(), profiles, stops, follower,
                                  attempt, revocation, identities(), *defaults, board.publication(),
                                  board.accountLifecycleTunnelOwner, pause, protection}};
    using Claim = std::optional<AccountLifecycleTunnelOwner>;
    struct Case {
        const char* name;
        Claim before;
        bool commandRuns;
        bool claimed;
        Claim after;
        bool drained;
    };
    const std::vector<Case> cases = {
        {"nothing holds the tunnel", std::nullopt, false, true, AccountLifecycleTunnelOwner::accountSwitch, true},
        {"the switch holds it already", AccountLifecycleTunnelOwner::accountSwitch, false, true,
         AccountLifecycleTunnelOwner::accountSwitch, false},
        {"a deletion owns it", AccountLifecycleTunnelOwner::accountDeletion, false, false,
         AccountLifecycleTunnelOwner::accountDeletion, false},
        {"a command holds the lock", std::nullopt, true, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Date end = clocks().wallNow().addingSeconds(600);
        pause.begin(end);
        board.accountLifecycleTunnelOwner = c.before;
        board.connectionCommandInFlight = c.commandRuns;
        runUntilDone(protection.lock().acquire());
        auto quiescing = cleanup.quiesceTunnelActivity();
        drainEventLoop();
        const bool draining = protection.lock().waiterCount() == 1;
        EXPECT_EQ(draining, c.drained);
        EXPECT_EQ(board.accountLifecycleTunnelOwner(), c.after) << "claimed before the drain waits";
        protection.lock().release();
        EXPECT_EQ(runInVirtualTime(clocks(), std::move(quiescing)), c.claimed);
        EXPECT_EQ(board.accountLifecycleTunnelOwner(), c.after);
        EXPECT_FALSE(protection.lock().isHeld()) << "the drain gives the lock back";
        EXPECT_EQ(pause.until(), c.drained ? std::nullopt : std::optional(end)) << "the pause drained";
    }
}

} // namespace
