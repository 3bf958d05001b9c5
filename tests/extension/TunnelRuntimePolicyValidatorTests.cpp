/*
 * Drives TunnelRuntimePolicyValidator through signed fixture profiles and checks which rule
 * rejects each of them first. A table of mutations supplies a lane, an edit and an expected
 * reason; the parameterized test builds the profile, applies the edit and compares the string that
 * outcome returns. Separate tests cover the order of stages, the fallback flag, one stage called
 * on its own and the static predicates for hosts, addresses, words, timestamps and budgets. The
 * validator stops at its first rejection, so an expected text depends on stage order as well as on
 * the edited field.
 */
#include "extension/core/TunnelCoreError.h"
#include "extension/policy/TunnelRuntimePolicyValidator.h"
#include "platform/text/Text.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::fixtures;

namespace tunnel_runtime_policy_validator_tests {
namespace {

// Short names for the two lanes, so that each table row stays readable. Many rules differ by lane,
// so the lane is part of what a row tests.
constexpr auto W = TunnelFixtureLane::wireGuard;
constexpr auto X = TunnelFixtureLane::xrayFlexiblePort;
// Has the form of a lower-case SHA-256 digest, so it passes checks on form and fails only where it
// is compared with a computed or recorded value. The row with 64 capitals gets a different reason
// for that very difference.
const std::string otherDigest(64, 'c');

// Turns validation into one string: the reason, a marked text for other errors, or "passed". The
// fallback flag defaults to false, so the table rows run under the strict rules.
std::string outcome(const TunnelConfiguration& config, bool allowsAppReviewFallback = false)
{
    try {
        TunnelRuntimePolicyValidator{config, allowsAppReviewFallback}.validate();
    } catch (const TunnelCoreError& e) {
        // Another kind of core error must not look like a policy rejection, so it gets a text that
        // no row expects.
        return e.kind() == TunnelCoreError::Case::runtimePolicyRejected ? e.reason() : "other TunnelCoreError";
    } catch (const KorvelError& e) {
        // Catches the project's remaining errors, such as one raised while a profile is decoded,
        // and keeps their description so that a failing row explains itself. This handler must
        // follow the more specific one above.
        return "other error: " + e.errorDescription();
    }
    return "passed";
}

// One row of the stage table. The edit works on the builder before build() is called, and the
// expected text is either a rejection reason or "passed".
struct Mutation {
    const char* name;
    TunnelFixtureLane lane;
    std::function<void(SignedTunnelConfigurationBuilder&)> edit;
    const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name. Without
// it the parameter would be shown as raw bytes.
void PrintTo(const Mutation& m, std::ostream* os)
{
    *os << m.name;
}

// Returns an edit to be run later. The value is copied into the closure but the pointer text is
// not, so pass a string literal or something else that outlives the test.
auto set(const char* pointer, JsonValue value)
{
    return [pointer, value](SignedTunnelConfigurationBuilder& b) { b.set(pointer, value); };
}
// The counterpart of set for rows that need a value to disagree with the rest of the profile. Rows
// that plant a wrong digest go through here and expect a digest or binding mismatch.
auto tamper(const char* pointer, JsonValue value)
{
    return [pointer, value](SignedTunnelConfigurationBuilder& b) { b.tamper(pointer, value); };
}
// Edits the lane requirement with that lane id.
auto laneRequirement(const char* laneId, std::function<void(JsonValue&)> edit)
{
    // An id that no requirement carries leaves the profile untouched, so a mistyped id shows up as
    // "passed" instead of the expected reason.
    return [laneId, edit](SignedTunnelConfigurationBuilder& b) {
        b.editJson([&](JsonValue& json) {
            for (auto& r : json["corePlan"]["laneRequirements"]) {
                // There is no break, so several requirements sharing this id would all be edited.
                if (r["laneId"] == laneId)
                    edit(r);
            }
        });
    };
}

// Every mention of the WireGuard core's release names this source and licence.
auto reviewSafeRelease(const char* source, const char* license)
{
    return [source, license](SignedTunnelConfigurationBuilder& b) {
        b.editJson([&](JsonValue& json) {
            // A plain lambda cannot name itself, so the walk is held in a std::function that it
            // captures by reference. It is used only inside this call, while the variable is
            // alive.
            const std::function<void(JsonValue&)> visit = [&](JsonValue& node) {
                // The object test must come first, because value() throws on a node that is not an
                // object. Requiring a license member keeps the edit away from objects that merely
                // share the id.
                if (node.is_object() && node.value("id", std::string()) == "korvel-wireguard-baseline" &&
                    node.contains("license")) {
                    node["source"] = source;
                    node["license"] = license;
                }
                // Structured means object or array, and iterating over an object yields its
                // values. Scalars end the recursion.
                if (node.is_structured())
                    for (auto& child : node)
                        visit(child);
            };
            visit(json);
        });
    };
}

// A complete canary with a 4000 ms timeout. On lane W even this is refused as unissued, which
// shows that its presence is the problem there. On lane X the profile's own canary is refused once
// its timeout becomes 4001.
const JsonValue issuedCanary = {{"mode", "https_204_over_local_socks"},
                                {"host", connectivityProbeHost},
                                {"port", 443},
                                {"path", "/generate_204"},
                                {"expectedStatus", 204},
                                {"tlsMinimum", "1.3"},
                                {"initialDelayMs", 250},
                                {"intervalMs", 5000},
                                {"timeoutMs", 4000}};

// Uses the table row itself as the test parameter, so each mutation is reported as a separate
// test.
class RuntimePolicyMutationTest : public ::testing::TestWithParam<Mutation> {};

TEST_P(RuntimePolicyMutationTest, OneChangedFieldGivesTheExpectedFirstRejection)
{
    // A new builder for each row, made for the row's lane, so no edit leaks into another case.
    SignedTunnelConfigurationBuilder builder(GetParam().lane);
    GetParam().edit(builder);
    // The text must be the first rejection. A field checked in two stages gives the earlier
    // stage's reason, as unprovenFlexiblePort shows: its reason comes from stage 1, although the
    // fallback stage would object too.
    EXPECT_EQ(outcome(builder.build()), GetParam().expected);
}

// Rows follow the order of the validator's stages. Numeric rows sit just past a limit where they
// can, such as mtu 9001 on W and 1279 on X, or a fallback budget of 7999. Rows that expect
// "passed" mark what is tolerated, such as a short id in capitals. The row name becomes part of
// the test name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Stages, RuntimePolicyMutationTest,
    ::testing::Values(
        // Core binding and the Xray document (stage 1).
        Mutation{"selectedRuntimeCore", W, set("/selectedRuntime/core", "xray"), "selected runtime binding mismatch"},
        Mutation{"reviewSafeAdapter", W, set("/coreProfile/adapter", "xray-tun-bridge"), "unsupported review-safe core"},
        Mutation{"unknownLane", W, set("/runtimeLane/selectedLane", "experimental_lane"), "unsupported full core"},
        Mutation{"restrictedCoreId", X, set("/coreProfile/id", "apple-wireguard-packet-core-v1"), "unsupported full core"},
        Mutation{"mtuAboveRange", W, set("/coreProfile/packetBridge/mtu", 9001), "unsafe mtu"},
        Mutation{"mtuBelowRange", X, set("/coreProfile/packetBridge/mtu", 1279), "unsafe mtu"},
        Mutation{"canaryOnSchema1", W, set("/coreProfile/packetBridge/authenticatedCanary", issuedCanary),
                 "unissued authenticated canary"},
        Mutation{"canaryTimeout", X, set("/coreProfile/packetBridge/authenticatedCanary/timeoutMs", 4001),
                 "unsafe authenticated canary"},
        Mutation{"canaryMissingOnSchema2", X,
                 [](auto& b) { b.remove("/coreProfile/packetBridge/authenticatedCanary"); },
                 "unsafe authenticated canary"},
        Mutation{"schema3", W, set("/dataPlanePolicy/schemaVersion", 3), "unsafe authenticated canary"},
        Mutation{"xrayDocumentOnReviewSafeLane", W, set("/coreProfile/xrayRuntime/logPolicy", "info"),
                 "invalid Xray runtime profile"},
        // Reality profile (stage 2).
        Mutation{"realitySecurity", W, set("/xray/security", "tls"), "weak Reality profile"},
        Mutation{"realityKeyPlaceholder", W, set("/xray/publicKey", "PlaceholderRealityKey_0123456789"),
                 "invalid Reality public key"},
        Mutation{"shortIdOdd", W, set("/xray/shortId", "abc"), "invalid Reality short id"},
        Mutation{"shortIdTooLong", X, set("/xray/shortId", "0123456789abcdef01"), "invalid Reality short id"},
        Mutation{"shortIdUpperCase16", W, set("/xray/shortId", "0123456789ABCDEF"), "passed"},
        Mutation{"serverNameLocal", W, set("/xray/serverName", "printer.LOCAL"), "invalid Reality server name"},
        Mutation{"spiderQuery", W, set("/xray/spiderX", "/path?x"), "invalid Reality spider path"},
        Mutation{"fingerprint", W, set("/xray/fingerprint", "edge"), "unsupported TLS fingerprint"},
        // DNS, routes, privacy (stages 3, 4, 12).
        Mutation{"twoDnsServers", W, set("/dnsPolicy/servers", JsonValue::array({"10.255.0.1", "10.255.0.2"})),
                 "weak DNS policy"},
        Mutation{"shieldVersionShort", W, set("/dnsPolicy/shield/blocklistPolicyVersion", "korvel-dns-shield-abc"),
                 "weak DNS policy"},
        Mutation{"shieldTimestampWhole", W, set("/dnsPolicy/shield/blocklistUpdatedAt", "2025-06-01T00:00:00Z"),
                 "weak DNS policy"},
        Mutation{"localNetwork", W, set("/routePolicy/allowLocalNetwork", true), "weak route policy"},
        Mutation{"ipv6Prefix", X, set("/coreProfile/ipv6/prefixLength", 48), "weak route policy"},
        Mutation{"restrictedInterface", X, set("/coreProfile/ipv4/address", "10.255.0.3"), "weak route policy"},
        Mutation{"peerNotReady", W, set("/reviewSafeBaseline/interface/peerReady", false), "weak route policy"},
        Mutation{"peerRevisionUpperCase", W,
                 set("/reviewSafeBaseline/interface/peerRevision",
                     "2FFC1D06387EF8BB7A34312B6C6C3F691550684508C3CE7EE3889375A18D6FA0"),
                 "data-plane peer ACK mismatch"},
        Mutation{"privacyCase", W, set("/privacyPolicy/diagnostics", "Minimal_redacted"), "weak privacy policy"},
        // Lane, baseline, plan (stages 5-8).
        Mutation{"selectionReason", W, set("/runtimeLane/selectionReason", "restricted_network_profile"),
                 "unsafe runtime lane"},
        Mutation{"keepalive", W, set("/reviewSafeBaseline/peer/persistentKeepaliveSeconds", 31),
                 "review-safe baseline unsafe"},
        Mutation{"baselineHostPrivate", W, set("/reviewSafeBaseline/endpoint/host", "10.1.2.3"),
                 "review-safe baseline unsafe"},
        Mutation{"thirdLaneRequirement", W,
                 [](auto& b) {
                     // Appends a copy of the first requirement. The added entry is one the profile
                     // already holds, so the rejection comes from the list as a whole and not from
                     // a malformed entry.
                     b.editJson([](JsonValue& j) {
                         j["corePlan"]["laneRequirements"].push_back(j["corePlan"]["laneRequirements"][0]);
                     });
                 },
                 "weak core plan"},
        Mutation{"reviewSafeRequirement", W,
                 laneRequirement("review_safe_standard", [](JsonValue& r) { r["launchRole"] = "primary"; }),
                 "review-safe core plan unsafe"},
        Mutation{"restrictedEvidence", W,
                 laneRequirement("restricted_network_resilience",
                                 [](JsonValue& r) {
                                     // Binds by reference, so that the erase below changes the
                                     // profile and not a copy.
                                     auto& e = r["requiredEvidence"];
                                     // std::remove only moves the kept entries forward; erase then
                                     // cuts off the tail. If the name were not in the list,
                                     // nothing would change and the row would report "passed".
                                     e.erase(std::remove(e.begin(), e.end(), "restricted_network_transport_attestation"),
                                             e.end());
                                 }),
                 "full core evidence missing"},
        // Artefacts and selected runtime (stages 9, 10).
        Mutation{"selectedArtifactRequired", W, set("/laneArtifacts/selected/required", false),
                 "unsafe lane artifact binding"},
        Mutation{"ownCoreRelease", W, reviewSafeRelease("korvelVPN core/", "Proprietary"), "passed"},
        Mutation{"ownCoreLicenseElsewhere", W, reviewSafeRelease("reviewed-oss-wireguard", "Proprietary"),
                 "review-safe artifact unsafe"},
        Mutation{"restrictedLicense", W, set("/laneArtifacts/restrictedNetworkResilience/license", "MIT"),
                 "restricted artifact license unsafe"},
        Mutation{"restrictedCommercialSource", W,
                 set("/laneArtifacts/restrictedNetworkResilience/license", "commercial"),
                 "restricted commercial artifact source mismatch"},
        Mutation{"restrictedShaUpperCase", W,
                 [](auto& b) {
                     b.editJson([](JsonValue& j) {
                         // The reference matters: assigning through it on the next line writes the
                         // capitals back into the document.
                         auto& sha = j["laneArtifacts"]["restrictedNetworkResilience"]["sha256"];
                         // Capitals are accepted for this digest. The peer revision and the
                         // primary runtime digest are refused in capitals, so case rules must not
                         // be unified across the profile.
                         sha = korvel::text::uppercased(sha.get<std::string>());
                     });
                 },
                 "passed"},
        Mutation{"restrictedEndpointPort", X, set("/selectedRuntime/endpoint/port", 8443),
                 "unsafe restricted selected runtime"},
        Mutation{"restrictedEndpointName", X, set("/selectedRuntime/endpoint/host", "edge-tokyo.korvel-edge.net"),
                 "unsafe selected runtime binding"},
        // Connection strategy, fallbacks, resilience (stage 11).
        Mutation{"reviewSafeDefault", W, set("/connectionStrategy/reviewSafeDefault", "wireguard"),
                 "review-safe lane missing"},
        Mutation{"backoffDecreasing", W, set("/connectionStrategy/retryBackoffMs", JsonValue::array({250, 10000, 500})),
                 "weak connection strategy"},
        Mutation{"sameNodeFailuresStandard", W, set("/connectionStrategy/recoveryPolicy/maxSameNodeFailures", 1),
                 "weak resilience failover"},
        Mutation{"failureMessage", W, set("/connectionStrategy/recoveryPolicy/customerFailureMessage", "retry"),
                 "weak recovery policy"},
        Mutation{"reservedProbeTimeout", W, set("/connectionStrategy/probePlan/1/timeoutMs", 1), "unsafe reserved probe"},
        Mutation{"primaryProbeAttempts", W, set("/connectionStrategy/probePlan/0/maxAttempts", 3), "unsafe primary probe"},
        Mutation{"restrictedSuccessRate", X, set("/connectionStrategy/failureDetection/minHealthySuccessRate", 0.79),
                 "restricted network strategy too weak"},
        Mutation{"flexibleFallbackOnSchema1", W,
                 [](auto& b) {
                     // The added entry is disabled and only reserved, yet lane W still refuses it.
                     // An entry for this protocol is a fault there even when it cannot become
                     // active.
                     b.editJson([](JsonValue& j) {
                         j["fallbacks"].push_back({{"protocol", "reality-vless-flexible-port"}, {"reason", "x"},
                                                   {"enabled", false}, {"readiness", "reserved"},
                                                   {"activation", "reserved"}, {"evidenceGate", "none"}});
                     });
                 },
                 "protocol fallback slots missing"},
        Mutation{"missingRealityVlessSlot", W,
                 set("/coreProfile/fallbackProtocols", JsonValue::array({"wireguard", "hysteria2", "tuic"})),
                 "protocol fallback slots missing"},
        // The Xray document check of stage 1 weighs the same fallback first.
        Mutation{"unprovenFlexiblePort", X, set("/fallbacks/0/evidenceGate", "commercial_or_legal_core_attestation"),
                 "same-path adaptation cannot be fallback evidence"},
        Mutation{"hysteriaGate", W, set("/fallbacks/1/evidenceGate", "commercial_or_legal_core_attestation"),
                 "protocol fallback slots missing"},
        Mutation{"reservedTransportsRepeat", W,
                 set("/resiliencePolicy/reservedTransports", JsonValue::array({"wireguard", "wireguard", "hysteria2"})),
                 "unsafe resilience policy"},
        Mutation{"probeBypass", W, set("/resiliencePolicy/probeSecurity/localNetworkBypass", true),
                 "probe policy is not fail-closed"},
        Mutation{"clientFingerprint", W, set("/resiliencePolicy/camouflage/clientFingerprint", "safari"),
                 "unsafe resilience camouflage"},
        Mutation{"publicCopy", W, set("/resiliencePolicy/evidenceGate/publicCopyMode", "full"),
                 "unsafe resilience evidence gate"},
        // Data plane (stages 13-15).
        Mutation{"primaryRoleCase", W, set("/dataPlanePolicy/primary/role", "Primary"), "data-plane path binding mismatch"},
        Mutation{"peerAckKind", W, set("/dataPlanePolicy/primary/runtimeAck/kind", "xray_exact_runtime_set"),
                 "data-plane peer ACK mismatch"},
        Mutation{"xrayAckKind", X, set("/dataPlanePolicy/primary/runtimeAck/kind", "wireguard_exact_peer_set"),
                 "data-plane runtime ACK mismatch"},
        Mutation{"primaryDigestOther", W, tamper("/dataPlanePolicy/primary/runtimeProfileSha256", otherDigest),
                 "data-plane runtime digest mismatch"},
        Mutation{"primaryDigestUpperCase", W,
                 tamper("/dataPlanePolicy/primary/runtimeProfileSha256", std::string(64, 'C')),
                 "data-plane path binding mismatch"},
        Mutation{"primaryBudgetLow", W, set("/dataPlanePolicy/failover/primaryBudgetMs", 999),
                 "unissued data-plane fallback"},
        Mutation{"failureClassesReversed", W,
                 set("/dataPlanePolicy/failover/allowedFailureClasses",
                     JsonValue::array({"authenticated_transport_failure", "authenticated_handshake_timeout"})),
                 "unissued data-plane fallback"},
        Mutation{"fallbackBudget", X, set("/dataPlanePolicy/failover/fallbackBudgetMs", 7999),
                 "unsafe flexible-port failover policy"},
        Mutation{"fallbackPort443", X, set("/dataPlanePolicy/fallback/endpoint/port", 443),
                 "flexible-port path binding mismatch"},
        Mutation{"fallbackHostCapital", X, set("/dataPlanePolicy/fallback/endpoint/host", "Edge-tokyo-01.korvel-edge.net"),
                 "flexible-port path binding mismatch"},
        Mutation{"fallbackAckKind", X, set("/dataPlanePolicy/fallback/runtimeAck/kind", "other"),
                 "flexible-port path binding mismatch"},
        Mutation{"fallbackCoreProfileMtu", X, tamper("/dataPlanePolicy/fallback/runtimeProfile/coreProfile/packetBridge/mtu", 1400),
                 "flexible-port path binding mismatch"},
        Mutation{"listenerDigest", X, tamper("/dataPlanePolicy/fallback/runtimeProfile/listenerConfigurationSha256", otherDigest),
                 "flexible-port listener attestation mismatch"},
        Mutation{"registeredShortIds", X, set("/xray/registeredConfiguration/shortIds", JsonValue::array({"a1b2"})),
                 "flexible-port registered configuration mismatch"},
        Mutation{"fallbackRegisteredDigest", X,
                 [](auto& b) {
                     // The digest is recorded in two places of the fallback profile. Both get the
                     // same wrong value, so they agree with each other and the rejection comes
                     // from comparing them with the registered configuration.
                     b.tamper("/dataPlanePolicy/fallback/runtimeProfile/xray/registeredConfigurationSha256", otherDigest);
                     b.tamper("/dataPlanePolicy/fallback/runtimeProfile/coreProfile/xrayRealityVless/"
                              "registeredConfigurationSha256",
                              otherDigest);
                 },
                 "flexible-port registered configuration mismatch"},
        Mutation{"fallbackRuntimeDigest", X, tamper("/dataPlanePolicy/fallback/runtimeProfileSha256", otherDigest),
                 "flexible-port runtime digest mismatch"},
        Mutation{"previousNodeSameButAlternate", W,
                 [](auto& b) {
                     // Asks to leave this node while the result claims that an alternate was
                     // found. The row below uses the same id with another result and passes, so
                     // the two fields are judged together.
                     b.set("/nodeSelectionPolicy/requestedPreviousNodeId", "tokyo-edge-01");
                     b.set("/nodeSelectionPolicy/result", "alternate_selected");
                 },
                 "node-selection result mismatch"},
        Mutation{"previousNodeReused", W,
                 [](auto& b) {
                     // Going back to the previous node is allowed as long as the result says so
                     // openly.
                     b.set("/nodeSelectionPolicy/requestedPreviousNodeId", "tokyo-edge-01");
                     b.set("/nodeSelectionPolicy/result", "previous_reused_no_alternate");
                 },
                 "passed"},
        Mutation{"nodeSelectionPolicy", X, set("/nodeSelectionPolicy/maxAvoidedNodes", 2),
                 "node-selection binding mismatch"}),
    [](const ::testing::TestParamInfo<Mutation>& testInfo) { return std::string(testInfo.param.name); });

TEST(RuntimePolicyValidatorTest, TheEarlierStageDecidesBetweenTwoFaults)
{
    // The faults are planted in the order 12, 3, 15, and stage 3 still wins. The outcome follows
    // the validator's order, not the order of edits.
    const auto config = SignedTunnelConfigurationBuilder(W)
                            .set("/privacyPolicy/diagnostics", "full")        // stage 12
                            .set("/dnsPolicy/shield/queryLogging", "enabled") // stage 3
                            .set("/nodeSelectionPolicy/maxAvoidedNodes", 3)   // stage 15
                            .build();
    EXPECT_EQ(outcome(config), "weak DNS policy");
}

// Builds a W profile that the strict rules refuse and the fallback flag lets through. The Reality
// public key is replaced by a text that the key check rejects, and six artifact entries are marked
// as not required.
SignedTunnelConfigurationBuilder reviewFallbackProfile()
{
    // The builder is a temporary that lives until the end of this statement, so it is moved into
    // the return value before it is destroyed.
    return std::move(SignedTunnelConfigurationBuilder(W)
                         .set("/xray/publicKey", "placeholder")
                         .set("/laneArtifacts/restrictedNetworkResilience/required", false)
                         .editJson([](JsonValue& j) {
                             // Five of the six required flags are cleared here, and the sixth by
                             // the set call above. These entries describe artifacts in several
                             // parts of the profile, so a new mention of one would need the same
                             // change.
                             for (const char* p :
                                  {"/coreArtifact", "/laneArtifacts/selected", "/laneArtifacts/reviewSafeStandard",
                                   "/selectedRuntime/artifact", "/dataPlanePolicy/primary/artifact"}) {
                                 // Builds a path such as "/coreArtifact/required" and writes
                                 // through it. The conversion to std::string is needed because two
                                 // C strings cannot be joined with a plus sign.
                                 j[JsonValue::json_pointer(std::string(p) + "/required")] = false;
                             }
                         }));
}

TEST(RuntimePolicyValidatorTest, ReviewFallbackSkipsOnlyTheRealityKeyMaterial)
{
    // One profile is validated under both flags, so the flag alone explains the different results.
    const auto config = reviewFallbackProfile().build();
    EXPECT_EQ(outcome(config, true), "passed");
    EXPECT_EQ(outcome(config, false), "invalid Reality public key");
    // With the flag set, the key is passed over but the fingerprint in the same section is still
    // checked. This keeps the exemption narrow.
    EXPECT_EQ(outcome(reviewFallbackProfile().set("/xray/fingerprint", "opera").build(), true),
              "unsupported TLS fingerprint");
}

TEST(RuntimePolicyValidatorTest, FallbackProofOnItsOwn)
{
    // The same edit as in the unprovenFlexiblePort row, where validate() stops in stage 1 with
    // another reason. Calling the fallback stage directly is the only way to see its own message.
    const auto config = SignedTunnelConfigurationBuilder(X)
                            .set("/fallbacks/0/evidenceGate", "commercial_or_legal_core_attestation")
                            .build();
    try {
        TunnelRuntimePolicyValidator{config, false}.validateProtocolFallbacks();
        // FAIL records the failure and returns from the test, so the handler below runs only when
        // the validator throws.
        FAIL() << "passed";
    } catch (const TunnelCoreError& e) {
        EXPECT_EQ(e.reason(), "unproven active fallback present");
    }
}

TEST(RuntimePolicyValidatorTest, PublicHostNames)
{
    using V = TunnelRuntimePolicyValidator;
    // Capitals are accepted and a one-letter label is enough, as "a.io" shows.
    for (const char* host : {"edge-tokyo-01.korvel-edge.net", "a.io", "Edge.Korvel.NET"}) {
        EXPECT_TRUE(V::isPublicHostName(host)) << host;
    }
    // Comes to 254 characters, one more than a DNS name may have. Its first label is also far
    // beyond the 63 allowed for a label.
    const std::string longName = std::string(250, 'a') + ".com";
    // Covers local names in any case, an address instead of a name, a single label, a label ending
    // in a hyphen, a trailing dot and a digit in the last label. The smoketest and EXAMPLE hosts
    // are well formed and are refused for the words they contain.
    for (const std::string& host :
         std::vector<std::string>{"localhost", "LOCALHOST", "printer.local", "printer.LOCAL", "printer.Local",
                                  "10.0.0.1", "korvel", "edge-.korvel.net", "edge.korvel.net.", "smoketest.korvel.net",
                                  "cdn.EXAMPLE.org", "edge.korvel.n3t", longName}) {
        EXPECT_FALSE(V::isPublicHostName(host)) << host;
    }
}

TEST(RuntimePolicyValidatorTest, AddressPredicates)
{
    using V = TunnelRuntimePolicyValidator;
    for (const char* a : {"8.8.8.8", "100.128.0.1", "172.32.0.1"})
        EXPECT_TRUE(V::isPublicIPv4Address(a)) << a;
    // The first three and the last two are malformed: a leading zero, a missing part, an empty
    // part, a sign and a space. The others are well formed but belong to documentation, shared or
    // multicast ranges.
    for (const char* a :
         {"08.8.8.8", "8.8.8", "8..8.8", "192.0.2.1", "100.64.0.1", "224.0.0.1", "+8.8.8.8", " 8.8.8.8"}) {
        EXPECT_FALSE(V::isPublicIPv4Address(a)) << a;
    }
    for (const char* a : {"100.64.0.1", "172.31.255.255", "10..0.0.1", "192.168.1.1"}) {
        EXPECT_TRUE(V::isPrivateIPv4Address(a)) << a;
    }
    // A part written with a sign does not read as an address part.
    for (const char* a :
         {"172.32.0.1", "100.128.0.1", "8.8.8.8", "10.0.0", "+10.0.0.1", "10.+0.0.1", "10.0.0.-0", "10.0.0. 1"})
        EXPECT_FALSE(V::isPrivateIPv4Address(a)) << a;
    // An address a name resolved to: only global unicast, and nothing that leads back to IPv4 of any kind.
    for (const char* a : {"2a01:4f8::1", "2606:4700:4700::1111", "2001:200::1", "3ffe::1"})
        EXPECT_TRUE(V::isPublicIPv6Address(a)) << a;
    // Embedded IPv4 is refused even when the inner address is public, as in ::ffff:8.8.8.8. The
    // NAT64, Teredo and 6to4 prefixes fall under the same rule, while 2001:200::1 above shows that
    // only part of the 2001 space is excluded. A zone suffix or brackets also make the text
    // unacceptable.
    for (const char* a :
         {"::1", "::", "::ffff:127.0.0.1", "::ffff:8.8.8.8", "fe80::1", "fd00::1", "ff02::1", "64:ff9b::7f00:1",
          "2001:db8::5", "2001::1", "2002:7f00:1::1", "3fff::1", "8.8.8.8", "2a01:4f8::1%eth0", "[2a01:4f8::1]", ""})
        EXPECT_FALSE(V::isPublicIPv6Address(a)) << a;
    for (const char* a : {"10.66.0.2", "10.66.255.254", "10..66.0.2"})
        EXPECT_TRUE(V::isReviewSafeClientAddress(a)) << a;
    // The first two sit one step outside each end of the range, the third is in the neighbouring
    // network, and the rest carry a sign in one part.
    for (const char* a : {"10.66.0.1", "10.66.255.255", "10.67.0.2", "+10.66.0.2", "10.66.-0.2", "10.66.0.+2"})
        EXPECT_FALSE(V::isReviewSafeClientAddress(a)) << a;
}

TEST(RuntimePolicyValidatorTest, PlaceholdersAndTimestamps)
{
    using V = TunnelRuntimePolicyValidator;
    // The words are matched inside longer text and without regard to case: "Pending" is found in
    // the middle of this one.
    EXPECT_TRUE(V::containsPlaceholder("keyPendingRotation"));
    EXPECT_TRUE(V::containsPlaceholder("nosmokehere"));
    // The escape takes exactly four hex digits, so the final e is a separate letter and the folded
    // text ends in "smoke". A comparison that folds only ASCII would miss it.
    EXPECT_TRUE(V::containsPlaceholder("\u212Aorvel-smo\u212Ae")); // Kelvin signs fold onto k
    EXPECT_FALSE(V::containsPlaceholder("korvel-edge"));
    // Fractional seconds are required. The same instant written without them is refused, which is
    // also why the shieldTimestampWhole row expects a DNS rejection.
    EXPECT_TRUE(V::isConcreteTimestamp("2030-05-01T08:30:00.250Z"));
    EXPECT_FALSE(V::isConcreteTimestamp("2030-05-01T08:30:00Z"));
    EXPECT_FALSE(V::isConcreteTimestamp("placeholder"));
}

TEST(RuntimePolicyValidatorTest, FailoverBudgetAndCoreProfileComparison)
{
    const auto config = SignedTunnelConfigurationBuilder(X).build();
    // A copy, so the profile's own failover section stays unchanged.
    auto budget = config.dataPlanePolicy.failover;
    EXPECT_TRUE(TunnelRuntimePolicyValidator::isFailClosedFailoverBudget(budget));
    // One extra entry is enough to refuse the budget, although its name is a known failure class.
    // The failureClassesReversed row shows that the order counts as well.
    budget.allowedFailureClasses.push_back("authenticated_transport_failure");
    EXPECT_FALSE(TunnelRuntimePolicyValidator::isFailClosedFailoverBudget(budget));

    // Works on a copy and compares it with the original. The changed selector mode is ignored
    // because it belongs to the Xray section.
    auto other = config.coreProfile;
    other.xrayRuntime.selectorMode = "balanced";
    EXPECT_TRUE(TunnelRuntimePolicyValidator::coreProfilesMatchExceptXray(other, config.coreProfile));
    // The selector mode is still changed at this point, so the mtu is the one new difference and
    // must be what breaks the match.
    other.packetBridge.mtu = 1400;
    EXPECT_FALSE(TunnelRuntimePolicyValidator::coreProfilesMatchExceptXray(other, config.coreProfile));
}

} // namespace
} // namespace tunnel_runtime_policy_validator_tests
