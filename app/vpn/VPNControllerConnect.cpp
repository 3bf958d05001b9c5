#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"

namespace korvel {
namespace {

std::string messageFor(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return customerFacingErrorMessage(error, AppCopy::current());
    } catch (...) {
        return customerFacingErrorMessage(VPNControllerError(VPNControllerError::Case::connectionInterrupted),
                                          AppCopy::current());
    }
}

} // namespace

Task<bool> VPNController::connect(VPNRegion region, std::vector<VPNRegion> availableRegions,
                                  std::optional<std::string> accountId, std::optional<std::string> deviceId,
                                  std::optional<std::string> sessionToken,
                                  std::optional<VPNConnectionPreferences> preferences,
                                  std::optional<DedicatedIPEgressMode> egressMode)
{
    const DedicatedIPEgressMode mode = egressMode.value_or(activeEgressMode());
    std::exception_ptr failure;
    if (!accountId || !deviceId || !sessionToken)
        failure = std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::deviceSessionMissing));
    // A dedicated exit needs its credential pair, which this connect does not fetch.
    else if (mode == DedicatedIPEgressMode::dedicated)
        failure = std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::configurationUnavailable));
    const auto candidates = failure ? std::vector<VPNRegion>{} : attemptHistory.connectionCandidates(region, availableRegions);
    if (!failure && candidates.empty())
        failure = std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::noReachableRegion));
    if (failure) {
        state = ConnectionState::error(messageFor(failure));
        co_return false;
    }

    disconnectWasRequested = false;
    automaticRecoveryInProgress = true;
    state = ConnectionState::connecting();
    for (std::size_t attempt = 0; attempt < candidates.size(); ++attempt) {
        const VPNRegion& candidate = candidates[attempt];
        reconcilePendingFailedTunnelLease();
        TunnelConnectionContext context{candidate, *accountId, *deviceId, *sessionToken, mode, std::nullopt};
        try {
            PreparedTunnelAttempt prepared =
                co_await prepareTunnelAttempt(context, static_cast<std::int64_t>(attempt), preferences);
            co_await installAndStartTunnel(std::move(prepared), context);
            activeEgressMode = mode;
            activeRegion = candidate;
            automaticRecoveryInProgress = false;
            attemptHistory.clearConnectionFailures();
            co_return true;
        } catch (...) {
            failure = std::current_exception();
        }
        attemptHistory.recordConnectionFailure(failure);
        attemptHistory.recordRegionFailure(candidate.id);
        try {
            co_await cleanUpFailedTunnel(nullptr, std::nullopt);
        } catch (...) {
            // The failed lease stays where the clean-up left it; the next attempt reconciles it.
        }
        if (disconnectWasRequested)
            break;
    }
    automaticRecoveryInProgress = false;
    activeRegion = std::nullopt;
    state = ConnectionState::error(messageFor(failure));
    co_return false;
}

Task<bool> VPNController::autoConnectIfPreferred(VPNRegion region, std::vector<VPNRegion> availableRegions,
                                                 std::optional<std::string> accountId,
                                                 std::optional<std::string> deviceId,
                                                 std::optional<std::string> sessionToken, bool dataUseAccepted,
                                                 bool connectionAllowed)
{
    if (accountLifecycleTunnelOwner() || !dataUseAccepted || !connectionAllowed || !accountId || !deviceId ||
        !sessionToken)
        co_return false;
    if (!shouldAutoConnect(loadConnectionPreferences()))
        co_return false;
    if (state() != ConnectionState::disconnected())
        co_return false;
    if (accountLifecycleTunnelOwner() || legacyDedicatedTunnelRetirementPending || connectionCommandInFlight() ||
        !state().isIdle())
        co_return false;
    connectionCommandInFlight = true;
    const bool connected = co_await connect(std::move(region), std::move(availableRegions), std::move(accountId),
                                            std::move(deviceId), std::move(sessionToken), std::nullopt,
                                            DedicatedIPEgressMode::shared);
    connectionCommandInFlight = false;
    retryPendingRevocations();
    co_return connected;
}

} // namespace korvel
