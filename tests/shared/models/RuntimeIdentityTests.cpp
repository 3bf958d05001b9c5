#include "shared/models/TunnelRuntimeIdentity.h"
#include "shared/models/VPNConnectionPreferences.h"

#include <gtest/gtest.h>

using namespace korvel;

namespace {

TunnelRuntimeIdentity identity()
{
    return TunnelRuntimeIdentity::decode(parseJson(R"({"sessionId":"tsn_1","nodeId":"tokyo-edge-01",
        "tunnelProtocol":"wireguard-compatible","configVersion":1,"region":"tokyo","city":"Tokyo",
        "countryCode":"JP"})"));
}

} // namespace

TEST(TunnelRuntimeIdentityTest, comparesEveryFieldExactly)
{
    const TunnelRuntimeIdentity a = identity();
    EXPECT_EQ(TunnelRuntimeIdentity::decode(a.encode()), a);

    TunnelRuntimeIdentity b = a;
    b.configVersion = 2;
    EXPECT_NE(a, b);
    b = a;
    b.city = "tokyo";
    EXPECT_NE(a, b);
    // Canonically equivalent texts are equal: composed and decomposed e-acute.
    TunnelRuntimeIdentity composed = a, decomposed = a;
    composed.city = "Qu\xC3\xA9"
                    "bec";
    decomposed.city = "Que\xCC\x81"
                      "bec";
    EXPECT_EQ(composed, decomposed);
}

TEST(TunnelRuntimeIdentityTest, everyKeyIsRequired)
{
    for (const char* key :
         {"sessionId", "nodeId", "tunnelProtocol", "configVersion", "region", "city", "countryCode"}) {
        SCOPED_TRACE(key);
        JsonValue json = identity().encode();
        json.erase(key);
        EXPECT_THROW(TunnelRuntimeIdentity::decode(json), DecodingError);
        json = identity().encode();
        json[key] = nullptr;
        EXPECT_THROW(TunnelRuntimeIdentity::decode(json), DecodingError);
    }
}

TEST(NormalizedConnectionStatusTest, foldsStateWordsIntoReportWords)
{
    struct Case {
        std::optional<std::string> connection;
        std::string runtimeState;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "  Running\n", "connected"},
        {"", "running", "unknown"},
        {std::nullopt, "connected", "connected"},
        {"ERROR(handshake timed out)", "running", "needs_help"},
        {std::nullopt, "Error(x)", "needs_help"},
        {std::nullopt, "PAUSED(until 10:00)", "disconnected"},
        {std::nullopt, "error", "needs_help"},
        {std::nullopt, "errors", "unknown"},
        {std::nullopt, "paused", "unknown"},
        {std::nullopt, "RECONNECTING", "connecting"},
        {std::nullopt, "Preparing", "connecting"},
        {std::nullopt, "starting", "connecting"},
        {std::nullopt, "connecting", "connecting"},
        {std::nullopt, "failed", "needs_help"},
        {std::nullopt, "failure", "needs_help"},
        {std::nullopt, "connected.", "unknown"},
        {std::nullopt, "idle", "disconnected"},
        {std::nullopt, "stopping", "disconnected"},
        {std::nullopt, "stopped", "disconnected"},
        {std::nullopt, "disconnecting", "disconnected"},
        {"disconnected", "running", "disconnected"},
        {std::nullopt, "", "unknown"},
        {std::nullopt, "\u00A0connected\u2028", "connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection.value_or("<none>") + " / " + c.runtimeState);
        EXPECT_EQ(normalizedConnectionStatus(c.connection, c.runtimeState), c.expected);
    }
}

TEST(VPNConnectionPreferencesTest, secureDefaultAndCoding)
{
    const VPNConnectionPreferences expected{true, true, true, true, false, {}};
    EXPECT_EQ(VPNConnectionPreferences::secureDefault(), expected);
    EXPECT_EQ(&VPNConnectionPreferences::secureDefault(), &VPNConnectionPreferences::secureDefault());

    const VPNConnectionPreferences preferences{false, true, true, false, true, {"Home", "Office"}};
    EXPECT_EQ(VPNConnectionPreferences::decode(preferences.encode()), preferences);
    EXPECT_EQ(writeJson(preferences.encode()),
              R"({"autoConnect":false,"killSwitch":true,"dnsLeakProtection":true,"restrictedNetworkBoost":false,)"
              R"("trustedWiFi":true,"trustedWiFiNames":["Home","Office"]})");

    const auto empty = VPNConnectionPreferences::decode(expected.encode());
    EXPECT_TRUE(empty.trustedWiFiNames.empty());
    EXPECT_TRUE(expected.encode()["trustedWiFiNames"].is_array());

    const VPNConnectionPreferences reordered{false, true, true, false, true, {"Office", "Home"}};
    EXPECT_NE(preferences, reordered);
}

TEST(VPNConnectionPreferencesTest, everyKeyIsRequiredAndTyped)
{
    const JsonValue valid = VPNConnectionPreferences::secureDefault().encode();
    for (auto it = valid.begin(); it != valid.end(); ++it) {
        SCOPED_TRACE(it.key());
        JsonValue json = valid;
        json.erase(it.key());
        EXPECT_THROW(VPNConnectionPreferences::decode(json), DecodingError);
        json = valid;
        json[it.key()] = nullptr;
        EXPECT_THROW(VPNConnectionPreferences::decode(json), DecodingError);
        json = valid;
        json[it.key()] = "true";
        EXPECT_THROW(VPNConnectionPreferences::decode(json), DecodingError);
    }
    JsonValue extra = valid;
    extra["extra"] = 1;
    EXPECT_EQ(VPNConnectionPreferences::decode(extra), VPNConnectionPreferences::secureDefault());
}
