/*
 * Holds the tunnel for an account switch or deletion and clears the local tunnel state. Both work
 * under a claim in accountLifecycleTunnelOwner, and neither can take over the other's. A switch
 * stops the owned tunnels in prepareAccountSwitchTunnels, and resetLocalTunnelState then removes
 * the profiles under the same claim. A deletion has to claim through stopTunnelForAccountLifecycle
 * before eraseAccountLifecycleTunnelState will run. Leases in memory are forgotten only after the
 * profiles are confirmed gone, so a failed run can be repeated. Except when the preparation of a
 * switch fails, the claim lasts until the matching end method is called.
 */
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/MainThread.h"
#include "platform/defaults/UserDefaults.h"

#include <exception>

namespace korvel {
namespace {

using Owner = AccountLifecycleTunnelOwner;

// Limits the wait for one connection, not for a whole pass: where the loop goes on after a
// timeout, three profiles that never report a stop cost three full waits in a row.
constexpr double accountLifecycleStopTimeout = 8.0;

} // namespace

// Keeps the order of the list and may return an empty one, so a caller has to check before it
// takes the first entry.
std::vector<std::shared_ptr<platform::VPNManager>>
VPNController::ownedAmong(const VPNController& controller,
                          const std::vector<std::shared_ptr<platform::VPNManager>>& all)
{
    std::vector<std::shared_ptr<platform::VPNManager>> owned;
    for (const auto& candidate : all) {
        if (controller.isOwnedTunnelManager(*candidate))
            owned.push_back(candidate);
    }
    return owned;
}

// Nothing that started before the claim may still act on the tunnel once the claim goes on: the pause timer,
// the data-plane proof, the protection repair and every preference operation queued on the lock.
Task<void> VPNController::drainTunnelActivity(VPNController& controller)
{
    controller.clearPause();
    controller.cancelDataPlaneAuthentication();
    if (controller.protectionPreferenceRepairTask.isValid()) {
        // The handle is copied because the member is emptied before the wait; the copy is what the
        // drain waits on until the cancelled repair has really ended.
        const TaskHandle running = controller.protectionPreferenceRepairTask;
        running.cancel();
        controller.protectionPreferenceRepairTask = TaskHandle();
        co_await running.finished();
    }
    // The lock is only passed through: getting it proves that the earlier holder is done, and it
    // is released at once because the claim, not the lock, keeps a new repair out.
    co_await controller.protectionPreferenceOperationCoordinator.acquire();
    controller.protectionPreferenceOperationCoordinator.release();
}

namespace {

// Reads the journal back instead of relying on the removal; one slot still filled or one
// revocation still pending makes the erase fail.
void verifyJournalSlotsEmpty(const TunnelLeaseJournalStore& journal)
{
    for (const auto& slot :
         {TunnelLeaseJournalSlot::issuance(), TunnelLeaseJournalSlot::active(), TunnelLeaseJournalSlot::failed()}) {
        if (journal.load(slot))
            throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::verification);
    }
    if (!journal.pendingRevocations().empty())
        throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::verification);
}

} // namespace

// Throws when the journal still holds something after the removal. Where profiles are installed
// this comes before they are removed, so after such a failure the next run still finds them.
void VPNController::eraseKeychainTunnelState(const VPNController& controller, const TunnelLeaseJournalStore& journal)
{
    controller.reviewSafeIdentityStore.deleteAll();
    journal.removeAll();
    if (!journal.accountLifecycleSnapshot().isEmpty())
        throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::verification);
}

// The deletion erase after its guard and the runtime interruption; throws what ends it.
Task<void> VPNController::eraseTunnelState(VPNController& controller, const TunnelLeaseJournalStore& journal)
{
    // Holds the first error while the tunnels are still being stopped. If the second of three
    // profiles fails, the third is stopped all the same; then the error is rethrown and nothing of
    // the keychain state is erased.
    std::exception_ptr firstFailure;
    try {
        co_await controller.clearProtectionPreferenceRepairJournal();
    } catch (...) {
        firstFailure = std::current_exception();
    }
    // A loading error wins over the repair journal's.
    const auto owned = ownedAmong(controller, co_await controller.loadAllManagers());

    if (!owned.empty()) {
        for (const auto& profile : owned) {
            auto connection = profile->connection();
            std::exception_ptr failure;
            try {
                co_await controller.disableOnDemand(profile);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // On-demand may bring it back, so waiting for the stop proves nothing.
                connection->stopVPNTunnel();
            } else {
                connection->stopVPNTunnel();
                try {
                    co_await controller.waitForTunnelToStop(connection, accountLifecycleStopTimeout);
                } catch (...) {
                    failure = std::current_exception();
                }
                // The wait failed or ran out, so the stop is asked for once more before the error
                // is recorded.
                if (failure)
                    connection->stopVPNTunnel();
            }
            if (failure && !firstFailure)
                firstFailure = failure;
        }
        if (firstFailure)
            std::rethrow_exception(firstFailure);
        // Goes through the connection of a profile that is still installed, so it has to come
        // before the removals below.
        co_await controller.purgeDirectJournals(owned.front()->connection());
        eraseKeychainTunnelState(controller, journal);
        for (const auto& profile : owned)
            co_await controller.removeFromPreferences(profile);
    } else {
        if (firstFailure)
            std::rethrow_exception(firstFailure);
        // Without an owned profile no tunnel can run and nothing of the journal can still be in use: the
        // deleted account's leases and keys go now, or they would stay forever.
        eraseKeychainTunnelState(controller, journal);
    }

    // The profiles are loaded afresh, so one that survived its removal or appeared meanwhile fails
    // the erase.
    if (!ownedAmong(controller, co_await controller.loadAllManagers()).empty())
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
    controller.reviewSafeIdentityStore.deleteAll();
    journal.removeAll();
    // The tunnel host shares the journal: what it wrote meanwhile goes too.
    co_await MainThreadYield{};
    journal.removeAll();
    verifyJournalSlotsEmpty(journal);
}

// Claims the tunnel for an account switch. A switch that already holds it gets true without a
// second drain, which lets the reset follow the preparation; a refusal changes nothing.
Task<bool> VPNController::quiesceTunnelActivity()
{
    const auto owner = accountLifecycleTunnelOwner();
    if (owner == Owner::accountSwitch)
        co_return true;
    if (owner == Owner::accountDeletion || connectionCommandInFlight())
        co_return false;
    // Claimed before the first suspension, so everything that runs meanwhile already sees it.
    accountLifecycleTunnelOwner = Owner::accountSwitch;
    co_await drainTunnelActivity(*this);
    co_return true;
}

Task<bool> VPNController::stopTunnelForAccountLifecycle()
{
    const auto owner = accountLifecycleTunnelOwner();
    // A command in flight refuses only a first claim. A deletion that already owns the tunnel
    // passes, so a stop that returned false can be tried again.
    if (owner == Owner::accountSwitch || (!owner && connectionCommandInFlight()))
        co_return false;
    accountLifecycleTunnelOwner = Owner::accountDeletion;
    co_await drainTunnelActivity(*this);

    // Work begun under the earlier on-demand intent finds its generation outdated after its next
    // wait and stands down.
    ++onDemandIntentGeneration;
    defaults().set(manualOnDemandSuppressionKey, true);
    disconnectWasRequested = true;
    pendingTunnelSignal.reset();
    runtimeSnapshot = std::nullopt;

    std::vector<std::shared_ptr<platform::VPNManager>> all;
    try {
        all = co_await loadAllManagers();
    } catch (...) {
        co_return false;
    }
    // One failure does not end the loop. With two profiles, if the first times out the second is
    // still stopped, but the result is false and the state is not published as disconnected.
    bool clean = true;
    for (const auto& profile : ownedAmong(*this, all)) {
        try {
            co_await disableOnDemand(profile);
        } catch (...) {
            clean = false;
        }
        auto connection = profile->connection();
        connection->stopVPNTunnel();
        try {
            co_await waitForTunnelToStop(connection, accountLifecycleStopTimeout);
        } catch (...) {
            clean = false;
        }
    }
    if (!clean)
        co_return false;
    connectionStartedAt.reset();
    activeRegion = std::nullopt;
    state = ConnectionState::disconnected();
    co_return true;
}

void VPNController::endAccountSwitchTunnelOwnership()
{
    if (accountLifecycleTunnelOwner() != Owner::accountSwitch)
        return;
    // Given up before the repair is scheduled, because a repair stands down while an account
    // change owns the tunnel.
    accountLifecycleTunnelOwner = std::nullopt;
    if (protectionPreferenceRepairPending())
        scheduleProtectionPreferenceRepairIfNeeded();
}

// Drops only the profiles kept by the preparation; the claim on the tunnel stays as it is.
void VPNController::forgetPreparedAccountSwitchManagers()
{
    preparedAccountSwitchManagers = std::nullopt;
}

// Does nothing under a switch's claim, so a late call from a deletion cannot free a tunnel that a
// switch holds.
void VPNController::endAccountDeletionTunnelOwnership()
{
    if (accountLifecycleTunnelOwner() != Owner::accountDeletion)
        return;
    accountLifecycleTunnelOwner = std::nullopt;
    if (protectionPreferenceRepairPending())
        scheduleProtectionPreferenceRepairIfNeeded();
}

Task<AccountSwitchTunnelCleanup> VPNController::prepareAccountSwitchTunnels()
{
    // Thrown outside the try block: a refused claim leaves nothing to give back.
    if (!co_await quiesceTunnelActivity())
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    try {
        const auto owned = ownedAmong(*this, co_await loadAllManagers());
        preparedAccountSwitchManagers = owned;
        for (const auto& profile : owned) {
            // On-demand goes off before the stop, or it could start the tunnel again. Unlike the
            // deletion's stop, the first failure here ends the preparation.
            co_await disableOnDemand(profile);
            auto connection = profile->connection();
            connection->stopVPNTunnel();
            co_await waitForTunnelToStop(connection, accountLifecycleStopTimeout);
        }
        if (!co_await retireLegacyDedicatedTunnel())
            throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
        AccountSwitchTunnelCleanup cleanup = leases_.accountSwitchCleanup();
        co_return cleanup;
    } catch (...) {
        // Stopped tunnels stay stopped; the switch gives the tunnel back.
        preparedAccountSwitchManagers.reset();
        endAccountSwitchTunnelOwnership();
        throw;
    }
}

// Returns false at the first part that fails and keeps the claim either way. The repair journal
// comes first, so a failure there leaves the runtime state untouched.
Task<bool> VPNController::resetLocalTunnelState(AccountSwitchTunnelCleanup cleanup)
{
    if (!co_await quiesceTunnelActivity())
        co_return false;
    bool cleared = true;
    try {
        co_await clearProtectionPreferenceRepairJournal();
    } catch (...) {
        cleared = false;
    }
    if (!cleared)
        co_return false;
    interruptTunnelRuntime();

    bool gone = false;
    try {
        const auto owned = co_await loadOwnedTunnelManagers();
        for (const auto& profile : owned)
            co_await reloadAndDisableOnDemand(profile);
        co_await stopAndSettleAccountSwitchTunnels(owned, std::move(cleanup));
        // Removed only once its connection has reported the stop.
        for (const auto& profile : owned) {
            auto connection = profile->connection();
            connection->stopVPNTunnel();
            co_await waitForTunnelToStop(connection, accountLifecycleStopTimeout);
            co_await removeFromPreferences(profile);
        }
        gone = co_await ownedTunnelManagersAreGone();
    } catch (...) {
        gone = false;
    }
    if (!gone)
        co_return false;
    // Reached only when no owned profile is left; until then the leases and the installed profile
    // stay known for another try.
    clearTunnelLeases();
    detachTunnelInstallation();
    co_return true;
}

Task<void> VPNController::eraseAccountLifecycleTunnelState()
{
    if (accountLifecycleTunnelOwner() != Owner::accountDeletion || connectionCommandInFlight())
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    interruptTunnelRuntime();
    std::exception_ptr failure;
    // The error is held back so that the installation is detached and the state published as
    // disconnected whether or not the erase succeeded.
    try {
        co_await eraseTunnelState(*this, leases_.journal());
    } catch (...) {
        failure = std::current_exception();
    }
    detachTunnelInstallation();
    // A failed erase keeps the leases, so the next run still knows what was there.
    if (failure)
        std::rethrow_exception(failure);
    clearTunnelLeases();
}

Task<void> VPNController::removeFromPreferences(std::shared_ptr<platform::VPNManager> target)
{
    // The local copy keeps the service alive until the awaited removal ends, without needing the
    // controller.
    auto vpn = platform_.vpn;
    co_await vpn->removeFromPreferences(std::move(target));
}

// Runs without suspending, so no other main-thread work sees it half done. The stop task is
// cancelled but not awaited, and the connection state is left to detachTunnelInstallation.
void VPNController::interruptTunnelRuntime()
{
    clearPause();
    if (tunnelStopTask.isValid())
        tunnelStopTask.cancel();
    tunnelStopTask = TaskHandle();
    cancelDataPlaneAuthentication();
    automaticRecoveryInProgress = false;
    disconnectWasRequested = true;
    pendingTunnelSignal.reset();
    runtimeSnapshot = std::nullopt;
    activeRegion = std::nullopt;
}

void VPNController::clearTunnelLeases()
{
    leases_.forget();
    activeEgressMode = DedicatedIPEgressMode::shared;
    attemptHistory.clearFailures();
}

void VPNController::detachTunnelInstallation()
{
    // Observation ends before the profile is let go, so a late status report cannot replace the
    // disconnected state published below.
    stopObservingStatus();
    manager.reset();
    connectionStartedAt.reset();
    shouldShowPlanForLastError = false;
    state = ConnectionState::disconnected();
    defaults().removeObject(pausedUntilKey);
    // Also lifts the suppression that the deletion's stop has stored.
    defaults().removeObject(manualOnDemandSuppressionKey);
    defaults().removeObject(ConnectionAttemptHistory::lastSuccessfulRegionKey);
}

} // namespace korvel
