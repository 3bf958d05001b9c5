#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"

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

} // namespace korvel
