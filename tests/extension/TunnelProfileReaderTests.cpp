/*
 * Exercises the readers that pull the tunnel configuration, client key and connection preferences
 * out of a provider configuration, along with the mock core switch and the error descriptions.
 * Most tests store one entry through providerWith, call a reader and let errorOf turn the
 * exception into a string. Loading a configuration and reading a key report problems by throwing,
 * while connection preferences fall back to a default instead. The key tests run the same values
 * through both the reader and the identity binding, which raise different error types.
 */
#include "extension/core/TunnelCoreError.h"
#include "extension/verification/TunnelConfigurationError.h"
#include "extension/verification/TunnelProfileReader.h"
#include "platform/text/Text.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::fixtures;

namespace {

using ConfigCase = TunnelConfigurationError::Case;

// Leaves the protocol kind at its default, which the first load row shows to be accepted. Rows
// about another kind must overwrite it afterwards.
TunnelProtocolConfiguration providerWith(JsonValue entries)
{
    TunnelProtocolConfiguration protocol;
    protocol.providerConfiguration = std::move(entries);
    return protocol;
}

// Runs the call, ignores its return value and names the exception. Configuration errors map to one
// of two names, core errors give their own reason, and an exception of another type escapes and
// fails the test.
template <class F> std::string errorOf(F&& f)
{
    try {
        f();
    } catch (const TunnelConfigurationError& e) {
        return e.kind() == ConfigCase::missingConfiguration ? "missingConfiguration"
                                                            : "invalidReviewSafeClientPublicKey";
    } catch (const TunnelCoreError& e) {
        return e.reason();
    } catch (const DecodingError&) {
        return "decoder error";
    }
    return "passed";
}

TEST(TunnelProfileReaderTest, LoadTunnelConfiguration)
{
    const std::string good = TunnelConfigurationBuilder().base64();
    // Still valid JSON with one member gone, so base64 and parsing succeed and the failure has to
    // come from decoding the members.
    const JsonValue withoutMember = [] {
        JsonValue j = tunnelConfigurationJson(TunnelFixtureLane::wireGuard);
        j.erase("dnsPolicy");
        return j;
    }();
    // Each pair holds the expected text and the call that yields it. The calls run later in the
    // loop, so what they capture by reference must live until the end of the test.
    const std::vector<std::pair<std::string, std::function<std::string()>>> rows = {
        {"passed",
         [&] {
             auto p = providerWith({{"tunnelConfig", good}});
             return errorOf([&] { loadTunnelConfiguration(&p); });
         }},
        {"missingConfiguration", [] { return errorOf([] { loadTunnelConfiguration(nullptr); }); }},
        {"missingConfiguration",
         [&] {
             auto p = providerWith({{"tunnelConfig", good}});
             // The entry itself is good here, so the kind alone makes the configuration count as
             // missing.
             p.kind = TunnelProtocolConfiguration::Kind::other;
             return errorOf([&] { loadTunnelConfiguration(&p); });
         }},
        {"missingConfiguration",
         [] {
             // An empty object, so there is no tunnelConfig entry to find.
             auto p = providerWith(JsonValue::object());
             return errorOf([&] { loadTunnelConfiguration(&p); });
         }},
        {"missingConfiguration",
         [&] {
             // The same JSON stored as binary data instead of text.
             auto p = providerWith(
                 {{"tunnelConfig", JsonValue::binary(std::vector<std::uint8_t>(good.begin(), good.end()))}});
             return errorOf([&] { loadTunnelConfiguration(&p); });
         }},
        {"missingConfiguration",
         [&] {
             // A single trailing newline is enough to refuse the text: the base64 reader does not
             // trim.
             auto p = providerWith({{"tunnelConfig", good + "\n"}});
             return errorOf([&] { loadTunnelConfiguration(&p); });
         }},
        {"missingConfiguration",
         [&] {
             // Produces text whose length is not a multiple of four, whatever the fixture's size.
             // If there was padding, it is stripped; if there was none, one real character goes,
             // so 4n characters become 4n - 1.
             std::string unpadded = good;
             while (!unpadded.empty() && unpadded.back() == '=')
                 unpadded.pop_back();
             if (unpadded.size() == good.size())
                 unpadded.pop_back();
             auto p = providerWith({{"tunnelConfig", unpadded}});
             return errorOf([&] { loadTunnelConfiguration(&p); });
         }},
        {"decoder error",
         [&] {
             // Here the outer base64 is correct, which separates this decoder error from the
             // missingConfiguration rows above.
             auto p = providerWith({{"tunnelConfig", text::base64Encode(writeJsonBytes(withoutMember))}});
             return errorOf([&] { loadTunnelConfiguration(&p); });
         }},
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].second(), rows[i].first) << "row " << i;
}

TEST(TunnelProfileReaderTest, ClientKeyAndIdentityBinding)
{
    const std::string key = TunnelFixtureValues::clientPublicKeyBase64();
    const auto config = TunnelConfigurationBuilder().build();
    // Takes any JSON value, so that a number can be stored where text is expected.
    const auto read = [](JsonValue value) {
        auto p = providerWith({{"reviewSafeClientPublicKey", std::move(value)}});
        return errorOf([&] { reviewSafeClientPublicKey(&p); });
    };
    const auto bind = [&](const TunnelConfiguration& c, const std::string& k) {
        return errorOf([&] { verifyLocalIdentityBinding(c, k); });
    };
    EXPECT_EQ(read(key), "passed");
    EXPECT_EQ(bind(config, key), "passed");
    // The sizes 31 and 33 bracket the required 32 bytes. Base64 of 32 bytes has 44 characters
    // ending in one pad, so taking 43 drops the pad and is refused as well.
    for (const std::string& bad :
         std::vector<std::string>{text::base64Encode(Bytes(32, 0)), text::base64Encode(Bytes(31, 1)),
                                  text::base64Encode(Bytes(33, 1)), key + "\n", key.substr(0, 43)}) {
        EXPECT_EQ(read(bad), "invalidReviewSafeClientPublicKey") << bad;
        // The binding check validates the key's form again and reports it with its own reason, so
        // callers cannot skip the reader and pass a malformed key.
        EXPECT_EQ(bind(config, bad), "invalid local identity") << bad;
    }
    EXPECT_EQ(read(42), "invalidReviewSafeClientPublicKey");
    // The digest names the right key but in capitals, and is still a mismatch: the comparison is
    // case-sensitive.
    auto upper = config;
    upper.dataPlanePolicy.primary.clientIdentitySha256 =
        text::uppercased(upper.dataPlanePolicy.primary.clientIdentitySha256);
    EXPECT_EQ(bind(upper, key), "local identity binding mismatch");
    // A well-formed 32-byte key that is not the bound one passes the form check and fails at the
    // digest.
    EXPECT_EQ(bind(config, text::base64Encode(Bytes(32, 9))), "local identity binding mismatch");
}

TEST(TunnelProfileReaderTest, ConnectionPreferencesFallBackToTheSecureDefault)
{
    const JsonValue preferences = {{"autoConnect", false},      {"killSwitch", false},
                                   {"dnsLeakProtection", true}, {"restrictedNetworkBoost", false},
                                   {"trustedWiFi", true},       {"trustedWiFiNames", {"home"}}};
    auto good = providerWith({{"connectionPreferences", text::base64Encode(writeJsonBytes(preferences))}});
    // False must come from the stored entry, because a null configuration gives true in the last
    // check of this test.
    EXPECT_FALSE(connectionPreferences(&good).killSwitch);
    // One absent member discards the whole entry. The members that are present are not merged with
    // the default.
    JsonValue missingMember = preferences;
    missingMember.erase("killSwitch");
    for (JsonValue entry :
         {JsonValue(text::base64Encode(writeJsonBytes(missingMember))), JsonValue("%%%"), JsonValue(7)}) {
        auto p = providerWith({{"connectionPreferences", entry}});
        EXPECT_EQ(connectionPreferences(&p), VPNConnectionPreferences::secureDefault());
    }
    EXPECT_TRUE(connectionPreferences(nullptr).killSwitch);
}

TEST(TunnelProfileReaderTest, MockCoreKeyCountsOnlyInBuildsThatAllowIt)
{
    struct Row {
        JsonValue value;
        bool allowed;
    };
    // Text is trimmed and compared without regard to case, so " Yes\n" counts. The text "1" and
    // the boolean true count too, but the number 1 does not.
    const std::vector<Row> rows = {{" Yes\n", true}, {"TRUE", true}, {"1", true},    {true, true}, {"on", false},
                                   {"2", false},     {"", false},    {false, false}, {1, false},   {nullptr, false}};
    for (const auto& row : rows) {
        TestSigningBundle bundle({{"KorvelAllowMockTunnelCore", row.value}}, false);
#if defined(KORVEL_ALLOW_MOCK_CORE) && KORVEL_ALLOW_MOCK_CORE
        // The key has an effect only when the build defines the macro as non-zero. In other builds
        // the same rows must all give false.
        EXPECT_EQ(allowsMockTunnelCore(bundle.bundle()), row.allowed) << row.value.dump();
#else
        EXPECT_FALSE(allowsMockTunnelCore(bundle.bundle())) << row.value.dump();
#endif
    }
}

TEST(TunnelCoreErrorTest, Descriptions)
{
    EXPECT_EQ(TunnelCoreError::nativeBridgeStartFailed(-1).errorDescription(),
              "Protection did not start successfully. Code: -1.");
    EXPECT_EQ(TunnelCoreError::nativeBridgeCountersFailed(7).errorDescription(),
              "Connection activity could not be refreshed. Code: 7.");
    // Two different reasons must give the same description, and the reason's own words must not
    // appear in it. The detail stays available through reason().
    const auto a = TunnelCoreError::runtimePolicyRejected("unknown runtime lane");
    const auto b = TunnelCoreError::runtimePolicyRejected("flexible-port runtime missing");
    EXPECT_EQ(a.errorDescription(), b.errorDescription());
    EXPECT_EQ(a.errorDescription().find("unknown"), std::string::npos);
    EXPECT_EQ(
        TunnelCoreError(TunnelCoreError::Case::mockFallbackNotAllowed).errorDescription(),
        "Protection is not available in this installation. Please install the latest korvelVPN release or contact "
        "support.");
    // what() returns a C string, so STREQ compares the characters instead of the pointers.
    EXPECT_STREQ(TunnelCoreError(TunnelCoreError::Case::configExpired).what(),
                 "Your protection profile expired. Reconnect to refresh it.");
}

} // namespace
