#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include "platform/text/Text.h"

#include <stdexcept>

namespace korvel::fixtures {

namespace {

using V = TunnelFixtureValues;

constexpr const char* serverPeerPublicKey = "AwoRGB8mLTQ7QklQV15lbHN6gYiPlp2kq7K5wMfO1dw=";
constexpr const char* clientPublicKey = "BRAbJjE8R1JdaHN+iZSfqrXAy9bh7PcCDRgjLjlET1o=";
constexpr const char* clientIdentity = "f09232534871150e35c6c86296105c7f35554e3d9e94b584fa2695a4a4496de7";
constexpr const char* realityPublicKey = "AQ4bKDVCT1xpdoOQnaq3xNHe6_gFEh8sOUZTYG16h5Q";
constexpr const char* realityShortId = "6ba85179e30d4fc2";
constexpr const char* realityServerName = "assets.korvel-edge.net";
constexpr const char* vlessUuid = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr const char* peerRevision = "2ffc1d06387ef8bb7a34312b6c6c3f691550684508c3ce7ee3889375a18d6fa0";
constexpr const char* leaseSetId = "b544a7686d1186680a9d8f24ff542b00d8ae60da4dd2613a38f6292a8337cc37";
constexpr const char* wireGuardSha = "99d382c5e390c4d5423f06a7ab27e8c863d12e252d7116763db5e93535419910";
constexpr const char* xraySha = "1a46e6a68c37e8f969bab5d6fe6ce7b4deda2a17d80e1a7142e9c005b108f608";
constexpr const char* runtimeProfileSha = "cdffd5dd8ca8126c0482ba994814b9014cc9e973435d399f1cf1f69479e6b907";
constexpr const char* listenerSha = "c4c05d40a8c3ebc0eb0c4edcff5d4e9964a5fbb5e24860711a92aa16668bfbd7";
constexpr const char* xrayAckRevision = "64a37929fb113e18daa6263a1fb1f90c51d262552efa5a50596f5f653ba955f8";
constexpr const char* registeredSha = "748d8735530048af931c59b9a6566dfc6d39276fa049c6050f1e75d324aad8da";
// A stand-in of the right shape: base64url of 64 zero bytes.
constexpr const char* signature =
    "ed25519:v1:korvel-tunnel-2026:"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

constexpr const char* reviewSafeLane = "review_safe_standard";
constexpr const char* restrictedLane = "restricted_network_resilience";
constexpr const char* flexiblePortName = "reality-vless-flexible-port";

bool isXray(TunnelFixtureLane lane)
{
    return lane == TunnelFixtureLane::xrayFlexiblePort;
}

JsonValue strings(std::initializer_list<const char*> items)
{
    JsonValue a = JsonValue::array();
    for (const char* item : items)
        a.push_back(item);
    return a;
}

JsonValue failureCodes()
{
    return strings({"timeout", "tls", "dns", "connect_retry", "network_reasserted", "probe_failed", "capacity"});
}

JsonValue wireGuardArtifact()
{
    return {{"id", "korvel-wireguard-baseline"},  {"version", "1.0.20250601"}, {"sha256", wireGuardSha},
            {"source", "reviewed-oss-wireguard"}, {"license", "BSD-3-Clause"}, {"required", true}};
}

JsonValue xrayArtifact()
{
    return {{"id", "korvel-xray-tun2socks"},   {"version", "25.6.8"},      {"sha256", xraySha},
            {"source", "bundled-xcframework"}, {"license", "MPL-2.0+MIT"}, {"required", true}};
}

JsonValue xraySettings(TunnelFixtureLane lane)
{
    JsonValue x = {{"address", V::serverAddress},
                   {"port", V::serverPort},
                   {"uuid", vlessUuid},
                   {"flow", "xtls-rprx-vision"},
                   {"security", "reality"},
                   {"serverName", realityServerName},
                   {"publicKey", realityPublicKey},
                   {"shortId", realityShortId},
                   {"fingerprint", "chrome"},
                   {"spiderX", "/"}};
    if (isXray(lane)) {
        x["registeredConfiguration"] = {{"publicKey", realityPublicKey},
                                        {"shortIds", strings({realityShortId, "a1b2"})},
                                        {"serverName", realityServerName},
                                        {"fallbackHost", V::flexiblePortHost},
                                        {"spiderX", "/"},
                                        {"port", V::serverPort},
                                        {"fingerprint", "chrome"}};
        x["registeredConfigurationSha256"] = registeredSha;
    }
    return x;
}

JsonValue fallbacks(TunnelFixtureLane lane)
{
    JsonValue list = JsonValue::array();
    if (isXray(lane)) {
        list.push_back({{"protocol", flexiblePortName},
                        {"reason", "same_session_port_diversity"},
                        {"enabled", true},
                        {"readiness", "active"},
                        {"activation", "signed_same_session_flexible_port"},
                        {"evidenceGate", "domain_backed_listener_attestation"}});
    }
    list.push_back({{"protocol", "wireguard"},
                    {"reason", "review_safe_baseline_slot"},
                    {"enabled", false},
                    {"readiness", "reserved"},
                    {"activation", "reserved_until_review_safe_artifact"},
                    {"evidenceGate", "commercial_or_legal_core_attestation"}});
    for (const char* name : {"hysteria2", "tuic"}) {
        list.push_back({{"protocol", name},
                        {"reason", "restricted_network_reserve"},
                        {"enabled", false},
                        {"readiness", "reserved"},
                        {"activation", "reserved_until_artifact_and_leak_evidence"},
                        {"evidenceGate", "staging_leak_and_kill_switch_evidence"}});
    }
    return list;
}

JsonValue runtimeLane(TunnelFixtureLane lane)
{
    return {{"customerFacingMode", "smart_location"},
            {"activationSource", "signed_server_policy"},
            {"selectedBy", "signed_server_policy_network_class"},
            {"selectionReason", isXray(lane) ? "restricted_network_profile" : "review_safe_standard_network"},
            {"reviewSafeLane", reviewSafeLane},
            {"reviewSafeTransport", "wireguard-compatible"},
            {"reviewSafeLaneReadiness", "active_signed_wireguard_artifact"},
            {"restrictedLane", restrictedLane},
            {"restrictedTransport", "xray-reality-vless"},
            {"restrictedLaneReadiness", "active_signed_artifact_required"},
            {"standardNetworkDefaultLane", reviewSafeLane},
            {"restrictedNetworkEscalationLane", restrictedLane},
            {"appStoreReviewLane", reviewSafeLane},
            {"selectedLane", isXray(lane) ? restrictedLane : reviewSafeLane},
            {"appReviewPolicy", "no_post_review_core_swap"},
            {"customerVisibleProtocolNames", false},
            {"productionCoreRequirement", "commercial_packet_core_or_recorded_mpl_legal_review"},
            {"wireGuardBaselineRequiredForProduction", true}};
}

JsonValue reviewSafeBaseline()
{
    return {{"id", "review-safe-wireguard-baseline-v1"},
            {"laneId", reviewSafeLane},
            {"transport", "wireguard-compatible"},
            {"status", "active_signed_artifact_required"},
            {"activation", "signed_server_policy"},
            {"artifactRequirement", "commercial_or_reviewed_oss"},
            {"endpoint", {{"host", V::serverAddress}, {"port", V::wireGuardPort}, {"source", "signed_node_policy"}}},
            {"interface",
             {{"address", "leased_by_core"},
              {"clientAddress", V::reviewSafeClientAddress},
              {"leaseExpiresAt", V::expiresAt},
              {"peerRevision", peerRevision},
              {"peerReady", true},
              {"dns", "inherit_tunnel_dns_policy"},
              {"mtu", V::mtu},
              {"privateKey", "generated_inside_core_never_sent_to_api"}}},
            {"peer",
             {{"publicKey", serverPeerPublicKey},
              {"allowedIps", strings({"0.0.0.0/0"})},
              {"persistentKeepaliveSeconds", 25},
              {"serverPeerRegistration", "short_lived_signed_profile"}}},
            {"privacy",
             {{"clientPrivateKeyVisibility", "core_only"},
              {"sourceIpRetention", "not_stored"},
              {"dnsQueryRetention", "disabled"},
              {"activityLogging", "disabled"}}},
            {"productionEvidence",
             {{"appStoreDistributionRights", "required"},
              {"packetCallbackApi", "required"},
              {"appleTeamSignature", "required"},
              {"noPostReviewCoreSwap", true}}}};
}

JsonValue probeStep(const char* protocol, const char* stage, bool enabled, const char* label, std::int64_t timeoutMs,
                    std::int64_t maxAttempts, bool signalOnly)
{
    return {{"protocol", protocol},    {"stage", stage},         {"enabled", enabled},
            {"customerLabel", label},  {"timeoutMs", timeoutMs}, {"maxAttempts", maxAttempts},
            {"signalOnly", signalOnly}};
}

JsonValue connectionStrategy(TunnelFixtureLane lane)
{
    const bool restricted = isXray(lane);
    JsonValue probeOrder = strings({"reality-vless"});
    JsonValue probePlan = JsonValue::array();
    probePlan.push_back(probeStep("reality-vless", "primary", true, "fastest", V::connectTimeoutMs, 2, false));
    if (restricted) {
        probeOrder.push_back(flexiblePortName);
        probePlan.push_back(probeStep(flexiblePortName, "restricted_fallback", true, "stabilizing", 4500, 1, false));
    }
    for (const char* name : {"wireguard", "hysteria2", "tuic"}) {
        probeOrder.push_back(name);
        probePlan.push_back(probeStep(name, "reserved", false, "standby", 0, 0, true));
    }
    JsonValue backoff = restricted ? JsonValue::array({250, 500, 1000, 2000}) : JsonValue::array({400, 800, 1600});
    return {{"mode", "smart"},
            {"primary", "reality-vless"},
            {"restrictedNetworkMode", "automatic"},
            {"reviewSafeDefault", "wireguard-compatible"},
            {"activeLane", restricted ? restrictedLane : reviewSafeLane},
            {"protocolLanes", JsonValue::array({{{"id", reviewSafeLane},
                                                 {"transport", "wireguard-compatible"},
                                                 {"activation", "automatic"},
                                                 {"customerLabel", "stable_connection"},
                                                 {"visibility", "hidden"},
                                                 {"appStoreRisk", "standard_vpn"},
                                                 {"requiresArtifactAttestation", true}},
                                                {{"id", restrictedLane},
                                                 {"transport", "xray-reality-vless"},
                                                 {"activation", "automatic"},
                                                 {"customerLabel", "smart_location"},
                                                 {"visibility", "hidden"},
                                                 {"appStoreRisk", "requires_core_attestation"},
                                                 {"requiresArtifactAttestation", true}}})},
            {"networkClass", restricted ? "restricted" : "standard"},
            {"routingCohort", "apac"},
            {"accessNetwork", "wifi"},
            {"signalPrivacyScope", "coarse_cohort_only"},
            {"tlsFingerprint", "chrome"},
            {"probeOrder", probeOrder},
            {"probePlan", probePlan},
            {"retryBackoffMs", backoff},
            {"rotateNodeOnFailure", true},
            {"hideProtocolNames", true},
            {"ipv6Policy", "block_until_verified"},
            {"dnsStrategy", "in_tunnel_private"},
            {"dnsShield", "privacy"},
            {"failureDetection",
             {{"connectTimeoutMs", V::connectTimeoutMs},
              {"tlsHandshakeTimeoutMs", 5000},
              {"dnsTimeoutMs", 3000},
              {"retryBudget", restricted ? 4 : 3},
              {"fastFailover", true},
              {"minHealthySuccessRate", restricted ? 0.85 : 0.8}}},
            {"recoveryPolicy",
             {{"keepTrafficBlockedDuringReconnect", true},
              {"maxSameNodeFailures", restricted ? 1 : 2},
              {"rotateNodeAfterFailureCodes", failureCodes()},
              {"stickyPreferredRegionOnManualSelect", !restricted},
              {"exposeProtocolNamesToCustomer", false},
              {"customerFailureMessage", "switching_to_stable_route"}}},
            {"camouflage",
             {{"serverNamePinned", true},
              {"shortIdPinned", true},
              {"tlsFingerprintRotation", "client_hint"},
              {"avoidProtocolDisclosure", true}}}};
}

JsonValue resiliencePolicy()
{
    return {{"mode", "smart_fail_closed"},
            {"customerFacingMode", "smart_location"},
            {"primaryTransport", "reality-vless"},
            {"samePathAdaptation",
             {{"kind", "reality_tls_fingerprint"},
              {"mechanism", "signed_profile_reissue"},
              {"independentFailureDomain", false},
              {"availabilityEvidence", false},
              {"fallbackClaim", "forbidden"}}},
            {"reservedTransports", strings({"wireguard", "hysteria2", "tuic"})},
            {"probeSecurity",
             {{"blockTrafficDuringProbe", true},
              {"directFallback", "forbidden"},
              {"localNetworkBypass", false},
              {"protocolNamesVisibleToCustomer", false}}},
            {"failover",
             {{"triggerFailureCodes", failureCodes()},
              {"restrictedNetworkRetryBudget", 4},
              {"standardRetryBudget", 3},
              {"maxSameNodeFailuresRestricted", 1},
              {"maxSameNodeFailuresStandard", 2},
              {"rotateNodeOnHardFailure", true}}},
            {"camouflage",
             {{"serverNamePinned", true},
              {"shortIdPinned", true},
              {"tlsFingerprintRotation", "client_hint"},
              {"clientFingerprint", "chrome"},
              {"avoidProtocolDisclosure", true}}},
            {"evidenceGate",
             {{"reservedFallbackActivation", "server_signed_policy_after_artifact_attestation"},
              {"restrictedNetworkClaims", "blocked_until_staging_leak_and_core_evidence"},
              {"publicCopyMode", "generic_smart_location_only"}}}};
}

JsonValue laneEvidence(bool restricted)
{
    JsonValue e = strings({"app_store_distribution_rights", "packet_callback_api", "apple_team_signature", "sbom",
                           "notice", "binary_audit", "no_gpl_family_runtime", "no_private_apple_api", "no_phone_home",
                           "no_customer_activity_logs"});
    if (restricted)
        e.push_back("restricted_network_transport_attestation");
    return e;
}

JsonValue corePlan(TunnelFixtureLane lane)
{
    return {{"customerFacingMode", "smart_location"},
            {"publicProtocolDisclosure", false},
            {"defaultReviewSafeLane", reviewSafeLane},
            {"standardNetworkDefaultLane", reviewSafeLane},
            {"restrictedNetworkEscalationLane", restrictedLane},
            {"appStoreReviewLane", reviewSafeLane},
            {"runtimeLaneSelection", "signed_server_policy_only"},
            {"selectedRuntimeLane", isXray(lane) ? restrictedLane : reviewSafeLane},
            {"releaseRequirement", "commercial_packet_core_or_recorded_mpl_legal_review"},
            {"noPostReviewCoreSwap", true},
            {"launchReadiness", "blocked_until_wireguard_baseline_and_restricted_core_attested"},
            {"laneRequirements", JsonValue::array({{{"laneId", reviewSafeLane},
                                                    {"transport", "wireguard-compatible"},
                                                    {"customerMode", "stable_connection"},
                                                    {"launchRole", "review_safe_baseline"},
                                                    {"productionStatus", "active_signed_artifact_required"},
                                                    {"artifactRequirement", "commercial_or_reviewed_oss"},
                                                    {"requiredEvidence", laneEvidence(false)}},
                                                   {{"laneId", restrictedLane},
                                                    {"transport", "xray-reality-vless"},
                                                    {"customerMode", "smart_location"},
                                                    {"launchRole", "restricted_network_resilience"},
                                                    {"productionStatus", "active_signed_artifact_required"},
                                                    {"artifactRequirement", "commercial_or_legal_reviewed_mpl"},
                                                    {"requiredEvidence", laneEvidence(true)}}})}};
}

JsonValue selectedEndpoint(TunnelFixtureLane lane)
{
    return {{"host", V::serverAddress},
            {"port", isXray(lane) ? V::serverPort : V::wireGuardPort},
            {"source", "signed_node_policy"}};
}

JsonValue selectedRuntime(TunnelFixtureLane lane)
{
    const bool x = isXray(lane);
    return {{"laneId", x ? restrictedLane : reviewSafeLane},
            {"core", x ? "xray" : "wireguard-compatible"},
            {"protocol", x ? "xray-reality-vless" : "wireguard-compatible"},
            {"transport", x ? "xray-reality-vless" : "wireguard-compatible"},
            {"artifact", x ? xrayArtifact() : wireGuardArtifact()},
            {"activationSource", "signed_server_policy"},
            {"customerLabel", x ? "smart_location" : "stable_connection"},
            {"appStoreRisk", x ? "requires_core_attestation" : "standard_vpn"},
            {"endpoint", selectedEndpoint(lane)},
            {"requiresPacketCallback", true},
            {"requiresSignedArtifact", true},
            {"noPostReviewCoreSwap", true},
            {"customerVisibleProtocolNames", false}};
}

JsonValue coreProfile(TunnelFixtureLane lane)
{
    const bool x = isXray(lane);
    JsonValue bridge = {{"type", x ? "tun2socks" : "packet-callback"},
                        {"socksListenHost", V::socksHost},
                        {"socksListenPort", V::socksPort},
                        {"mtu", V::mtu}};
    if (x) {
        bridge["authenticatedCanary"] = {{"mode", "https_204_over_local_socks"},
                                         {"host", connectivityProbeHost},
                                         {"port", 443},
                                         {"path", "/generate_204"},
                                         {"expectedStatus", 204},
                                         {"tlsMinimum", "1.3"},
                                         {"initialDelayMs", 250},
                                         {"intervalMs", 5000},
                                         {"timeoutMs", 4000}};
    }
    JsonValue fallbackProtocols = strings({"reality-vless"});
    if (x)
        fallbackProtocols.push_back(flexiblePortName);
    for (const char* name : {"wireguard", "hysteria2", "tuic"})
        fallbackProtocols.push_back(name);
    return {{"id", x ? "apple-xray-tun-bridge-v1" : "apple-wireguard-packet-core-v1"},
            {"adapter", x ? "xray-tun-bridge" : "wireguard-packet-core"},
            {"appReviewFallback", false},
            {"configVersion", V::configVersion},
            {"packetBridge", bridge},
            {"killSwitchPolicy", {{"mode", "block_on_disconnect"}, {"allowLocalNetwork", false}}},
            {"ipv4",
             {{"address", x ? "10.255.0.2" : std::string(V::reviewSafeClientAddress)},
              {"subnetMask", "255.255.255.255"},
              {"includedRoutes", strings({"0.0.0.0/0"})},
              {"excludedRoutes", JsonValue::array()}}},
            {"ipv6", {{"mode", "block"}, {"address", "fd00:6b6f:7276::2"}, {"prefixLength", 64}}},
            {"xrayRuntime",
             {{"configJSONBase64", text::base64Encode(writeJsonBytes(xrayRuntimeDocument(lane)))},
              {"socksInboundTag", "korvel-tun-socks-in"},
              {"realityOutboundTag", "korvel-reality-vless-out"},
              {"fallbackOutboundTags", JsonValue::object()},
              {"selectorMode", "primary_only"},
              {"blockOutboundTag", "korvel-block"},
              {"logPolicy", "none"},
              {"sniffing", "disabled"}}},
            {"fallbackProtocols", fallbackProtocols},
            {"xrayRealityVless", xraySettings(lane)}};
}

JsonValue pathBinding(TunnelFixtureLane lane, bool fallback)
{
    const bool x = isXray(lane);
    JsonValue endpoint = selectedEndpoint(lane);
    if (fallback)
        endpoint = {{"host", V::flexiblePortHost}, {"port", V::flexiblePort}, {"source", "signed_node_policy"}};
    JsonValue binding = {{"role", fallback ? "fallback" : "primary"},
                         {"laneId", x ? restrictedLane : reviewSafeLane},
                         {"core", x ? "xray" : "wireguard-compatible"},
                         {"protocol", x ? "xray-reality-vless" : "wireguard-compatible"},
                         {"sessionId", V::sessionId},
                         {"nodeId", V::nodeId},
                         {"configVersion", V::configVersion},
                         {"expiresAt", V::expiresAt},
                         {"endpoint", endpoint},
                         {"artifact", x ? xrayArtifact() : wireGuardArtifact()},
                         {"clientIdentitySha256", clientIdentity},
                         {"runtimeProfileSha256", runtimeProfileSha},
                         {"runtimeAck",
                          {{"state", "exact_node_ack"},
                           {"kind", x ? "xray_exact_runtime_set" : "wireguard_exact_peer_set"},
                           {"revisionSha256", x ? xrayAckRevision : peerRevision}}}};
    if (fallback) {
        binding["runtimeProfile"] = {{"transport", "xray-reality-vless"},
                                     {"activationScope", "staging_qa"},
                                     {"failureDomain", "same_node_distinct_tcp_port"},
                                     {"listenerMode", "tcp_redirect_to_primary_reality"},
                                     {"endpoint", endpoint},
                                     {"listenerConfigurationSha256", listenerSha},
                                     {"xray", xraySettings(lane)},
                                     {"coreProfile", coreProfile(lane)}};
    }
    return binding;
}

JsonValue dataPlanePolicy(TunnelFixtureLane lane)
{
    const bool x = isXray(lane);
    return {
        {"schemaVersion", x ? 2 : 1},
        {"mode", x ? "same_session_flexible_port" : "single_path_only"},
        {"pathOrder", x ? strings({"primary", "fallback"}) : strings({"primary"})},
        {"primary", pathBinding(lane, false)},
        {"fallback", x ? pathBinding(lane, true) : JsonValue(nullptr)},
        {"activationGate", x ? "signed_domain_backed_same_session_flexible_port"
                             : "blocked_until_atomic_dual_lease_and_signed_rc_evidence"},
        {"leaseSet",
         {{"id", leaseSetId},
          {"issuance", x ? "single_session_multi_endpoint_transaction" : "single_path_transaction"},
          {"replaySafety", "idempotent"},
          {"revokeScope", x ? "shared_session_all_paths" : "selected_path_only"},
          {"deviceQuotaUnits", 1}}},
        {"failover",
         {{"trigger", "authenticated_transport_failure_only"},
          {"allowedFailureClasses", strings({"authenticated_handshake_timeout", "authenticated_transport_failure"})},
          {"primaryBudgetMs", V::connectTimeoutMs},
          {"fallbackBudgetMs", x ? 8000 : 0},
          {"maxSwitches", x ? 1 : 0},
          {"stopPrimaryBeforeFallback", true},
          {"keepTrafficBlocked", true},
          {"directOrSystemBypass", "forbidden"}}},
        {"privacy",
         {{"signal", "path_role_outcome_only"},
          {"protocolNamesVisibleToCustomer", false},
          {"endpointOverride", "forbidden"}}}};
}

JsonValue::json_pointer pointerFrom(std::string_view pointer)
{
    return JsonValue::json_pointer(std::string(pointer));
}

} // namespace

std::string TunnelFixtureValues::clientPublicKeyBase64()
{
    return clientPublicKey;
}
std::string TunnelFixtureValues::clientIdentitySha256()
{
    return clientIdentity;
}

JsonValue xrayRuntimeDocument(TunnelFixtureLane lane)
{
    const JsonValue x = xraySettings(lane);
    return {{"log", {{"loglevel", "none"}, {"access", "none"}, {"error", "none"}}},
            {"dns", {{"queryStrategy", "UseIPv4"}, {"servers", strings({"10.255.0.1"})}}},
            {"inbounds", JsonValue::array({{{"tag", "korvel-tun-socks-in"},
                                            {"protocol", "socks"},
                                            {"listen", V::socksHost},
                                            {"port", V::socksPort},
                                            {"sniffing", {{"enabled", false}}},
                                            {"settings", {{"udp", true}}}}})},
            {"outbounds",
             JsonValue::array(
                 {{{"tag", "korvel-reality-vless-out"},
                   {"protocol", "vless"},
                   {"settings",
                    {{"vnext", JsonValue::array({{{"address", x["address"]},
                                                  {"port", x["port"]},
                                                  {"users", JsonValue::array({{{"id", x["uuid"]},
                                                                               {"flow", x["flow"]},
                                                                               {"encryption", "none"}}})}}})}}},
                   {"streamSettings",
                    {{"network", "tcp"},
                     {"security", "reality"},
                     {"realitySettings",
                      {{"fingerprint", x["fingerprint"]},
                       {"serverName", x["serverName"]},
                       {"publicKey", x["publicKey"]},
                       {"shortId", x["shortId"]},
                       {"spiderX", x["spiderX"]}}}}}},
                  {{"tag", "korvel-block"}, {"protocol", "blackhole"}}})},
            {"routing",
             {{"domainStrategy", "AsIs"},
              {"rules", JsonValue::array(
                            {{{"type", "field"},
                              {"inboundTag", strings({"korvel-tun-socks-in"})},
                              {"ip", strings({"10.255.0.1"})},
                              {"outboundTag", "korvel-reality-vless-out"}},
                             {{"type", "field"}, {"ip", strings({"geoip:private"})}, {"outboundTag", "korvel-block"}},
                             {{"type", "field"},
                              {"inboundTag", strings({"korvel-tun-socks-in"})},
                              {"outboundTag", "korvel-reality-vless-out"}}})}}}};
}

JsonValue tunnelConfigurationJson(TunnelFixtureLane lane)
{
    const bool x = isXray(lane);
    JsonValue artifact = x ? xrayArtifact() : wireGuardArtifact();
    return {{"sessionId", V::sessionId},
            {"core", x ? "xray" : "wireguard-compatible"},
            {"coreVersion", x ? "25.6.8" : "1.0.20250601"},
            {"nodeId", V::nodeId},
            {"region", "tokyo"},
            {"city", "Tokyo"},
            {"countryCode", "JP"},
            {"protocol", x ? "xray-reality-vless" : "wireguard-compatible"},
            {"expiresAt", V::expiresAt},
            {"coreArtifact", artifact},
            {"laneArtifacts",
             {{"reviewSafeStandard", wireGuardArtifact()},
              {"restrictedNetworkResilience", xrayArtifact()},
              {"selected", artifact},
              {"selectedLane", x ? restrictedLane : reviewSafeLane}}},
            {"configSignature", signature},
            {"xray", xraySettings(lane)},
            {"dns", {{"servers", strings({"10.255.0.1"})}, {"blockIpv6", true}}},
            {"dnsPolicy",
             {{"mode", "in_tunnel"},
              {"servers", strings({"10.255.0.1"})},
              {"blockIpv6", true},
              {"leakProtection", "strict"},
              {"shield",
               {{"mode", "privacy"},
                {"categories", strings({"malware", "trackers", "ads"})},
                {"resolver", "korvel_private_dns"},
                {"queryLogging", "disabled"},
                {"blocklistPolicyVersion", "korvel-dns-shield-2025-06-01"},
                {"blocklistUpdatedAt", "2025-06-01T00:00:00.000Z"}}}}},
            {"routePolicy",
             {{"mode", "full_tunnel"},
              {"includedRoutes", strings({"0.0.0.0/0"})},
              {"excludedRoutes", JsonValue::array()},
              {"allowLocalNetwork", false},
              {"killSwitch", "block_on_disconnect"}}},
            {"fallbacks", fallbacks(lane)},
            {"runtimeLane", runtimeLane(lane)},
            {"reviewSafeBaseline", reviewSafeBaseline()},
            {"connectionStrategy", connectionStrategy(lane)},
            {"resiliencePolicy", resiliencePolicy()},
            {"privacyPolicy",
             {{"dataPlaneLogging", "disabled"},
              {"dnsQueryLogging", "disabled"},
              {"browsingHistoryLogging", "disabled"},
              {"sourceIpRetention", "not_stored"},
              {"diagnostics", "minimal_redacted"},
              {"tunnelLeaseRetention", "active_lease_only"},
              {"leaseExpiryJitter", "enabled"}}},
            {"protectionEvidence",
             {{"privacyScope", "device_and_tunnel"},
              {"publicClaimLevel", "generic_smart_location_only"},
              {"items", JsonValue::array({{{"id", "no_activity_logs"},
                                           {"state", "enforced"},
                                           {"enforced", true},
                                           {"customerVisibleClaim", false},
                                           {"requiredReleaseEvidence", strings({"no_customer_activity_logs"})}}})},
              {"releaseBlockers", JsonValue::array()}}},
            {"corePlan", corePlan(lane)},
            {"selectedRuntime", selectedRuntime(lane)},
            {"dataPlanePolicy", dataPlanePolicy(lane)},
            {"nodeSelectionPolicy",
             {{"schemaVersion", 1},
              {"policy", "avoid_previous_active_session_node_v1"},
              {"requestedPreviousNodeId", nullptr},
              {"selectedNodeId", V::nodeId},
              {"result", "not_requested"},
              {"requestBinding", "active_device_session_tunnel_lease"},
              {"maxAvoidedNodes", 1}}},
            {"coreProfile", coreProfile(lane)}};
}

TunnelConfiguration tunnelConfiguration(TunnelFixtureLane lane)
{
    return TunnelConfiguration::decode(tunnelConfigurationJson(lane));
}

void setAtPointer(JsonValue& json, std::string_view pointer, JsonValue value)
{
    json[pointerFrom(pointer)] = std::move(value);
}

void removeAtPointer(JsonValue& json, std::string_view pointer)
{
    auto ptr = pointerFrom(pointer);
    if (ptr.empty())
        throw std::invalid_argument("cannot remove the root");
    if (!json.contains(ptr))
        return;
    const std::string last = ptr.back();
    JsonValue& parent = json[ptr.parent_pointer()];
    if (parent.is_array())
        parent.erase(static_cast<std::size_t>(std::stoul(last)));
    else
        parent.erase(last);
}

namespace {

// Keys whose absence is legal in the configuration's records.
bool isOptionalKey(const std::string& parentPointer, const std::string& key)
{
    static const std::vector<std::pair<std::string, std::string>> optional = {
        {"/xray", "registeredConfiguration"},
        {"/xray", "registeredConfigurationSha256"},
        {"/reviewSafeBaseline/interface", "clientAddress"},
        {"/reviewSafeBaseline/interface", "leaseExpiresAt"},
        {"/reviewSafeBaseline/interface", "peerRevision"},
        {"/reviewSafeBaseline/interface", "peerReady"},
        {"/reviewSafeBaseline/peer", "publicKey"},
        {"", "runtimeProfile"},
        {"", "authenticatedCanary"},
        {"", "balancerTag"},
        {"", "registeredConfiguration"},
        {"", "registeredConfigurationSha256"},
    };
    for (const auto& [parent, name] : optional)
        if (name == key && (parent.empty() || parent == parentPointer))
            return true;
    return false;
}

std::string escapePointerToken(const std::string& token)
{
    std::string out;
    for (char c : token) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

void collectRequired(const JsonValue& value, const std::string& pointer, std::vector<std::string>& out)
{
    if (value.is_object()) {
        // The entries of a map are data, not members.
        if (pointer.ends_with("/fallbackOutboundTags"))
            return;
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string child = pointer + "/" + escapePointerToken(it.key());
            if (!isOptionalKey(pointer, it.key()))
                out.push_back(child);
            collectRequired(it.value(), child, out);
        }
    } else if (value.is_array() && !value.empty()) {
        collectRequired(value[0], pointer + "/0", out);
    }
}

} // namespace

std::vector<std::string> requiredMemberPointers(const JsonValue& configuration)
{
    std::vector<std::string> out;
    collectRequired(configuration, "", out);
    return out;
}

TunnelConfigurationBuilder::TunnelConfigurationBuilder(TunnelFixtureLane lane)
    : lane_(lane), json_(tunnelConfigurationJson(lane))
{
}

TunnelConfigurationBuilder& TunnelConfigurationBuilder::set(std::string_view jsonPointer, JsonValue value)
{
    setAtPointer(json_, jsonPointer, std::move(value));
    return *this;
}

TunnelConfigurationBuilder& TunnelConfigurationBuilder::remove(std::string_view jsonPointer)
{
    removeAtPointer(json_, jsonPointer);
    return *this;
}

TunnelConfigurationBuilder& TunnelConfigurationBuilder::editJson(const std::function<void(JsonValue&)>& edit)
{
    edit(json_);
    return *this;
}

TunnelConfigurationBuilder& TunnelConfigurationBuilder::edit(const std::function<void(TunnelConfiguration&)>& edit)
{
    TunnelConfiguration configuration = TunnelConfiguration::decode(json_);
    edit(configuration);
    json_ = configuration.encode();
    return *this;
}

TunnelConfigurationBuilder& TunnelConfigurationBuilder::withExpiresAt(std::string_view expiresAt)
{
    set("/expiresAt", std::string(expiresAt));
    set("/dataPlanePolicy/primary/expiresAt", std::string(expiresAt));
    if (json_["dataPlanePolicy"]["fallback"].is_object())
        set("/dataPlanePolicy/fallback/expiresAt", std::string(expiresAt));
    if (json_["reviewSafeBaseline"]["interface"].contains("leaseExpiresAt"))
        set("/reviewSafeBaseline/interface/leaseExpiresAt", std::string(expiresAt));
    return *this;
}

TunnelConfigurationBuilder& TunnelConfigurationBuilder::withSessionId(std::string_view sessionId)
{
    set("/sessionId", std::string(sessionId));
    set("/dataPlanePolicy/primary/sessionId", std::string(sessionId));
    if (json_["dataPlanePolicy"]["fallback"].is_object())
        set("/dataPlanePolicy/fallback/sessionId", std::string(sessionId));
    return *this;
}

TunnelConfigurationBuilder& TunnelConfigurationBuilder::withNodeId(std::string_view nodeId)
{
    set("/nodeId", std::string(nodeId));
    set("/dataPlanePolicy/primary/nodeId", std::string(nodeId));
    if (json_["dataPlanePolicy"]["fallback"].is_object())
        set("/dataPlanePolicy/fallback/nodeId", std::string(nodeId));
    set("/nodeSelectionPolicy/selectedNodeId", std::string(nodeId));
    return *this;
}

TunnelConfiguration TunnelConfigurationBuilder::build() const
{
    return TunnelConfiguration::decode(json_);
}

std::string TunnelConfigurationBuilder::base64() const
{
    return text::base64Encode(writeJsonBytes(json_));
}

} // namespace korvel::fixtures
