#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/text/Text.h"
#include "tests/app/vpn/LeaseJournalControllerTestSupport.h"

#include <QObject>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

using namespace korvel;

namespace {

using Phase = TunnelLeaseJournalPhase;
using Slot = TunnelLeaseJournalSlot;
using JournalCase = TunnelLeaseJournalError::Case;
using ControllerCase = VPNControllerError::Case;
using Failure = LeaseStepFailure;

// A ledger of its own over the fixture's keychain, whose revocations only note the journal id they ran for.
class TunnelLeaseLedgerTest : public LeaseJournalControllerTest {
protected:
    TunnelLeaseJournalRecord expired(int n, Phase phase)
    {
        auto r = lease(n, phase);
        r.expiresAt = text::formatISO8601(clocks().wallNow().addingSeconds(-60), true);
        return r;
    }

    static TunnelLeaseJournalRecord incomplete(TunnelLeaseJournalRecord r)
    {
        r.nodeId.reset();
        return r;
    }

    std::optional<TunnelLeaseJournalRecord> slot(const TunnelLeaseJournalSlot& which) const
    {
        return ledger.journal().load(which);
    }

    static std::optional<std::string> idOf(const std::optional<ActiveTunnelLease>& lease)
    {
        return lease ? std::optional<std::string>(lease->record.journalId) : std::nullopt;
    }

    // The journal ids whose revocation ran, once the queue's tasks had their turn.
    std::vector<std::string> revocationsRun()
    {
        drainEventLoop();
        return ran;
    }

    QObject owner;
    std::vector<std::string> ran;
    TunnelLeaseLedger ledger{
        &owner, ReviewSafeWireGuardIdentityStore::shared(), [this](const TunnelLeaseJournalRecord& r) {
            return DirectPendingRevocationQueue::Operation([this, id = r.journalId](CancellationToken) -> Task<void> {
                ran.push_back(id);
                co_return;
            });
        }};
};

TEST_F(TunnelLeaseLedgerTest, ALeaseGoesFromActiveThroughFailedToItsRevokeSlotWithTheJournalInStep)
{
    auto prepared = lease(1, Phase::prepared);
    prepared.preferredRegion = "tokyo";
    journal().save(prepared, Slot::issuance());
    EXPECT_FALSE(ledger.activeRegionBinding()) << "nothing held yet";
    const TunnelRuntimeIdentity named{"", "", "", 0, "tokyo", "Tokyo", "JP"};
    EXPECT_FALSE(ledger.activeLeaseRegion(named)) << "no lease to name";

    const auto promoted = ledger.promote(prepared);
    EXPECT_EQ(promoted.phase, Phase::active);
    ASSERT_TRUE(slot(Slot::active()));
    EXPECT_EQ(*slot(Slot::active()), promoted);
    EXPECT_EQ(idOf(ledger.activeLease()), prepared.journalId);

    ledger.confirmStarted(promoted);
    EXPECT_FALSE(slot(Slot::issuance())) << "the started lease's issuance record goes";
    EXPECT_EQ(ledger.activeLease()->record, promoted);
    ASSERT_TRUE(ledger.activeRegionBinding());
    EXPECT_EQ(ledger.activeRegionBinding()->sessionId, *promoted.tunnelSessionId);
    EXPECT_EQ(ledger.activeRegionBinding()->preferredRegion, "tokyo");
    // The running tunnel's identity names the lease, or another tunnel under it.
    const auto binding = *ledger.activeRegionBinding();
    TunnelRuntimeIdentity running{
        binding.sessionId, binding.nodeId, binding.tunnelProtocol, binding.configVersion, "tokyo", "Tokyo", "JP"};
    const auto region = ledger.activeLeaseRegion(running);
    ASSERT_TRUE(region && *region);
    EXPECT_EQ((*region)->code, "tokyo");
    running.nodeId.append("-other");
    ASSERT_TRUE(ledger.activeLeaseRegion(running)) << "a lease is held";
    EXPECT_FALSE(*ledger.activeLeaseRegion(running)) << "another tunnel's identity";

    ledger.markFailed(*ledger.activeLease(), ledger.failedLease());
    EXPECT_FALSE(slot(Slot::active()));
    ASSERT_TRUE(slot(Slot::failed()));
    EXPECT_EQ(slot(Slot::failed())->phase, Phase::failed);
    EXPECT_FALSE(ledger.activeLease());
    ASSERT_TRUE(ledger.failedLease());
    EXPECT_EQ(ledger.failedLease()->record, *slot(Slot::failed()));

    // An account switch now finds the lease where the journal keeps it.
    const auto cleanup = ledger.accountSwitchCleanup();
    ASSERT_TRUE(cleanup.journalBindings);
    ASSERT_EQ(cleanup.journalBindings->size(), 1u);
    EXPECT_EQ(cleanup.journalBindings->front().slot, AccountSwitchTunnelJournalSlot::failed);
    EXPECT_EQ(cleanup.journalBindings->front().record.journalId, prepared.journalId);

    ledger.reconcileFailedLease();
    EXPECT_FALSE(slot(Slot::failed()));
    ASSERT_TRUE(slot(Slot::pendingRevoke(*prepared.tunnelSessionId)));
    EXPECT_EQ(slot(Slot::pendingRevoke(*prepared.tunnelSessionId))->journalId, prepared.journalId);
    EXPECT_FALSE(ledger.failedLease()) << "forgotten once staged";
    EXPECT_EQ(revocationsRun(), std::vector<std::string>{prepared.journalId});
}

TEST_F(TunnelLeaseLedgerTest, ARecordThatIsNoCompleteLeaseIsWrittenButNeverHeld)
{
    auto prepared = incomplete(lease(1, Phase::prepared));
    EXPECT_EQ(failureOf([&] { ledger.promote(prepared); }), Failure(ControllerCase::configurationUnavailable));
    EXPECT_TRUE(slot(Slot::active()));
    EXPECT_FALSE(ledger.activeLease());
}

TEST_F(TunnelLeaseLedgerTest, AStartIsConfirmedOnlyWhileTheJournalStillHoldsTheStartedLease)
{
    struct Case {
        const char* name;
        std::function<TunnelLeaseJournalRecord(const TunnelLeaseJournalRecord& started)> arrange;
    };
    const std::vector<Case> cases = {
        {"the active slot is empty", [&](const TunnelLeaseJournalRecord& started) { return started; }},
        {"another lease is in the active slot",
         [&](const TunnelLeaseJournalRecord& started) {
             journal().save(lease(5), Slot::active());
             return started;
         }},
        {"the active slot holds it still prepared",
         [&](const TunnelLeaseJournalRecord& started) {
             auto prepared = started;
             prepared.phase = Phase::prepared;
             journal().save(prepared, Slot::active());
             return started;
         }},
        {"its issuance record is of another identity",
         [&](const TunnelLeaseJournalRecord& started) {
             journal().save(started, Slot::active());
             auto other = lease(6, Phase::issuing);
             other.journalId = started.journalId;
             journal().save(other, Slot::issuance());
             return started;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal().removeAll();
        ledger.takeActiveLease();
        const auto failed = lease(2, Phase::failed);
        journal().save(failed, Slot::failed());
        ledger.holdFailedLease(ActiveTunnelLease{failed});
        ran.clear();

        const auto started = c.arrange(lease(1));
        EXPECT_EQ(failureOf([&] { ledger.confirmStarted(started); }), Failure(JournalCase::recordConflict));
        EXPECT_FALSE(ledger.activeLease());
        EXPECT_EQ(idOf(ledger.failedLease()), failed.journalId) << "the failed lease waits for a confirmed start";
        EXPECT_TRUE(slot(Slot::failed()));
        EXPECT_TRUE(revocationsRun().empty());
    }
}

TEST_F(TunnelLeaseLedgerTest, AFailingLeaseMovesOnlyFromTheSlotThatHoldsIt)
{
    struct Case {
        const char* name;
        bool olderHeld;            // an older failed lease is held (and in the failed slot)
        bool strangerInFailedSlot; // the failed slot holds a lease the ledger does not hold
        bool otherInActiveSlot;    // the active slot holds another lease
        Failure failure;
    };
    const std::vector<Case> cases = {
        {"the first failure", false, false, false, {}},
        {"an older failed lease goes to its revoke slot first", true, false, false, {}},
        {"the failed slot holds a lease nobody holds", false, true, false, JournalCase::recordConflict},
        {"the active slot moved on", false, false, true, JournalCase::recordConflict},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal().removeAll();
        ledger.holdFailedLease(std::nullopt);
        ran.clear();
        const auto failing = lease(1);
        journal().save(c.otherInActiveSlot ? lease(4) : failing, Slot::active());
        ledger.activate(failing);
        std::optional<TunnelLeaseJournalRecord> older;
        if (c.olderHeld || c.strangerInFailedSlot) {
            older = lease(2, Phase::failed);
            journal().save(*older, Slot::failed());
        }
        if (c.olderHeld)
            ledger.holdFailedLease(ActiveTunnelLease{*older});

        EXPECT_EQ(failureOf([&] { ledger.markFailed(*ledger.activeLease(), ledger.failedLease()); }), c.failure);
        if (!std::holds_alternative<std::monostate>(c.failure)) {
            EXPECT_EQ(idOf(ledger.activeLease()), failing.journalId) << "nothing changed";
            EXPECT_EQ(ledger.failedLease().has_value(), c.olderHeld);
            EXPECT_TRUE(revocationsRun().empty());
            continue;
        }
        EXPECT_FALSE(ledger.activeLease());
        EXPECT_FALSE(slot(Slot::active()));
        EXPECT_EQ(idOf(ledger.failedLease()), failing.journalId);
        EXPECT_EQ(slot(Slot::failed())->journalId, failing.journalId);
        if (c.olderHeld) {
            EXPECT_TRUE(slot(Slot::pendingRevoke(*older->tunnelSessionId)));
            EXPECT_EQ(revocationsRun(), std::vector<std::string>{older->journalId});
        } else {
            EXPECT_TRUE(revocationsRun().empty());
        }
    }
}

TEST_F(TunnelLeaseLedgerTest, ALeaseTakenOutGoesBackOnlyIntoAnEmptySlot)
{
    const auto first = lease(1);
    const auto newer = lease(2);
    ledger.activate(first);
    auto taken = ledger.takeActiveLease();
    EXPECT_EQ(idOf(taken), first.journalId);
    EXPECT_FALSE(ledger.activeLease());

    ledger.putBackActiveLease(taken);
    EXPECT_EQ(idOf(ledger.activeLease()), first.journalId);

    ledger.activate(newer);
    ledger.putBackActiveLease(taken);
    EXPECT_EQ(idOf(ledger.activeLease()), newer.journalId) << "a newer lease stays";
}

TEST_F(TunnelLeaseLedgerTest, RetiringTheActiveSlotStagesItsRecordAndForgetsOnlyThatLease)
{
    struct Case {
        const char* name;
        std::optional<int> inSlot; // the lease in the active slot
        bool slotComplete;
        int held; // the lease the ledger holds
        Failure failure;
        bool heldAfter;
        bool staged;
    };
    const std::vector<Case> cases = {
        {"the held lease", 1, true, 1, {}, false, true},
        {"another lease than the held one", 2, true, 1, {}, true, true},
        {"a record that cannot be revoked", 1, false, 1, ControllerCase::configurationUnavailable, true, false},
        {"an empty slot", std::nullopt, true, 1, {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal().removeAll();
        ran.clear();
        std::optional<TunnelLeaseJournalRecord> stored;
        if (c.inSlot) {
            stored = c.slotComplete ? lease(*c.inSlot) : incomplete(lease(*c.inSlot));
            journal().save(*stored, Slot::active());
        }
        ledger.activate(lease(c.held));

        EXPECT_EQ(failureOf([&] { ledger.retireActiveSlot(); }), c.failure);
        EXPECT_EQ(ledger.activeLease().has_value(), c.heldAfter);
        if (c.staged) {
            EXPECT_FALSE(slot(Slot::active()));
            EXPECT_TRUE(slot(Slot::pendingRevoke(*stored->tunnelSessionId)));
            EXPECT_EQ(revocationsRun(), std::vector<std::string>{stored->journalId});
        } else {
            EXPECT_EQ(slot(Slot::active()), stored);
            EXPECT_TRUE(revocationsRun().empty());
        }
    }
}

TEST_F(TunnelLeaseLedgerTest, TheLaunchSortsWhatAnEarlierRunLeftInTheJournal)
{
    struct Case {
        const char* name;
        std::function<TunnelLeaseJournalRecord()> record;
        std::function<TunnelLeaseJournalSlot(const TunnelLeaseJournalRecord&)> slot;
        bool settled;
        bool activeHeld;
        bool failedHeld;
        bool retirementPending;
        bool legacyPending;
        bool terminal;
        bool revoked;
        bool slotKept;
        std::optional<DedicatedIPEgressMode> egress;
    };
    const auto active = [](const TunnelLeaseJournalRecord&) { return Slot::active(); };
    const auto failed = [](const TunnelLeaseJournalRecord&) { return Slot::failed(); };
    const auto revoke = [](const TunnelLeaseJournalRecord& r) { return Slot::pendingRevoke(*r.tunnelSessionId); };
    const std::vector<Case> cases = {
        {"a live active lease", [&] { return lease(1); }, active, true, true, false, false, false, false, false, true,
         DedicatedIPEgressMode::shared},
        {"a live active lease of the private exit",
         [&] {
             auto r = lease(1);
             r.egressMode = "private_ip";
             return r;
         },
         active, true, true, false, false, false, false, false, true, DedicatedIPEgressMode::privateIP},
        {"a live active lease that cannot be revoked", [&] { return incomplete(lease(1)); }, active, false, false,
         false, false, false, false, false, true, std::nullopt},
        {"an expired active lease", [&] { return expired(1, Phase::active); }, active, true, true, false, true, false,
         false, false, true, std::nullopt},
        {"an expired active lease that cannot be revoked", [&] { return incomplete(expired(1, Phase::active)); },
         active, true, false, false, false, false, false, false, false, std::nullopt},
        {"a legacy dedicated active lease",
         [&] {
             auto r = lease(1);
             r.egressMode = "dedicated";
             return r;
         },
         active, true, true, false, false, true, true, false, true, std::nullopt},
        {"a live failed lease", [&] { return lease(1, Phase::failed); }, failed, true, false, true, false, false, true,
         false, true, std::nullopt},
        {"an expired failed lease", [&] { return expired(1, Phase::failed); }, failed, true, false, false, false, false,
         true, true, false, std::nullopt},
        {"a staged revocation", [&] { return lease(1, Phase::pendingRevoke); }, revoke, true, false, false, false,
         false, true, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetKeychain();
        ledger.forget();
        ran.clear();
        ledger.noteRestoredTerminalSession("left-over");
        const auto record = c.record();
        journal().save(record, c.slot(record));

        const auto staging = ledger.stageRestored();
        EXPECT_EQ(staging.settled, c.settled);
        EXPECT_EQ(staging.liveLeaseEgressMode, c.egress);
        EXPECT_EQ(idOf(ledger.activeLease()), c.activeHeld ? std::optional(record.journalId) : std::nullopt);
        EXPECT_EQ(idOf(ledger.failedLease()), c.failedHeld ? std::optional(record.journalId) : std::nullopt);
        EXPECT_EQ(ledger.restoredLeaseRetirementPending(), c.retirementPending);
        EXPECT_EQ(ledger.legacyRetirementPending(), c.legacyPending);
        EXPECT_FALSE(ledger.restoredTerminalSessionIds().contains("left-over"));
        EXPECT_EQ(ledger.restoredTerminalSessionIds().contains(*record.tunnelSessionId), c.terminal);
        EXPECT_EQ(revocationsRun(),
                  c.revoked ? std::vector<std::string>{record.journalId} : std::vector<std::string>{});
        EXPECT_EQ(slot(c.slot(record)).has_value(), c.slotKept);
        if (!c.slotKept && !c.revoked) {
            EXPECT_FALSE(hasIdentity(record.clientPublicKeyBase64)) << "a discarded record takes its key along";
        }
    }
}

TEST_F(TunnelLeaseLedgerTest, TheRestoredLeaseIsRetiredThroughItsRevokeSlot)
{
    const auto restored = expired(1, Phase::active);
    journal().save(restored, Slot::active());
    ASSERT_TRUE(ledger.stageRestored().settled);
    ASSERT_TRUE(ledger.restoredLeaseRetirementPending());

    ledger.retireRestoredLease();
    EXPECT_FALSE(ledger.activeLease());
    EXPECT_FALSE(ledger.restoredLeaseRetirementPending());
    EXPECT_FALSE(slot(Slot::active()));
    EXPECT_TRUE(slot(Slot::pendingRevoke(*restored.tunnelSessionId)));
    EXPECT_EQ(revocationsRun(), std::vector<std::string>{restored.journalId});
}

TEST_F(TunnelLeaseLedgerTest, TheLegacyRetirementIsPendingWhileTheJournalHoldsALegacyLease)
{
    auto legacy = lease(1, Phase::pendingRevoke);
    legacy.egressMode = "dedicated";
    journal().save(legacy, Slot::pendingRevoke(*legacy.tunnelSessionId));
    journal().save(lease(2), Slot::active());
    EXPECT_TRUE(ledger.hasLegacyDedicatedLease());
    ledger.recheckLegacyRetirement();
    EXPECT_TRUE(ledger.legacyRetirementPending());

    journal().remove(Slot::pendingRevoke(*legacy.tunnelSessionId));
    EXPECT_FALSE(ledger.hasLegacyDedicatedLease()) << "a shared lease is no legacy lease";
    ledger.recheckLegacyRetirement();
    EXPECT_FALSE(ledger.legacyRetirementPending());
}

TEST_F(TunnelLeaseLedgerTest, ABindingIsRemovedOnlyWhileItsSlotHoldsThatLease)
{
    struct Case {
        const char* name;
        bool stored;
        bool sameLease;
        Failure failure;
        bool slotAfter;
    };
    const std::vector<Case> cases = {
        {"the slot holds it", true, true, {}, false},
        {"the slot is empty", false, true, {}, false},
        {"the slot holds another lease of the same journal id", true, false, JournalCase::recordConflict, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal().removeAll();
        const auto record = lease(1, Phase::failed);
        if (c.stored) {
            auto stored = c.sameLease ? record : lease(2, Phase::failed);
            stored.journalId = record.journalId;
            journal().save(stored, Slot::failed());
        }
        EXPECT_EQ(failureOf([&] {
                      ledger.removeJournalBinding({AccountSwitchTunnelJournalSlot::failed, record});
                  }),
                  c.failure);
        EXPECT_EQ(slot(Slot::failed()).has_value(), c.slotAfter);
    }
}

TEST_F(TunnelLeaseLedgerTest, ForgettingDropsWhatIsHeldAndKeepsTheJournal)
{
    const auto active = lease(1);
    const auto failed = lease(2, Phase::failed);
    journal().save(active, Slot::active());
    journal().save(failed, Slot::failed());
    ledger.activate(active);
    ledger.holdFailedLease(ActiveTunnelLease{failed});
    ledger.setLegacyRetirementPending(true);
    ledger.setRestoredLeaseRetirementPending(true);

    ledger.forget();
    EXPECT_FALSE(ledger.activeLease());
    EXPECT_FALSE(ledger.failedLease());
    EXPECT_FALSE(ledger.legacyRetirementPending());
    EXPECT_FALSE(ledger.restoredLeaseRetirementPending());
    EXPECT_EQ(slot(Slot::active()), active);
    EXPECT_EQ(slot(Slot::failed()), failed);
}

} // namespace
