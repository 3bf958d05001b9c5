// Runtime lane, review-safe baseline, core plan, lane artefact and selected runtime stages of the runtime policy.
#include "extension/policy/RuntimePolicyChecks.h"
#include "extension/policy/TunnelRuntimePolicyValidator.h"

namespace korvel {

using namespace policycheck;

namespace {

constexpr std::string_view baselineActive = "active_signed_artifact_required";
constexpr std::string_view baselineReserved = "reserved_pending_artifact";

const std::vector<std::string>& requiredLaneEvidence()
{
    static const std::vector<std::string> evidence = {"app_store_distribution_rights",
                                                      "packet_callback_api",
                                                      "apple_team_signature",
                                                      "sbom",
                                                      "notice",
                                                      "binary_audit",
                                                      "no_gpl_family_runtime",
                                                      "no_private_apple_api",
                                                      "no_phone_home",
                                                      "no_customer_activity_logs"};
    return evidence;
}

// "^[A-Za-z0-9+/]{43}=$"
bool isBase64KeyText(std::string_view s)
{
    if (s.size() != 44 || s.back() != '=')
        return false;
    return std::all_of(s.begin(), s.end() - 1, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

} // namespace

void TunnelRuntimePolicyValidator::validateRuntimeLane() const
{
    const TunnelRuntimeLaneSelection& lane = configuration.runtimeLane;
    require(lane.customerFacingMode == "smart_location" && lane.activationSource == "signed_server_policy" &&
                lane.selectedBy == "signed_server_policy_network_class" &&
                isAllowedSelectionReason(lane.selectionReason, configuration.connectionStrategy.networkClass) &&
                lane.reviewSafeLane == reviewSafeLane && lane.reviewSafeTransport == "wireguard-compatible" &&
                isOneOf(lane.reviewSafeLaneReadiness,
                        {"reserved_pending_wireguard_artifact", "active_signed_wireguard_artifact"}) &&
                lane.restrictedLane == restrictedLane && lane.restrictedTransport == "xray-reality-vless" &&
                lane.restrictedLaneReadiness == "active_signed_artifact_required" &&
                lane.standardNetworkDefaultLane == reviewSafeLane &&
                lane.restrictedNetworkEscalationLane == restrictedLane && lane.appStoreReviewLane == reviewSafeLane &&
                lane.selectedLane == configuration.connectionStrategy.activeLane &&
                lane.selectedLane == configuration.corePlan.selectedRuntimeLane &&
                lane.appReviewPolicy == "no_post_review_core_swap" && !lane.customerVisibleProtocolNames &&
                lane.productionCoreRequirement == "commercial_packet_core_or_recorded_mpl_legal_review" &&
                lane.wireGuardBaselineRequiredForProduction,
            "unsafe runtime lane");
}

void TunnelRuntimePolicyValidator::validateReviewSafeBaseline() const
{
    const TunnelReviewSafeBaselineProfile& b = configuration.reviewSafeBaseline;
    const TunnelRuntimeLaneSelection& lane = configuration.runtimeLane;
    constexpr const char* reason = "review-safe baseline unsafe";
    const bool active = b.status == baselineActive;
    require(b.id == "review-safe-wireguard-baseline-v1" && b.laneId == reviewSafeLane &&
                b.laneId == lane.reviewSafeLane && b.transport == "wireguard-compatible" &&
                b.transport == lane.reviewSafeTransport,
            reason);
    if (active) {
        require(lane.reviewSafeLaneReadiness == "active_signed_wireguard_artifact" &&
                    b.activation == "signed_server_policy",
                reason);
    } else {
        require(b.status == baselineReserved && lane.reviewSafeLaneReadiness == "reserved_pending_wireguard_artifact" &&
                    b.activation == "reserved",
                reason);
    }
    require(b.artifactRequirement == "commercial_or_reviewed_oss", reason);
    require(b.endpoint.host == configuration.xray.address, reason);
    require((isPublicHostName(b.endpoint.host) || isPublicIPv4Address(b.endpoint.host)) && b.endpoint.port >= 1 &&
                b.endpoint.port <= 65535,
            reason);
    require(b.endpoint.source == "signed_node_policy", reason);
    require(b.interface.address == "leased_by_core", reason);
    require(b.interface.dns == "inherit_tunnel_dns_policy" &&
                b.interface.mtu == configuration.coreProfile.packetBridge.mtu,
            reason);
    require(b.interface.privateKey == "generated_inside_core_never_sent_to_api", reason);
    if (active) {
        require(b.peer.publicKey && !containsPlaceholder(*b.peer.publicKey) && isBase64KeyText(*b.peer.publicKey),
                reason);
    } else {
        require(!b.peer.publicKey, reason);
    }
    require(b.peer.allowedIps == configuration.routePolicy.includedRoutes, reason);
    require(b.peer.persistentKeepaliveSeconds >= 15 && b.peer.persistentKeepaliveSeconds <= 30, reason);
    require(b.peer.serverPeerRegistration == "short_lived_signed_profile", reason);
    require(b.privacy.clientPrivateKeyVisibility == "core_only" && b.privacy.sourceIpRetention == "not_stored" &&
                b.privacy.dnsQueryRetention == "disabled" && b.privacy.activityLogging == "disabled",
            reason);
    require(b.productionEvidence.appStoreDistributionRights == "required" &&
                b.productionEvidence.packetCallbackApi == "required" &&
                b.productionEvidence.appleTeamSignature == "required" && b.productionEvidence.noPostReviewCoreSwap,
            reason);
    require(lane.selectedLane != reviewSafeLane || active, "review-safe baseline required for active lane");
}

void TunnelRuntimePolicyValidator::validateCorePlan(const TunnelCoreProductionPlan& plan) const
{
    require(plan.customerFacingMode == "smart_location" && !plan.publicProtocolDisclosure &&
                plan.defaultReviewSafeLane == reviewSafeLane && plan.standardNetworkDefaultLane == reviewSafeLane &&
                plan.restrictedNetworkEscalationLane == restrictedLane && plan.appStoreReviewLane == reviewSafeLane &&
                plan.runtimeLaneSelection == "signed_server_policy_only" &&
                plan.selectedRuntimeLane == configuration.connectionStrategy.activeLane &&
                plan.releaseRequirement == "commercial_packet_core_or_recorded_mpl_legal_review" &&
                plan.noPostReviewCoreSwap &&
                plan.launchReadiness == "blocked_until_wireguard_baseline_and_restricted_core_attested" &&
                plan.laneRequirements.size() == 2,
            "weak core plan");
}

std::pair<TunnelCoreLaneRequirement, TunnelCoreLaneRequirement>
TunnelRuntimePolicyValidator::laneRequirements(const TunnelCoreProductionPlan& plan) const
{
    const auto find = [&](std::string_view laneId) -> const TunnelCoreLaneRequirement* {
        for (const auto& r : plan.laneRequirements) {
            if (r.laneId == laneId)
                return &r;
        }
        return nullptr;
    };
    const TunnelCoreLaneRequirement* reviewSafe = find(reviewSafeLane);
    require(reviewSafe && reviewSafe->transport == "wireguard-compatible" &&
                reviewSafe->customerMode == "stable_connection" && reviewSafe->launchRole == "review_safe_baseline" &&
                isOneOf(reviewSafe->productionStatus, {baselineReserved, baselineActive}) &&
                reviewSafe->artifactRequirement == "commercial_or_reviewed_oss",
            "review-safe core plan unsafe");
    const TunnelCoreLaneRequirement* restricted = find(restrictedLane);
    require(restricted && restricted->transport == "xray-reality-vless" &&
                restricted->customerMode == "smart_location" &&
                restricted->launchRole == "restricted_network_resilience" &&
                restricted->productionStatus == baselineActive &&
                restricted->artifactRequirement == "commercial_or_legal_reviewed_mpl",
            "full core plan unsafe");
    return {*reviewSafe, *restricted};
}

void TunnelRuntimePolicyValidator::validateLaneEvidence(const TunnelCoreLaneRequirement& reviewSafe,
                                                        const TunnelCoreLaneRequirement& restricted) const
{
    const auto holdsAll = [](const std::vector<std::string>& evidence) {
        const auto& required = requiredLaneEvidence();
        return std::all_of(required.begin(), required.end(),
                           [&](const std::string& id) { return contains(evidence, id); });
    };
    require(holdsAll(reviewSafe.requiredEvidence) && holdsAll(restricted.requiredEvidence),
            "core plan evidence missing");
    require(contains(restricted.requiredEvidence, "restricted_network_transport_attestation"),
            "full core evidence missing");
}

// ---- Artefacts and the selected runtime ----

void TunnelRuntimePolicyValidator::validateLaneArtifacts() const
{
    const TunnelLaneCoreArtifacts& lanes = configuration.laneArtifacts;
    const bool reviewSafeSelected = lanes.selectedLane == reviewSafeLane;
    require(lanes.selectedLane == configuration.runtimeLane.selectedLane &&
                lanes.selectedLane == configuration.connectionStrategy.activeLane &&
                lanes.selected == configuration.coreArtifact &&
                lanes.reviewSafeStandard.id == "korvel-wireguard-baseline" &&
                lanes.restrictedNetworkResilience.id == "korvel-xray-tun2socks" &&
                lanes.selected == (reviewSafeSelected ? lanes.reviewSafeStandard : lanes.restrictedNetworkResilience),
            "unsafe lane artifact binding");
    validateRestrictedArtifact(lanes.restrictedNetworkResilience);
    validateReviewSafeArtifact(lanes.reviewSafeStandard);
}

void TunnelRuntimePolicyValidator::validateRestrictedArtifact(const TunnelCoreArtifact& a) const
{
    require(a.required == !allowsAppReviewFallback && isHexDigestIgnoringCase(a.sha256), "restricted artifact unsafe");
    if (a.license == "commercial") {
        require(a.source == "commercial-sdk", "restricted commercial artifact source mismatch");
    } else if (a.license == "MPL-2.0+MIT") {
        require(a.source == "bundled-xcframework", "restricted artifact license unsafe");
    } else {
        reject("restricted artifact license unsafe");
    }
}

void TunnelRuntimePolicyValidator::validateReviewSafeArtifact(const TunnelCoreArtifact& a) const
{
    if (configuration.reviewSafeBaseline.status != baselineActive) {
        require(a.source == "reserved" && a.license == "reserved" && !a.required &&
                    configuration.runtimeLane.selectedLane != reviewSafeLane,
                "reserved review-safe artifact unsafe");
        return;
    }
    const bool acceptedPair = policycheck::isAcceptedReviewSafeRelease(a.source, a.license);
    require(a.required == !allowsAppReviewFallback && isHexDigestIgnoringCase(a.sha256) && acceptedPair,
            "review-safe artifact unsafe");
    if (configuration.runtimeLane.selectedLane == reviewSafeLane) {
        require(a == configuration.coreArtifact, "review-safe selected artifact mismatch");
    }
}

void TunnelRuntimePolicyValidator::validateSelectedRuntime() const
{
    const TunnelSelectedRuntime& s = configuration.selectedRuntime;
    constexpr const char* reason = "unsafe selected runtime binding";
    require(s.laneId == configuration.runtimeLane.selectedLane &&
                s.laneId == configuration.connectionStrategy.activeLane && s.artifact == configuration.coreArtifact &&
                s.artifact == configuration.laneArtifacts.selected && s.activationSource == "signed_server_policy",
            reason);
    require(s.requiresPacketCallback && s.requiresSignedArtifact && s.noPostReviewCoreSwap &&
                !s.customerVisibleProtocolNames,
            reason);
    require(s.endpoint.source == "signed_node_policy", reason);
    require(isPublicHostName(s.endpoint.host) || isPublicIPv4Address(s.endpoint.host), reason);
    if (configuration.connectionStrategy.networkClass == "restricted") {
        require(isPublicIPv4Address(s.endpoint.host), reason);
    }
    require(s.endpoint.port >= 1 && s.endpoint.port <= 65535, reason);

    if (s.laneId == reviewSafeLane) {
        const TunnelReviewSafeEndpoint& endpoint = configuration.reviewSafeBaseline.endpoint;
        require(s.core == "wireguard-compatible" && s.protocol == "wireguard-compatible" &&
                    s.transport == "wireguard-compatible" && s.customerLabel == "stable_connection" &&
                    s.appStoreRisk == "standard_vpn" && s.artifact == configuration.laneArtifacts.reviewSafeStandard &&
                    s.endpoint.host == endpoint.host && s.endpoint.port == endpoint.port,
                "unsafe review-safe selected runtime");
    } else {
        require(s.laneId == restrictedLane && s.core == "xray" && s.protocol == "xray-reality-vless" &&
                    s.transport == "xray-reality-vless" && s.customerLabel == "smart_location" &&
                    s.appStoreRisk == "requires_core_attestation" &&
                    s.artifact == configuration.laneArtifacts.restrictedNetworkResilience &&
                    s.endpoint.host == configuration.xray.address && s.endpoint.port == configuration.xray.port,
                "unsafe restricted selected runtime");
    }
}

} // namespace korvel
