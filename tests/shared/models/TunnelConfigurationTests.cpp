/*
 * Checks that a tunnel configuration survives decoding and encoding without any change to the
 * members its signature covers. The fixtures supply a valid configuration for either lane; the
 * tests alter single members by JSON pointer, decode, and compare the encoded JSON, its canonical
 * form or the DecodingError. The canonical form is compared without configSignature, since that
 * member is not part of what is signed. Much of the file concerns the difference between an absent
 * key, a null and a value, because each gives different canonical bytes. The last tests cover the
 * probe URL, the parsing of the expiry date and the fixtures' own builders.
 */
#include "shared/tunnel/TunnelConfiguration.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

using namespace korvel;
using namespace korvel::fixtures;

namespace {

const TunnelFixtureLane bothLanes[] = {TunnelFixtureLane::wireGuard, TunnelFixtureLane::xrayFlexiblePort};

// The result becomes part of the test's name, so it has to be unique for each lane and use only
// characters googletest allows there.
std::string laneName(const testing::TestParamInfo<TunnelFixtureLane>& info)
{
    return info.param == TunnelFixtureLane::wireGuard ? "WireGuard" : "XrayFlexiblePort";
}

// "/a/0/b" -> "a[0].b", the coding path a decoding error reports.
std::string codingPath(const std::string& pointer)
{
    std::string out;
    // Starts behind the leading slash. An empty pointer never enters the loop and gives an empty
    // path.
    std::size_t i = 1;
    while (i <= pointer.size()) {
        std::size_t next = pointer.find('/', i);
        if (next == std::string::npos)
            next = pointer.size();
        std::string token = pointer.substr(i, next - i);
        // A token of digits alone is taken for an array index. A map key made only of digits would
        // be written in brackets as well, so the pointers passed in must not contain one.
        if (!token.empty() && std::all_of(token.begin(), token.end(), ::isdigit))
            out += "[" + token + "]";
        else
            out += (out.empty() ? "" : ".") + token;
        // After the last token next equals the size, so this steps past the end and stops the
        // loop.
        i = next + 1;
    }
    return out;
}

// Takes its argument by value, so the caller's JSON keeps its signature.
JsonValue withoutSignature(JsonValue json)
{
    json.erase("configSignature");
    return json;
}

// Holds no state; it only gives the tests below their lane through GetParam().
class TunnelConfigurationLaneTest : public testing::TestWithParam<TunnelFixtureLane> {};

} // namespace

TEST_P(TunnelConfigurationLaneTest, reencodesTheIssuedJsonMemberForMember)
{
    const JsonValue issued = tunnelConfigurationJson(GetParam());
    const TunnelConfiguration configuration = TunnelConfiguration::decode(issued);
    // Ordered comparison: same keys, same values, same declared order, nulls and absences kept.
    EXPECT_EQ(configuration.encode(), issued);
    // Equal values could still be written differently, so the canonical texts are compared too.
    EXPECT_EQ(canonicalJson(withoutSignature(configuration.encode())), canonicalJson(withoutSignature(issued)));
}

TEST_P(TunnelConfigurationLaneTest, decodeEncodeDecodeGivesTheSameSignedBytes)
{
    const TunnelConfiguration first = tunnelConfiguration(GetParam());
    // Goes through written text rather than handing over the JSON value, so that numbers and
    // characters pass the writer and the parser as well.
    const TunnelConfiguration second = TunnelConfiguration::decode(parseJson(writeJson(first.encode())));
    EXPECT_EQ(first, second);
    EXPECT_EQ(canonicalJsonBytes(withoutSignature(second.encode())),
              canonicalJsonBytes(withoutSignature(first.encode())));
}

TEST_P(TunnelConfigurationLaneTest, everyRequiredMemberMissingOrNullFailsTheWholeConfiguration)
{
    const JsonValue issued = tunnelConfigurationJson(GetParam());
    const std::vector<std::string> pointers = requiredMemberPointers(issued);
    // Keeps the test from passing on an empty or badly shortened list, for which the loop would
    // check little or nothing.
    ASSERT_GT(pointers.size(), 300u);
    for (const std::string& pointer : pointers) {
        SCOPED_TRACE(pointer);
        // A fresh copy for each pointer, so exactly one member is missing at a time.
        JsonValue missing = issued;
        removeAtPointer(missing, pointer);
        try {
            TunnelConfiguration::decode(missing);
            ADD_FAILURE() << "decoded without " << pointer;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Case::keyNotFound);
            // The path names the missing member itself and not the object around it: for
            // "/fallbacks/0/protocol" it is "fallbacks[0].protocol".
            EXPECT_EQ(e.path(), codingPath(pointer));
        }

        // The two signed nullable members take null; everything else refuses it.
        const bool nullable =
            pointer == "/dataPlanePolicy/fallback" || pointer == "/nodeSelectionPolicy/requestedPreviousNodeId";
        // A null is a different error from a missing key: valueNotFound here, keyNotFound above.
        // The two nullable members appear in both halves, as they may be null but may not be left
        // out.
        JsonValue nulled = issued;
        setAtPointer(nulled, pointer, nullptr);
        if (nullable) {
            EXPECT_NO_THROW(TunnelConfiguration::decode(nulled));
        } else {
            try {
                TunnelConfiguration::decode(nulled);
                ADD_FAILURE() << "decoded with null at " << pointer;
            } catch (const DecodingError& e) {
                EXPECT_EQ(e.kind(), DecodingError::Case::valueNotFound);
                EXPECT_EQ(e.path(), codingPath(pointer));
            }
        }
    }
}

TEST_P(TunnelConfigurationLaneTest, unknownKeysAtAnyDepthAreDropped)
{
    const JsonValue issued = tunnelConfigurationJson(GetParam());
    JsonValue extended = issued;
    // Add an unknown key to every object that is a record (maps carry data, not members).
    std::function<void(JsonValue&, const std::string&)> addUnknown = [&](JsonValue& v, const std::string& key) {
        if (v.is_object()) {
            // An extra entry in this map would be read as one more tag and written back, so the
            // comparison at the end would fail.
            if (key == "fallbackOutboundTags")
                return;
            for (auto it = v.begin(); it != v.end(); ++it)
                addUnknown(it.value(), it.key());
            // Added only after the loop, because inserting a key while walking the object could
            // invalidate the iterators.
            v["zzUnknownExtra"] = "dropped";
        } else if (v.is_array()) {
            // Elements have no key of their own and are passed the array's.
            for (auto& element : v)
                addUnknown(element, key);
        }
    };
    addUnknown(extended, "");
    // Equality with the untouched JSON shows both that the additions are gone and that nothing
    // else was lost with them.
    EXPECT_EQ(TunnelConfiguration::decode(extended).encode(), issued);
}

// Runs every TEST_P above once for each lane. A lane added to bothLanes is picked up here but also
// needs its own name in laneName, or two tests would share one.
INSTANTIATE_TEST_SUITE_P(Lanes, TunnelConfigurationLaneTest, testing::ValuesIn(bothLanes), laneName);

TEST(TunnelConfigurationTest, keysInAnyOrderGiveTheSameCanonicalBytes)
{
    const JsonValue issued = tunnelConfigurationJson(TunnelFixtureLane::xrayFlexiblePort);
    JsonValue reversed = JsonValue::object();
    // Reverses the top-level keys only; nested objects keep their order.
    for (auto it = issued.rbegin(); it != issued.rend(); ++it)
        reversed[it.key()] = it.value();
    EXPECT_EQ(canonicalJson(withoutSignature(TunnelConfiguration::decode(reversed).encode())),
              canonicalJson(withoutSignature(issued)));
}

TEST(TunnelConfigurationTest, canonicalFormSortsKeysAndKeepsSlashesAndUnicode)
{
    const TunnelConfiguration configuration =
        TunnelConfigurationBuilder(TunnelFixtureLane::wireGuard).set("/city", "東京").build();
    const std::string canonical = canonicalJson(withoutSignature(configuration.encode()));
    // rfind with position 0 tests whether the text starts this way. The signature has to be
    // removed first: "configSignature" sorts between "city" and "connectionStrategy" and would
    // break up this beginning.
    EXPECT_EQ(canonical.rfind("{\"city\":\"東京\",\"connectionStrategy\":{", 0), 0u);
    // The slash stays as it is and is not written with a backslash before it. Escaping it would
    // change the signed bytes.
    EXPECT_NE(canonical.find("\"includedRoutes\":[\"0.0.0.0/0\"]"), std::string::npos);
    // The order is not plain byte order, which would put "appStoreDistributionRights" first
    // because a capital S comes before a small l. Here "appl" comes before "appS", as if case did
    // not count.
    EXPECT_NE(canonical.find("\"productionEvidence\":{\"appleTeamSignature\":\"required\","
                             "\"appStoreDistributionRights\":\"required\",\"noPostReviewCoreSwap\":true,"
                             "\"packetCallbackApi\":\"required\"}"),
              std::string::npos);
    EXPECT_NE(canonical.find("\"fallback\":null"), std::string::npos);
    EXPECT_NE(canonical.find("\"requestedPreviousNodeId\":null"), std::string::npos);
    // This lane has no registered configuration, and an absent optional member leaves no key
    // behind, not even with a null.
    EXPECT_EQ(canonical.find("registeredConfiguration"), std::string::npos);

    std::vector<std::string> topLevel;
    const JsonValue encoded = configuration.encode();
    for (auto it = encoded.begin(); it != encoded.end(); ++it) {
        if (it.key() != "configSignature")
            topLevel.push_back(it.key());
    }
    // encode() writes the members in declared order, so they are sorted here with the comparison
    // function under test.
    std::sort(topLevel.begin(), topLevel.end(), [](const auto& a, const auto& b) { return jsonSortedKeyLess(a, b); });
    // The full set of signed top-level members, 27 in all. A member added to or removed from the
    // encoded configuration makes this comparison fail, so the list has to change with it.
    const std::vector<std::string> expected = {"city",
                                               "connectionStrategy",
                                               "core",
                                               "coreArtifact",
                                               "corePlan",
                                               "coreProfile",
                                               "coreVersion",
                                               "countryCode",
                                               "dataPlanePolicy",
                                               "dns",
                                               "dnsPolicy",
                                               "expiresAt",
                                               "fallbacks",
                                               "laneArtifacts",
                                               "nodeId",
                                               "nodeSelectionPolicy",
                                               "privacyPolicy",
                                               "protectionEvidence",
                                               "protocol",
                                               "region",
                                               "resiliencePolicy",
                                               "reviewSafeBaseline",
                                               "routePolicy",
                                               "runtimeLane",
                                               "selectedRuntime",
                                               "sessionId",
                                               "xray"};
    EXPECT_EQ(topLevel, expected);
}

TEST(TunnelConfigurationTest, signatureDoesNotReachTheSignedMembers)
{
    // Two signatures of different forms: decoding keeps the text as it is, and the rest of the
    // configuration does not depend on it.
    const auto a = TunnelConfigurationBuilder().set("/configSignature", "local-sha256:00").build();
    const auto b = TunnelConfigurationBuilder().set("/configSignature", "ed25519:v1:k:AAAA").build();
    EXPECT_EQ(canonicalJson(withoutSignature(a.encode())), canonicalJson(withoutSignature(b.encode())));
    EXPECT_EQ(a.configSignature, "local-sha256:00");
}

TEST(TunnelConfigurationTest, minHealthySuccessRateIsWrittenInItsShortestForm)
{
    struct Case {
        JsonValue issued;
        std::string written;
    };
    // The shortest form is the fewest digits that read back to the same double. Thus 1 and 1.0 are
    // both written "1", while 0.30000000000000004 needs all its digits because "0.3" would read
    // back as a different double.
    const std::vector<Case> cases = {
        {0.8, "0.8"}, {0.85, "0.85"},        {0.7, "0.7"},
        {1, "1"},     {JsonValue(1.0), "1"}, {0.30000000000000004, "0.30000000000000004"},
        {0.1, "0.1"}, {0.999, "0.999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const auto configuration = TunnelConfigurationBuilder(TunnelFixtureLane::xrayFlexiblePort)
                                       .set("/connectionStrategy/failureDetection/minHealthySuccessRate", c.issued)
                                       .build();
        const std::string canonical = canonicalJson(configuration.encode());
        // The comma closes the number. Without it a search for 0.8 would also be satisfied by
        // 0.85.
        EXPECT_NE(canonical.find("\"minHealthySuccessRate\":" + c.written + ","), std::string::npos) << canonical;
        // Reads back to the same double.
        EXPECT_EQ(
            TunnelConfiguration::decode(parseJson(canonical)).connectionStrategy.failureDetection.minHealthySuccessRate,
            configuration.connectionStrategy.failureDetection.minHealthySuccessRate);
    }
}

TEST(TunnelConfigurationTest, wrongJsonTypesFail)
{
    // Nothing is converted to the expected type: "443" is no port, 1 is no boolean and an empty
    // array is no map. The members that may be null are still strict about any other value. The
    // last entry, with the empty pointer, replaces the whole document by an array.
    const std::vector<std::pair<std::string, JsonValue>> cases = {
        {"/xray/port", "443"},
        {"/routePolicy/allowLocalNetwork", "true"},
        {"/fallbacks", JsonValue::object()},
        {"/dnsPolicy/shield", "privacy"},
        {"/connectionStrategy/failureDetection/connectTimeoutMs", 1.5},
        {"/connectionStrategy/failureDetection/minHealthySuccessRate", "0.8"},
        {"/connectionStrategy/retryBackoffMs/0", 400.5},
        {"/runtimeLane/customerVisibleProtocolNames", "false"},
        {"/reviewSafeBaseline/interface/peerReady", "true"},
        {"/reviewSafeBaseline/interface/clientAddress", 10},
        {"/resiliencePolicy/failover/restrictedNetworkRetryBudget", "4"},
        {"/protectionEvidence/items/0/enforced", "true"},
        {"/coreProfile/ipv6/prefixLength", "64"},
        {"/coreProfile/xrayRuntime/fallbackOutboundTags", JsonValue::array()},
        {"/coreProfile/xrayRuntime/fallbackOutboundTags", JsonValue{{"a", 1}}},
        {"/dataPlanePolicy/primary/configVersion", "7"},
        {"/dataPlanePolicy/fallback", "none"},
        {"/nodeSelectionPolicy/requestedPreviousNodeId", 5},
        {"/coreArtifact/required", 1},
        {"", JsonValue::array()},
    };
    for (const auto& [pointer, value] : cases) {
        SCOPED_TRACE(pointer);
        // Built anew for each case, so a mismatch never meets one left by an earlier case.
        JsonValue json = tunnelConfigurationJson(TunnelFixtureLane::wireGuard);
        if (pointer.empty())
            json = value;
        else
            setAtPointer(json, pointer, value);
        try {
            TunnelConfiguration::decode(json);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            // A fractional number for an integer is reported as corrupt data, every other mismatch by type.
            EXPECT_TRUE(e.kind() == DecodingError::Case::typeMismatch ||
                        e.kind() == DecodingError::Case::dataCorrupted);
        }
    }
}

TEST(TunnelConfigurationTest, protocolTravelsUnderItsOwnKeyOnly)
{
    JsonValue json = tunnelConfigurationJson(TunnelFixtureLane::wireGuard);
    // Moves the value to the other name unchanged, so only the key can be the reason for the
    // failure.
    json["fallbacks"][0]["protocolName"] = json["fallbacks"][0]["protocol"];
    json["fallbacks"][0].erase("protocol");
    EXPECT_THROW(TunnelConfiguration::decode(json), DecodingError);

    // Starts again from a valid configuration. Otherwise the fallback broken above would fail the
    // decoding and the probe plan would never be tested.
    json = tunnelConfigurationJson(TunnelFixtureLane::wireGuard);
    json["connectionStrategy"]["probePlan"][0]["protocolName"] = "reality-vless";
    json["connectionStrategy"]["probePlan"][0].erase("protocol");
    EXPECT_THROW(TunnelConfiguration::decode(json), DecodingError);

    const std::string written = writeJson(tunnelConfiguration(TunnelFixtureLane::xrayFlexiblePort).encode());
    EXPECT_EQ(written.find("\"protocolName\""), std::string::npos);
    EXPECT_EQ(tunnelConfiguration(TunnelFixtureLane::wireGuard).protocol, "wireguard-compatible");
}

TEST(TunnelConfigurationTest, optionalMembersFollowTheirPresenceRules)
{
    struct Case {
        std::string pointer;
        JsonValue sent; // null or a value; a discarded value means "absent"
        bool keyWrittenBack;
    };
    // A discarded value is one the JSON library keeps apart from null, so it can stand for "remove
    // the key" in a table where null is a case of its own.
    const JsonValue absent = JsonValue::value_t::discarded;
    const std::vector<Case> cases = {
        // Written only when present: a null comes back as an absent key.
        {"/xray/registeredConfiguration", nullptr, false},
        {"/xray/registeredConfigurationSha256", nullptr, false},
        {"/reviewSafeBaseline/peer/publicKey", nullptr, false},
        {"/dataPlanePolicy/fallback/runtimeProfile", nullptr, false},
        {"/coreProfile/packetBridge/authenticatedCanary", nullptr, false},
        {"/coreProfile/xrayRuntime/balancerTag", nullptr, false},
        {"/coreProfile/xrayRuntime/balancerTag", absent, false},
        // Nullable signed members keep their null.
        {"/dataPlanePolicy/fallback", nullptr, true},
        {"/nodeSelectionPolicy/requestedPreviousNodeId", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        TunnelConfigurationBuilder builder(TunnelFixtureLane::xrayFlexiblePort);
        if (c.sent.is_discarded())
            builder.remove(c.pointer);
        else
            builder.set(c.pointer, c.sent);
        const JsonValue reencoded = builder.build().encode();
        const auto ptr = JsonValue::json_pointer(c.pointer);
        // Ends the test on a mismatch. Going on could look up a pointer in JSON that does not have
        // it.
        ASSERT_EQ(reencoded.contains(ptr), c.keyWrittenBack);
        if (c.keyWrittenBack) {
            EXPECT_TRUE(reencoded[ptr].is_null());
        }
    }

    // balancerTag and a canary with values survive.
    const auto withValues = TunnelConfigurationBuilder(TunnelFixtureLane::xrayFlexiblePort)
                                .set("/coreProfile/xrayRuntime/balancerTag", "")
                                .build();
    // An empty text is a value and not an absence, so the key must be written back with "".
    ASSERT_TRUE(withValues.coreProfile.xrayRuntime.balancerTag.has_value());
    EXPECT_EQ(withValues.encode()["coreProfile"]["xrayRuntime"]["balancerTag"], "");
    // The canary is not touched by the builder calls; it comes from this lane's fixture.
    EXPECT_TRUE(withValues.coreProfile.packetBridge.authenticatedCanary.has_value());
}

TEST(TunnelConfigurationTest, signedNullableMembersMustKeepTheirKey)
{
    struct Case {
        std::string removed;
        std::string alsoRemoved;
        std::string path;
        std::string description;
    };
    // The last two cases also remove schemaVersion from the same object. The error still names the
    // signed member, so its presence has to be checked before schemaVersion is read.
    const std::vector<Case> cases = {
        {"/dataPlanePolicy/fallback", "", "dataPlanePolicy.fallback", "Signed fallback field is required"},
        {"/dataPlanePolicy/fallback", "/dataPlanePolicy/schemaVersion", "dataPlanePolicy.fallback",
         "Signed fallback field is required"},
        {"/nodeSelectionPolicy/requestedPreviousNodeId", "/nodeSelectionPolicy/schemaVersion",
         "nodeSelectionPolicy.requestedPreviousNodeId", "Signed previous-node field is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.removed + " " + c.alsoRemoved);
        TunnelConfigurationBuilder builder(TunnelFixtureLane::wireGuard);
        // Removing the key is not the same as setting it to null, which the decoder accepts for
        // these members.
        builder.remove(c.removed);
        if (!c.alsoRemoved.empty())
            builder.remove(c.alsoRemoved);
        try {
            builder.build();
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Case::keyNotFound);
            EXPECT_EQ(e.path(), c.path);
            // The description is compared word for word, so a changed message in the decoder has
            // to be changed here too.
            EXPECT_EQ(e.description(), c.description);
        }
    }

    const auto requested =
        TunnelConfigurationBuilder().set("/nodeSelectionPolicy/requestedPreviousNodeId", "tokyo-edge-02").build();
    EXPECT_EQ(requested.nodeSelectionPolicy.requestedPreviousNodeId, std::optional<std::string>("tokyo-edge-02"));
    EXPECT_EQ(requested.encode()["nodeSelectionPolicy"]["requestedPreviousNodeId"], "tokyo-edge-02");
}

TEST(TunnelConfigurationTest, reviewSafeInterfaceKeepsAbsentNullAndValueApart)
{
    const char* keys[] = {"clientAddress", "leaseExpiresAt", "peerRevision", "peerReady"};
    const JsonValue absent = JsonValue::value_t::discarded;
    // One list serves both kinds of key, and the loop skips the states that do not fit. The three
    // text keys take absent, null and "text", peerReady takes absent, null, false and true: 3 * 3
    // + 4 = 13 combinations.
    const std::vector<JsonValue> states = {absent, nullptr, "text", false, true};
    for (const char* key : keys) {
        for (const JsonValue& state : states) {
            const bool isBoolKey = std::string(key) == "peerReady";
            if (state.is_string() && isBoolKey)
                continue;
            if (state.is_boolean() && !isBoolKey)
                continue;
            SCOPED_TRACE(std::string(key) + " = " + (state.is_discarded() ? "absent" : state.dump()));
            const std::string pointer = std::string("/reviewSafeBaseline/interface/") + key;
            TunnelConfigurationBuilder builder;
            if (state.is_discarded())
                builder.remove(pointer);
            else
                builder.set(pointer, state);
            const TunnelConfiguration configuration = builder.build();
            // builder.json() is the JSON after the change, so an absent key must stay absent and a
            // null must stay null.
            EXPECT_EQ(configuration.encode(), builder.json());
        }
    }

    const auto nulled = TunnelConfigurationBuilder().set("/reviewSafeBaseline/interface/peerRevision", nullptr).build();
    // An optional alone cannot tell a null from a missing key. The flag does: it is true with an
    // empty optional for a null, and false for a key that was not sent.
    EXPECT_TRUE(nulled.reviewSafeBaseline.interface.peerRevisionWasPresent);
    EXPECT_FALSE(nulled.reviewSafeBaseline.interface.peerRevision.has_value());
    const auto removed = TunnelConfigurationBuilder().remove("/reviewSafeBaseline/interface/peerReady").build();
    EXPECT_FALSE(removed.reviewSafeBaseline.interface.peerReadyWasPresent);
    EXPECT_NE(canonicalJson(nulled.encode()), canonicalJson(removed.encode()));

    // A value without its presence flag is not written.
    TunnelReviewSafeInterface iface = tunnelConfiguration(TunnelFixtureLane::wireGuard).reviewSafeBaseline.interface;
    // The flag and not the value decides whether the key is written, so code that fills in such a
    // member has to set both.
    iface.clientAddressWasPresent = false;
    EXPECT_FALSE(iface.encode().contains("clientAddress"));
}

TEST(TunnelConfigurationTest, interfaceAndFallbackKeyEnumerationsMapTheirTexts)
{
    using Key = TunnelReviewSafeInterface::CodingKey;
    // The two functions are inverse to each other, and a text that is not a key gives nullopt. The
    // presence flags are fields of the record but no keys. For the fallback the enumerator is
    // called protocolName while its text is "protocol", so looking up "protocolName" finds
    // nothing.
    EXPECT_EQ(TunnelReviewSafeInterface::keyText(Key::peerReady), "peerReady");
    EXPECT_EQ(TunnelReviewSafeInterface::codingKey("privateKey"), Key::privateKey);
    EXPECT_EQ(TunnelReviewSafeInterface::codingKey("clientAddressWasPresent"), std::nullopt);
    EXPECT_EQ(TunnelFallback::keyText(TunnelFallback::CodingKey::protocolName), "protocol");
    EXPECT_EQ(TunnelFallback::codingKey("protocolName"), std::nullopt);
    EXPECT_EQ(TunnelFallback::codingKey("evidenceGate"), TunnelFallback::CodingKey::evidenceGate);
}

TEST(TunnelConfigurationTest, emptyTextsAndArraysTravelUnchanged)
{
    TunnelConfigurationBuilder builder(TunnelFixtureLane::wireGuard);
    // Decoding does not judge the content of these texts. Even an empty expiresAt is accepted, as
    // it is turned into a date only when expiresAtDate() is called.
    for (const char* pointer : {"/sessionId", "/city", "/expiresAt", "/runtimeLane/selectedLane", "/xray/spiderX",
                                "/dnsPolicy/shield/blocklistUpdatedAt"})
        builder.set(pointer, "");
    for (const char* pointer :
         {"/fallbacks", "/routePolicy/includedRoutes", "/connectionStrategy/protocolLanes",
          "/connectionStrategy/probePlan", "/connectionStrategy/retryBackoffMs", "/protectionEvidence/items",
          "/protectionEvidence/releaseBlockers", "/corePlan/laneRequirements", "/coreProfile/fallbackProtocols"})
        builder.set(pointer, JsonValue::array());
    // Any text is accepted here too; decoding does not try to read it as a date.
    builder.set("/dnsPolicy/shield/blocklistUpdatedAt", "not a date");
    EXPECT_EQ(builder.build().encode(), builder.json());

    TunnelConfigurationBuilder xray(TunnelFixtureLane::xrayFlexiblePort);
    // An empty list or map and a false must not be mistaken for absence: each keeps its key when
    // written.
    xray.set("/xray/registeredConfiguration/shortIds", JsonValue::array())
        .set("/coreProfile/xrayRuntime/fallbackOutboundTags", JsonValue::object())
        .set("/corePlan/laneRequirements/0/requiredEvidence", JsonValue::array())
        .set("/coreArtifact/required", false);
    EXPECT_EQ(xray.build().encode(), xray.json());
}

TEST(TunnelConfigurationTest, fallbackOutboundTagsIsAMapOfTexts)
{
    const auto configuration =
        TunnelConfigurationBuilder(TunnelFixtureLane::wireGuard)
            .set("/coreProfile/xrayRuntime/fallbackOutboundTags", {{"b", "2"}, {"a10", "x"}, {"a9", "y"}})
            .build();
    EXPECT_EQ(configuration.coreProfile.xrayRuntime.fallbackOutboundTags.size(), 3u);
    const std::string canonical = canonicalJson(configuration.encode());
    // Digits are compared as numbers, so a9 comes before a10. Plain character order would put a10
    // first, because '1' is less than '9'.
    EXPECT_NE(canonical.find(R"("fallbackOutboundTags":{"a9":"y","a10":"x","b":"2"})"), std::string::npos);
}

TEST(ConnectivityProbeURLTest, builtOnceForAllThreads)
{
    const platform::URL* fromThread = nullptr;
    // Either thread may be the first to ask for the URL, and both have to be given the same
    // object.
    std::thread other([&] { fromThread = &connectivityProbeURL(); });
    const platform::URL* here = &connectivityProbeURL();
    // fromThread may be read only after the join; before it the other thread could still be
    // writing the pointer.
    other.join();
    EXPECT_EQ(here, fromThread);
    // The reference stays usable after the other thread has ended, because the URL does not belong
    // to the thread that first asked for it.
    EXPECT_EQ(here->absoluteString(), "https://" + std::string(connectivityProbeHost) + "/generate_204");
}

TEST(TunnelConfigurationTest, expiresAtDateNeedsFractionalSeconds)
{
    const Date reference =
        *TunnelConfigurationBuilder().set("/expiresAt", "2030-05-01T08:30:00.250Z").build().expiresAtDate();
    EXPECT_DOUBLE_EQ(reference.timeIntervalSince1970(), 1903854600.25);
    struct Case {
        const char* text;
        std::optional<double> offsetFromReference;
    };
    // Offsets are seconds from the reference. 17:30 at +09:00 is 08:30 UTC, so the difference is
    // 0; 08:30 at +09:00 is nine hours earlier, -32400; a fraction of .5 is 0.25 after .250. The
    // texts without a date lack the fraction, are empty, have a space in place of the T, or are no
    // date at all.
    const Case cases[] = {
        {"2030-05-01T08:30:00.250Z", 0},
        {"2030-05-01T17:30:00.250+09:00", 0},
        {"2030-05-01T08:30:00.250+09:00", -9 * 3600},
        {"2030-05-01T08:30:00.5Z", 0.25},
        {"2030-05-01T08:30:00Z", std::nullopt},
        {"", std::nullopt},
        {"2030-05-01 08:30:00.250Z", std::nullopt},
        {"tomorrow", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // build() succeeds for every one of these texts; a text that cannot be read shows up only
        // as an empty result of expiresAtDate().
        const auto date = TunnelConfigurationBuilder().set("/expiresAt", c.text).build().expiresAtDate();
        // Past this line both sides have a value or neither does, so checking date alone is enough
        // before both are dereferenced.
        ASSERT_EQ(date.has_value(), c.offsetFromReference.has_value());
        if (date) {
            EXPECT_NEAR(date->timeIntervalSince(reference), *c.offsetFromReference, 1e-6);
        }
    }
}

TEST(TunnelConfigurationFixturesTest, buildersKeepLinkedMembersTogether)
{
    // The lane matters: the checks below dereference the data plane's fallback, which this fixture
    // has.
    const auto configuration = TunnelConfigurationBuilder(TunnelFixtureLane::xrayFlexiblePort)
                                   .withExpiresAt("2031-01-02T03:04:05.678Z")
                                   .withSessionId("tsn_other")
                                   .withNodeId("osaka-edge-07")
                                   .edit([](TunnelConfiguration& c) { c.city = "Osaka"; })
                                   .build();
    EXPECT_EQ(configuration.expiresAt, "2031-01-02T03:04:05.678Z");
    // The expiry stands in four places of the configuration and the builder has to change them
    // together; a test that set just "/expiresAt" would leave the other three at their old value.
    EXPECT_EQ(configuration.dataPlanePolicy.primary.expiresAt, configuration.expiresAt);
    EXPECT_EQ(configuration.dataPlanePolicy.fallback->expiresAt, configuration.expiresAt);
    EXPECT_EQ(configuration.reviewSafeBaseline.interface.leaseExpiresAt, configuration.expiresAt);
    EXPECT_EQ(configuration.dataPlanePolicy.fallback->sessionId, "tsn_other");
    // The node's id is repeated in the selection policy and has to follow withNodeId in the same
    // way.
    EXPECT_EQ(configuration.nodeSelectionPolicy.selectedNodeId, "osaka-edge-07");
    EXPECT_EQ(configuration.city, "Osaka");

    // Undoes the encoding step by step, from base64 to text to JSON to record. An untouched
    // builder must give the same configuration as the plain fixture function.
    const auto decoded = TunnelConfiguration::decode(
        parseJson(*text::base64Decode(TunnelConfigurationBuilder(TunnelFixtureLane::wireGuard).base64())));
    EXPECT_EQ(decoded, tunnelConfiguration(TunnelFixtureLane::wireGuard));
}
