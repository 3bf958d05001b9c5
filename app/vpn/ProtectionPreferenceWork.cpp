/*
 * Writes changed protection preferences into the installed VPN profile behind a stored journal,
 * and settles a journal that was left behind. A change goes through journal write, profile write
 * with read-back, commit mark and journal removal; a failure before the commit mark is stored
 * leads to a rollback. The repair acts on the phase it finds in the journal and is reached
 * directly or from a delayed background loop. Changes and both repair routes do their work under
 * the same lock and report through one pending flag, and the stored task handle keeps a second
 * loop from starting beside a running one.
 */
#include "app/vpn/ProtectionPreferenceWork.h"

#include "app/vpn/TunnelProfiles.h"
#include "app/vpn/TunnelRun.h"
#include "platform/concurrency/Clocks.h"
#include "platform/types/UUID.h"

#include <array>
#include <chrono>
#include <utility>

namespace korvel {
namespace {

using Journal = ProtectionPreferenceRepairJournal;

// The background repair's waits before each of its attempts.
constexpr std::array<Duration, 4> backgroundRepairDelays{std::chrono::seconds(5), std::chrono::seconds(15),
                                                         std::chrono::seconds(30), std::chrono::seconds(60)};

} // namespace

ProtectionPreferenceWork::ProtectionPreferenceWork(TunnelRun& run, TunnelProfiles& profiles,
                                                   std::shared_ptr<const KorvelCredentialStore> credentials,
                                                   Published<bool>& repairPending)
    : run_(run), profiles_(profiles), settings_(std::move(credentials)), repairPending_(repairPending)
{
}

Task<void> ProtectionPreferenceWork::runRepairTask(ProtectionPreferenceWork* work, QPointer<QObject> alive,
                                                   CancellationToken token)
{
    // Without counting the attempts themselves, they come about 5, 20, 50 and 110 seconds after
    // the start. A pass skipped for an account change uses up its delay as well.
    for (const auto delay : backgroundRepairDelays) {
        // A cancelled wait throws and ends the task; whoever cancelled it clears the field.
        auto waiting = Clocks::shared().sleep(delay, ClockKind::continuous, token);
        co_await waiting;
        // The pointer turns null when lifetime_ is destroyed with its owner, so `work` may be
        // touched after a suspension only once this check has passed.
        if (!alive || token.isCancelled())
            co_return;
        if (work->run_.accountChangeOwnsTunnel())
            continue;
        auto acquiring = work->lock_.acquire();
        co_await acquiring;
        // An account change may have taken the tunnel, and cancelled this task, while it waited for the lock.
        if (!alive)
            co_return;
        if (token.isCancelled()) {
            // The lock was granted even though the task is cancelled, so it has to go back, or the
            // next one in the queue would wait forever.
            work->lock_.release();
            co_return;
        }
        if (work->run_.accountChangeOwnsTunnel()) {
            work->lock_.release();
            continue;
        }
        auto repairing = work->performRepair();
        const bool repaired = co_await repairing;
        if (!alive)
            co_return;
        work->lock_.release();
        if (repaired) {
            // A cancelled task leaves the field alone: drain() has already emptied it, and by now
            // it may hold the handle of a newer repair.
            if (!token.isCancelled())
                work->repairTask_ = TaskHandle();
            co_return;
        }
    }
    // With all the delays used up the loop ends even if the repair is still pending. Emptying the
    // field lets a later scheduleRepairIfNeeded() start again at the first delay.
    if (alive && !token.isCancelled())
        work->repairTask_ = TaskHandle();
}

Task<void> ProtectionPreferenceWork::drain()
{
    if (repairTask_.isValid()) {
        // The copy keeps the task reachable for the wait below after the field has been emptied.
        const TaskHandle running = repairTask_;
        running.cancel();
        repairTask_ = TaskHandle();
        co_await running.finished();
    }
    // The lock is first in, first out, so getting it means that every operation queued earlier has
    // released it. It is given back at once and does not hold off later ones.
    co_await lock_.acquire();
    lock_.release();
}

Task<void> ProtectionPreferenceWork::clearRepairJournal()
{
    auto clearing = settings_.clearRepairJournal();
    // When this throws, the pending flag keeps its value, so a journal that could not be removed
    // is not reported as settled.
    co_await clearing;
    repairPending_ = false;
}

Task<bool> ProtectionPreferenceWork::writeAndVerify(VPNConnectionPreferences preferences,
                                                    std::shared_ptr<platform::VPNManager> target)
{
    // The on-demand state and the preferences are both set on the manager before the one save, so
    // they reach the profile together.
    profiles_.configureOnDemand(*target, preferences);
    ProtectionSettingsStore::writeInstalledPreferences(preferences, *target);
    auto saving = profiles_.save(target);
    co_await saving;
    auto reloading = profiles_.reload(target);
    co_await reloading;
    // The comparison runs on the manager after the reload, and the suppression flag and the
    // on-demand intent are read now, not before the save, since both may change while this
    // coroutine is suspended.
    co_return ProtectionSettingsStore::installedStateMatches(*target, preferences, run_.suppressionFlagRaised(),
                                                             run_.isOnDemandIntentActive());
}

Task<bool> ProtectionPreferenceWork::applyConnectionPreferences(VPNConnectionPreferences preferences,
                                                                std::shared_ptr<platform::VPNManager> target)
{
    try {
        // Reloading first matters after a failed writeAndVerify, which can leave the manager with
        // values that were set but never saved.
        auto reloading = profiles_.reload(target);
        co_await reloading;
        auto writing = writeAndVerify(preferences, target);
        co_return co_await writing;
    } catch (...) {
    }
    co_return false;
}

Task<bool> ProtectionPreferenceWork::performRepair()
{
    std::optional<Journal> journal;
    bool unreadable = false;
    try {
        auto loading = settings_.loadRepairJournal();
        journal = co_await loading;
    } catch (...) {
        unreadable = true;
    }
    if (unreadable) {
        // A journal that cannot be read is not taken for an absent one: it may still demand a
        // rollback, so the repair stays pending.
        repairPending_ = true;
        scheduleRepairIfNeeded();
        co_return false;
    }
    if (!journal) {
        repairPending_ = false;
        co_return true;
    }
    if (journal->phase == Journal::Phase::rollbackRequired) {
        repairPending_ = true;
        std::shared_ptr<platform::VPNManager> target;
        try {
            auto loading = profiles_.loadManager();
            target = co_await loading;
        } catch (...) {
            target = nullptr;
        }
        // A failed load and an absent profile are treated alike: the journal stays, because the
        // previous preferences could not be put back yet.
        if (!target) {
            scheduleRepairIfNeeded();
            co_return false;
        }
        auto restoring = applyConnectionPreferences(journal->previousPreferences, target);
        // The journal is cleared only after the restored profile has read back correctly; until
        // then it must stay for the next attempt.
        if (!co_await restoring) {
            scheduleRepairIfNeeded();
            co_return false;
        }
    }
    // A committed change is trusted as it is: only its record goes.
    auto clearing = settings_.clearRepairJournal(*journal);
    // If the record stays after a successful rollback, the next attempt writes the same previous
    // preferences again before it retries the removal.
    if (!co_await clearing) {
        repairPending_ = true;
        scheduleRepairIfNeeded();
        co_return false;
    }
    repairPending_ = false;
    co_return true;
}

void ProtectionPreferenceWork::scheduleRepairIfNeeded()
{
    if (run_.accountChangeOwnsTunnel())
        return;
    // During a background attempt the handle is still valid, so a call from performRepair() does
    // nothing and the loop's next delay serves as the retry. From persist() or a direct repair it
    // starts a loop if none runs.
    if (repairTask_.isValid())
        return;
    QPointer<QObject> alive(&lifetime_);
    repairTask_ = TaskHandle::start(
        [this, alive](CancellationToken token) { return runRepairTask(this, alive, std::move(token)); });
}

Task<bool> ProtectionPreferenceWork::repairIfNeeded()
{
    if (run_.accountChangeOwnsTunnel())
        co_return false;
    auto acquiring = lock_.acquire();
    co_await acquiring;
    // No repair runs while an account change owns the tunnel, also when it took it while this one waited.
    if (run_.accountChangeOwnsTunnel()) {
        lock_.release();
        co_return false;
    }
    bool repaired = false;
    // An exception must not skip the release below, so it is turned into a plain false.
    try {
        auto repairing = performRepair();
        repaired = co_await repairing;
    } catch (...) {
        repaired = false;
    }
    lock_.release();
    co_return repaired;
}

Task<ProtectionPreferencePersistenceOutcome>
ProtectionPreferenceWork::persist(VPNConnectionPreferences next, VPNConnectionPreferences current,
                                  std::shared_ptr<platform::VPNManager> target)
{
    using Outcome = ProtectionPreferencePersistenceOutcome;
    auto acquiring = lock_.acquire();
    co_await acquiring;

    Journal started;
    started.version = Journal::currentVersion;
    started.id = UUID::random();
    started.generation = 1;
    started.phase = Journal::Phase::rollbackRequired;
    // This is what a repair writes back. If autoConnect goes from false to true and the run ends
    // after the save but before the commit mark, the journal still says false and the repair
    // restores false.
    started.previousPreferences = current;
    bool startedJournal = true;
    try {
        // Expecting an empty slot keeps an unsettled journal of an earlier change, and the
        // preferences it would restore, from being overwritten; the change then ends as
        // notStarted.
        auto writing = settings_.writeRepairJournal(started, ProtectionPreferenceJournalWriteExpectation::empty());
        co_await writing;
    } catch (...) {
        startedJournal = false;
    }
    if (!startedJournal) {
        repairPending_ = false;
        lock_.release();
        co_return Outcome::notStarted;
    }

    std::optional<Journal> committed;
    try {
        auto writing = writeAndVerify(next, target);
        // A mismatch is thrown so that it takes the same way to the rollback as a failed save or
        // reload.
        if (!co_await writing)
            throw ProtectionPreferencePersistenceError(ProtectionPreferencePersistenceError::Case::verificationFailed);
        // The mark is set only after the read-back. From then on a repair that finds the record
        // removes it and leaves the profile as it is.
        auto committing = settings_.commitRepairJournal(started);
        committed = co_await committing;
    } catch (...) {
        // co_await is not allowed inside a catch handler, so the failure is carried out as an
        // empty value and the rollback runs below.
        committed.reset();
    }

    Outcome outcome;
    if (committed) {
        auto clearing = settings_.clearRepairJournal(*committed);
        if (co_await clearing) {
            repairPending_ = false;
            outcome = Outcome::committed;
        } else {
            // The new preferences stand at this point; only the removal of the committed record is
            // left to the repair.
            repairPending_ = true;
            scheduleRepairIfNeeded();
            outcome = Outcome::committedRepairPending;
        }
    } else {
        auto restoring = applyConnectionPreferences(current, target);
        bool rolledBack = co_await restoring;
        // A failed restore skips the removal, so the journal remains for the repair.
        if (rolledBack) {
            auto clearing = settings_.clearRepairJournal(started);
            rolledBack = co_await clearing;
        }
        if (rolledBack) {
            repairPending_ = false;
            outcome = Outcome::rolledBack;
        } else {
            repairPending_ = true;
            scheduleRepairIfNeeded();
            outcome = Outcome::rollbackRepairPending;
        }
    }
    // The flag and the background repair are settled before the lock is handed on, so the next
    // holder finds them up to date.
    lock_.release();
    co_return outcome;
}

} // namespace korvel
