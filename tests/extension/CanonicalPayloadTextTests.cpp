// The signed payload and the runtime digests written member by member, with the sections they share written once,
// against the whole-object encodings they replace.
#include "extension/verification/TunnelConfigurationUnsignedPayload.h"
#include "extension/verification/TunnelDataPlaneRuntimeDigestPayload.h"
#include "extension/verification/TunnelFlexiblePortRuntimeDigestPayload.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::fixtures;

namespace {

// One configuration to encode, with the name that a failure's trace shows.
struct PayloadTextCase {
    std::string name;
    TunnelConfiguration configuration;
};

// Gives eight cases: three for each of the two lanes, then two in which optional parts of the
// fallback path are missing. They aim at places where text written by hand could differ from the
// general encoder: escaping, empty values and absent members.
std::vector<PayloadTextCase> payloadTextCases()
{
    std::vector<PayloadTextCase> cases;
    for (const auto lane : {TunnelFixtureLane::wireGuard, TunnelFixtureLane::xrayFlexiblePort}) {
        const std::string laneName = lane == TunnelFixtureLane::wireGuard ? "wireGuard" : "flexiblePort";
        cases.push_back({laneName, SignedTunnelConfigurationBuilder(lane).build()});
        // Quotes, a backslash, a slash, control characters, Japanese text and a character outside
        // the basic plane all pass through string escaping, while the empty string and arrays must
        // still be written as members.
        cases.push_back({laneName + " escapes and non-ASCII",
                         SignedTunnelConfigurationBuilder(lane)
                             .set("/city", "東京 \"quoted\" back\\slash /path \t\n\x01 \xF0\x9F\x98\x80")
                             .set("/region", "")
                             .set("/dnsPolicy/shield/categories", JsonValue::array())
                             .set("/routePolicy/excludedRoutes", JsonValue::array())
                             .build()});
        cases.push_back({laneName + " no fallbacks", SignedTunnelConfigurationBuilder(lane)
                                                         .set("/fallbacks", JsonValue::array())
                                                         .set("/xray/spiderX", "/ü?#")
                                                         .build()});
    }
    // A fallback path without a runtime profile, and no fallback path at all.
    TunnelConfiguration withoutProfile = SignedTunnelConfigurationBuilder(TunnelFixtureLane::xrayFlexiblePort).build();
    // Changed on the built object, so its signature no longer belongs to its content; that doesn't
    // matter here because the test compares texts and checks no signature. The flexible port lane
    // is needed, as the fallback is dereferenced.
    withoutProfile.dataPlanePolicy.fallback->runtimeProfile.reset();
    cases.push_back({"fallback without runtime profile", withoutProfile});
    TunnelConfiguration withoutFallback = withoutProfile;
    withoutFallback.dataPlanePolicy.fallback.reset();
    cases.push_back({"no fallback path", withoutFallback});
    return cases;
}

// The whole-object encodings are the reference. Each text is compared with them first without a
// cache and then with one, so a failure shows whether the writing or the sharing went wrong.
TEST(CanonicalPayloadText, MatchesTheWholeObjectEncodings)
{
    for (const PayloadTextCase& c : payloadTextCases()) {
        SCOPED_TRACE(c.name);
        const TunnelConfiguration& config = c.configuration;
        const std::string payload = canonicalJson(TunnelConfigurationUnsignedPayload(config).encode());
        const std::string dataPlane = canonicalJson(TunnelDataPlaneRuntimeDigestPayload::from(config).encode());

        EXPECT_EQ(canonicalUnsignedPayloadText(config, nullptr), payload);
        EXPECT_EQ(canonicalUnsignedPayloadData(config), bytesFromString(payload));
        EXPECT_EQ(TunnelDataPlaneRuntimeDigestPayload::canonicalText(config, nullptr), dataPlane);
        EXPECT_EQ(canonicalJsonText(config.dataPlanePolicy), canonicalJson(config.dataPlanePolicy.encode()));

        // In the order of one check: the digests keep the shared sections, the payload reuses them.
        CanonicalTextCache cache;
        // The cache is new for each configuration, so no section of an earlier case can be reused
        // in this one.
        shareCanonicalSections(cache, config);
        EXPECT_EQ(TunnelDataPlaneRuntimeDigestPayload::canonicalText(config, &cache), dataPlane);
        const auto& fallback = config.dataPlanePolicy.fallback;
        // The two cases without a profile or fallback skip this digest, so their payload is then
        // written from a cache it never added to.
        if (fallback && fallback->runtimeProfile) {
            const std::string flexiblePort = canonicalJson(
                TunnelFlexiblePortRuntimeDigestPayload::from(*fallback, *fallback->runtimeProfile).encode());
            EXPECT_EQ(
                TunnelFlexiblePortRuntimeDigestPayload::canonicalText(*fallback, *fallback->runtimeProfile, nullptr),
                flexiblePort);
            EXPECT_EQ(
                TunnelFlexiblePortRuntimeDigestPayload::canonicalText(*fallback, *fallback->runtimeProfile, &cache),
                flexiblePort);
        }
        // The payload must come out the same whichever sections the digests left in the cache.
        EXPECT_EQ(canonicalUnsignedPayloadText(config, &cache), payload);
        // Taken a second time, every section comes from the cache.
        EXPECT_EQ(canonicalUnsignedPayloadText(config, &cache), payload);
    }
}

} // namespace
