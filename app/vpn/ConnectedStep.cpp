#include "app/vpn/ConnectedStep.h"

#include "app/vpn/ConnectionAttemptHistory.h"
#include "app/vpn/InstalledTunnelConfigurationIdentity.h"
#include "app/vpn/LeaseRevocation.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelRun.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Milestones.h"
#include "shared/api/APIClient.h"

#include <cstdint>

namespace korvel {

using platform::VPNStatus;

namespace {

bool connectedStepTunnelIsUp(const std::shared_ptr<platform::VPNManager>& installed)
{
    const auto status = installed ? installed->connection()->status() : VPNStatus::invalid;
    return status == VPNStatus::connecting || status == VPNStatus::connected || status == VPNStatus::reasserting;
}

} // namespace

ConnectedStep::ConnectedStep(TunnelRun& run, TunnelLeaseLedger& leases, ConnectionAttemptHistory& history,
                             LeaseRevocation& revocation, std::shared_ptr<APIClient> api,
                             platform::UserDefaults& defaults, ConnectionPublication publication)
    : run_(run), leases_(leases), history_(history), revocation_(revocation), api_(std::move(api)), defaults_(defaults),
      publication_(publication)
{
}

bool ConnectedStep::snapshotBelongsToActiveLease(const TunnelRuntimeSnapshot& snapshot) const
{
    return !snapshot.identity || leases_.namesActiveLease(*snapshot.identity);
}

void ConnectedStep::markTunnelConnected(const TunnelRuntimeSnapshot& snapshot)
{
    const TunnelRun::AttemptView now = run_.attemptView();
    // The ledger is asked once: whether the host's identity names the lease, and the region it names.
    const auto held = snapshot.identity ? leases_.activeLeaseRegion(*snapshot.identity) : std::nullopt;
    const bool belongsToLease = !snapshot.identity || (held && held->has_value());
    if (!now.manager || now.manager->connection()->status() != VPNStatus::connected || now.disconnectWasRequested ||
        !belongsToLease || !snapshot.isRunningWithAuthenticatedDataPlane())
        throw VPNControllerError(VPNControllerError::Case::dataPlaneAuthenticationFailed);
    publication_.snapshotFetched(snapshot);
    if (!snapshot.identity)
        restoredInstalledRegion(now.manager, std::nullopt);
    else if (!connectedStepTunnelIsUp(now.manager))
        publication_.regionRestored(std::nullopt);
    else
        showRestoredRegion(true, held);
    {
        // The last good region and what the publication's observers keep (the recent regions) are one write:
        // they record a connect that already happened and nothing waits for them on disk, so a crash that
        // loses both loses no more than one just before them. It is made after the window has shown it.
        platform::UserDefaults::SavedAfterThisTurn oneWrite(defaults_);
        if (const auto& signal = run_.pendingTunnelSignal())
            history_.recordSuccessfulRegion(signal->regionId);
        run_.connected();
        publication_.connected();
    }
    platform::milestone("app: connected published");
    // Runs only while connected, so it comes after the publication.
    revocation_.retryPendingRevocations();
    reportPendingTunnelSignal("connected", std::nullopt);
}

void ConnectedStep::recordStartedTunnel(const VPNRegion& region, DedicatedIPEgressMode egressMode)
{
    run_.recoveryEnded();
    history_.clearConnectionFailures();
    run_.policyDropped();
    publication_.tunnelStarted(region, egressMode);
}

void ConnectedStep::reportPendingTunnelSignal(const std::string& outcome, const std::optional<std::string>& failureCode)
{
    auto taken = run_.takePendingTunnelSignal();
    if (!taken)
        return;
    const PendingTunnelSignal signal = std::move(*taken);
    const double elapsedMs =
        (Clocks::shared().wallNow().secondsSinceReferenceDate - signal.startedAt.secondsSinceReferenceDate) * 1000.0;
    const std::int64_t connectMs = elapsedMs > 0 ? static_cast<std::int64_t>(elapsedMs) : 0;
    TunnelClientSignalRequest request;
    request.accountId = signal.accountId;
    request.deviceId = signal.deviceId;
    request.sessionToken = signal.sessionToken;
    request.tunnelSessionId = signal.tunnelSessionId;
    request.platform = signal.platform;
    request.appVersion = signal.appVersion;
    request.outcome = outcome;
    request.failureCode = failureCode;
    request.connectMs = connectMs;
    request.networkProfile = signal.networkProfile;
    TaskHandle::start([client = api_, request](CancellationToken) -> Task<void> {
        // Like a task the main loop schedules: the reporting code finishes its step first.
        co_await MainThreadYield{};
        try {
            co_await client->reportTunnelSignal(request);
        } catch (...) {
            // Reported once; a lost report is not sent again.
        }
    });
}

void ConnectedStep::restoredInstalledRegion(const std::shared_ptr<platform::VPNManager>& installed,
                                            const std::optional<TunnelRuntimeIdentity>& identity)
{
    if (!connectedStepTunnelIsUp(installed)) {
        publication_.regionRestored(std::nullopt);
        return;
    }
    // Without the host's identity the installed profile names the tunnel.
    const auto named = identity ? identity : installedRegionIdentity(*installed);
    showRestoredRegion(identity.has_value(), named ? leases_.activeLeaseRegion(*named) : std::nullopt);
}

void ConnectedStep::showRestoredRegion(bool namedByHost,
                                       const std::optional<std::optional<RestoredInstalledTunnelRegion>>& held)
{
    if (!held) {
        publication_.regionRestored(std::nullopt);
        return;
    }
    // The tunnel host named another tunnel: what is shown stays until the tunnel itself tells.
    if (namedByHost && !*held)
        return;
    const std::optional<RestoredInstalledTunnelRegion>& restored = *held;
    const auto code = restored ? fromRawValue<VPNRegionCode>(restored->code) : std::nullopt;
    if (!code) {
        publication_.regionRestored(std::nullopt);
        return;
    }
    if (publication_.activeRegion() && publication_.activeRegion()->id == *code)
        return;
    publication_.regionRestored(
        VPNRegion(*code, restored->city, restored->countryCode, NodeStatus::degraded, std::nullopt, 1, 1));
}

} // namespace korvel
