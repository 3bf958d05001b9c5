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
    bool operator==(const TunnelConfigurationError&) const = default;

private:
    Case case_;
};

} // namespace korvel
