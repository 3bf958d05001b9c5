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
#include "platform/json/Json.h"
#include "platform/log/Milestones.h"
#include "shared/api/APIClient.h"

#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korvel {
namespace {

using platform::VPNStatus;

constexpr Duration readinessPause = std::chrono::milliseconds(150);
constexpr double diagnosticsTimeoutSeconds = 1.25;
constexpr double probeTimeoutSeconds = 2.5;

double secondsOf(Duration d)
{
    return std::chrono::duration<double>(d).count();
}

// One look at the tunnel during the readiness wait.
struct Observation {
    VPNStatus status;
    std::uint64_t pathGeneration;
    std::optional<Date> connectedDate;
};

// A status outside the known ones counts as invalid.
VPNStatus normalizedStatus(VPNStatus status)
{
    const auto raw = static_cast<std::int64_t>(status);
    return raw >= 1 && raw <= 5 ? status : VPNStatus::invalid;
}

std::optional<std::string> tunnelConfigOf(const std::shared_ptr<platform::VPNManager>& profile)
{
    if (!profile || !profile->protocolConfiguration)
        return std::nullopt;
    const std::string* stored = profile->protocolConfiguration->providerText("tunnelConfig");
    return stored ? std::optional<std::string>(*stored) : std::nullopt;
}

} // namespace

std::string appVersionString()
{
    const auto& bundle = platform::Bundle::main();
    return bundle.stringValue("CFBundleShortVersionString").value_or("unknown") + "(" +
           bundle.stringValue("CFBundleVersion").value_or("unknown") + ")";
}

Task<std::shared_ptr<platform::VPNManager>> VPNController::loadOrCreateManager(bool keepNew)
{
    if (platform_.activateTunnelHost) {
        auto activate = platform_.activateTunnelHost;
        co_await activate();
    }
    auto found = co_await loadManager();
    if (found)
        co_return found;
    if (manager)
        co_return std::shared_ptr<platform::VPNManager>(manager);
    if (!keepNew)
        co_return platform_.vpn->makeManager();
    manager = platform_.vpn->makeManager();
    observeStatus(manager);
    co_return std::shared_ptr<platform::VPNManager>(manager);
}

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
        gate.resume(std::current_exception());
    }
    co_return co_await gate.outcome(providerMessageTimeLimit(timeout));
}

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

Task<bool> VPNController::probeDataPlane(double timeout, CancellationToken token)
{
    const DataPlaneProbe probe = dataPlaneProbe;
    co_return co_await probe.run(timeout, std::move(token));
}

Task<TunnelRuntimeSnapshot>
VPNController::awaitTunnelReadiness(std::shared_ptr<platform::TunnelProviderSession> connection, double timeout,
                                    CancellationToken token)
{
    const std::shared_ptr<Clocks> sharedClocks = Clocks::sharedPointer();
    Clocks& clocks = *sharedClocks;
    const QPointer<VPNController> alive(this);
    const double limit = std::isnan(timeout) ? 0.0 : std::max(timeout, 0.0);
    const Duration deadline =
        clocks.uptime() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::min(limit, 86400.0)));

    // The attempt this wait serves, as it was at entry.
    const std::shared_ptr<platform::VPNManager> boundManager = manager;
    const std::uint64_t boundOnDemandGeneration = onDemandIntentGeneration;
    const std::optional<std::string> boundSessionId =
        leases_.activeLease() ? leases_.activeLease()->record.tunnelSessionId : std::nullopt;
    const std::optional<std::string> boundTunnelConfig = tunnelConfigOf(boundManager);

    const auto isCurrentAttempt = [&] {
        if (!boundManager || manager != boundManager || manager->connection() != connection)
            return false;
        if (accountLifecycleTunnelOwner() || onDemandIntentGeneration != boundOnDemandGeneration)
            return false;
        const auto& held = leases_.activeLease();
        if (!boundSessionId || !held || held->record.tunnelSessionId != boundSessionId)
            return false;
        return boundTunnelConfig && tunnelConfigOf(manager) == boundTunnelConfig;
    };
    const auto check = [&] {
        checkCancellation(token);
        if (!alive)
            throw CancellationError();
        Observation seen{normalizedStatus(connection->status()), directAuthenticationPathGeneration,
                         connection->connectedDate()};
        if (!isCurrentAttempt() || disconnectWasRequested || seen.status == VPNStatus::invalid ||
            seen.status == VPNStatus::disconnecting)
            throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
        if (clocks.uptime() >= deadline)
            throw VPNControllerError(VPNControllerError::Case::dataPlaneAuthenticationFailed);
        return seen;
    };
    const auto publishWaiting = [&] {
        runtimeSnapshot = std::nullopt;
        state = ConnectionState::connecting();
    };
    const auto remaining = [&] { return secondsOf(deadline - clocks.uptime()); };
    const auto pause = [&]() -> Task<void> {
        const Duration left = deadline - clocks.uptime();
        co_await clocks.sleep(std::clamp(left, Duration::zero(), readinessPause), ClockKind::uptime, token);
    };

    check();
    for (;;) {
        const Observation first = check();
        publishWaiting();
        if (first.status != VPNStatus::connected) {
            co_await pause();
            continue;
        }
        if (remaining() <= 0)
            throw VPNControllerError(VPNControllerError::Case::dataPlaneAuthenticationFailed);
        const bool probed = co_await probeDataPlane(std::min(remaining(), probeTimeoutSeconds), token);
        platform::milestone(probed ? "app: probe answered" : "app: probe unanswered");
        const Observation second = check();
        if (second.status != VPNStatus::connected || second.pathGeneration != first.pathGeneration ||
            second.connectedDate != first.connectedDate) {
            // The tunnel moved while the probe ran: its answer proves nothing about this path.
            publishWaiting();
            continue;
        }
        if (!probed) {
            co_await pause();
            continue;
        }
        if (remaining() <= 0)
            throw VPNControllerError(VPNControllerError::Case::dataPlaneAuthenticationFailed);
        std::optional<TunnelRuntimeSnapshot> snapshot;
        try {
            snapshot =
                co_await fetchRuntimeSnapshot(connection, false, std::min(remaining(), diagnosticsTimeoutSeconds));
        } catch (...) {
            // No snapshot this round.
        }
        const Observation third = check();
        if (third.status == VPNStatus::connected && third.pathGeneration == first.pathGeneration &&
            third.connectedDate == second.connectedDate && snapshot && isRuntimeReady(*snapshot)) {
            TunnelRuntimeSnapshot ready = *snapshot;
            platform::milestone("app: runtime ready");
            co_return ready;
        }
        publishWaiting();
        co_await pause();
    }
}

bool VPNController::isRuntimeReady(const TunnelRuntimeSnapshot& snapshot) const
{
    if (!snapshot.identity)
        return false;
    const auto binding = leases_.activeRegionBinding();
    if (!binding || !RestoredInstalledTunnelRegion::from(*snapshot.identity, *binding))
        return false;
    return snapshot.authenticatedDataPlane && snapshot.status == "running";
}

bool VPNController::snapshotBelongsToActiveLease(const TunnelRuntimeSnapshot& snapshot) const
{
    if (!snapshot.identity)
        return true;
    const auto binding = leases_.activeRegionBinding();
    return binding && RestoredInstalledTunnelRegion::from(*snapshot.identity, *binding).has_value();
}

void VPNController::markTunnelConnected(const TunnelRuntimeSnapshot& snapshot)
{
    if (!manager || manager->connection()->status() != VPNStatus::connected || disconnectWasRequested ||
        !snapshotBelongsToActiveLease(snapshot) || !snapshot.isRunningWithAuthenticatedDataPlane())
        throw VPNControllerError(VPNControllerError::Case::dataPlaneAuthenticationFailed);
    runtimeSnapshot = snapshot;
    restoredInstalledRegion(manager, snapshot.identity);
    if (pendingTunnelSignal)
        attemptHistory.recordSuccessfulRegion(pendingTunnelSignal->regionId);
    connectionStartedAt.reset();
    disconnectWasRequested = false;
    state = ConnectionState::connected();
    platform::milestone("app: connected published");
    // Runs only while connected, so it comes after the publication.
    retryPendingRevocations();
    reportPendingTunnelSignal("connected", std::nullopt);
}

void VPNController::reportPendingTunnelSignal(const std::string& outcome, const std::optional<std::string>& failureCode)
{
    if (!pendingTunnelSignal)
        return;
    const PendingTunnelSignal signal = std::move(*pendingTunnelSignal);
    pendingTunnelSignal.reset();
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
    TaskHandle::start([client = api, request](CancellationToken) -> Task<void> {
        // Like a task the main loop schedules: the reporting code finishes its step first.
        co_await MainThreadYield{};
        try {
            co_await client->reportTunnelSignal(request);
        } catch (...) {
            // Reported once; a lost report is not sent again.
        }
    });
}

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
    const auto code = restored ? fromRawValue<VPNRegionCode>(restored->code) : std::nullopt;
    if (!code) {
        activeRegion = std::nullopt;
        return;
    }
    if (activeRegion() && activeRegion()->id == *code)
        return;
    activeRegion = VPNRegion(*code, restored->city, restored->countryCode, NodeStatus::degraded, std::nullopt, 1, 1);
}

} // namespace korvel
