/*
 * Maps the stored case to its fixed English sentence in one switch, where each branch returns at
 * once.
 */
#include "app/vpn/VPNControllerError.h"

namespace korvel {

std::string VPNControllerError::errorDescription() const
{
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // at a case added to the enumeration but not here. Such a case would still compile and would
    // give the general sentence at the end, which tells the reader nothing about the cause.
    switch (case_) {
    case Case::deviceSessionMissing:
        return "Open korvelVPN once more, then connect again.";
    case Case::networkUnavailable:
        return "No internet connection is available yet.";
    case Case::noReachableRegion:
        return "No available location could finish connecting.";
    case Case::connectionInterrupted:
        return "The connection was interrupted before it finished.";
    case Case::connectionTimedOut:
        return "The connection timed out before protection became active.";
    case Case::configurationUnavailable:
        return "The protection settings could not be verified after saving.";
    case Case::installedConfigurationStale:
        return "The installed protection profile is no longer valid.";
    case Case::onDemandSuppressionFailed:
        return "Automatic reconnect could not be disabled safely. Try again.";
    case Case::runtimePolicyRejected:
        return "This connection could not start with the required protection.";
    case Case::runtimeDiagnosticsUnavailable:
        return "Connection details are not available yet.";
    case Case::dataPlaneAuthenticationFailed:
        return "The secure data path could not be verified.";
    }
    // Only reachable with a value outside the enumeration; the message is never empty.
    return "The connection could not be completed.";
}

} // namespace korvel
