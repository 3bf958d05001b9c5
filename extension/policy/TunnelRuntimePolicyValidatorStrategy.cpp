// Connection strategy, protocol fallback and resilience stages of the runtime policy.
#include "extension/policy/RuntimePolicyChecks.h"
#include "extension/policy/TunnelRuntimePolicyValidator.h"

#include <cmath>

namespace korvel {

using namespace policycheck;

namespace {

const std::vector<std::string>& reservedSlotNames()
{
    static const std::vector<std::string> names = {"wireguard", "hysteria2", "tuic"};
    return names;
}

bool holdsRequiredFailureCodes(const std::vector<std::string>& codes)
{
    return containsAll(codes,
                       {"timeout", "tls", "dns", "connect_retry", "network_reasserted", "probe_failed", "capacity"});
}

bool isFlexiblePort(const TunnelFallback& f)
{
    return f.protocolName == TunnelRuntimePolicyValidator::flexiblePortFallbackName;
}
bool isActive(const TunnelFallback& f)
{
    return f.enabled && f.readiness == "active";
}
bool isReserved(const TunnelFallback& f)
{
    return !f.enabled && f.readiness == "reserved";
}
bool isProvenFlexiblePort(const TunnelFallback& f)
{
    return isFlexiblePort(f) && isActive(f) && f.activation == "signed_same_session_flexible_port" &&
           f.evidenceGate == "domain_backed_listener_attestation";
}

} // namespace

// ---- Connection strategy ----

void TunnelRuntimePolicyValidator::validateConnectionStrategy() const
{
    const TunnelConnectionStrategy& s = configuration.connectionStrategy;
    const auto& backoff = s.retryBackoffMs;
    const bool nonDecreasing = std::is_sorted(backoff.begin(), backoff.end());
    validateProtocolFallbacks();
    validateProtocolLanes();
    validateProbeSecurityAndResilience();
    validateProbePlan();
    validateSecondaryProbes();
    validateRecoveryPolicy();
    validateStrategyParameters(backoff, nonDecreasing);
    if (s.networkClass == "restricted") {
        require(backoff.size() >= 4 && s.failureDetection.fastFailover &&
                    s.failureDetection.minHealthySuccessRate >= 0.8,
                "restricted network strategy too weak");
    }
}

void TunnelRuntimePolicyValidator::validateProtocolLanes() const
{
    const TunnelConnectionStrategy& s = configuration.connectionStrategy;
    require(s.reviewSafeDefault == "wireguard-compatible" && isOneOf(s.activeLane, {reviewSafeLane, restrictedLane}) &&
                s.activeLane == configuration.runtimeLane.selectedLane,
            "review-safe lane missing");
    const auto find = [&](std::string_view id) -> const TunnelProtocolLane* {
        for (const auto& lane : s.protocolLanes) {
            if (lane.id == id)
                return &lane;
        }
        return nullptr;
    };
    const bool baselineActive = configuration.reviewSafeBaseline.status == "active_signed_artifact_required";
    const TunnelProtocolLane* reviewSafe = find(reviewSafeLane);
    require(reviewSafe && reviewSafe->transport == "wireguard-compatible" &&
                reviewSafe->activation == (baselineActive ? "automatic" : "reserved") &&
                reviewSafe->visibility == "hidden" && reviewSafe->appStoreRisk == "standard_vpn" &&
                reviewSafe->requiresArtifactAttestation,
            "review-safe lane unsafe");
    const TunnelProtocolLane* restricted = find(restrictedLane);
    require(restricted && restricted->transport == "xray-reality-vless" && restricted->activation == "automatic" &&
                restricted->visibility == "hidden" && restricted->appStoreRisk == "requires_core_attestation" &&
                restricted->requiresArtifactAttestation,
            "restricted-network lane unsafe");
    require(s.activeLane != reviewSafeLane || baselineActive, "active review-safe baseline missing");
}

void TunnelRuntimePolicyValidator::validateProbePlan() const
{
    const TunnelConnectionStrategy& s = configuration.connectionStrategy;
    bool matches = !s.probePlan.empty() && s.probePlan.size() == s.probeOrder.size();
    for (std::size_t i = 0; matches && i < s.probePlan.size(); ++i) {
        matches = s.probePlan[i].protocolName == s.probeOrder[i];
    }
    require(matches, "unsafe probe plan");
    validatePrimaryProbe(s.probePlan.front());
}

void TunnelRuntimePolicyValidator::validatePrimaryProbe(const TunnelProbeStep& step) const
{
    require(step.protocolName == "reality-vless" && step.stage == "primary" && step.enabled &&
                step.customerLabel == "fastest" &&
                step.timeoutMs == configuration.connectionStrategy.failureDetection.connectTimeoutMs &&
                (step.maxAttempts == 1 || step.maxAttempts == 2) && !step.signalOnly,
            "unsafe primary probe");
}

void TunnelRuntimePolicyValidator::validateSecondaryProbes() const
{
    const auto& plan = configuration.connectionStrategy.probePlan;
    if (plan.size() <= 1)
        return;
    const std::vector<std::string> reserved = reservedFallbackNames();
    const std::vector<std::string> active = activeFallbackNames();
    for (std::size_t i = 1; i < plan.size(); ++i) {
        const TunnelProbeStep& step = plan[i];
        if (contains(reserved, step.protocolName)) {
            require(step.stage == "reserved" && !step.enabled && step.customerLabel == "standby" &&
                        step.timeoutMs == 0 && step.maxAttempts == 0 && step.signalOnly,
                    "unsafe reserved probe");
            continue;
        }
        require(active.size() == 1 && active.front() == flexiblePortFallbackName, "unissued probe protocol");
        require(step.protocolName == flexiblePortFallbackName, "unissued probe protocol");
        require(configuration.dataPlanePolicy.schemaVersion == 2, "unsafe flexible-port probe");
        require(step.stage == "restricted_fallback" && step.enabled && step.customerLabel == "stabilizing" &&
                    step.timeoutMs == 4500 && step.maxAttempts == 1 && !step.signalOnly,
                "unsafe flexible-port probe");
    }
}

void TunnelRuntimePolicyValidator::validateRecoveryPolicy() const
{
    const TunnelConnectionStrategy& s = configuration.connectionStrategy;
    const TunnelRecoveryPolicy& r = s.recoveryPolicy;
    constexpr const char* reason = "weak recovery policy";
    require(r.keepTrafficBlockedDuringReconnect && !r.exposeProtocolNamesToCustomer &&
                r.customerFailureMessage == "switching_to_stable_route" &&
                holdsRequiredFailureCodes(r.rotateNodeAfterFailureCodes),
            reason);
    if (s.networkClass == "restricted") {
        require(r.maxSameNodeFailures == 1 && !r.stickyPreferredRegionOnManualSelect, reason);
    } else {
        require(r.maxSameNodeFailures == 2 && r.stickyPreferredRegionOnManualSelect, reason);
    }
}

void TunnelRuntimePolicyValidator::validateStrategyParameters(const std::vector<std::int64_t>& backoff,
                                                              bool isNonDecreasing) const
{
    const TunnelConnectionStrategy& s = configuration.connectionStrategy;
    const TunnelFailureDetection& d = s.failureDetection;
    const double rate = d.minHealthySuccessRate;
    require(s.mode == "smart" && s.primary == "reality-vless" && s.restrictedNetworkMode == "automatic" &&
                isOneOf(s.networkClass, {"standard", "restricted"}) &&
                isOneOf(s.routingCohort, {"global", "apac", "north_america", "europe", "oceania", "restricted_edge"}) &&
                isOneOf(s.accessNetwork, {"unknown", "wifi", "cellular", "wired"}) &&
                s.signalPrivacyScope == "coarse_cohort_only" && !s.probeOrder.empty() &&
                s.probeOrder.front() == "reality-vless" && !contains(s.probeOrder, "https-fallback") &&
                backoff.size() >= 3 && isNonDecreasing && backoff.front() >= 250 && backoff.back() <= 10000 &&
                s.rotateNodeOnFailure && s.hideProtocolNames && s.ipv6Policy == "block_until_verified" &&
                s.dnsStrategy == "in_tunnel_private" && d.connectTimeoutMs <= 15000 &&
                d.tlsHandshakeTimeoutMs <= 8000 && d.dnsTimeoutMs <= 5000 && d.retryBudget >= 3 && d.retryBudget <= 5 &&
                !std::isnan(rate) && rate >= 0.7 && s.camouflage.serverNamePinned && s.camouflage.shortIdPinned &&
                s.camouflage.tlsFingerprintRotation == "client_hint" && s.camouflage.avoidProtocolDisclosure,
            "weak connection strategy");
}

// ---- Protocol fallbacks ----

std::vector<std::string> TunnelRuntimePolicyValidator::activeFallbackNames() const
{
    std::vector<std::string> names;
    for (const auto& f : configuration.fallbacks) {
        if (isActive(f))
            names.push_back(f.protocolName);
    }
    return names;
}

std::vector<std::string> TunnelRuntimePolicyValidator::reservedFallbackNames() const
{
    std::vector<std::string> names;
    for (const auto& f : configuration.fallbacks) {
        if (isReserved(f))
            names.push_back(f.protocolName);
    }
    return names;
}

bool TunnelRuntimePolicyValidator::hasReservedFallback(std::string_view name, std::string_view activation,
                                                       std::string_view evidenceGate) const
{
    return std::any_of(configuration.fallbacks.begin(), configuration.fallbacks.end(), [&](const TunnelFallback& f) {
        return isReserved(f) && f.protocolName == name && f.activation == activation && f.evidenceGate == evidenceGate;
    });
}

void TunnelRuntimePolicyValidator::validateProtocolFallbacks() const
{
    std::vector<std::string> names;
    for (const auto& f : configuration.fallbacks)
        names.push_back(f.protocolName);
    validateFallbackSlots(configuration.coreProfile.fallbackProtocols, names, activeFallbackNames(),
                          reservedFallbackNames());
    validateActiveFallbackProof();
    validateReservedFallbacks();
    validateFallbackActivation();
}

void TunnelRuntimePolicyValidator::validateFallbackSlots(const std::vector<std::string>& fallbackProtocols,
                                                         const std::vector<std::string>& names,
                                                         const std::vector<std::string>& active,
                                                         const std::vector<std::string>& reserved) const
{
    const bool schema2 = configuration.dataPlanePolicy.schemaVersion == 2;
    std::vector<std::string> expected;
    if (schema2)
        expected.emplace_back(flexiblePortFallbackName);
    expected.insert(expected.end(), reservedSlotNames().begin(), reservedSlotNames().end());
    std::vector<std::string> expectedProtocols = {"reality-vless"};
    expectedProtocols.insert(expectedProtocols.end(), expected.begin(), expected.end());
    const std::vector<std::string> expectedActive =
        schema2 ? std::vector<std::string>{std::string(flexiblePortFallbackName)} : std::vector<std::string>{};
    require(matchesAsSets(fallbackProtocols, expectedProtocols) && matchesAsSets(names, expected) &&
                matchesAsSets(active, expectedActive) && matchesAsSets(reserved, reservedSlotNames()),
            "protocol fallback slots missing");
}

void TunnelRuntimePolicyValidator::validateActiveFallbackProof() const
{
    const auto& fallbacks = configuration.fallbacks;
    if (configuration.dataPlanePolicy.schemaVersion == 2) {
        require(std::count_if(fallbacks.begin(), fallbacks.end(), isActive) == 1 &&
                    std::any_of(fallbacks.begin(), fallbacks.end(), isProvenFlexiblePort),
                "unproven active fallback present");
    } else {
        require(std::all_of(fallbacks.begin(), fallbacks.end(), isReserved), "unproven active fallback present");
    }
}

void TunnelRuntimePolicyValidator::validateReservedFallbacks() const
{
    require(hasReservedFallback("wireguard", "reserved_until_review_safe_artifact",
                                "commercial_or_legal_core_attestation") &&
                hasReservedFallback("hysteria2", "reserved_until_artifact_and_leak_evidence",
                                    "staging_leak_and_kill_switch_evidence") &&
                hasReservedFallback("tuic", "reserved_until_artifact_and_leak_evidence",
                                    "staging_leak_and_kill_switch_evidence"),
            "protocol fallback slots missing");
}

void TunnelRuntimePolicyValidator::validateFallbackActivation() const
{
    constexpr const char* reason = "protocol fallback slots missing";
    const auto& fallbacks = configuration.fallbacks;
    const bool schema2 = configuration.dataPlanePolicy.schemaVersion == 2;
    const auto proven = std::count_if(fallbacks.begin(), fallbacks.end(), isProvenFlexiblePort);
    for (const auto& f : fallbacks) {
        if (f.enabled) {
            require(isFlexiblePort(f) && schema2 && proven == 1, reason);
        } else {
            require(f.readiness == "reserved", reason);
        }
    }
    require(proven == (schema2 ? 1 : 0), reason);
}

// ---- Resilience ----

void TunnelRuntimePolicyValidator::validateProbeSecurityAndResilience() const
{
    validateResiliencePolicy();
    validateResilienceFallbackSlots();
    const TunnelProbeSecurityPolicy& probe = configuration.resiliencePolicy.probeSecurity;
    const TunnelConnectionStrategy& s = configuration.connectionStrategy;
    require(probe.blockTrafficDuringProbe && probe.directFallback == "forbidden" && !probe.localNetworkBypass &&
                !configuration.routePolicy.allowLocalNetwork && !probe.protocolNamesVisibleToCustomer &&
                s.hideProtocolNames && !s.recoveryPolicy.exposeProtocolNamesToCustomer,
            "probe policy is not fail-closed");
    validateResilienceFailover();
    const TunnelResilienceCamouflagePolicy& rc = configuration.resiliencePolicy.camouflage;
    require(rc.serverNamePinned == s.camouflage.serverNamePinned && rc.shortIdPinned == s.camouflage.shortIdPinned &&
                rc.tlsFingerprintRotation == s.camouflage.tlsFingerprintRotation &&
                rc.clientFingerprint == s.tlsFingerprint && rc.avoidProtocolDisclosure &&
                s.camouflage.avoidProtocolDisclosure,
            "unsafe resilience camouflage");
    validateResilienceEvidenceGate();
}

void TunnelRuntimePolicyValidator::validateResiliencePolicy() const
{
    const TunnelResiliencePolicy& r = configuration.resiliencePolicy;
    const TunnelSamePathAdaptationPolicy& a = r.samePathAdaptation;
    require(r.mode == "smart_fail_closed" && r.customerFacingMode == "smart_location" &&
                r.primaryTransport == configuration.connectionStrategy.primary && a.kind == "reality_tls_fingerprint" &&
                a.mechanism == "signed_profile_reissue" && !a.independentFailureDomain && !a.availabilityEvidence &&
                a.fallbackClaim == "forbidden" && matchesAsSets(r.reservedTransports, reservedSlotNames()),
            "unsafe resilience policy");
}

void TunnelRuntimePolicyValidator::validateResilienceFallbackSlots() const
{
    const TunnelResiliencePolicy& r = configuration.resiliencePolicy;
    const auto& fallbacks = configuration.fallbacks;
    const bool schema2 = configuration.dataPlanePolicy.schemaVersion == 2;
    std::vector<std::string> names;
    for (const auto& f : fallbacks)
        names.push_back(f.protocolName);
    std::vector<std::string> expectedNames;
    if (schema2)
        expectedNames.emplace_back(flexiblePortFallbackName);
    expectedNames.insert(expectedNames.end(), reservedSlotNames().begin(), reservedSlotNames().end());
    const std::vector<std::string> expectedActive =
        schema2 ? std::vector<std::string>{std::string(flexiblePortFallbackName)} : std::vector<std::string>{};
    const std::vector<std::string>& expectedReserved = schema2 ? r.reservedTransports : reservedSlotNames();
    require(matchesAsSets(names, expectedNames) && matchesAsSets(activeFallbackNames(), expectedActive) &&
                matchesAsSets(reservedFallbackNames(), expectedReserved),
            "unsafe fallback slots");
    for (const std::string& transport : r.reservedTransports) {
        const auto it = std::find_if(fallbacks.begin(), fallbacks.end(),
                                     [&](const TunnelFallback& f) { return f.protocolName == transport; });
        require(it != fallbacks.end() && !it->enabled && it->readiness == "reserved" &&
                    isOneOf(it->evidenceGate,
                            {"commercial_or_legal_core_attestation", "staging_leak_and_kill_switch_evidence"}),
                "reserved fallback not reserved");
    }
    if (schema2) {
        const auto it = std::find_if(fallbacks.begin(), fallbacks.end(), isFlexiblePort);
        require(it != fallbacks.end() && isProvenFlexiblePort(*it), "unsafe active flexible-port fallback");
    }
}

void TunnelRuntimePolicyValidator::validateResilienceFailover() const
{
    const TunnelFailoverPolicy& f = configuration.resiliencePolicy.failover;
    const TunnelConnectionStrategy& s = configuration.connectionStrategy;
    const bool restricted = s.networkClass == "restricted";
    require(holdsRequiredFailureCodes(f.triggerFailureCodes) &&
                sameSet(f.triggerFailureCodes, s.recoveryPolicy.rotateNodeAfterFailureCodes) &&
                f.restrictedNetworkRetryBudget == 4 && f.standardRetryBudget == 3 &&
                s.failureDetection.retryBudget ==
                    (restricted ? f.restrictedNetworkRetryBudget : f.standardRetryBudget) &&
                f.maxSameNodeFailuresRestricted == 1 && f.maxSameNodeFailuresStandard == 2 &&
                s.recoveryPolicy.maxSameNodeFailures ==
                    (restricted ? f.maxSameNodeFailuresRestricted : f.maxSameNodeFailuresStandard) &&
                f.rotateNodeOnHardFailure && s.rotateNodeOnFailure,
            "weak resilience failover");
}

void TunnelRuntimePolicyValidator::validateResilienceEvidenceGate() const
{
    const TunnelResilienceEvidenceGate& g = configuration.resiliencePolicy.evidenceGate;
    require(g.reservedFallbackActivation == "server_signed_policy_after_artifact_attestation" &&
                g.restrictedNetworkClaims == "blocked_until_staging_leak_and_core_evidence" &&
                g.publicCopyMode == "generic_smart_location_only",
            "unsafe resilience evidence gate");
}

} // namespace korvel
