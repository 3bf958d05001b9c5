#pragma once

#include "platform/errors/KorvelError.h"

#include <string>

namespace korvel {

// Failures of the VPN controller's commands.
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

} // namespace korvel
