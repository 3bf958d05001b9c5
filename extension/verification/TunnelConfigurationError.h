#pragma once

#include "platform/errors/KorvelError.h"

namespace korvel {

// A VPN profile that lacks the tunnel configuration or the device's key reference.
class TunnelConfigurationError : public KorvelError {
public:
    enum class Case { missingConfiguration, invalidReviewSafeClientPublicKey };
    explicit TunnelConfigurationError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const TunnelConfigurationError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

} // namespace korvel
