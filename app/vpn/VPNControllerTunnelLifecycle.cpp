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

Duration seconds(double value)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

constexpr double failedTunnelStopTimeout = 8.0;

[[noreturn]] void journalError(TunnelLeaseJournalError::Case c)
{
    throw TunnelLeaseJournalError(c);
}

// The queue's operation for a record: holds the controller weakly and does nothing once it is gone.
DirectPendingRevocationQueue::Operation revocationOperation(VPNController* controller,
                                                            const TunnelLeaseJournalRecord& record)
{
    return [weak = QPointer<VPNController>(controller), record](CancellationToken token) -> Task<void> {
        if (!weak || token.isCancelled())
            co_return;
        co_await weak->revokePendingRevocation(record, token);
    };
}

} // namespace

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
                                              std::optional<FailedTunnelCleanupFence> fence)
{
    validateFailedTunnelCleanupFence(fence);
    const auto failedLease = activeTunnelLease;
    const auto olderFailedLease = pendingFailedTunnelLease;

    ++onDemandIntentGeneration;
    platform_.defaults->set(manualOnDemandSuppressionKey, true);
    // The cleanup's own raise is not a change by someone else.
    if (fence)
        ++fence->onDemandIntentGeneration;

    auto target = failedManager ? failedManager : std::shared_ptr<platform::VPNManager>(manager);
    if (target) {
        co_await disableOnDemand(target);
        validateFailedTunnelCleanupFence(fence);
        auto connection = target->connection();
        connection->stopVPNTunnel();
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

} // namespace korvel
