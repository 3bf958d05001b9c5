#include "extension/core/TunnelCoreError.h"

#include "platform/vpn/VPNConnectionError.h"

namespace korvel {

std::string TunnelCoreError::errorDescription() const
{
    switch (case_) {
    case Case::coreArtifactMismatch:
        return "Protection setup does not match the latest approved profile. Reconnect or contact support.";
    case Case::coreBinaryChanged:
        return "The protection component of this installation was changed after it was built. Please reinstall "
               "korvelVPN or contact support.";
    case Case::nativeBridgeStartFailed:
        return "Protection did not start successfully. Code: " + std::to_string(code_) + ".";
    case Case::nativeBridgeCountersFailed:
        return "Connection activity could not be refreshed. Code: " + std::to_string(code_) + ".";
    case Case::nativeBridgeIncompatibleABI:
        return "This app version is not compatible with the installed protection component. Please update korvelVPN.";
    case Case::runtimePolicyRejected:
        return "This protection profile did not pass korvelVPN safety checks. Reconnect to receive a fresh profile.";
    case Case::unsupportedAdapter:
        return "This app version cannot use the assigned protection profile. Please update korvelVPN.";
    case Case::configExpired:
        return "Your protection profile expired. Reconnect to refresh it.";
    case Case::networkRecoveryTimedOut:
        return "The connection did not recover after your network changed. Please reconnect.";
    case Case::configSignatureInvalid:
        return "Your protection profile could not be verified. Reconnect or contact support.";
    case Case::configSignatureUnsupported:
        return "This protection profile is not available in this app version. Please update korvelVPN.";
    case Case::configSigningKeyMissing:
        return "This app version cannot verify your protection profile. Please update korvelVPN.";
    case Case::coreArtifactMissing:
        return "Protection is not available in this installation. Please reinstall korvelVPN or contact support.";
    case Case::nativeBridgeUnavailable:
        return "Protection could not start on this device. Please update korvelVPN or contact support.";
    case Case::nativeBridgeConfigurationInvalid:
        return "Protection setup could not be prepared. Reconnect or contact support.";
    case Case::nativeBridgeAlreadyRunning:
        return "Protection is already starting. Please wait a moment and try again.";
    case Case::mockFallbackNotAllowed:
        return "Protection is not available in this installation. Please install the latest korvelVPN release or "
               "contact support.";
    }
    return {};
}

std::exception_ptr tunnelStartFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TunnelCoreError& core) {
        if (core.kind() == TunnelCoreError::Case::coreBinaryChanged)
            return std::make_exception_ptr(
                platform::VPNConnectionError(platform::VPNConnectionError::Case::coreChanged, core.reason()));
    } catch (...) {
    }
    return error;
}

} // namespace korvel
