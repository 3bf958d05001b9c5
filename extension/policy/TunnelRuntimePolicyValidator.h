#pragma once

#include "shared/tunnel/TunnelConfiguration.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

// The fail-closed gate every tunnel configuration passes before a core runs: the configuration must have the
// one narrow shape this tunnel host accepts. The first failed rule throws TunnelCoreError::runtimePolicyRejected
// with a fixed reason; nothing is repaired or defaulted.
struct TunnelRuntimePolicyValidator {
    // Held by reference: the check runs within the caller's expression and copies nothing.
    const TunnelConfiguration& configuration;
    // True only for an app-review fallback profile without a required artefact in a build that allows the mock
    // core; the caller works it out.
    bool allowsAppReviewFallback = false;
    // Where the runtime digests keep the texts of the sections the signed payload covers too; null writes them
    // afresh.
    CanonicalTextCache* canonicalTexts = nullptr;

    void validate() const;

    // Core binding and Reality profile.
    void validateCoreBinding() const;
    void validateAuthenticatedCanary() const;
    void validateRealityProfile() const;
    void validateRealityMaterial() const;

    // DNS, routes and privacy.
    void validateDNSPolicy() const;
    void validateRoutePolicy() const;
    void validatePrivacyPolicy() const;

    // Runtime lane, review-safe baseline and core plan.
    void validateRuntimeLane() const;
    void validateReviewSafeBaseline() const;
    void validateCorePlan(const TunnelCoreProductionPlan& plan) const;
    // The review-safe and the restricted lane requirement.
    std::pair<TunnelCoreLaneRequirement, TunnelCoreLaneRequirement>
    laneRequirements(const TunnelCoreProductionPlan& plan) const;
    void validateLaneEvidence(const TunnelCoreLaneRequirement& reviewSafe,
                              const TunnelCoreLaneRequirement& restricted) const;

    // Lane artefacts and the selected runtime.
    void validateLaneArtifacts() const;
    void validateSelectedRuntime() const;
    void validateRestrictedArtifact(const TunnelCoreArtifact& artifact) const;
    void validateReviewSafeArtifact(const TunnelCoreArtifact& artifact) const;

    // Connection strategy.
    void validateConnectionStrategy() const;
    void validateProtocolLanes() const;
    void validateProbePlan() const;
    void validatePrimaryProbe(const TunnelProbeStep& step) const;
    void validateSecondaryProbes() const;
    void validateRecoveryPolicy() const;
    void validateStrategyParameters(const std::vector<std::int64_t>& retryBackoffMs, bool isNonDecreasing) const;

    // Protocol fallbacks and resilience.
    void validateProtocolFallbacks() const;
    void validateFallbackSlots(const std::vector<std::string>& fallbackProtocols, const std::vector<std::string>& names,
                               const std::vector<std::string>& active, const std::vector<std::string>& reserved) const;
    void validateActiveFallbackProof() const;
    void validateReservedFallbacks() const;
    void validateFallbackActivation() const;
    std::vector<std::string> activeFallbackNames() const;
    std::vector<std::string> reservedFallbackNames() const;
    bool hasReservedFallback(std::string_view name, std::string_view activation, std::string_view evidenceGate) const;
    void validateProbeSecurityAndResilience() const;
    void validateResiliencePolicy() const;
    void validateResilienceFallbackSlots() const;
    void validateResilienceFailover() const;
    void validateResilienceEvidenceGate() const;

    // Data plane.
    void validatePrimaryDataPlaneBinding(const TunnelDataPlanePathBinding& binding) const;
    void validateSinglePathDataPlanePolicy(const TunnelDataPlanePolicy& policy) const;
    void validateFlexiblePortDataPlanePolicy(const TunnelDataPlanePolicy& policy) const;
    void validateFlexiblePortFallbackBinding(const TunnelDataPlanePathBinding& fallback,
                                             const TunnelDataPlanePathBinding& primary,
                                             const TunnelDataPlaneXrayRuntimeProfile& runtimeProfile) const;
    void validateFlexiblePortRegisteredConfiguration(const XrayRealityConfiguration& runtimeXray) const;
    void validateNodeSelectionPolicy() const;
    static bool isFailClosedFailoverBudget(const TunnelDataPlaneFailoverBudget& budget);
    static bool coreProfilesMatchExceptXray(const TunnelCoreProfile& a, const TunnelCoreProfile& b);

    // Predicates shared with the provider's checks.
    static bool isConcreteTimestamp(std::string_view text);
    static bool isPublicHostName(std::string_view text);
    static bool isPublicIPv4Address(std::string_view text);
    // A global unicast IPv6 address, outside the blocks for documentation, protocol use and embedded IPv4.
    static bool isPublicIPv6Address(std::string_view text);
    static bool isPrivateIPv4Address(std::string_view text);
    static bool isReviewSafeInterfaceValid(const TunnelConfiguration& configuration);
    static bool isReviewSafeClientAddress(std::string_view text);
    static bool isAllowedSelectionReason(std::string_view reason, std::string_view networkClass);
    // Whether the text holds one of the placeholder words, ignoring case.
    static bool containsPlaceholder(std::string_view text);

    static constexpr std::string_view reviewSafeLane = "review_safe_standard";
    static constexpr std::string_view restrictedLane = "restricted_network_resilience";
    static constexpr std::string_view flexiblePortFallbackName = "reality-vless-flexible-port";
};

} // namespace korvel
