#include "app/vpn/VPNController.h"

#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/InstalledTunnelConfigurationIdentity.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Milestones.h"
#include "platform/text/Text.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PreferenceList.h"

#include <QPointer>

namespace korvel {
namespace {

using platform::VPNStatus;

} // namespace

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

Task<bool> VPNController::repairProtectionPreferencesIfNeeded()
{
    return protection_.repairIfNeeded();
}

// Applying protection settings.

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
    auto persisting = protection_.persist(next, *previous, target);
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
    auto restoring = protection_.persist(*previous, *installed, target);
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
