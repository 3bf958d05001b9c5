#pragma once

#include "platform/errors/KorvelError.h"

#include <cstdint>
#include <exception>
#include <string>

namespace korvel {

// The error of the tunnel host's checks and packet cores. The reason of a rejection is for diagnostics
// only; the user sees the case's own description.
class TunnelCoreError : public KorvelError {
public:
    enum class Case {
        coreArtifactMismatch,
        nativeBridgeStartFailed,
        nativeBridgeCountersFailed,
        nativeBridgeIncompatibleABI,
        runtimePolicyRejected,
        unsupportedAdapter,
        configExpired,
        networkRecoveryTimedOut,
        configSignatureInvalid,
        configSignatureUnsupported,
        configSigningKeyMissing,
        coreArtifactMissing,
        nativeBridgeUnavailable,
        nativeBridgeConfigurationInvalid,
        nativeBridgeAlreadyRunning,
        mockFallbackNotAllowed,
        coreBinaryChanged,
    };

    static TunnelCoreError coreArtifactMismatch(std::string reason)
    {
        return {Case::coreArtifactMismatch, std::move(reason), 0};
    }
    // The installed core is not the file its manifest pins; the reason names the file and both digests.
    static TunnelCoreError coreBinaryChanged(std::string reason)
    {
        return {Case::coreBinaryChanged, std::move(reason), 0};
    }
    static TunnelCoreError nativeBridgeStartFailed(std::int32_t code)
    {
        return {Case::nativeBridgeStartFailed, {}, code};
    }
    static TunnelCoreError nativeBridgeCountersFailed(std::int32_t code)
    {
        return {Case::nativeBridgeCountersFailed, {}, code};
    }
    static TunnelCoreError nativeBridgeIncompatibleABI(std::int32_t value)
    {
        return {Case::nativeBridgeIncompatibleABI, {}, value};
    }
    static TunnelCoreError runtimePolicyRejected(std::string reason)
    {
        return {Case::runtimePolicyRejected, std::move(reason), 0};
    }

    // For the cases without a payload.
    explicit TunnelCoreError(Case c) : case_(c) {}

    Case kind() const { return case_; }
    // The text of coreArtifactMismatch, coreBinaryChanged and runtimePolicyRejected; empty for the other cases.
    const std::string& reason() const { return reason_; }
    // The code or value of the three native-bridge cases that carry one; 0 for the other cases.
    std::int32_t code() const { return code_; }

    std::string errorDescription() const override;

private:
    TunnelCoreError(Case c, std::string reason, std::int32_t code) : case_(c), reason_(std::move(reason)), code_(code)
    {
    }

    Case case_;
    std::string reason_;
    std::int32_t code_ = 0;
};

// A start's failure as the tunnel service hands it on to the log and the application: a core that is not the file
// its manifest pins becomes VPNConnectionError(coreChanged) naming the file and both digests; any other error is
// given back as it is.
std::exception_ptr tunnelStartFailure(const std::exception_ptr& error);

} // namespace korvel
