/*
 * Decides what becomes of a tunnel profile found installed: it stays as it is, is stopped, or is
 * stopped and brought back under a renewed lease. adoptInstalledTunnel and
 * settleRestoredLeaseTunnel both go through resolveInstalledTunnel, which suppresses on-demand,
 * stops the tunnel and, for an expired verdict, looks for a renewal and hands over to
 * resumeRenewedInstalledTunnel. These steps share the stored suppression flag,
 * disconnectWasRequested and two generation counters. The restart notes the counters at its start
 * and compares them after its waits, so a newer command ends it.
 */
#include "app/vpn/InstalledTunnelConfigurationIdentity.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"

namespace korvel {
namespace {

using platform::VPNStatus;

constexpr double resumeConnectTimeoutSeconds = 15;
constexpr double resumeReadinessTimeoutSeconds = 12;
constexpr double installedStopTimeoutSeconds = 8;

// The renewed expiry when the record's renewal passes the check now; none otherwise.
std::optional<Date> verifiedRenewal(const TunnelLeaseJournalRecord& record, Date now)
{
    // An exception from the check counts as no renewal, so callers treat a record that fails it
    // like one that was not renewed.
    try {
        return TunnelLeaseRenewalAuthority::verify(record, platform::Bundle::main(), now, false);
    } catch (...) {
        return std::nullopt;
    }
}

// The complete revocation binding is needed in each egress mode. A dedicated lease must also carry
// its credential commitment, while a record of another mode passes without one.
bool isUsableAsActiveLease(const TunnelLeaseJournalRecord& record)
{
    return record.isCompleteRevocationBinding() &&
           (record.egressMode != "dedicated" || record.dedicatedIPCredentialCommitment.has_value());
}

} // namespace

// Only a stored boolean true counts as suppression. An absent key or a value of another type reads
// as not suppressed.
bool VPNController::manualOnDemandSuppression() const
{
    const auto stored = platform_.defaults->object(manualOnDemandSuppressionKey);
    return stored && stored->isBool() && std::get<bool>(stored->value);
}

Task<InstalledTunnelVerdict> VPNController::adoptInstalledTunnel(std::shared_ptr<platform::VPNManager> installed,
                                                                 Date now)
{
    // A profile that yields no identity is reported as current and left untouched, since there is
    // no session or expiry to judge it by.
    const auto identity = installedConfigurationIdentity(*installed);
    if (!identity)
        co_return InstalledTunnelVerdict::current;
    // The fetch has to finish before the load, so that the record judged below is the one present
    // after it.
    co_await fetchDirectJournal(installed->connection());
    const auto record = leases_.journal().load(TunnelLeaseJournalSlot::active());
    std::optional<Date> renewedExpiry;
    // A record of another session says nothing about this profile, so its renewal is not even
    // checked.
    if (record && record->tunnelSessionId == identity->sessionId)
        renewedExpiry = verifiedRenewal(*record, now);

    InstalledTunnelVerdict verdict = InstalledTunnelVerdict::current;
    // The order of the tests decides. A terminal session loses whatever its expiry says, then a
    // renewal beats the expiry written in the profile. With a profile that ended at 10:00 and a
    // time of 10:05, a renewal until 11:00 gives current and no renewal gives expired. A profile
    // that ends at exactly the present time is expired too.
    if (leases_.restoredTerminalSessionIds().contains(identity->sessionId))
        verdict = InstalledTunnelVerdict::terminal;
    else if (renewedExpiry && *renewedExpiry > now)
        verdict = InstalledTunnelVerdict::current;
    else if (identity->expiresAt <= now)
        verdict = InstalledTunnelVerdict::expired;

    const auto result = co_await resolveInstalledTunnel(installed, *identity, verdict);
    if (result == InstalledTunnelVerdict::current)
        co_return result;
    // Another verdict comes back only after the stop steps ran without throwing and no restart
    // followed. What described the running connection is cleared here, so that no recovery, signal
    // or region of it lives on.
    cancelDataPlaneAuthentication();
    automaticRecoveryInProgress = false;
    connectionRecoveryPolicy.reset();
    connectionStartedAt.reset();
    runtimeSnapshot = std::nullopt;
    pendingTunnelSignal.reset();
    activeRegion = std::nullopt;
    co_return result;
}

Task<InstalledTunnelVerdict> VPNController::resolveInstalledTunnel(std::shared_ptr<platform::VPNManager> installed,
                                                                   InstalledTunnelConfigurationIdentity identity,
                                                                   InstalledTunnelVerdict verdict)
{
    // Both values are read before the steps below set the suppression flag and stop the tunnel,
    // which would hide the earlier situation. A tunnel under manual suppression counts as not
    // running even if it is connected, so it is not started again later.
    const bool suppressed = manualOnDemandSuppression();
    const auto status = installed->connection()->status();
    const bool wasRunning = !suppressed && (status == VPNStatus::connecting || status == VPNStatus::connected ||
                                            status == VPNStatus::reasserting);
    if (verdict == InstalledTunnelVerdict::current)
        co_return verdict;
    const bool expired = verdict == InstalledTunnelVerdict::expired;
    if (expired) {
        // With observation off, the statuses of the stop and of a restart do not reach the status
        // handling while this method drives the tunnel itself.
        cancelDataPlaneAuthentication();
        stopObservingStatus();
    }
    InstalledTunnelVerdict result = verdict;
    std::exception_ptr failure;
    try {
        // The intent, the flag and disconnectWasRequested are set before the first wait, so code
        // that runs meanwhile already finds a wanted disconnect. On-demand goes off before the
        // stop, because its connect rule could otherwise bring the tunnel straight back up.
        raiseRestoreIntent();
        platform_.defaults->set(manualOnDemandSuppressionKey, true);
        disconnectWasRequested = true;
        co_await disableOnDemand(installed);
        installed->connection()->stopVPNTunnel();
        co_await waitForTunnelToStop(installed->connection(), installedStopTimeoutSeconds);
        if (expired) {
            // The time is read afresh, after a wait with a limit of eight seconds, so the renewal
            // is checked against the moment of the restart and not that of the first verdict.
            if (adoptRenewedActiveLease(identity.sessionId, Clocks::shared().wallNow())) {
                // The suppression value from before the stop is handed on, so the restart can undo
                // the true written above.
                co_await resumeRenewedInstalledTunnel(installed, suppressed, wasRunning);
                result = InstalledTunnelVerdict::current;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Observation comes back whatever happened, so the status of the profile is followed again.
    if (expired)
        observeStatus(installed);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// False means there is no renewal to use: no record, another session, a failed check or a
// conflicting held lease. A verified renewal that lacks the data an active lease needs throws
// instead, which makes the caller fail rather than report a plain expiry.
bool VPNController::adoptRenewedActiveLease(const std::string& sessionId, Date now)
{
    const auto record = leases_.journal().load(TunnelLeaseJournalSlot::active());
    if (!record || record->tunnelSessionId != sessionId)
        return false;
    if (!verifiedRenewal(*record, now))
        return false;
    // A held lease of the same session must have the same revocation binding as the record. A held
    // lease of another session does not block the adoption.
    const auto& held = leases_.activeLease();
    if (held && held->record.tunnelSessionId == record->tunnelSessionId &&
        !held->record.hasSameRevocationBinding(*record))
        return false;
    if (!isUsableAsActiveLease(*record))
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
    leases_.adoptRenewal(*record);
    activeEgressMode = leaseEgressMode(*record);
    return true;
}

// Looks for a reason to keep a restored lease that awaits retirement, without touching the tunnel.
// The journal record must have the same binding and session and a verified expiry later than now;
// an expiry equal to now does not count.
void VPNController::keepRenewedRestoredLease(Date now)
{
    const auto& restored = leases_.activeLease();
    if (!leases_.restoredLeaseRetirementPending() || !restored || !restored->record.tunnelSessionId)
        return;
    const std::string session = *restored->record.tunnelSessionId;
    if (leases_.restoredTerminalSessionIds().contains(session))
        return;
    const auto record = leases_.journal().load(TunnelLeaseJournalSlot::active());
    if (!record || !restored->record.hasSameRevocationBinding(*record))
        return;
    const auto renewedExpiry = verifiedRenewal(*record, now);
    if (!renewedExpiry || record->tunnelSessionId != session || !(*renewedExpiry > now))
        return;
    if (!isUsableAsActiveLease(*record))
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
    leases_.adoptRenewal(*record);
    activeEgressMode = leaseEgressMode(*record);
}

// The first value of the answer is true only if the installed tunnel belonged to the restored
// session and went through resolveInstalledTunnel. The second adds that it came back as current
// and the lease no longer awaits retirement. The early exits give the default answer and leave the
// tunnel alone.
Task<RestoredLeaseTunnelSettlement> VPNController::settleRestoredLeaseTunnel()
{
    const auto& restored = leases_.activeLease();
    if (!leases_.restoredLeaseRetirementPending() || !restored || !restored->record.tunnelSessionId)
        co_return RestoredLeaseTunnelSettlement{};
    // Copied because the reference above points into the state of leases_, which may change during
    // the waits below.
    const std::string session = *restored->record.tunnelSessionId;
    if (leases_.restoredTerminalSessionIds().contains(session))
        co_return RestoredLeaseTunnelSettlement{};
    auto installed = co_await loadManager();
    if (!installed)
        co_return RestoredLeaseTunnelSettlement{};
    const auto identity = installedConfigurationIdentity(*installed);
    if (!identity || identity->sessionId != session)
        co_return RestoredLeaseTunnelSettlement{};
    // The expired verdict is given whatever expiry the profile states, because it is the one that
    // looks for a renewal after the stop.
    const auto result = co_await resolveInstalledTunnel(installed, *identity, InstalledTunnelVerdict::expired);
    co_return RestoredLeaseTunnelSettlement{true, result == InstalledTunnelVerdict::current &&
                                                      !leases_.restoredLeaseRetirementPending()};
}

Task<void> VPNController::resumeRenewedInstalledTunnel(std::shared_ptr<platform::VPNManager> installed,
                                                       bool manualSuppression, bool wasRunning)
{
    raiseRestoreIntent();
    // Read after raiseRestoreIntent, so that a change made by that call is not taken for a newer
    // command.
    const std::uint64_t onDemandGeneration = onDemandIntentGeneration;
    platform_.defaults->set(manualOnDemandSuppressionKey, manualSuppression);
    disconnectWasRequested = false;
    const VPNConnectionPreferences preferences = loadConnectionPreferences();
    auto connection = installed->connection();

    // A tunnel that was not running gets its on-demand settings back but no start from here. Its
    // state is then taken from the status the connection reports.
    if (!wasRunning) {
        configureOnDemand(*installed, preferences);
        co_await save(installed);
        co_await reload(installed);
        verifyOnDemandConfiguration(*installed, preferences.autoConnect, preferences.killSwitch, manualSuppression);
        connectionStartedAt.reset();
        runtimeSnapshot = std::nullopt;
        state = connectionState(connection->status());
        co_return;
    }

    if (!leases_.activeLease())
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
    // A copy, since the held lease may be replaced during the waits and ensureCurrent has to
    // compare the two.
    const ActiveTunnelLease lease = *leases_.activeLease();
    // Raising the counter claims it for this attempt. If it goes from 4 to 5 here and something
    // else raises it to 6, the next ensureCurrent throws connectionInterrupted.
    const std::uint64_t dataPlaneGeneration = ++dataPlaneAuthenticationGeneration;
    const auto ensureCurrent = [&] { ensureRenewedRestartCurrent(dataPlaneGeneration, onDemandGeneration, lease); };

    std::exception_ptr failure;
    try {
        ensureCurrent();
        configureOnDemand(*installed, preferences);
        co_await save(installed);
        // Other code can run during a wait, so the check is repeated after it and before the
        // profile or the state is changed again.
        ensureCurrent();
        co_await reload(installed);
        ensureCurrent();
        verifyOnDemandConfiguration(*installed, preferences.autoConnect, preferences.killSwitch, manualSuppression);
        state = ConnectionState::connecting();
        connectionStartedAt = Clocks::shared().wallNow();
        connection->startVPNTunnel();
        ensureCurrent();
        co_await waitForTunnelToConnect(connection, resumeConnectTimeoutSeconds);
        ensureCurrent();
        const TunnelRuntimeSnapshot snapshot =
            co_await tunnelAttempt_.awaitReadiness(connection, resumeReadinessTimeoutSeconds);
        ensureCurrent();
        markTunnelConnected(snapshot);
        co_return;
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the failure is kept and the
        // cleanup runs after the block.
        failure = std::current_exception();
    }
    // A newer command owns the tunnel now: leave everything to it.
    ensureCurrent();
    // On-demand is suppressed again before the cleanup, so the failed tunnel is not brought back
    // by its own rules while it is taken down.
    cancelDataPlaneAuthentication();
    raiseRestoreIntent();
    platform_.defaults->set(manualOnDemandSuppressionKey, true);
    disconnectWasRequested = true;
    // Built after the calls above, so that it holds the counters as they left them and the cleanup
    // does not mistake those changes for a newer command.
    const FailedTunnelCleanupFence fence{lease, dataPlaneAuthenticationGeneration, onDemandIntentGeneration};
    co_await cleanUpFailedTunnel(installed, fence);
    leases_.reconcileFailedLease();
    std::rethrow_exception(failure);
}

void VPNController::ensureRenewedRestartCurrent(std::uint64_t dataPlaneGeneration, std::uint64_t onDemandGeneration,
                                                const ActiveTunnelLease& lease) const
{
    if (dataPlaneAuthenticationGeneration != dataPlaneGeneration || onDemandIntentGeneration != onDemandGeneration)
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    // The restart runs only for a tunnel that was running without suppression, and both values
    // were reset before it began. Finding either one set means a stop was asked for since.
    if (manualOnDemandSuppression() || disconnectWasRequested)
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    const auto& held = leases_.activeLease();
    if (!held || !held->record.hasSameRevocationBinding(lease.record))
        throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::recordConflict);
}

// Works on the profile as reloaded, so it shows what was really stored. Automatic connect off,
// kill switch on and an active intent expect on-demand enabled with rules; manual suppression
// expects it off with none. Only the presence of rules is compared, not their content.
void VPNController::verifyOnDemandConfiguration(const platform::VPNManager& installed, bool autoConnect,
                                                bool killSwitch, bool manualSuppression) const
{
    const bool expected = !manualSuppression && (autoConnect || (killSwitch && isOnDemandIntentActive()));
    const bool hasRules = installed.onDemandRules && !installed.onDemandRules->empty();
    if (installed.isOnDemandEnabled != expected || hasRules != expected)
        throw VPNControllerError(VPNControllerError::Case::onDemandSuppressionFailed);
}

} // namespace korvel
