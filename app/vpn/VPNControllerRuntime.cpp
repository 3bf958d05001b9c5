/*
 * Obtains the VPN manager, asks the tunnel host for its runtime state and publishes a proven
 * tunnel as connected. A question passes from fetchRuntimeSnapshot through exchangeProviderMessage
 * to sendTunnelProviderMessage, and the reply comes back as a decoded snapshot.
 * markTunnelConnected accepts a snapshot only if it fits the active lease and the current status,
 * then publishes snapshot, region and state in that order. The pending signal of the connect
 * attempt is taken out when it is reported, so one attempt gives at most one report.
 */
#include "app/vpn/InstalledTunnelConfigurationIdentity.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/TunnelProviderMessageFailure.h"
#include "app/vpn/TunnelProviderMessageReplyGate.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/json/Json.h"
#include "platform/log/Milestones.h"
#include "shared/api/APIClient.h"

namespace korvel {
namespace {

using platform::VPNStatus;

} // namespace

// Prefers the manager that loadManager finds, then the one the run already holds, and makes a new
// one last. With keepNew false the new manager is neither stored nor observed, so a later call
// does not get it back from the run.
Task<std::shared_ptr<platform::VPNManager>> VPNController::loadOrCreateManager(bool keepNew)
{
    if (platform_.activateTunnelHost) {
        // The local copy keeps the callable alive until the activation it started has finished.
        auto activate = platform_.activateTunnelHost;
        co_await activate();
    }
    auto found = co_await loadManager();
    if (found)
        co_return found;
    // Looked up after the load, so a manager that was set during that suspension is reused instead
    // of being replaced.
    if (run_.manager())
        co_return std::shared_ptr<platform::VPNManager>(run_.manager());
    if (!keepNew)
        co_return platform_.vpn->makeManager();
    run_.setManager(platform_.vpn->makeManager());
    status_.observeStatus(run_.manager());
    co_return std::shared_ptr<platform::VPNManager>(run_.manager());
}

// Turns the callback interface into something that can be awaited. The callback resumes a copy of
// the gate while this coroutine waits on the original, so copies of the gate have to share one
// state.
Task<Bytes> VPNController::sendTunnelProviderMessage(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                     Bytes request, double timeout)
{
    if (!connection)
        throw TunnelProviderMessageFailure(TunnelProviderMessageFailure::Case::sessionUnavailable);
    const TunnelProviderMessageReplyGate gate;
    try {
        connection->sendProviderMessage(std::move(request),
                                        [gate](std::optional<Bytes> reply) { gate.resume(std::move(reply)); });
    } catch (...) {
        // A send that throws at once goes through the gate too, so the caller meets every outcome
        // at the single await below.
        gate.resume(std::current_exception());
    }
    // The limit ends the wait when the tunnel host never calls back.
    co_return co_await gate.outcome(providerMessageTimeLimit(timeout));
}

// Translates only TunnelProviderMessageFailure; any other exception passes through unchanged. The
// throw at the end is reached only after such a failure, since a reply returns from inside the
// try.
Task<Bytes> VPNController::exchangeProviderMessage(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                   Bytes request, double timeout)
{
    try {
        co_return co_await sendTunnelProviderMessage(std::move(connection), std::move(request), timeout);
    } catch (const TunnelProviderMessageFailure&) {
        // The caller's failure is that the tunnel host could not be asked; the send error stays as it is.
    }
    throw VPNControllerError(VPNControllerError::Case::runtimeDiagnosticsUnavailable);
}

// A reply that cannot be parsed or decoded is not caught here, so callers must expect those errors
// besides the diagnostics one.
Task<TunnelRuntimeSnapshot>
VPNController::fetchRuntimeSnapshot(std::shared_ptr<platform::TunnelProviderSession> connection, bool includeMemory,
                                    double timeout)
{
    TunnelProviderDiagnosticsRequest request;
    if (includeMemory)
        request.includeMemory = true;
    const Bytes reply =
        co_await exchangeProviderMessage(std::move(connection), writeJsonBytes(request.encode()), timeout);
    co_return TunnelRuntimeSnapshot::decode(parseJson(reply));
}

// A snapshot without an identity passes, because it contradicts nothing. One with an identity
// needs an active binding that matches it, so it fails when no lease is active.
bool VPNController::snapshotBelongsToActiveLease(const TunnelRuntimeSnapshot& snapshot) const
{
    if (!snapshot.identity)
        return true;
    const auto binding = leases_.activeRegionBinding();
    return binding && RestoredInstalledTunnelRegion::from(*snapshot.identity, *binding).has_value();
}

// Throws rather than returns when the tunnel does not qualify, so the proof that calls it treats
// this like a failed wait. The status is read again here because it may have changed since the
// snapshot was requested.
void VPNController::markTunnelConnected(const TunnelRuntimeSnapshot& snapshot)
{
    if (!run_.manager() || run_.manager()->connection()->status() != VPNStatus::connected ||
        run_.disconnectWasRequested() || !snapshotBelongsToActiveLease(snapshot) ||
        !snapshot.isRunningWithAuthenticatedDataPlane())
        throw VPNControllerError(VPNControllerError::Case::dataPlaneAuthenticationFailed);
    // Snapshot and region are written before the state, so whoever reacts to the connected state
    // already finds both.
    runtimeSnapshot = snapshot;
    restoredInstalledRegion(run_.manager(), snapshot.identity);
    {
        // The last good region and what the publication's observers keep (the recent regions) are one write:
        // they record a connect that already happened and nothing waits for them on disk, so a crash that
        // loses both loses no more than one just before them. It is made after the window has shown it.
        platform::UserDefaults::SavedAfterThisTurn oneWrite(*platform_.defaults);
        // The signal is only looked at here and is taken by the report at the end, so that report
        // has to come later. A tunnel without a pending attempt records no region.
        if (const auto& signal = run_.pendingTunnelSignal())
            attemptHistory_.recordSuccessfulRegion(signal->regionId);
        run_.setConnectionStartedAt(std::nullopt);
        run_.setDisconnectWasRequested(false);
        state = ConnectionState::connected();
    }
    platform::milestone("app: connected published");
    // Runs only while connected, so it comes after the publication.
    revocation_.retryPendingRevocations();
    reportPendingTunnelSignal("connected", std::nullopt);
}

void VPNController::reportPendingTunnelSignal(const std::string& outcome, const std::optional<std::string>& failureCode)
{
    // Taking the signal empties the slot: once connected has been reported, a later failure finds
    // nothing and sends nothing.
    auto taken = run_.takePendingTunnelSignal();
    if (!taken)
        return;
    const PendingTunnelSignal signal = std::move(*taken);
    const double elapsedMs =
        (Clocks::shared().wallNow().secondsSinceReferenceDate - signal.startedAt.secondsSinceReferenceDate) * 1000.0;
    // The wall clock can be set back during an attempt, so a negative span becomes 0. A span of
    // 2.5 seconds gives 2500.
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
    // The task holds its own client and request and not the controller, so it does not depend on
    // the controller's lifetime.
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

// An identity given by the caller and one stored in the profile are treated differently on a
// mismatch: the first leaves the shown region alone, the second clears it.
void VPNController::restoredInstalledRegion(const std::shared_ptr<platform::VPNManager>& installed,
                                            const std::optional<TunnelRuntimeIdentity>& identity)
{
    const auto status = installed ? installed->connection()->status() : VPNStatus::invalid;
    if (status != VPNStatus::connecting && status != VPNStatus::connected && status != VPNStatus::reasserting) {
        activeRegion = std::nullopt;
        return;
    }
    const auto binding = leases_.activeRegionBinding();
    if (!binding) {
        activeRegion = std::nullopt;
        return;
    }
    std::optional<RestoredInstalledTunnelRegion> restored;
    if (identity) {
        restored = RestoredInstalledTunnelRegion::from(*identity, *binding);
        // The tunnel host named another tunnel: what is shown stays until the tunnel itself tells.
        if (!restored)
            return;
    } else if (const auto stored = installedRegionIdentity(*installed)) {
        restored = RestoredInstalledTunnelRegion::from(*stored, *binding);
    }
    // No stored identity, a mismatch with the binding and a code that VPNRegionCode does not know
    // all end here and clear the region.
    const auto code = restored ? fromRawValue<VPNRegionCode>(restored->code) : std::nullopt;
    if (!code) {
        activeRegion = std::nullopt;
        return;
    }
    // Writing the same region again would overwrite its present values with the fixed ones below.
    if (activeRegion() && activeRegion()->id == *code)
        return;
    activeRegion = VPNRegion(*code, restored->city, restored->countryCode, NodeStatus::degraded, std::nullopt, 1, 1);
}

} // namespace korvel
