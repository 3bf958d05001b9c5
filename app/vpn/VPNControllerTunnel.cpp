#include "app/vpn/VPNController.h"

#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/InstalledTunnelConfigurationIdentity.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Milestones.h"
#include "platform/text/Text.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PreferenceList.h"

#include <QPointer>

#include <array>
#include <chrono>

namespace korvel {
namespace {

using Journal = ProtectionPreferenceRepairJournal;

// The background repair's waits before each of its attempts.
constexpr std::array<Duration, 4> repairAttemptDelays{std::chrono::seconds(5), std::chrono::seconds(15),
                                                      std::chrono::seconds(30), std::chrono::seconds(60)};

using platform::VPNStatus;

} // namespace

Task<void> VPNController::runProtectionPreferenceRepairTask(QPointer<VPNController> controller, CancellationToken token)
{
    for (const auto delay : repairAttemptDelays) {
        // A cancelled wait throws and ends the task; whoever cancelled it clears the field.
        auto waiting = Clocks::shared().sleep(delay, ClockKind::continuous, token);
        co_await waiting;
        if (!controller || token.isCancelled())
            co_return;
        if (controller->run_.accountChangeOwnsTunnel())
            continue;
        auto& lock = controller->protectionPreferenceOperationCoordinator_;
        auto acquiring = lock.acquire();
        co_await acquiring;
        // An account change may have taken the tunnel, and cancelled this task, while it waited for the lock.
        if (!controller)
            co_return;
        if (token.isCancelled()) {
            controller->protectionPreferenceOperationCoordinator_.release();
            co_return;
        }
        if (controller->run_.accountChangeOwnsTunnel()) {
            controller->protectionPreferenceOperationCoordinator_.release();
            continue;
        }
        auto repairing = controller->performProtectionPreferenceRepair();
        const bool repaired = co_await repairing;
        if (!controller)
            co_return;
        controller->protectionPreferenceOperationCoordinator_.release();
        if (repaired) {
            if (!token.isCancelled())
                controller->protectionPreferenceRepairTask_ = TaskHandle();
            co_return;
        }
    }
    if (controller && !token.isCancelled())
        controller->protectionPreferenceRepairTask_ = TaskHandle();
}

VPNConnectionPreferences VPNController::loadConnectionPreferences() const
{
    return profiles_.loadConnectionPreferences();
}

bool VPNController::shouldAutoConnect(const VPNConnectionPreferences& preferences) const
{
    if (!preferences.autoConnect)
        return false;
    if (run_.suppressionFlagRaised())
        return false;
    return !(preferences.trustedWiFi && !preferences.trustedWiFiNames.empty());
}

Task<void> VPNController::clearProtectionPreferenceRepairJournal()
{
    auto clearing = protectionSettings_.clearRepairJournal();
    co_await clearing;
    protectionPreferenceRepairPending = false;
}

Task<bool> VPNController::applyConnectionPreferences(VPNConnectionPreferences preferences,
                                                     std::shared_ptr<platform::VPNManager> target)
{
    try {
        auto reloading = profiles_.reload(target);
        co_await reloading;
        profiles_.configureOnDemand(*target, preferences);
        ProtectionSettingsStore::writeInstalledPreferences(preferences, *target);
        auto saving = profiles_.save(target);
        co_await saving;
        auto verifying = profiles_.reload(target);
        co_await verifying;
    } catch (...) {
        co_return false;
    }
    co_return ProtectionSettingsStore::installedStateMatches(*target, preferences, run_.suppressionFlagRaised(),
                                                             run_.isOnDemandIntentActive());
}

// The repair.

Task<bool> VPNController::performProtectionPreferenceRepair()
{
    std::optional<Journal> journal;
    bool unreadable = false;
    try {
        auto loading = protectionSettings_.loadRepairJournal();
        journal = co_await loading;
    } catch (...) {
        unreadable = true;
    }
    if (unreadable) {
        protectionPreferenceRepairPending = true;
        scheduleProtectionPreferenceRepairIfNeeded();
        co_return false;
    }
    if (!journal) {
        protectionPreferenceRepairPending = false;
        co_return true;
    }
    if (journal->phase == Journal::Phase::rollbackRequired) {
        protectionPreferenceRepairPending = true;
        std::shared_ptr<platform::VPNManager> target;
        try {
            auto loading = profiles_.loadManager();
            target = co_await loading;
        } catch (...) {
            target = nullptr;
        }
        if (!target) {
            scheduleProtectionPreferenceRepairIfNeeded();
            co_return false;
        }
        auto restoring = applyConnectionPreferences(journal->previousPreferences, target);
        if (!co_await restoring) {
            scheduleProtectionPreferenceRepairIfNeeded();
            co_return false;
        }
    }
    // A committed change is trusted as it is: only its record goes.
    auto clearing = protectionSettings_.clearRepairJournal(*journal);
    if (!co_await clearing) {
        protectionPreferenceRepairPending = true;
        scheduleProtectionPreferenceRepairIfNeeded();
        co_return false;
    }
    protectionPreferenceRepairPending = false;
    co_return true;
}

void VPNController::scheduleProtectionPreferenceRepairIfNeeded()
{
    if (run_.accountChangeOwnsTunnel())
        return;
    if (protectionPreferenceRepairTask_.isValid())
        return;
    QPointer<VPNController> self(this);
    protectionPreferenceRepairTask_ = TaskHandle::start(
        [self](CancellationToken token) { return runProtectionPreferenceRepairTask(self, std::move(token)); });
}

Task<bool> VPNController::repairProtectionPreferencesIfNeeded()
{
    if (run_.accountChangeOwnsTunnel())
        co_return false;
    auto acquiring = protectionPreferenceOperationCoordinator_.acquire();
    co_await acquiring;
    // No repair runs while an account change owns the tunnel, also when it took it while this one waited.
    if (run_.accountChangeOwnsTunnel()) {
        protectionPreferenceOperationCoordinator_.release();
        co_return false;
    }
    bool repaired = false;
    try {
        auto repairing = performProtectionPreferenceRepair();
        repaired = co_await repairing;
    } catch (...) {
        repaired = false;
    }
    protectionPreferenceOperationCoordinator_.release();
    co_return repaired;
}

// Applying protection settings.

Task<ProtectionPreferencePersistenceOutcome>
VPNController::persistProtectionPreferences(VPNConnectionPreferences next, VPNConnectionPreferences current,
                                            std::shared_ptr<platform::VPNManager> target)
{
    using Outcome = ProtectionPreferencePersistenceOutcome;
    auto acquiring = protectionPreferenceOperationCoordinator_.acquire();
    co_await acquiring;

    Journal started;
    started.version = Journal::currentVersion;
    started.id = UUID::random();
    started.generation = 1;
    started.phase = Journal::Phase::rollbackRequired;
    started.previousPreferences = current;
    bool startedJournal = true;
    try {
        auto writing =
            protectionSettings_.writeRepairJournal(started, ProtectionPreferenceJournalWriteExpectation::empty());
        co_await writing;
    } catch (...) {
        startedJournal = false;
    }
    if (!startedJournal) {
        protectionPreferenceRepairPending = false;
        protectionPreferenceOperationCoordinator_.release();
        co_return Outcome::notStarted;
    }

    std::optional<Journal> committed;
    try {
        profiles_.configureOnDemand(*target, next);
        ProtectionSettingsStore::writeInstalledPreferences(next, *target);
        auto saving = profiles_.save(target);
        co_await saving;
        auto reloading = profiles_.reload(target);
        co_await reloading;
        if (!ProtectionSettingsStore::installedStateMatches(*target, next, run_.suppressionFlagRaised(),
                                                            run_.isOnDemandIntentActive()))
            throw ProtectionPreferencePersistenceError(ProtectionPreferencePersistenceError::Case::verificationFailed);
        auto committing = protectionSettings_.commitRepairJournal(started);
        committed = co_await committing;
    } catch (...) {
        committed.reset();
    }

    Outcome outcome;
    if (committed) {
        auto clearing = protectionSettings_.clearRepairJournal(*committed);
        if (co_await clearing) {
            protectionPreferenceRepairPending = false;
            outcome = Outcome::committed;
        } else {
            protectionPreferenceRepairPending = true;
            scheduleProtectionPreferenceRepairIfNeeded();
            outcome = Outcome::committedRepairPending;
        }
    } else {
        auto restoring = applyConnectionPreferences(current, target);
        bool rolledBack = co_await restoring;
        if (rolledBack) {
            auto clearing = protectionSettings_.clearRepairJournal(started);
            rolledBack = co_await clearing;
        }
        if (rolledBack) {
            protectionPreferenceRepairPending = false;
            outcome = Outcome::rolledBack;
        } else {
            protectionPreferenceRepairPending = true;
            scheduleProtectionPreferenceRepairIfNeeded();
            outcome = Outcome::rollbackRepairPending;
        }
    }
    protectionPreferenceOperationCoordinator_.release();
    co_return outcome;
}

Task<void> VPNController::stopForProtectionReconnect(bool shortForm)
{
    if (!shortForm)
        pause_.clear();
    // Inside the reconnect's attempt a step; the rollback's second stop records itself.
    const std::uint64_t generation = run_.raiseOnDemandIntentForStep(OnDemandIntent::keepDown);
    if (shortForm) {
        publication().disconnecting();
    } else {
        publication().stopping(ConnectionState::disconnecting());
        run_.disconnectRequested();
        run_.attemptDropped();
    }
    auto lease = leases_.takeActiveLease();
    // A tunnel with the new (or, in the rollback, the previous) preferences follows at once: the kill switch
    // keeps blocking in between, and a connect that gives up lifts it with its own plain stop.
    auto enforcing = stops_.keepTunnelDown(ConnectionState::disconnected(), generation, std::move(lease),
                                           platform::TunnelStopKind::replacing);
    co_await enforcing;
}

Task<ProtectionPreferenceApplyResult> VPNController::applyProtectionSettings(bool pendingRuntimeReconnect,
                                                                             std::optional<VPNRegion> region,
                                                                             std::vector<VPNRegion> availableRegions)
{
    const auto kind = state.get().kind;
    const bool changingState =
        kind == ConnectionState::Kind::connecting || kind == ConnectionState::Kind::disconnecting;
    if (run_.isHeld() || (pendingRuntimeReconnect && changingState))
        co_return ProtectionPreferenceApplyResult::failed;
    auto lock = run_.takeCommandLock();
    const bool wasConnected = kind == ConnectionState::Kind::connected;
    ProtectionPreferenceApplyResult result = ProtectionPreferenceApplyResult::failed;
    try {
        auto applying = applyProtectionSettingsInFlight(pendingRuntimeReconnect, wasConnected, std::move(region),
                                                        std::move(availableRegions), currentSession());
        result = co_await applying;
    } catch (...) {
        result = ProtectionPreferenceApplyResult::failed;
    }
    lock.release();
    co_return result;
}

Task<ProtectionPreferenceApplyResult>
VPNController::applyProtectionSettingsInFlight(bool pendingRuntimeReconnect, bool wasConnected,
                                               std::optional<VPNRegion> region, std::vector<VPNRegion> availableRegions,
                                               DeviceSession session)
{
    using Result = ProtectionPreferenceApplyResult;
    using Outcome = ProtectionPreferencePersistenceOutcome;
    // The settings screen stored the new values before it asked.
    const VPNConnectionPreferences next = profiles_.loadConnectionPreferences();

    auto repairing = repairProtectionPreferencesIfNeeded();
    if (!co_await repairing)
        co_return Result::failed;

    std::shared_ptr<platform::VPNManager> target;
    try {
        auto loading = profiles_.loadManager();
        target = co_await loading;
    } catch (...) {
        co_return Result::failed;
    }
    // Without a profile the next connect reads the preferences itself; a running tunnel cannot be reached.
    if (!target)
        co_return wasConnected ? Result::failed : Result::applied;

    const auto previous = ProtectionSettingsStore::installedPreferences(*target);
    if (!previous)
        co_return Result::failed;
    auto persisting = persistProtectionPreferences(next, *previous, target);
    const Outcome outcome = co_await persisting;
    if (outcome != Outcome::committed && outcome != Outcome::committedRepairPending)
        co_return Result::failed;
    if (!pendingRuntimeReconnect || !wasConnected)
        co_return Result::applied;
    if (outcome == Outcome::committedRepairPending) {
        auto repairingAgain = repairProtectionPreferencesIfNeeded();
        if (!co_await repairingAgain)
            co_return Result::appliedReconnectPending;
    }
    if (!region || !session.isComplete())
        co_return Result::appliedReconnectPending;
    const VPNRegion rollbackRegion = activeRegion.get() ? *activeRegion.get() : *region;

    {
        // The stop and the connect after it are one change of the tunnel: the intent to be connected stands
        // throughout, so neither writes the flag, and a crash between them leaves the launch connecting. A
        // reconnect that fails stores the stop it held when the attempt ends, before the rollback.
        TunnelRun::Attempt reconnect = run_.beginAttempt();
        auto stopping = stopForProtectionReconnect(false);
        co_await stopping;
        if (state.get() == ConnectionState::disconnected()) {
            // The rollback's tunnel follows a failure at once: the connect leaves the kill switch blocking.
            auto connecting = connect(*region, availableRegions, session, next, std::nullopt, {},
                                      platform::TunnelStopKind::replacing);
            if (co_await connecting)
                co_return Result::reconnected;
        }
    }

    // The reconnect with the new preferences failed: put the profile back to those it had before. Every way
    // out without the rollback's connect lifts the kill switch the replacing stops left, as a user's stop, and
    // reports a failure: the tunnel is down and nothing waits for a reconnect.
    const auto installed = ProtectionSettingsStore::installedPreferences(*target);
    if (!installed) {
        stops_.liftKillSwitchWithoutTunnel();
        co_return Result::failed;
    }
    auto restoring = persistProtectionPreferences(*previous, *installed, target);
    const Outcome rollback = co_await restoring;
    if (rollback != Outcome::committed && rollback != Outcome::committedRepairPending) {
        stops_.liftKillSwitchWithoutTunnel();
        co_return Result::failed;
    }
    if (rollback == Outcome::committedRepairPending) {
        auto repairingRollback = repairProtectionPreferencesIfNeeded();
        if (!co_await repairingRollback) {
            stops_.liftKillSwitchWithoutTunnel();
            co_return Result::rolledBack;
        }
    }

    auto synchronising = restoreInstalledTunnel();
    co_await synchronising;
    if (state.get() != ConnectionState::disconnected()) {
        auto stoppingAgain = stopForProtectionReconnect(true);
        co_await stoppingAgain;
    }
    if (state.get() != ConnectionState::disconnected()) {
        stops_.liftKillSwitchWithoutTunnel();
        co_return Result::rolledBack;
    }
    auto reconnecting = connect(rollbackRegion, availableRegions, std::move(session), *previous, std::nullopt);
    co_await reconnecting;
    co_return Result::rolledBack;
}

} // namespace korvel
