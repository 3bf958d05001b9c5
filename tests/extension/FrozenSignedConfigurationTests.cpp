// A configuration signed once with the openssl command line over canonical bytes written by an independent
// script, so the canonical writer is checked against text it did not produce.
#include "extension/core/TunnelCoreError.h"
#include "extension/verification/TunnelConfigurationUnsignedPayload.h"
#include "extension/verification/TunnelConfigurationVerifier.h"
#include "platform/crypto/Crypto.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryKeychain.h"
#include "platform/text/Text.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::fixtures;

namespace {

// This id appears in two places that must agree: here, where the test registers the public key,
// and inside the configSignature text of the JSON below, which reads ed25519:v1:frozen-openssl-v1:
// followed by the signature itself. If either is renamed alone, the signature names a key that the
// test bundle doesn't hold.
constexpr const char* frozenKeyId = "frozen-openssl-v1";
// The public half of the key pair behind the frozen signature. It belongs with the id above, the
// digest below and the signature inside the JSON: they come from a single signing, so none can be
// replaced alone. The private half isn't needed, because the test only verifies. This value is in
// padded base64, while the signature in the JSON uses the URL-safe alphabet with - and _.
constexpr const char* frozenPublicKeyBase64 = "JTGvLV0h5Ib1dWDUYtdKL8KaRADD8R4SXO2AK7aPm7g=";
// SHA-256 of the bytes that were signed.
constexpr const char* frozenPayloadSha256 = "338fea5de50d64f9ce38bb0f8bdddff9f1f6d71cb71869a23e82d08d0927c2fc";

// Adjacent raw strings are joined by the compiler, so the cuts may fall inside a word or number:
// "1.0.2" and "0250601" become the version 1.0.20250601. Nothing may be added at a cut, since a
// space or line break there would land inside the JSON. The json delimiter lets quotes stand
// unescaped. The text holds the shapes a canonical writer can easily get wrong: non-ASCII text
// (the city), a fraction (0.8), null, empty arrays, an empty object and dates with milliseconds.
// Editing a signed value here breaks both the digest and the signature.
const char* const frozenConfigurationJson =
    R"json({"sessionId":"tsn_01J9Z8K7M6N5P4Q3R2S1T0V9W8","core":"wireguard-compatible","coreVersion":"1.0.2)json"
    R"json(0250601","nodeId":"tokyo-edge-01","region":"tokyo","city":"東京","countryCode":"JP","protocol":"wi)json"
    R"json(reguard-compatible","expiresAt":"2030-05-01T08:30:00.250Z","coreArtifact":{"id":"korvel-wireguar)json"
    R"json(d-baseline","version":"1.0.20250601","sha256":"99d382c5e390c4d5423f06a7ab27e8c863d12e252d7116763)json"
    R"json(db5e93535419910","source":"reviewed-oss-wireguard","license":"BSD-3-Clause","required":true},"la)json"
    R"json(neArtifacts":{"reviewSafeStandard":{"id":"korvel-wireguard-baseline","version":"1.0.20250601","s)json"
    R"json(ha256":"99d382c5e390c4d5423f06a7ab27e8c863d12e252d7116763db5e93535419910","source":"reviewed-oss)json"
    R"json(-wireguard","license":"BSD-3-Clause","required":true},"restrictedNetworkResilience":{"id":"korve)json"
    R"json(l-xray-tun2socks","version":"25.6.8","sha256":"1a46e6a68c37e8f969bab5d6fe6ce7b4deda2a17d80e1a714)json"
    R"json(2e9c005b108f608","source":"bundled-xcframework","license":"MPL-2.0+MIT","required":true},"select)json"
    R"json(ed":{"id":"korvel-wireguard-baseline","version":"1.0.20250601","sha256":"99d382c5e390c4d5423f06a)json"
    R"json(7ab27e8c863d12e252d7116763db5e93535419910","source":"reviewed-oss-wireguard","license":"BSD-3-Cl)json"
    R"json(ause","required":true},"selectedLane":"review_safe_standard"},"configSignature":"ed25519:v1:froz)json"
    R"json(en-openssl-v1:Ju3Bp3YKXkKczk2XzV-cFc1d2gouHe6WDEh_TwDTh13ztJgB__v_-7A5IhDshXhxI4SQXMKCSs_5Uzid3U)json"
    R"json(UYDw","xray":{"address":"139.162.100.25","port":443,"uuid":"6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f)json"
    R"json(","flow":"xtls-rprx-vision","security":"reality","serverName":"assets.korvel-edge.net","publicKe)json"
    R"json(y":"AQ4bKDVCT1xpdoOQnaq3xNHe6_gFEh8sOUZTYG16h5Q","shortId":"6ba85179e30d4fc2","fingerprint":"chr)json"
    R"json(ome","spiderX":"/"},"dns":{"servers":["10.255.0.1"],"blockIpv6":true},"dnsPolicy":{"mode":"in_tu)json"
    R"json(nnel","servers":["10.255.0.1"],"blockIpv6":true,"leakProtection":"strict","shield":{"mode":"priv)json"
    R"json(acy","categories":["malware","trackers","ads"],"resolver":"korvel_private_dns","queryLogging":"d)json"
    R"json(isabled","blocklistPolicyVersion":"korvel-dns-shield-2025-06-01","blocklistUpdatedAt":"2025-06-0)json"
    R"json(1T00:00:00.000Z"}},"routePolicy":{"mode":"full_tunnel","includedRoutes":["0.0.0.0/0"],"excludedR)json"
    R"json(outes":[],"allowLocalNetwork":false,"killSwitch":"block_on_disconnect"},"fallbacks":[{"protocol")json"
    R"json(:"wireguard","reason":"review_safe_baseline_slot","enabled":false,"readiness":"reserved","activa)json"
    R"json(tion":"reserved_until_review_safe_artifact","evidenceGate":"commercial_or_legal_core_attestation)json"
    R"json("},{"protocol":"hysteria2","reason":"restricted_network_reserve","enabled":false,"readiness":"re)json"
    R"json(served","activation":"reserved_until_artifact_and_leak_evidence","evidenceGate":"staging_leak_an)json"
    R"json(d_kill_switch_evidence"},{"protocol":"tuic","reason":"restricted_network_reserve","enabled":fals)json"
    R"json(e,"readiness":"reserved","activation":"reserved_until_artifact_and_leak_evidence","evidenceGate")json"
    R"json(:"staging_leak_and_kill_switch_evidence"}],"runtimeLane":{"customerFacingMode":"smart_location",)json"
    R"json("activationSource":"signed_server_policy","selectedBy":"signed_server_policy_network_class","sel)json"
    R"json(ectionReason":"review_safe_standard_network","reviewSafeLane":"review_safe_standard","reviewSafe)json"
    R"json(Transport":"wireguard-compatible","reviewSafeLaneReadiness":"active_signed_wireguard_artifact",")json"
    R"json(restrictedLane":"restricted_network_resilience","restrictedTransport":"xray-reality-vless","rest)json"
    R"json(rictedLaneReadiness":"active_signed_artifact_required","standardNetworkDefaultLane":"review_safe)json"
    R"json(_standard","restrictedNetworkEscalationLane":"restricted_network_resilience","appStoreReviewLane)json"
    R"json(":"review_safe_standard","selectedLane":"review_safe_standard","appReviewPolicy":"no_post_review)json"
    R"json(_core_swap","customerVisibleProtocolNames":false,"productionCoreRequirement":"commercial_packet_)json"
    R"json(core_or_recorded_mpl_legal_review","wireGuardBaselineRequiredForProduction":true},"reviewSafeBas)json"
    R"json(eline":{"id":"review-safe-wireguard-baseline-v1","laneId":"review_safe_standard","transport":"wi)json"
    R"json(reguard-compatible","status":"active_signed_artifact_required","activation":"signed_server_polic)json"
    R"json(y","artifactRequirement":"commercial_or_reviewed_oss","endpoint":{"host":"139.162.100.25","port")json"
    R"json(:51820,"source":"signed_node_policy"},"interface":{"address":"leased_by_core","clientAddress":"1)json"
    R"json(0.66.12.34","leaseExpiresAt":"2030-05-01T08:30:00.250Z","peerRevision":"2ffc1d06387ef8bb7a34312b)json"
    R"json(6c6c3f691550684508c3ce7ee3889375a18d6fa0","peerReady":true,"dns":"inherit_tunnel_dns_policy","mt)json"
    R"json(u":1280,"privateKey":"generated_inside_core_never_sent_to_api"},"peer":{"publicKey":"AwoRGB8mLTQ)json"
    R"json(7QklQV15lbHN6gYiPlp2kq7K5wMfO1dw=","allowedIps":["0.0.0.0/0"],"persistentKeepaliveSeconds":25,"s)json"
    R"json(erverPeerRegistration":"short_lived_signed_profile"},"privacy":{"clientPrivateKeyVisibility":"co)json"
    R"json(re_only","sourceIpRetention":"not_stored","dnsQueryRetention":"disabled","activityLogging":"disa)json"
    R"json(bled"},"productionEvidence":{"appStoreDistributionRights":"required","packetCallbackApi":"requir)json"
    R"json(ed","appleTeamSignature":"required","noPostReviewCoreSwap":true}},"connectionStrategy":{"mode":")json"
    R"json(smart","primary":"reality-vless","restrictedNetworkMode":"automatic","reviewSafeDefault":"wiregu)json"
    R"json(ard-compatible","activeLane":"review_safe_standard","protocolLanes":[{"id":"review_safe_standard)json"
    R"json(","transport":"wireguard-compatible","activation":"automatic","customerLabel":"stable_connection)json"
    R"json(","visibility":"hidden","appStoreRisk":"standard_vpn","requiresArtifactAttestation":true},{"id":)json"
    R"json("restricted_network_resilience","transport":"xray-reality-vless","activation":"automatic","custo)json"
    R"json(merLabel":"smart_location","visibility":"hidden","appStoreRisk":"requires_core_attestation","req)json"
    R"json(uiresArtifactAttestation":true}],"networkClass":"standard","routingCohort":"apac","accessNetwork)json"
    R"json(":"wifi","signalPrivacyScope":"coarse_cohort_only","tlsFingerprint":"chrome","probeOrder":["real)json"
    R"json(ity-vless","wireguard","hysteria2","tuic"],"probePlan":[{"protocol":"reality-vless","stage":"pri)json"
    R"json(mary","enabled":true,"customerLabel":"fastest","timeoutMs":8000,"maxAttempts":2,"signalOnly":fal)json"
    R"json(se},{"protocol":"wireguard","stage":"reserved","enabled":false,"customerLabel":"standby","timeou)json"
    R"json(tMs":0,"maxAttempts":0,"signalOnly":true},{"protocol":"hysteria2","stage":"reserved","enabled":f)json"
    R"json(alse,"customerLabel":"standby","timeoutMs":0,"maxAttempts":0,"signalOnly":true},{"protocol":"tui)json"
    R"json(c","stage":"reserved","enabled":false,"customerLabel":"standby","timeoutMs":0,"maxAttempts":0,"s)json"
    R"json(ignalOnly":true}],"retryBackoffMs":[400,800,1600],"rotateNodeOnFailure":true,"hideProtocolNames")json"
    R"json(:true,"ipv6Policy":"block_until_verified","dnsStrategy":"in_tunnel_private","dnsShield":"privacy)json"
    R"json(","failureDetection":{"connectTimeoutMs":8000,"tlsHandshakeTimeoutMs":5000,"dnsTimeoutMs":3000,")json"
    R"json(retryBudget":3,"fastFailover":true,"minHealthySuccessRate":0.8},"recoveryPolicy":{"keepTrafficBl)json"
    R"json(ockedDuringReconnect":true,"maxSameNodeFailures":2,"rotateNodeAfterFailureCodes":["timeout","tls)json"
    R"json(","dns","connect_retry","network_reasserted","probe_failed","capacity"],"stickyPreferredRegionOn)json"
    R"json(ManualSelect":true,"exposeProtocolNamesToCustomer":false,"customerFailureMessage":"switching_to_)json"
    R"json(stable_route"},"camouflage":{"serverNamePinned":true,"shortIdPinned":true,"tlsFingerprintRotatio)json"
    R"json(n":"client_hint","avoidProtocolDisclosure":true}},"resiliencePolicy":{"mode":"smart_fail_closed")json"
    R"json(,"customerFacingMode":"smart_location","primaryTransport":"reality-vless","samePathAdaptation":{)json"
    R"json("kind":"reality_tls_fingerprint","mechanism":"signed_profile_reissue","independentFailureDomain")json"
    R"json(:false,"availabilityEvidence":false,"fallbackClaim":"forbidden"},"reservedTransports":["wireguar)json"
    R"json(d","hysteria2","tuic"],"probeSecurity":{"blockTrafficDuringProbe":true,"directFallback":"forbidd)json"
    R"json(en","localNetworkBypass":false,"protocolNamesVisibleToCustomer":false},"failover":{"triggerFailu)json"
    R"json(reCodes":["timeout","tls","dns","connect_retry","network_reasserted","probe_failed","capacity"],)json"
    R"json("restrictedNetworkRetryBudget":4,"standardRetryBudget":3,"maxSameNodeFailuresRestricted":1,"maxS)json"
    R"json(ameNodeFailuresStandard":2,"rotateNodeOnHardFailure":true},"camouflage":{"serverNamePinned":true)json"
    R"json(,"shortIdPinned":true,"tlsFingerprintRotation":"client_hint","clientFingerprint":"chrome","avoid)json"
    R"json(ProtocolDisclosure":true},"evidenceGate":{"reservedFallbackActivation":"server_signed_policy_aft)json"
    R"json(er_artifact_attestation","restrictedNetworkClaims":"blocked_until_staging_leak_and_core_evidence)json"
    R"json(","publicCopyMode":"generic_smart_location_only"}},"privacyPolicy":{"dataPlaneLogging":"disabled)json"
    R"json(","dnsQueryLogging":"disabled","browsingHistoryLogging":"disabled","sourceIpRetention":"not_stor)json"
    R"json(ed","diagnostics":"minimal_redacted","tunnelLeaseRetention":"active_lease_only","leaseExpiryJitt)json"
    R"json(er":"enabled"},"protectionEvidence":{"privacyScope":"device_and_tunnel","publicClaimLevel":"gene)json"
    R"json(ric_smart_location_only","items":[{"id":"no_activity_logs","state":"enforced","enforced":true,"c)json"
    R"json(ustomerVisibleClaim":false,"requiredReleaseEvidence":["no_customer_activity_logs"]}],"releaseBlo)json"
    R"json(ckers":[]},"corePlan":{"customerFacingMode":"smart_location","publicProtocolDisclosure":false,"d)json"
    R"json(efaultReviewSafeLane":"review_safe_standard","standardNetworkDefaultLane":"review_safe_standard")json"
    R"json(,"restrictedNetworkEscalationLane":"restricted_network_resilience","appStoreReviewLane":"review_)json"
    R"json(safe_standard","runtimeLaneSelection":"signed_server_policy_only","selectedRuntimeLane":"review_)json"
    R"json(safe_standard","releaseRequirement":"commercial_packet_core_or_recorded_mpl_legal_review","noPos)json"
    R"json(tReviewCoreSwap":true,"launchReadiness":"blocked_until_wireguard_baseline_and_restricted_core_at)json"
    R"json(tested","laneRequirements":[{"laneId":"review_safe_standard","transport":"wireguard-compatible",)json"
    R"json("customerMode":"stable_connection","launchRole":"review_safe_baseline","productionStatus":"activ)json"
    R"json(e_signed_artifact_required","artifactRequirement":"commercial_or_reviewed_oss","requiredEvidence)json"
    R"json(":["app_store_distribution_rights","packet_callback_api","apple_team_signature","sbom","notice",)json"
    R"json("binary_audit","no_gpl_family_runtime","no_private_apple_api","no_phone_home","no_customer_activ)json"
    R"json(ity_logs"]},{"laneId":"restricted_network_resilience","transport":"xray-reality-vless","customer)json"
    R"json(Mode":"smart_location","launchRole":"restricted_network_resilience","productionStatus":"active_s)json"
    R"json(igned_artifact_required","artifactRequirement":"commercial_or_legal_reviewed_mpl","requiredEvide)json"
    R"json(nce":["app_store_distribution_rights","packet_callback_api","apple_team_signature","sbom","notic)json"
    R"json(e","binary_audit","no_gpl_family_runtime","no_private_apple_api","no_phone_home","no_customer_ac)json"
    R"json(tivity_logs","restricted_network_transport_attestation"]}]},"selectedRuntime":{"laneId":"review_)json"
    R"json(safe_standard","core":"wireguard-compatible","protocol":"wireguard-compatible","transport":"wire)json"
    R"json(guard-compatible","artifact":{"id":"korvel-wireguard-baseline","version":"1.0.20250601","sha256")json"
    R"json(:"99d382c5e390c4d5423f06a7ab27e8c863d12e252d7116763db5e93535419910","source":"reviewed-oss-wireg)json"
    R"json(uard","license":"BSD-3-Clause","required":true},"activationSource":"signed_server_policy","custo)json"
    R"json(merLabel":"stable_connection","appStoreRisk":"standard_vpn","endpoint":{"host":"139.162.100.25",)json"
    R"json("port":51820,"source":"signed_node_policy"},"requiresPacketCallback":true,"requiresSignedArtifac)json"
    R"json(t":true,"noPostReviewCoreSwap":true,"customerVisibleProtocolNames":false},"dataPlanePolicy":{"sc)json"
    R"json(hemaVersion":1,"mode":"single_path_only","pathOrder":["primary"],"primary":{"role":"primary","la)json"
    R"json(neId":"review_safe_standard","core":"wireguard-compatible","protocol":"wireguard-compatible","se)json"
    R"json(ssionId":"tsn_01J9Z8K7M6N5P4Q3R2S1T0V9W8","nodeId":"tokyo-edge-01","configVersion":7,"expiresAt")json"
    R"json(:"2030-05-01T08:30:00.250Z","endpoint":{"host":"139.162.100.25","port":51820,"source":"signed_no)json"
    R"json(de_policy"},"artifact":{"id":"korvel-wireguard-baseline","version":"1.0.20250601","sha256":"99d3)json"
    R"json(82c5e390c4d5423f06a7ab27e8c863d12e252d7116763db5e93535419910","source":"reviewed-oss-wireguard",)json"
    R"json("license":"BSD-3-Clause","required":true},"clientIdentitySha256":"f09232534871150e35c6c86296105c)json"
    R"json(7f35554e3d9e94b584fa2695a4a4496de7","runtimeProfileSha256":"faa22d0acbb00a953704a2ba0e7c601b1e6c)json"
    R"json(8b3c00a534365a6396ad4be071a9","runtimeAck":{"state":"exact_node_ack","kind":"wireguard_exact_pee)json"
    R"json(r_set","revisionSha256":"2ffc1d06387ef8bb7a34312b6c6c3f691550684508c3ce7ee3889375a18d6fa0"}},"fa)json"
    R"json(llback":null,"activationGate":"blocked_until_atomic_dual_lease_and_signed_rc_evidence","leaseSet)json"
    R"json(":{"id":"b544a7686d1186680a9d8f24ff542b00d8ae60da4dd2613a38f6292a8337cc37","issuance":"single_pa)json"
    R"json(th_transaction","replaySafety":"idempotent","revokeScope":"selected_path_only","deviceQuotaUnits)json"
    R"json(":1},"failover":{"trigger":"authenticated_transport_failure_only","allowedFailureClasses":["auth)json"
    R"json(enticated_handshake_timeout","authenticated_transport_failure"],"primaryBudgetMs":8000,"fallback)json"
    R"json(BudgetMs":0,"maxSwitches":0,"stopPrimaryBeforeFallback":true,"keepTrafficBlocked":true,"directOr)json"
    R"json(SystemBypass":"forbidden"},"privacy":{"signal":"path_role_outcome_only","protocolNamesVisibleToC)json"
    R"json(ustomer":false,"endpointOverride":"forbidden"}},"nodeSelectionPolicy":{"schemaVersion":1,"policy)json"
    R"json(":"avoid_previous_active_session_node_v1","requestedPreviousNodeId":null,"selectedNodeId":"tokyo)json"
    R"json(-edge-01","result":"not_requested","requestBinding":"active_device_session_tunnel_lease","maxAvo)json"
    R"json(idedNodes":1},"coreProfile":{"id":"apple-wireguard-packet-core-v1","adapter":"wireguard-packet-c)json"
    R"json(ore","appReviewFallback":false,"configVersion":7,"packetBridge":{"type":"packet-callback","socks)json"
    R"json(ListenHost":"127.0.0.1","socksListenPort":10808,"mtu":1280},"killSwitchPolicy":{"mode":"block_on)json"
    R"json(_disconnect","allowLocalNetwork":false},"ipv4":{"address":"10.66.12.34","subnetMask":"255.255.25)json"
    R"json(5.255","includedRoutes":["0.0.0.0/0"],"excludedRoutes":[]},"ipv6":{"mode":"block","address":"fd0)json"
    R"json(0:6b6f:7276::2","prefixLength":64},"xrayRuntime":{"configJSONBase64":"eyJsb2ciOnsibG9nbGV2ZWwiOi)json"
    R"json(Jub25lIiwiYWNjZXNzIjoibm9uZSIsImVycm9yIjoibm9uZSJ9LCJkbnMiOnsicXVlcnlTdHJhdGVneSI6IlVzZUlQdjQiLC)json"
    R"json(JzZXJ2ZXJzIjpbIjEwLjI1NS4wLjEiXX0sImluYm91bmRzIjpbeyJ0YWciOiJrb3J2ZWwtdHVuLXNvY2tzLWluIiwicHJvdG)json"
    R"json(9jb2wiOiJzb2NrcyIsImxpc3RlbiI6IjEyNy4wLjAuMSIsInBvcnQiOjEwODA4LCJzbmlmZmluZyI6eyJlbmFibGVkIjpmYW)json"
    R"json(xzZX0sInNldHRpbmdzIjp7InVkcCI6dHJ1ZX19XSwib3V0Ym91bmRzIjpbeyJ0YWciOiJrb3J2ZWwtcmVhbGl0eS12bGVzcy)json"
    R"json(1vdXQiLCJwcm90b2NvbCI6InZsZXNzIiwic2V0dGluZ3MiOnsidm5leHQiOlt7ImFkZHJlc3MiOiIxMzkuMTYyLjEwMC4yNS)json"
    R"json(IsInBvcnQiOjQ0MywidXNlcnMiOlt7ImlkIjoiNmYxYzJkM2UtNGE1Yi00YzZkLThlN2YtOWEwYjFjMmQzZTRmIiwiZmxvdy)json"
    R"json(I6Inh0bHMtcnByeC12aXNpb24iLCJlbmNyeXB0aW9uIjoibm9uZSJ9XX1dfSwic3RyZWFtU2V0dGluZ3MiOnsibmV0d29yay)json"
    R"json(I6InRjcCIsInNlY3VyaXR5IjoicmVhbGl0eSIsInJlYWxpdHlTZXR0aW5ncyI6eyJmaW5nZXJwcmludCI6ImNocm9tZSIsIn)json"
    R"json(NlcnZlck5hbWUiOiJhc3NldHMua29ydmVsLWVkZ2UubmV0IiwicHVibGljS2V5IjoiQVE0YktEVkNUMXhwZG9PUW5hcTN4Tk)json"
    R"json(hlNl9nRkVoOHNPVVpUWUcxNmg1USIsInNob3J0SWQiOiI2YmE4NTE3OWUzMGQ0ZmMyIiwic3BpZGVyWCI6IlwvIn19fSx7In)json"
    R"json(RhZyI6ImtvcnZlbC1ibG9jayIsInByb3RvY29sIjoiYmxhY2tob2xlIn1dLCJyb3V0aW5nIjp7ImRvbWFpblN0cmF0ZWd5Ij)json"
    R"json(oiQXNJcyIsInJ1bGVzIjpbeyJ0eXBlIjoiZmllbGQiLCJpbmJvdW5kVGFnIjpbImtvcnZlbC10dW4tc29ja3MtaW4iXSwiaX)json"
    R"json(AiOlsiMTAuMjU1LjAuMSJdLCJvdXRib3VuZFRhZyI6ImtvcnZlbC1yZWFsaXR5LXZsZXNzLW91dCJ9LHsidHlwZSI6ImZpZW)json"
    R"json(xkIiwiaXAiOlsiZ2VvaXA6cHJpdmF0ZSJdLCJvdXRib3VuZFRhZyI6ImtvcnZlbC1ibG9jayJ9LHsidHlwZSI6ImZpZWxkIi)json"
    R"json(wiaW5ib3VuZFRhZyI6WyJrb3J2ZWwtdHVuLXNvY2tzLWluIl0sIm91dGJvdW5kVGFnIjoia29ydmVsLXJlYWxpdHktdmxlc3)json"
    R"json(Mtb3V0In1dfX0=","socksInboundTag":"korvel-tun-socks-in","realityOutboundTag":"korvel-reality-vle)json"
    R"json(ss-out","fallbackOutboundTags":{},"selectorMode":"primary_only","blockOutboundTag":"korvel-block)json"
    R"json(","logPolicy":"none","sniffing":"disabled"},"fallbackProtocols":["reality-vless","wireguard","hy)json"
    R"json(steria2","tuic"],"xrayRealityVless":{"address":"139.162.100.25","port":443,"uuid":"6f1c2d3e-4a5b)json"
    R"json(-4c6d-8e7f-9a0b1c2d3e4f","flow":"xtls-rprx-vision","security":"reality","serverName":"assets.kor)json"
    R"json(vel-edge.net","publicKey":"AQ4bKDVCT1xpdoOQnaq3xNHe6_gFEh8sOUZTYG16h5Q","shortId":"6ba85179e30d4)json"
    R"json(fc2","fingerprint":"chrome","spiderX":"/"}}})json";

// Works in three steps on one decoded configuration: its canonical bytes must hash to the frozen
// digest, its signature must verify with the frozen key, and a copy with a single changed field
// must be refused. The first step separates the causes of a later failure: if the digest matches
// but verification fails, the fault lies in the key, the signature handling or another check of
// the verifier, not in the canonical text.
TEST(FrozenSignedConfigurationTest, OurCanonicalBytesAreTheOnesThatWereSigned)
{
    // The signed bytes are rebuilt from the decoded object, not cut out of the JSON text, so
    // decoding is under test as well. A signed field that the model dropped or rounded would be
    // missing or different when written out again, and the digest on the next line would no longer
    // match.
    const auto config = decodeJson<TunnelConfiguration>(std::string(frozenConfigurationJson));
    // Comparing digests is enough to compare the whole payload: one different byte, such as
    // another key order, another spelling of 0.8, an escaped character or a date without its .250,
    // gives a different hash. The signature can't be part of the bytes it signs, so
    // configSignature has to stay out of this payload. A mismatch shows only two digests; to find
    // the difference, print the canonical bytes themselves.
    EXPECT_EQ(crypto::sha256Hex(canonicalUnsignedPayloadData(config)), frozenPayloadSha256);
    // The escapes spell the same two characters that stand directly in the JSON above, U+6771 and
    // U+4EAC. Written this way, the expected value doesn't depend on how an editor saved this
    // line, so a mismatch points to the decoder or to the encoding of the JSON literal. It also
    // gives a clearer message than a digest when only the text encoding is wrong.
    EXPECT_EQ(config.city, "\u6771\u4eac");

    // Replaces the keychain for the whole process with one held in memory, so the verification
    // below doesn't depend on what the machine's own keychain contains. It has to come before the
    // calls to the verifier, and it stays in force until the reset at the end of the test.
    platform::KeychainStores::setSystem(std::make_shared<platform::MemoryKeychain>());
    // Gives the verifier the frozen id and public key as its configured signing key, in place of a
    // key pair generated for the tests. The verifier reads them through bundle.bundle(), so this
    // object must outlive both verification calls.
    TestSigningBundle bundle(
        {{"KorvelTunnelConfigKeyId", frozenKeyId}, {"KorvelTunnelConfigPublicKeyBase64", frozenPublicKeyBase64}},
        false);
    // A fixed time makes the result independent of the day the test runs. The configuration
    // expires at 2030-05-01T08:30:00.250Z, so this moment lies 120 days and eight and a half hours
    // before it. With the real clock the test would begin to fail once that date had passed. The
    // optional is dereferenced unchecked because the text is a constant in the required form, with
    // its fractional seconds.
    const Date now = *text::parseISO8601("2030-01-01T00:00:00.000Z", text::FractionalSeconds::required);
    // The verifier reports a refusal by throwing, so returning normally is the success. This is
    // the same object whose digest was checked above. It is also the control for the refusal
    // below: without it, a verifier that rejected everything would pass the second half of the
    // test.
    EXPECT_NO_THROW(verifyTunnelConfiguration(config, bundle.bundle(), now, std::nullopt));

    // A copy, so the accepted configuration stays as it was and the two differ in just the field
    // set next. The copy keeps the original signature, which is what makes it a forgery.
    auto changed = config;
    // The city serves well here because it is plain display text: changing it leaves the dates,
    // addresses, keys and artifacts valid. The canonical bytes change all the same, so the
    // signature is what has to catch it.
    changed.city = "Tokyo";
    try {
        // Key, clock and last argument are the same as in the accepted call, so the changed city
        // is the sole reason for a different outcome.
        verifyTunnelConfiguration(changed, bundle.bundle(), now, std::nullopt);
        // Reached only when the verifier did not throw. ADD_FAILURE records the failure and goes
        // on, so the keychain reset below still runs; FAIL would return from the test at once and
        // leave the replaced keychain to the tests that follow.
        ADD_FAILURE() << "a changed city verified";
    } catch (const TunnelCoreError& e) {
        // The kind matters as much as the throw: a refusal for expiry or for an unknown key would
        // also be a TunnelCoreError, but would not show that the signature covers the city.
        EXPECT_EQ(e.kind(), TunnelCoreError::Case::configSignatureInvalid);
    }
    // Ends the replacement made above, so later tests in the same process don't inherit this
    // keychain. Keep it after the last call to the verifier.
    platform::KeychainStores::reset();
}

} // namespace
