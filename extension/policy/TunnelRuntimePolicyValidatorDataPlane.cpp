// Data-plane path bindings, their runtime digests and the node selection.
#include "extension/policy/RuntimePolicyChecks.h"
#include "extension/policy/TunnelRuntimePolicyValidator.h"
#include "extension/policy/XrayRuntimeConfigValidator.h"
#include "extension/verification/CanonicalRuntimeDigest.h"
#include "extension/verification/TunnelDataPlaneRuntimeDigestPayload.h"
#include "extension/verification/TunnelFlexiblePortRuntimeDigestPayload.h"
#include "platform/text/Text.h"

#include <array>

namespace korvel {

using namespace policycheck;

namespace {

constexpr std::array<std::int64_t, 5> allowedFlexiblePortFallbackPorts = {2053, 2083, 2087, 2096, 8443};

// "^[A-Za-z0-9][A-Za-z0-9._:-]{2,79}$"
bool isNodeIdentifier(std::string_view s)
{
    if (s.size() < 3 || s.size() > 80)
        return false;
    const auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (!alnum(s.front()))
        return false;
    return std::all_of(s.begin(), s.end(),
                       [&](char c) { return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

bool canariesEqual(const std::optional<TunnelAuthenticatedCanaryConfiguration>& a,
                   const std::optional<TunnelAuthenticatedCanaryConfiguration>& b)
{
    return a == b;
}

} // namespace

void TunnelRuntimePolicyValidator::validatePrimaryDataPlaneBinding(const TunnelDataPlanePathBinding& b) const
{
    const TunnelConfiguration& c = configuration;
    const TunnelSelectedRuntime& s = c.selectedRuntime;
    constexpr const char* reason = "data-plane path binding mismatch";
    require(b.role == "primary", reason);
    require(b.laneId == c.runtimeLane.selectedLane && b.laneId == s.laneId, reason);
    require(b.core == c.core && b.core == s.core, reason);
    require(b.protocol == c.protocol && b.protocol == s.protocol, reason);
    require(b.sessionId == c.sessionId && b.nodeId == c.nodeId && b.configVersion == c.coreProfile.configVersion,
            reason);
    require(b.expiresAt == c.expiresAt && isConcreteTimestamp(b.expiresAt), reason);
    require(b.endpoint.host == s.endpoint.host && b.endpoint.port == s.endpoint.port, reason);
    require(b.endpoint.source == "signed_node_policy" && s.endpoint.source == "signed_node_policy", reason);
    require(b.artifact == c.coreArtifact && b.artifact == s.artifact && b.artifact == c.laneArtifacts.selected, reason);
    require(isLowerHexDigest(b.clientIdentitySha256) && isLowerHexDigest(b.runtimeProfileSha256), reason);
    require(b.runtimeAck.state == "exact_node_ack" && isLowerHexDigest(b.runtimeAck.revisionSha256), reason);

    if (b.laneId == reviewSafeLane) {
        const TunnelReviewSafeInterface& interface = c.reviewSafeBaseline.interface;
        require(b.runtimeAck.kind == "wireguard_exact_peer_set" && interface.peerReady.value_or(false) &&
                    interface.peerRevision && *interface.peerRevision == b.runtimeAck.revisionSha256,
                "data-plane peer ACK mismatch");
    } else {
        require(b.laneId == restrictedLane && b.runtimeAck.kind == "xray_exact_runtime_set",
                "data-plane runtime ACK mismatch");
    }
    require(crypto::sha256Hex(TunnelDataPlaneRuntimeDigestPayload::canonicalText(c, canonicalTexts)) ==
                b.runtimeProfileSha256,
            "data-plane runtime digest mismatch");
}

bool TunnelRuntimePolicyValidator::isFailClosedFailoverBudget(const TunnelDataPlaneFailoverBudget& f)
{
    return f.trigger == "authenticated_transport_failure_only" &&
           equalsList(f.allowedFailureClasses,
                      {"authenticated_handshake_timeout", "authenticated_transport_failure"}) &&
           f.stopPrimaryBeforeFallback && f.keepTrafficBlocked && f.directOrSystemBypass == "forbidden";
}

void TunnelRuntimePolicyValidator::validateSinglePathDataPlanePolicy(const TunnelDataPlanePolicy& p) const
{
    const std::int64_t connectTimeout = configuration.connectionStrategy.failureDetection.connectTimeoutMs;
    require(p.mode == "single_path_only" && equalsList(p.pathOrder, {"primary"}) && !p.primary.runtimeProfile &&
                !p.fallback && p.activationGate == "blocked_until_atomic_dual_lease_and_signed_rc_evidence" &&
                isLowerHexDigest(p.leaseSet.id) && p.leaseSet.issuance == "single_path_transaction" &&
                p.leaseSet.replaySafety == "idempotent" && p.leaseSet.revokeScope == "selected_path_only" &&
                p.leaseSet.deviceQuotaUnits == 1 && isFailClosedFailoverBudget(p.failover) &&
                p.failover.primaryBudgetMs == connectTimeout && p.failover.primaryBudgetMs >= 1000 &&
                p.failover.primaryBudgetMs <= 15000 && p.failover.fallbackBudgetMs == 0 &&
                p.failover.maxSwitches == 0 && p.privacy.signal == "path_role_outcome_only" &&
                !p.privacy.protocolNamesVisibleToCustomer && p.privacy.endpointOverride == "forbidden",
            "unissued data-plane fallback");
}

void TunnelRuntimePolicyValidator::validateFlexiblePortDataPlanePolicy(const TunnelDataPlanePolicy& p) const
{
    const TunnelConfiguration& c = configuration;
    const std::int64_t connectTimeout = c.connectionStrategy.failureDetection.connectTimeoutMs;
    require(c.runtimeLane.selectedLane == restrictedLane && c.core == "xray" && c.protocol == "xray-reality-vless" &&
                p.mode == "same_session_flexible_port" && equalsList(p.pathOrder, {"primary", "fallback"}) &&
                !p.primary.runtimeProfile && p.activationGate == "signed_domain_backed_same_session_flexible_port" &&
                p.fallback && p.fallback->runtimeProfile && isLowerHexDigest(p.leaseSet.id) &&
                p.leaseSet.issuance == "single_session_multi_endpoint_transaction" &&
                p.leaseSet.replaySafety == "idempotent" && p.leaseSet.revokeScope == "shared_session_all_paths" &&
                p.leaseSet.deviceQuotaUnits == 1 && isFailClosedFailoverBudget(p.failover) &&
                p.failover.primaryBudgetMs == connectTimeout && p.failover.primaryBudgetMs >= 1000 &&
                p.failover.primaryBudgetMs <= 15000 && p.failover.fallbackBudgetMs == 8000 &&
                p.failover.maxSwitches == 1 && p.privacy.signal == "path_role_outcome_only" &&
                !p.privacy.protocolNamesVisibleToCustomer && p.privacy.endpointOverride == "forbidden",
            "unsafe flexible-port failover policy");
    validateFlexiblePortFallbackBinding(*p.fallback, p.primary, *p.fallback->runtimeProfile);
}

void TunnelRuntimePolicyValidator::validateFlexiblePortFallbackBinding(
    const TunnelDataPlanePathBinding& f, const TunnelDataPlanePathBinding& primary,
    const TunnelDataPlaneXrayRuntimeProfile& profile) const
{
    const TunnelConfiguration& c = configuration;
    constexpr const char* reason = "flexible-port path binding mismatch";
    require(f.role == "fallback", reason);
    require(f.laneId == primary.laneId && f.core == primary.core && f.protocol == primary.protocol &&
                f.sessionId == primary.sessionId && f.nodeId == primary.nodeId && f.expiresAt == primary.expiresAt &&
                f.configVersion == primary.configVersion,
            reason);
    require(f.artifact == primary.artifact, reason);
    require(f.clientIdentitySha256 == primary.clientIdentitySha256 && f.runtimeAck == primary.runtimeAck, reason);
    require(f.endpoint.source == "signed_node_policy", reason);
    require(f.endpoint.host == text::asciiLowercased(f.endpoint.host) && isPublicHostName(f.endpoint.host), reason);
    require(std::find(allowedFlexiblePortFallbackPorts.begin(), allowedFlexiblePortFallbackPorts.end(),
                      f.endpoint.port) != allowedFlexiblePortFallbackPorts.end() &&
                f.endpoint.port != primary.endpoint.port,
            reason);
    require(profile.transport == "xray-reality-vless" && profile.activationScope == "staging_qa" &&
                profile.failureDomain == "same_node_distinct_tcp_port" &&
                profile.listenerMode == "tcp_redirect_to_primary_reality",
            reason);
    require(profile.endpoint.host == f.endpoint.host && profile.endpoint.port == f.endpoint.port &&
                profile.endpoint.source == "signed_node_policy",
            reason);
    require(isLowerHexDigest(profile.listenerConfigurationSha256), reason);
    require(coreProfilesMatchExceptXray(profile.coreProfile, c.coreProfile), reason);
    require(profile.coreProfile.xrayRealityVless == profile.xray, reason);
    const XrayRealityConfiguration& rx = profile.xray;
    const XrayRealityConfiguration& cx = c.xray;
    require(rx.address == f.endpoint.host && rx.port == f.endpoint.port && rx.uuid == cx.uuid && rx.flow == cx.flow &&
                rx.security == cx.security && rx.serverName == cx.serverName && rx.publicKey == cx.publicKey &&
                rx.shortId == cx.shortId && rx.fingerprint == cx.fingerprint && rx.spiderX == cx.spiderX,
            reason);

    TunnelFlexiblePortListenerDigestPayload listener;
    listener.nodeId = c.nodeId;
    listener.configVersion = c.coreProfile.configVersion;
    listener.host = profile.endpoint.host;
    listener.primaryPort = c.xray.port;
    listener.fallbackPort = profile.endpoint.port;
    listener.listenerMode = profile.listenerMode;
    require(canonicalRuntimeDigest(listener) == profile.listenerConfigurationSha256,
            "flexible-port listener attestation mismatch");

    validateFlexiblePortRegisteredConfiguration(rx);
    XrayRuntimeConfigValidator{configuration, &profile}.validate();
    require(crypto::sha256Hex(TunnelFlexiblePortRuntimeDigestPayload::canonicalText(f, profile, canonicalTexts)) ==
                f.runtimeProfileSha256,
            "flexible-port runtime digest mismatch");
}

void TunnelRuntimePolicyValidator::validateFlexiblePortRegisteredConfiguration(const XrayRealityConfiguration& r) const
{
    const XrayRealityConfiguration& c = configuration.xray;
    constexpr const char* reason = "flexible-port registered configuration mismatch";
    require(c.registeredConfiguration && r.registeredConfiguration, reason);
    const XrayRegisteredConfiguration& cr = *c.registeredConfiguration;
    const XrayRegisteredConfiguration& rr = *r.registeredConfiguration;
    require(cr.publicKey == c.publicKey && contains(cr.shortIds, c.shortId) && cr.serverName == c.serverName &&
                cr.spiderX == c.spiderX && cr.port == c.port && cr.fingerprint == c.fingerprint,
            reason);
    require(rr.publicKey == cr.publicKey && rr.shortIds == cr.shortIds && rr.serverName == cr.serverName &&
                rr.fallbackHost == cr.fallbackHost && rr.spiderX == cr.spiderX && rr.fingerprint == cr.fingerprint,
            reason);
    require(rr.port == r.port, reason);
    require(c.registeredConfigurationSha256 && isLowerHexDigest(*c.registeredConfigurationSha256) &&
                canonicalRuntimeDigest(cr) == *c.registeredConfigurationSha256,
            reason);
    require(r.registeredConfigurationSha256 && isLowerHexDigest(*r.registeredConfigurationSha256) &&
                canonicalRuntimeDigest(rr) == *r.registeredConfigurationSha256,
            reason);
}

bool TunnelRuntimePolicyValidator::coreProfilesMatchExceptXray(const TunnelCoreProfile& a, const TunnelCoreProfile& b)
{
    return a.id == b.id && a.adapter == b.adapter && a.appReviewFallback == b.appReviewFallback &&
           a.configVersion == b.configVersion && a.packetBridge.type == b.packetBridge.type &&
           a.packetBridge.socksListenHost == b.packetBridge.socksListenHost &&
           a.packetBridge.socksListenPort == b.packetBridge.socksListenPort &&
           a.packetBridge.mtu == b.packetBridge.mtu &&
           canariesEqual(a.packetBridge.authenticatedCanary, b.packetBridge.authenticatedCanary) &&
           a.killSwitchPolicy.mode == b.killSwitchPolicy.mode &&
           a.killSwitchPolicy.allowLocalNetwork == b.killSwitchPolicy.allowLocalNetwork && a.ipv4 == b.ipv4 &&
           a.ipv6 == b.ipv6 && a.fallbackProtocols == b.fallbackProtocols;
}

void TunnelRuntimePolicyValidator::validateNodeSelectionPolicy() const
{
    const TunnelNodeSelectionPolicy& n = configuration.nodeSelectionPolicy;
    require(n.schemaVersion == 1 && n.policy == "avoid_previous_active_session_node_v1" &&
                n.requestBinding == "active_device_session_tunnel_lease" && n.maxAvoidedNodes == 1 &&
                isNodeIdentifier(n.selectedNodeId) && n.selectedNodeId == configuration.nodeId &&
                n.selectedNodeId == configuration.dataPlanePolicy.primary.nodeId,
            "node-selection binding mismatch");
    if (!n.requestedPreviousNodeId) {
        require(n.result == "not_requested", "node-selection result mismatch");
        return;
    }
    require(isNodeIdentifier(*n.requestedPreviousNodeId), "node-selection result mismatch");
    const char* expected =
        *n.requestedPreviousNodeId == n.selectedNodeId ? "previous_reused_no_alternate" : "alternate_selected";
    require(n.result == expected, "node-selection result mismatch");
}

} // namespace korvel
