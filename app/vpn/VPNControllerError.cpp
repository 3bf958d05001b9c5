#include "app/vpn/VPNControllerError.h"

namespace korvel {

std::string VPNControllerError::errorDescription() const
{
    switch (case_) {
    case Case::deviceSessionMissing:
        return "This device has no session with the service.";
    case Case::networkUnavailable:
        return "The network is not available.";
    case Case::noReachableRegion:
        return "No region could be reached.";
    case Case::connectionInterrupted:
        return "The connection was interrupted.";
    case Case::connectionTimedOut:
        return "The connection timed out.";
    case Case::configurationUnavailable:
        return "No tunnel configuration is available.";
    case Case::installedConfigurationStale:
        return "The installed VPN configuration is out of date.";
    case Case::onDemandSuppressionFailed:
        return "Automatic connection could not be paused.";
    case Case::runtimePolicyRejected:
        return "The tunnel refused its runtime policy.";
    case Case::runtimeDiagnosticsUnavailable:
        return "The tunnel did not report its state.";
    case Case::dataPlaneAuthenticationFailed:
        return "The tunnel could not confirm its connection.";
    }
    return {};
}

} // namespace korvel
