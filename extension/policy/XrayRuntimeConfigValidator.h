#pragma once

#include "platform/json/Json.h"
#include "shared/tunnel/TunnelConfiguration.h"

#include <optional>

namespace korvel {

// Checks that the Xray runtime document a core profile carries has the one narrow shape the signed configuration
// implies. The first difference throws TunnelCoreError::runtimePolicyRejected; a document that is not JSON
// throws the reader's DecodingError.
struct XrayRuntimeConfigValidator {
    // Both held by reference: the check runs within the caller's expression and copies nothing.
    const TunnelConfiguration& configuration;
    // The runtime profile of the path whose document is checked; null for the configuration's own core profile.
    const TunnelDataPlaneXrayRuntimeProfile* runtimeProfile = nullptr;

    void validate() const;

    // The rule tests of the routing step, on one rule object.
    bool isDNSRouteRule(const JsonValue& rule) const;
    bool isPrivateIPBlockRule(const JsonValue& rule) const;
    bool isSocksRouteRule(const JsonValue& rule) const;

private:
    const TunnelCoreProfile& selectedCoreProfile() const;
    const XrayRuntimeProfile& xrayRuntimeProfile() const { return selectedCoreProfile().xrayRuntime; }
    const XrayRealityConfiguration& selectedRealityConfiguration() const;

    JsonValue parseRuntimeDocument() const;
    void validateLogging(const JsonValue& document) const;
    void validateDNS(const JsonValue& document) const;
    void validateInbound(const JsonValue& document) const;
    const JsonValue& validateOutbounds(const JsonValue& document) const;
    void validateRealityStreamSettings(const JsonValue& outbound) const;
    void validateUser(const JsonValue& outbound) const;
    void validateFallbackEvidence(const JsonValue& document) const;
    void validateRouting(const JsonValue& document) const;
};

} // namespace korvel
