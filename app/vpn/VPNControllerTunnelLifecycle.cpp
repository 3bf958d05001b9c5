#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"

#include <QPointer>

#include <chrono>

namespace korvel {
namespace {

using platform::VPNStatus;

constexpr Duration stopPollInterval = std::chrono::milliseconds(100);
constexpr Duration connectPollInterval = std::chrono::milliseconds(150);
// The system may still report the old down status for a moment after a start request.
constexpr Duration connectGrace = std::chrono::milliseconds(1500);
// How long a stop of the tunnel may take.
constexpr double stopTimeout = 8.0;

bool isDown(VPNStatus status)
{
    return status == VPNStatus::invalid || status == VPNStatus::disconnected;
}

Duration seconds(double value)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

constexpr double failedTunnelStopTimeout = 8.0;

[[noreturn]] void journalError(TunnelLeaseJournalError::Case c)
{
    throw TunnelLeaseJournalError(c);
}

} // namespace

// The queue's operation for a record: holds the controller weakly and does nothing once it is gone.
DirectPendingRevocationQueue::Operation VPNController::revocationOperation(VPNController* controller,
                                                                           const TunnelLeaseJournalRecord& record)
{
    return [weak = QPointer<VPNController>(controller), record](CancellationToken token) -> Task<void> {
        if (!weak || token.isCancelled())
            co_return;
        co_await weak->revokePendingRevocation(record, token);
    };
}

Task<void> VPNController::waitForTunnelToStop(std::shared_ptr<platform::TunnelProviderSession> connection,
                                              double timeout, CancellationToken token)
{
    auto& clocks = Clocks::shared();
    const auto start = clocks.continuousNow();
    for (;;) {
        if (clocks.continuousNow() - start >= seconds(timeout))
            throw VPNControllerError(VPNControllerError::Case::connectionTimedOut);
        const auto status = connection->status();
        if (status == VPNStatus::invalid || status == VPNStatus::disconnected)
            co_return;
        co_await clocks.sleep(stopPollInterval, ClockKind::continuous, token);
    }
}

Task<void> VPNController::waitForTunnelToConnect(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                 double timeout, CancellationToken token)
{
    auto& clocks = Clocks::shared();
    const auto start = clocks.continuousNow();
    bool sawConnecting = false;
    for (;;) {
        const auto elapsed = clocks.continuousNow() - start;
        if (elapsed >= seconds(timeout))
            throw VPNControllerError(VPNControllerError::Case::connectionTimedOut);
        switch (connection->status()) {
        case VPNStatus::connected:
            co_return;
        case VPNStatus::connecting:
        case VPNStatus::reasserting:
            sawConnecting = true;
            break;
        case VPNStatus::invalid:
        case VPNStatus::disconnected:
            if (sawConnecting || elapsed >= connectGrace)
                throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
            break;
        default:
            throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
        }
        co_await clocks.sleep(connectPollInterval, ClockKind::continuous, token);
    }
}

void VPNController::validateFailedTunnelCleanupFence(const std::optional<FailedTunnelCleanupFence>& fence) const
{
    if (!fence)
        return;
    if (dataPlaneAuthenticationGeneration != fence->dataPlaneAuthenticationGeneration ||
        onDemandIntentGeneration != fence->onDemandIntentGeneration)
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    if (!platform_.defaults->boolValue(manualOnDemandSuppressionKey))
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    if (!disconnectWasRequested)
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    if (!activeTunnelLease || !activeTunnelLease->record.hasSameRevocationBinding(fence->activeLease.record))
        journalError(TunnelLeaseJournalError::Case::recordConflict);
}

Task<void> VPNController::cleanUpFailedTunnel(std::shared_ptr<platform::VPNManager> failedManager,
                                              std::optional<FailedTunnelCleanupFence> fence,
                                              platform::TunnelStopKind stopKind)
{
    validateFailedTunnelCleanupFence(fence);
    const auto failedLease = activeTunnelLease;
    const auto olderFailedLease = pendingFailedTunnelLease;

    // The cleanup's own raise is not a change by someone else; with a fence it serves the launch restore's
    // renewed restart.
    if (fence) {
        raiseRestoreIntent();
        ++fence->onDemandIntentGeneration;
    } else {
        ++onDemandIntentGeneration;
    }
    platform_.defaults->set(manualOnDemandSuppressionKey, true);

    auto target = failedManager ? failedManager : std::shared_ptr<platform::VPNManager>(manager);
    if (target) {
        co_await disableOnDemand(target);
        validateFailedTunnelCleanupFence(fence);
        auto connection = target->connection();
        connection->stopVPNTunnel(stopKind);
        co_await waitForTunnelToStop(connection, failedTunnelStopTimeout);
        validateFailedTunnelCleanupFence(fence);
    }

    if (failedLease) {
        validateFailedTunnelCleanupFence(fence);
        using Case = TunnelLeaseJournalError::Case;
        const auto& journal = tunnelLeaseJournalStore;
        const auto active = journal.load(TunnelLeaseJournalSlot::active());
        if (!active || !active->hasSameRevocationBinding(failedLease->record))
            journalError(Case::recordConflict);

        // The failed slot holds one lease: an older failed lease moves to its revoke slot first.
        std::optional<TunnelLeaseJournalRecord> stagedOlder;
        if (!olderFailedLease) {
            if (journal.load(TunnelLeaseJournalSlot::failed()))
                journalError(Case::recordConflict);
        } else {
            stagedOlder = journal.stagePendingRevocation(olderFailedLease->record, {TunnelLeaseJournalSlot::failed()});
        }

        auto demoted = *active;
        demoted.phase = TunnelLeaseJournalPhase::failed;
        demoted.updatedAt = Clocks::shared().wallNow();
        journal.save(demoted, TunnelLeaseJournalSlot::failed());
        const auto written = journal.load(TunnelLeaseJournalSlot::failed());
        if (!written || !written->hasSameRevocationBinding(demoted))
            journalError(Case::verification);
        journal.remove(TunnelLeaseJournalSlot::active(), demoted.journalId);
        const auto issuance = journal.load(TunnelLeaseJournalSlot::issuance());
        if (issuance && issuance->journalId == demoted.journalId) {
            if (!issuance->hasSameIssuanceLineage(demoted))
                journalError(Case::recordConflict);
            journal.remove(TunnelLeaseJournalSlot::issuance(), demoted.journalId);
        }
        activeTunnelLease.reset();
        if (!demoted.isCompleteLeaseBinding())
            throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
        pendingFailedTunnelLease = ActiveTunnelLease{demoted};
        if (stagedOlder)
            scheduleRevocation(*stagedOlder);
    }

    connectionStartedAt.reset();
    runtimeSnapshot = std::nullopt;
    pendingTunnelSignal.reset();
    // The callers go on with the next attempt.
    state = ConnectionState::connecting();
}

void VPNController::reconcilePendingFailedTunnelLease()
{
    const auto lease = pendingFailedTunnelLease;
    if (!lease)
        return;
    if (revokeFailedTunnelLease(lease, true) && pendingFailedTunnelLease &&
        pendingFailedTunnelLease->record.journalId == lease->record.journalId)
        pendingFailedTunnelLease.reset();
}

bool VPNController::revokeFailedTunnelLease(std::optional<ActiveTunnelLease> lease, bool heldAsPendingFailedLease)
{
    if (!lease)
        return true;
    try {
        scheduleRevocation(stageRevocation(lease->record));
        return true;
    } catch (...) {
        // Kept for a later pass; the journal still holds the record.
        auto& field = heldAsPendingFailedLease ? pendingFailedTunnelLease : activeTunnelLease;
        if (!field)
            field = lease;
        return false;
    }
}

TunnelLeaseJournalRecord VPNController::stageRevocation(const TunnelLeaseJournalRecord& record) const
{
    std::vector<TunnelLeaseJournalSlot> sources;
    for (const auto& slot : {TunnelLeaseJournalSlot::active(), TunnelLeaseJournalSlot::failed()}) {
        const auto stored = tunnelLeaseJournalStore.load(slot);
        if (!stored || (stored->journalId != record.journalId && stored->tunnelSessionId != record.tunnelSessionId))
            continue;
        if (!stored->hasSameRevocationBinding(record))
            journalError(TunnelLeaseJournalError::Case::recordConflict);
        sources.push_back(slot);
    }
    return tunnelLeaseJournalStore.stagePendingRevocation(record, sources);
}

void VPNController::scheduleRevocation(const TunnelLeaseJournalRecord& record)
{
    directPendingRevocationQueue->admit(record.journalId, revocationOperation(this, record),
                                        DirectPendingRevocationQueue::Admission::plain);
}

void VPNController::retryPendingRevocations()
{
    if (connectionCommandInFlight() || accountLifecycleTunnelOwner() || disconnectWasRequested ||
        state() != ConnectionState::connected())
        return;
    if (!manager || manager->connection()->status() != VPNStatus::connected)
        return;
    std::vector<TunnelLeaseJournalRecord> records;
    try {
        records = tunnelLeaseJournalStore.pendingRevocations();
    } catch (...) {
        return;
    }
    for (const auto& record : records)
        directPendingRevocationQueue->admit(record.journalId, revocationOperation(this, record),
                                            DirectPendingRevocationQueue::Admission::withReplay);
}

// Retiring leases, stopping installed tunnels and keeping the tunnel down.

Task<void> VPNController::retireActiveTunnelLease()
{
    if (!tunnelLeaseJournalStore.load(TunnelLeaseJournalSlot::active()))
        co_return;
    auto loading = loadManager();
    const auto installed = co_await loading;
    if (installed && !isDown(installed->connection()->status())) {
        auto disabling = disableOnDemand(installed);
        co_await disabling;
        installed->connection()->stopVPNTunnel();
        auto stopping = waitForTunnelToStop(installed->connection(), stopTimeout);
        co_await stopping;
    }
    // Read again: the slot may have changed while the tunnel stopped.
    const auto record = tunnelLeaseJournalStore.load(TunnelLeaseJournalSlot::active());
    if (!record)
        co_return;
    if (!record->isCompleteRevocationBinding())
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
    const auto staged = tunnelLeaseJournalStore.stagePendingRevocation(*record, {TunnelLeaseJournalSlot::active()});
    if (activeTunnelLease && activeTunnelLease->record.journalId == record->journalId)
        activeTunnelLease.reset();
    scheduleRevocation(staged);
}

Task<void> VPNController::stopInstalledTunnel()
{
    if (!legacyDedicatedTunnelRetirementPending && !restoredActiveTunnelLeaseRetirementPending)
        co_return;
    auto loading = loadManager();
    const auto installed = co_await loading;
    if (!installed)
        co_return;
    disconnectWasRequested = true;
    raiseRestoreIntent();
    platform_.defaults->set(manualOnDemandSuppressionKey, true);
    auto disabling = disableOnDemand(installed);
    co_await disabling;
    installed->connection()->stopVPNTunnel();
    auto stopping = waitForTunnelToStop(installed->connection(), stopTimeout);
    co_await stopping;
    connectionStartedAt.reset();
    runtimeSnapshot = std::nullopt;
    pendingTunnelSignal.reset();
    activeRegion = std::nullopt;
}

void VPNController::raiseRestoreIntent()
{
    const bool held = restoreIntentGeneration == onDemandIntentGeneration;
    ++onDemandIntentGeneration;
    if (held)
        restoreIntentGeneration = onDemandIntentGeneration;
}

bool VPNController::isSuppressionStillCurrent(std::uint64_t generation,
                                              const std::optional<ActiveTunnelLease>& restoring)
{
    if (generation == onDemandIntentGeneration && platform_.defaults->boolValue(manualOnDemandSuppressionKey))
        return true;
    // A newer intent owns the tunnel now; the lease goes back only where no newer lease sits.
    if (!activeTunnelLease)
        activeTunnelLease = restoring;
    return false;
}

Task<void> VPNController::enforceOnDemandSuppression(ConnectionState finalState, std::uint64_t generation,
                                                     std::optional<ActiveTunnelLease> lease,
                                                     platform::TunnelStopKind stopKind)
{
    if (!isSuppressionStillCurrent(generation, lease))
        co_return;
    std::exception_ptr failure;
    std::shared_ptr<platform::VPNManager> installed;
    try {
        auto loading = loadManager();
        installed = co_await loading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && !installed) {
        completeOnDemandSuppression(finalState, generation, std::move(lease));
        co_return;
    }
    if (!failure) {
        if (!isSuppressionStillCurrent(generation, lease))
            co_return;
        try {
            auto disabling = disableOnDemand(installed);
            co_await disabling;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        if (!isSuppressionStillCurrent(generation, lease))
            co_return;
        try {
            // A pause's end goes with it, so the tunnel comes back then even without this application.
            if (finalState.kind == ConnectionState::Kind::paused && stopKind == platform::TunnelStopKind::plain)
                installed->connection()->pauseVPNTunnel(finalState.pausedUntil);
            else
                installed->connection()->stopVPNTunnel(stopKind);
            auto stopping = waitForTunnelToStop(installed->connection(), stopTimeout);
            co_await stopping;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            reportOnDemandSuppressionFailure(error, generation, std::move(lease));
        } catch (...) {
            reportOnDemandSuppressionFailure(VPNControllerError(VPNControllerError::Case::onDemandSuppressionFailed),
                                             generation, std::move(lease));
        }
        co_return;
    }
    // The tunnel is down: the lease goes to revocation even when a newer intent came meanwhile.
    revokeFailedTunnelLease(std::move(lease), false);
    if (isSuppressionStillCurrent(generation, std::nullopt)) {
        activeRegion = std::nullopt;
        state = finalState;
    }
}

void VPNController::completeOnDemandSuppression(const ConnectionState& finalState, std::uint64_t generation,
                                                std::optional<ActiveTunnelLease> lease)
{
    if (!isSuppressionStillCurrent(generation, lease))
        return;
    revokeFailedTunnelLease(std::move(lease), false);
    if (isSuppressionStillCurrent(generation, std::nullopt)) {
        activeRegion = std::nullopt;
        state = finalState;
    }
}

void VPNController::reportOnDemandSuppressionFailure(const std::exception& error, std::uint64_t generation,
                                                     std::optional<ActiveTunnelLease> lease)
{
    if (!activeTunnelLease)
        activeTunnelLease = lease;
    if (isSuppressionStillCurrent(generation, std::nullopt))
        state = ConnectionState::error(customerFacingErrorMessage(error, AppCopy::current()));
}

} // namespace korvel
