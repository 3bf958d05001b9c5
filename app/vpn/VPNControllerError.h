#pragma once

#include "platform/errors/KorvelError.h"

#include <cstddef>
#include <functional>
#include <string>

namespace korvel {

// Failures of the VPN controller's commands. Each case has one fixed English message in every interface
// language: failure classification reads it, so a failure always yields the same reason. The interface shows
// a text of the language's copy instead (customerFacingErrorMessage).
class VPNControllerError : public KorvelError {
public:
    enum class Case {
        deviceSessionMissing,
        networkUnavailable,
        noReachableRegion,
        connectionInterrupted,
        connectionTimedOut,
        configurationUnavailable,
        installedConfigurationStale,
        onDemandSuppressionFailed,
        runtimePolicyRejected,
        runtimeDiagnosticsUnavailable,
        dataPlaneAuthenticationFailed,
    };

    explicit VPNControllerError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const VPNControllerError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// A step that needs the tunnel configuration and finds it missing.
[[noreturn]] inline void throwConfigurationUnavailable()
{
    throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
}

} // namespace korvel

template <> struct std::hash<korvel::VPNControllerError> {
    std::size_t operator()(const korvel::VPNControllerError& error) const noexcept
    {
        return std::hash<int>()(static_cast<int>(error.kind()));
    }
};
