/*
 * Turns a refusal's case into one English sentence with the stored detail behind it.
 */
#include "platform/vpn/VPNConnectionError.h"

namespace korvel::platform {

std::string VPNConnectionError::errorDescription() const
{
    switch (kind) {
    case Case::configurationInvalid:
        return "The VPN configuration is invalid: " + detail;
    case Case::configurationDisabled:
        return "The VPN configuration is not enabled: " + detail;
    case Case::stopping:
        return "The VPN tunnel is still stopping: " + detail;
    case Case::notRunning:
        return "The VPN tunnel is not running: " + detail;
    case Case::serviceUnavailable:
        return "The VPN service is unavailable: " + detail;
    case Case::notPermitted:
        return "The VPN tunnel belongs to another user: " + detail;
    case Case::killSwitchUnavailable:
        return "The kill switch cannot block traffic outside the VPN: " + detail;
    // The detail is already a full sentence from the provider, so no prefix is added.
    case Case::providerFailed:
        return detail;
    case Case::coreChanged:
        return "The installed WireGuard core is not the file its manifest pins: " + detail;
    }
    // Reached only when kind holds a value outside the enumeration; without a default label the
    // compiler can warn about a case the switch leaves out.
    return detail;
}

} // namespace korvel::platform
