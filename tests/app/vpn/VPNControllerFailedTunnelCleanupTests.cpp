/*
 * Checks what happens to a lease whose tunnel failed: the tunnel goes down with on-demand off, the
 * lease moves to the journal's failed slot, and the ledger holds it as the failed lease until it
 * is staged for revocation. The journal, ledger, run, board and suppression preference have to
 * agree, so helpers arrange them together and tests compare them afterwards. A clean-up without a
 * fence serves a failed attempt; a fenced one serves a failed restart and must stop once a fenced
 * value has moved. Later tests call the ledger directly for staging and reconciling.
 */
#include "app/vpn/VPNControllerError.h"
#include "platform/keychain/Keychain.h"
#include "tests/app/vpn/LeaseJournalControllerTestSupport.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

using Phase = TunnelLeaseJournalPhase;
using Slot = TunnelLeaseJournalSlot;
using JournalCase = TunnelLeaseJournalError::Case;
using ControllerCase = VPNControllerError::Case;
using Failure = LeaseStepFailure;

// The stops' clean-up of a failed tunnel, built from their rooms over the fixture's tunnel host and journal.
class FailedTunnelCleanupTest : public WithTunnelRooms<LeaseJournalControllerTest> {
protected:
    // A lease the ledger holds as its active one, in the journal's active slot.
    TunnelLeaseJournalRecord activeLease(int n)
    {
        // The journal and the ledger get the same record. If they disagreed, the clean-up would
        // stop with a record conflict.
        auto record = lease(n);
        journal().save(record, Slot::active());
        ledger.activate(record);
        return record;
    }

    // A failed lease held as the pending one, in the journal's failed slot.
    TunnelLeaseJournalRecord pendingFailedLease(int n)
    {
        // The failed slot and the ledger's failed lease belong together too: a record in the slot
        // that the ledger does not hold counts as a conflict.
        auto record = lease(n, Phase::failed);
        journal().save(record, Slot::failed());
        ledger.holdFailedLease(ActiveTunnelLease{record});
        return record;
    }

    // What the fenced caller of a failed restart has set before it asks.
    FailedTunnelCleanupFence fenceNow()
    {
        // The fence is read last, after the preference and the disconnect request are set, so it
        // describes the state the clean-up will meet. An active lease must exist, because the
        // optional is dereferenced without a check.
        defaults->set(preferences::manualOnDemandSuppression.key, true);
        run.disconnectRequested();
        return {*ledger.activeLease(), run.dataPlaneAuthenticationGeneration(), run.onDemandIntentGeneration()};
    }

    // Gives the failure the clean-up ended with, or an empty Failure when it succeeded. The
    // presence of a fence picks which of the two clean-ups runs.
    Failure cleanUp(std::optional<FailedTunnelCleanupFence> fence = std::nullopt,
                    std::function<void()> whileSuspended = nullptr)
    {
        return failureOf([&] {
            // A fenced clean-up serves the launch restore's renewed restart, whose intent it raises.
            const auto raiseRestoreIntent = [this] { run.raiseOnDemandIntent(OnDemandIntent::keepDown); };
            auto task = fence ? stops.cleanUpFailedRestart(nullptr, std::move(*fence), raiseRestoreIntent)
                              : stops.cleanUpFailedAttempt();
            // Runs after the task has been made and before it is driven to its end, so a change
            // made here falls between the fence's capture and the clean-up's later steps.
            if (whileSuspended)
                whileSuspended();
            runInVirtualTime(clocks(), std::move(task));
        });
    }

    bool suppressed() const { return defaults->boolValue(preferences::manualOnDemandSuppression.key); }

    static bool sameLease(const std::optional<ActiveTunnelLease>& lease, const TunnelLeaseJournalRecord& record)
    {
        // Compares only what ties a record to its revocation. The clean-up changes the phase from
        // active to failed, so comparing whole records would fail for the same lease. An empty
        // optional gives false.
        return lease && lease->record.hasSameRevocationBinding(record);
    }

    // A connected tunnel whose profile has on-demand on, with what a connect leaves in the rooms.
    std::shared_ptr<VPNManager> failedTunnel()
    {
        auto installed = runningTunnel();
        // On-demand is switched on and saved, so that a test can see the clean-up switch it off in
        // the store.
        installed->isOnDemandEnabled = true;
        installed->onDemandRules = std::vector<OnDemandRule>{OnDemandRule::connect()};
        runUntilDone(service->saveToPreferences(installed));
        // The start time, the pending signal and the snapshot shown next are there to be cleared;
        // without them the checks for their absence would prove nothing.
        run.started(clocks().wallNow(), PendingTunnelSignal{});
        rooms.showConnection(ConnectionState::connected(), board.activeRegion(),
                             TunnelRuntimeSnapshot{"running", true, {}, {}, std::nullopt});
        return installed;
    }
};

// The on-demand generation about to wrap, which only the controller's seam reaches.
class FailedTunnelCleanupWrapTest : public LeaseJournalControllerTest {};

// Runs the clean-up with a tunnel but no lease in the ledger. All the connection state has to be
// reset, while the journal is left alone.
TEST_F(FailedTunnelCleanupTest, WithoutALeaseTheTunnelGoesDownAndTheJournalStaysAsItIs)
{
    auto installed = failedTunnel();
    // Neither record belongs to a lease the ledger holds. With no active lease to move, a record
    // in the failed slot is no conflict here and simply stays.
    journal().save(lease(1, Phase::issuing), Slot::issuance());
    journal().save(lease(2, Phase::failed), Slot::failed());
    const auto before = journal().accountLifecycleSnapshot();
    const auto generation = run.onDemandIntentGeneration();

    EXPECT_EQ(cleanUp(), Failure{});
    EXPECT_EQ(journal().accountLifecycleSnapshot(), before);
    EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnected);
    EXPECT_FALSE(provider()->stopReasons.empty());
    const auto stored = store->stored(SharedIdentifiers::applicationBundleIdentifier);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_FALSE(stored[0].isOnDemandEnabled);
    // A profile without a rule list and one with an empty list both count as having no rules.
    EXPECT_TRUE(stored[0].onDemandRules.value_or(std::vector<OnDemandRule>{}).empty());
    // Raised exactly once. Commands that remember the generation use it to notice that the intent
    // has changed.
    EXPECT_EQ(run.onDemandIntentGeneration(), generation + 1);
    EXPECT_TRUE(suppressed());
    // A successful clean-up leaves the board at connecting, not at disconnected.
    EXPECT_EQ(board.state(), ConnectionState::connecting());
    EXPECT_FALSE(board.runtimeSnapshot().has_value());
    EXPECT_FALSE(run.pendingTunnelSignal().has_value());
    EXPECT_FALSE(run.connectionStartedAt().has_value());
}

// Runs the same failure twice: once with the issuance record of the failed lease, once with that
// of another attempt. Only the first may be removed.
TEST_F(FailedTunnelCleanupTest, TheFailedLeaseMovesToTheFailedSlotWithItsIssuanceButNotAnother)
{
    for (const bool sameJournal : {true, false}) {
        SCOPED_TRACE(sameJournal ? "issuance of the failed lease" : "issuance of another attempt");
        journal().removeAll();
        // Forgets the failed lease of the first round. Otherwise the second round would meet an
        // older failed lease and stage it for revocation.
        ledger.holdFailedLease(std::nullopt);
        failedTunnel();
        const auto record = activeLease(1);
        // The first round reuses the active record, so the issuance shares its journal id; the
        // second uses lease 2. The phase is then set to issuing for both.
        auto issuance = sameJournal ? record : lease(2, Phase::issuing);
        issuance.phase = Phase::issuing;
        journal().save(issuance, Slot::issuance());

        EXPECT_EQ(cleanUp(), Failure{});
        const auto failed = journal().load(Slot::failed());
        ASSERT_TRUE(failed.has_value());
        EXPECT_TRUE(failed->hasSameRevocationBinding(record));
        EXPECT_EQ(failed->phase, Phase::failed);
        EXPECT_FALSE(journal().load(Slot::active()).has_value());
        EXPECT_EQ(journal().load(Slot::issuance()).has_value(), !sameJournal);
        EXPECT_FALSE(ledger.activeLease().has_value());
        EXPECT_TRUE(sameLease(ledger.failedLease(), record));
        EXPECT_EQ(ledger.failedLease()->record.phase, Phase::failed);
        // A first failure revokes nothing: no record is staged, no revocation runs, and the
        // lease's key stays because the lease is still held.
        EXPECT_TRUE(journal().pendingRevocations().empty());
        EXPECT_TRUE(ledger.revocationQueue()->running.empty());
        EXPECT_TRUE(hasIdentity(record.clientPublicKeyBase64));
    }
}

// The ledger holds one failed lease at a time. When lease 2 fails while lease 1 is waiting, lease
// 2 takes the failed slot and lease 1 moves to a pending-revoke slot named by its session.
TEST_F(FailedTunnelCleanupTest, ASecondFailureStagesAndRevokesTheOlderFailedLease)
{
    failedTunnel();
    const auto older = pendingFailedLease(1);
    const auto newer = activeLease(2);
    EXPECT_EQ(cleanUp(), Failure{});
    EXPECT_TRUE(sameLease(ledger.failedLease(), newer));
    EXPECT_TRUE(journal().load(Slot::failed())->hasSameRevocationBinding(newer));
    const auto staged = journal().load(Slot::pendingRevoke(*older.tunnelSessionId));
    ASSERT_TRUE(staged.has_value());
    EXPECT_TRUE(staged->hasSameRevocationBinding(older));
    EXPECT_EQ(staged->phase, Phase::pendingRevoke);
    // The tunnel is down, so its revocation stops before the purge and stays staged for a later pass.
    ASSERT_EQ(api->revocations.size(), 1u);
    // The revocation request carries the record's journal id as its own id.
    EXPECT_EQ(api->revocations[0].revocationId, older.journalId);
    // The key must outlive a revocation that has not finished.
    EXPECT_TRUE(hasIdentity(older.clientPublicKeyBase64));
}

// In each row the ledger holds a lease that the journal does not bear out. The clean-up must
// report a conflict and change neither of them.
TEST_F(FailedTunnelCleanupTest, AJournalThatDoesNotMatchTheLeaseIsLeftAlone)
{
    struct Case {
        const char* name;
        std::function<void(const TunnelLeaseJournalRecord&)> arrange;
    };
    const Case cases[] = {
        {"a stray failed record without a pending failed lease",
         [&](const TunnelLeaseJournalRecord&) { journal().save(lease(3, Phase::failed), Slot::failed()); }},
        {"an empty active slot", [&](const TunnelLeaseJournalRecord&) { journal().remove(Slot::active()); }},
        {"another lease in the active slot",
         [&](const TunnelLeaseJournalRecord&) { journal().save(lease(4), Slot::active()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal().removeAll();
        const auto record = activeLease(1);
        c.arrange(record);
        // Taken after the row's arrangement, so the comparison covers only what the clean-up does.
        const auto before = journal().accountLifecycleSnapshot();
        EXPECT_EQ(cleanUp(), Failure{JournalCase::recordConflict});
        EXPECT_EQ(journal().accountLifecycleSnapshot(), before);
        EXPECT_TRUE(sameLease(ledger.activeLease(), record));
        EXPECT_FALSE(ledger.failedLease().has_value());
    }
}

// The journal's move comes before the ledger's refusal: the record ends in the failed slot, yet
// the ledger holds the lease neither as active nor as failed.
TEST_F(FailedTunnelCleanupTest, ADedicatedLeaseWithoutACommitmentEndsInTheFailedSlotButIsNotKept)
{
    auto record = lease(1);
    record.egressMode = "dedicated";
    journal().save(record, Slot::active());
    ledger.activate(record);
    // Set by hand, as no tunnel runs here. A clean-up that published its result would change this
    // to connecting.
    board.state = ConnectionState::connected();
    EXPECT_EQ(cleanUp(), Failure{ControllerCase::configurationUnavailable});
    EXPECT_TRUE(journal().load(Slot::failed())->hasSameRevocationBinding(record));
    EXPECT_FALSE(journal().load(Slot::active()).has_value());
    EXPECT_FALSE(ledger.activeLease().has_value());
    EXPECT_FALSE(ledger.failedLease().has_value());
    EXPECT_EQ(board.state(), ConnectionState::connected()) << "a failed cleanup publishes nothing";
}

// Moves one fenced value before the clean-up starts. A changed generation, preference or request
// is reported as an interruption, a changed lease as a record conflict.
TEST_F(FailedTunnelCleanupTest, AFenceThatNoLongerMatchesStopsTheCleanupBeforeAnyChange)
{
    struct Case {
        const char* name;
        std::function<void()> move;
        Failure failure;
    };
    const Case cases[] = {
        {"data-plane generation", [&] { run.raiseDataPlaneAuthenticationGeneration(); },
         ControllerCase::connectionInterrupted},
        {"on-demand generation", [&] { run.raiseOnDemandIntent(OnDemandIntent::keepDown); },
         ControllerCase::connectionInterrupted},
        {"suppression cleared", [&] { defaults->set(preferences::manualOnDemandSuppression.key, false); },
         ControllerCase::connectionInterrupted},
        {"disconnect request cleared", [&] { run.connectRequested(); }, ControllerCase::connectionInterrupted},
        {"another active lease", [&] { ledger.activate(lease(5)); }, JournalCase::recordConflict},
    };
    // One tunnel is enough for all rows, because a clean-up refused at the fence must not take it
    // down.
    auto installed = failedTunnel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal().removeAll();
        const auto record = activeLease(1);
        // Sets the suppression and the disconnect request anew in each row, which undoes the rows
        // that clear them.
        const auto fence = fenceNow();
        c.move();
        // Read after the move, since one row raises this generation itself. Any further change
        // would be the clean-up's own.
        const auto generation = run.onDemandIntentGeneration();
        const auto saves = store->saveCount();
        EXPECT_EQ(cleanUp(fence), c.failure);
        EXPECT_EQ(run.onDemandIntentGeneration(), generation);
        EXPECT_EQ(store->saveCount(), saves);
        EXPECT_EQ(installed->connection()->status(), VPNStatus::connected);
        EXPECT_EQ(journal().load(Slot::active()), record);
    }
}

// Makes the same moves as the test above, but after the clean-up has been called, so the fence has
// to be checked again before the journal work.
TEST_F(FailedTunnelCleanupTest, AFencedCleanupStandsDownWhenAnotherCommandMovesWhileItWaits)
{
    struct Case {
        const char* name;
        std::function<void()> move;
        Failure failure;
    };
    // The first row is the control: with no move the clean-up finishes, so the failures in the
    // other rows come from the move.
    const Case cases[] = {
        {"nothing moves", [] {}, Failure{}},
        {"on-demand generation raised", [&] { run.raiseOnDemandIntent(OnDemandIntent::keepDown); },
         ControllerCase::connectionInterrupted},
        {"data-plane generation raised", [&] { run.raiseDataPlaneAuthenticationGeneration(); },
         ControllerCase::connectionInterrupted},
        {"suppression cleared", [&] { defaults->set(preferences::manualOnDemandSuppression.key, false); },
         ControllerCase::connectionInterrupted},
        {"disconnect request cleared", [&] { run.connectRequested(); }, ControllerCase::connectionInterrupted},
        {"another active lease installed", [&] { ledger.activate(lease(5)); }, JournalCase::recordConflict},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal().removeAll();
        ledger.holdFailedLease(std::nullopt);
        // Unlike in the test above, each row needs a fresh tunnel, because the clean-up may have
        // taken the last one down.
        failedTunnel();
        const auto record = activeLease(1);
        const auto fence = fenceNow();
        EXPECT_EQ(cleanUp(fence, c.move), c.failure);
        if (c.failure == Failure{}) {
            EXPECT_TRUE(sameLease(ledger.failedLease(), record));
            EXPECT_FALSE(journal().load(Slot::active()).has_value());
            EXPECT_EQ(board.state(), ConnectionState::connecting());
        } else {
            EXPECT_EQ(journal().load(Slot::active()), record) << "stopped before the journal work";
            EXPECT_FALSE(journal().load(Slot::failed()).has_value());
            EXPECT_EQ(board.state(), ConnectionState::connected());
        }
    }
}

// Makes staging fail at its first journal read and checks where the lease ends up. It may return
// only to a field that is empty, so that it cannot push out a newer lease.
TEST_F(FailedTunnelCleanupTest, AFailedStagingPutsTheLeaseBackOnlyIntoAnEmptyField)
{
    // With no lease there is nothing to stage, and that counts as success.
    EXPECT_TRUE(ledger.revokeFailedLease(std::nullopt, false));

    const auto failJournalRead = [&] {
        // Fails only the next matching read, so it has to be armed again before each call. Later
        // reads by the test itself work as usual.
        keychain->failNext(
            keychainInteractionNotAllowed,
            {MemoryKeychain::Operation::copyData, std::string(TunnelLeaseJournalStore::defaultService), std::nullopt});
    };
    const auto record = lease(1);
    journal().save(record, Slot::active());

    failJournalRead();
    EXPECT_FALSE(ledger.revokeFailedLease(ActiveTunnelLease{record}, false));
    EXPECT_TRUE(sameLease(ledger.activeLease(), record)) << "back into the empty field";

    const auto other = lease(2);
    // Lease 2 now fills the active field. Lease 1 is not put back there, and the journal's active
    // slot is what still keeps it.
    ledger.activate(other);
    failJournalRead();
    EXPECT_FALSE(ledger.revokeFailedLease(ActiveTunnelLease{record}, false));
    EXPECT_TRUE(sameLease(ledger.activeLease(), other)) << "the field's lease stays";
    EXPECT_EQ(journal().load(Slot::active()), record) << "the journal still holds it";

    failJournalRead();
    // The flag picks the field the lease returns to: false the active one, as above, and true the
    // failed one. Nothing is queued, because the staging did not succeed.
    EXPECT_FALSE(ledger.revokeFailedLease(ActiveTunnelLease{record}, true));
    EXPECT_TRUE(sameLease(ledger.failedLease(), record));
    EXPECT_TRUE(ledger.revocationQueue()->running.empty());
}

// The first pass meets a failed journal read and must keep the lease. The second pass stages it,
// empties the failed slot and queues the revocation.
TEST_F(FailedTunnelCleanupTest, ReconcilingStagesAndSchedulesThePendingFailedLease)
{
    const auto record = pendingFailedLease(1);
    keychain->failNext(
        keychainInteractionNotAllowed,
        {MemoryKeychain::Operation::copyData, std::string(TunnelLeaseJournalStore::defaultService), std::nullopt});
    ledger.reconcileFailedLease();
    EXPECT_TRUE(sameLease(ledger.failedLease(), record)) << "kept for the next pass";

    ledger.reconcileFailedLease();
    EXPECT_FALSE(ledger.failedLease().has_value());
    EXPECT_FALSE(journal().load(Slot::failed()).has_value());
    const auto staged = journal().load(Slot::pendingRevoke(*record.tunnelSessionId));
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(staged->phase, Phase::pendingRevoke);
    // The queue lists the journal id as running at once, before any request has gone out. The
    // request follows when the event loop is drained.
    EXPECT_EQ(ledger.revocationQueue()->running, std::set<std::string>{record.journalId});
    EXPECT_TRUE(api->revocations.empty()) << "the revocation begins on a later turn";
    drainEventLoop();
    EXPECT_EQ(api->revocations.size(), 1u);
}

// Staging clears a slot only if it holds the lease being staged, and leaves a different lease in
// the other slot.
TEST_F(FailedTunnelCleanupTest, StagingTakesTheLeaseFromTheSlotsThatHoldIt)
{
    struct Case {
        const char* name;
        std::function<TunnelLeaseJournalRecord()> arrange; // gives the record to stage
        bool conflict;
        bool activeLeft;
        bool failedLeft;
    };
    // With lease 1 active and lease 2 failed, staging lease 1 empties the active slot and keeps
    // the failed one. A lease found in no slot is staged all the same. The conflict row must
    // change nothing.
    const Case cases[] = {
        {"in the active slot",
         [&] {
             auto r = lease(1);
             journal().save(r, Slot::active());
             journal().save(lease(2, Phase::failed), Slot::failed());
             return r;
         },
         false, false, true},
        {"in the failed slot",
         [&] {
             auto r = lease(1, Phase::failed);
             journal().save(lease(2), Slot::active());
             journal().save(r, Slot::failed());
             return r;
         },
         false, true, false},
        {"in no slot",
         [&] {
             journal().save(lease(2), Slot::active());
             return lease(1, Phase::failed);
         },
         false, true, false},
        {"its session in the active slot under another journal",
         [&] {
             auto r = lease(1);
             auto sibling = r;
             // Same session, other journal id. Staging cannot tell that the slot's record is the
             // same lease, so it refuses instead of removing it.
             sibling.journalId = "6f1c2a9e-4b7d-4c3e-9a51-0d2e8f7b6a99";
             journal().save(sibling, Slot::active());
             return r;
         },
         true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal().removeAll();
        const auto record = c.arrange();
        const auto before = journal().accountLifecycleSnapshot();
        try {
            const auto staged = ledger.stageRevocation(record);
            // Together with its counterpart in the handler this catches both mistakes: a conflict
            // row that returns normally fails here, and another row that throws fails there.
            EXPECT_FALSE(c.conflict);
            EXPECT_TRUE(staged.hasSameRevocationBinding(record));
            EXPECT_EQ(journal().load(Slot::pendingRevoke(*record.tunnelSessionId)), staged);
            EXPECT_EQ(journal().load(Slot::active()).has_value(), c.activeLeft);
            EXPECT_EQ(journal().load(Slot::failed()).has_value(), c.failedLeft);
        } catch (const TunnelLeaseJournalError& error) {
            EXPECT_TRUE(c.conflict);
            EXPECT_EQ(error.kind(), JournalCase::recordConflict);
            EXPECT_EQ(journal().accountLifecycleSnapshot(), before);
        }
    }
}

TEST_F(FailedTunnelCleanupWrapTest, WithoutAnyProfileOnlyTheIntentChanges)
{
    // Starts at the largest 64-bit value, so that a single raise gives 0. Unsigned arithmetic
    // defines this wrap, and the clean-up must accept it like any other change.
    testAccess(*controller).arrangeOnDemandIntentGeneration(std::numeric_limits<std::uint64_t>::max());
    // Cleared first, so that the true found afterwards must have been set by the clean-up.
    defaults->set(preferences::manualOnDemandSuppression.key, false);
    const auto saves = store->saveCount();
    EXPECT_EQ(failureOf([&] { runInVirtualTime(clocks(), testAccess(*controller).stops().cleanUpFailedAttempt()); }),
              Failure{});
    EXPECT_EQ(testAccess(*controller).run().onDemandIntentGeneration(), 0u) << "the generation wraps";
    EXPECT_TRUE(defaults->boolValue(preferences::manualOnDemandSuppression.key));
    // With no profile installed the clean-up has nothing to save and must not launch a provider,
    // yet it still ends without an error and shows connecting.
    EXPECT_EQ(store->saveCount(), saves);
    EXPECT_TRUE(providers.empty());
    EXPECT_EQ(controller->state(), ConnectionState::connecting());
}

} // namespace
