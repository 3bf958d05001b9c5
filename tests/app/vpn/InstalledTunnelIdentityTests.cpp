/*
 * Checks how session, expiry and region facts are read back out of an installed VPN profile, and
 * when a restored region may be shown for a lease. The helpers build the input in layers: a JSON
 * document is serialised, base64-encoded and stored under the tunnelConfig key of the provider
 * configuration. Two tests feed such profiles to the parsers. The third starts from a parsed
 * identity and changes one fact at a time, on the identity's side or on the lease binding's.
 */
#include "app/vpn/InstalledTunnelConfigurationIdentity.h"
#include "platform/text/Text.h"
#include "platform/vpn/VPNProfile.h"

#include <gtest/gtest.h>

using namespace korvel;

namespace {

// Stores the text unencoded, so a test can also plant values that are not base64 or not JSON.
platform::VPNProfile profileWithText(const std::string& tunnelConfig)
{
    platform::VPNProfile profile;
    profile.protocolConfiguration =
        platform::TunnelProviderProtocol("com.korvel.vpn.macos.tunnel", JsonValue{{"tunnelConfig", tunnelConfig}});
    return profile;
}

// The well-formed route: a profile made here can be refused only for what its document says, not
// for how it is encoded.
platform::VPNProfile profileWith(const JsonValue& document)
{
    const auto text = writeJson(document);
    return profileWithText(text::base64Encode(Bytes(text.begin(), text.end())));
}

// The version at the top (3) differs on purpose from coreProfile.configVersion (4), so a parser
// that took the wrong one would be noticed.
JsonValue fullDocument()
{
    return JsonValue{{"version", 3},
                     {"sessionId", "tunnel-session-1"},
                     {"nodeId", "node-7"},
                     {"region", "jp"},
                     {"city", "Tokyo"},
                     {"countryCode", "JP"},
                     {"protocol", "wireguard"},
                     {"expiresAt", "2030-01-02T03:04:05Z"},
                     {"coreProfile", {{"configVersion", 4}, {"engine", "wg"}}}};
}

TEST(InstalledTunnelIdentityTest, TheIdentityNeedsOnlyASessionAndAnExpiry)
{
    const auto expected =
        InstalledTunnelConfigurationIdentity{"tunnel-session-1", *text::parseISO8601("2030-01-02T03:04:05Z")};
    EXPECT_EQ(installedConfigurationIdentity(profileWith(fullDocument())), expected);
    // Without node, region, protocol and coreProfile the same identity must come out.
    EXPECT_EQ(installedConfigurationIdentity(
                  profileWith(JsonValue{{"sessionId", "tunnel-session-1"}, {"expiresAt", "2030-01-02T03:04:05Z"}})),
              expected);
    // A session of three spaces counts as present, unlike the empty one below. The expiry has
    // milliseconds here, so the parser must accept both forms of the time.
    EXPECT_EQ(installedConfigurationIdentity(
                  profileWith(JsonValue{{"sessionId", "   "}, {"expiresAt", "2030-01-02T03:04:05.678Z"}}))
                  ->expiresAt,
              *text::parseISO8601("2030-01-02T03:04:05.678Z", text::FractionalSeconds::required));

    const auto encoded = [](const std::string& json) { return text::base64Encode(Bytes(json.begin(), json.end())); };
    auto lineBroken = encoded(R"({"sessionId":"s","expiresAt":"2030-01-02T03:04:05Z"})");
    // Offset 8 lies between two whole groups of four base64 characters, so only the newline itself
    // can make the decoding fail.
    lineBroken.insert(8, "\n");
    struct Case {
        const char* name;
        platform::VPNProfile profile;
    };
    platform::VPNProfile noProtocol;
    // The text only serves to create the provider configuration, whose entry is then replaced by a
    // number.
    platform::VPNProfile numberConfig = profileWithText("x");
    (*numberConfig.protocolConfiguration->providerConfiguration)["tunnelConfig"] = 5;
    // Each profile fails at a different step of the reading. The answer must be an empty optional;
    // an exception would fail the test.
    const Case cases[] = {
        {"no protocol", noProtocol},
        {"not a string", numberConfig},
        {"not base64", profileWithText("not base64!")},
        {"a line break in the base64", profileWithText(lineBroken)},
        {"not JSON", profileWithText(encoded("{"))},
        {"an empty session", profileWith(JsonValue{{"sessionId", ""}, {"expiresAt", "2030-01-02T03:04:05Z"}})},
        {"no expiry", profileWith(JsonValue{{"sessionId", "s"}})},
        {"a bare date", profileWith(JsonValue{{"sessionId", "s"}, {"expiresAt", "2030-01-02"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(installedConfigurationIdentity(c.profile).has_value());
    }
}

TEST(InstalledTunnelIdentityTest, TheRegionFactsComeFromTheirOwnKeys)
{
    const auto identity = installedRegionIdentity(profileWith(fullDocument()));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->tunnelProtocol, "wireguard");
    EXPECT_EQ(identity->configVersion, 4);
    EXPECT_EQ(identity->city, "Tokyo");

    auto renamed = fullDocument();
    renamed.erase("protocol");
    renamed["tunnelProtocol"] = "wireguard";
    EXPECT_FALSE(installedRegionIdentity(profileWith(renamed))) << "the key is \"protocol\"";
    auto noVersion = fullDocument();
    noVersion["coreProfile"].erase("configVersion");
    EXPECT_FALSE(installedRegionIdentity(profileWith(noVersion)));
    // Starts from the document that already lost its nested version, so the 4 at the top is the
    // only one left, and it must not stand in for the nested one.
    auto topLevelVersion = noVersion;
    topLevelVersion["configVersion"] = 4;
    EXPECT_FALSE(installedRegionIdentity(profileWith(topLevelVersion)));
}

TEST(InstalledTunnelIdentityTest, ARegionIsShownOnlyForTheBoundLease)
{
    const auto identity = *installedRegionIdentity(profileWith(fullDocument()));
    // Agrees with the identity in all five facts, so a case that changes one of them fails for
    // that reason alone.
    const InstalledTunnelRegionLeaseBinding binding{"tunnel-session-1", "node-7", "wireguard", 4, "jp"};
    EXPECT_EQ(RestoredInstalledTunnelRegion::from(identity, binding),
              (RestoredInstalledTunnelRegion{"jp", "Tokyo", "JP"}));

    struct Case {
        const char* name;
        std::function<void(TunnelRuntimeIdentity&, InstalledTunnelRegionLeaseBinding&)> change;
        std::optional<std::string> city;
    };
    // The first five cases break the match with the lease, which is exact: "WireGuard" is not
    // "wireguard" and version 5 is not 4. The others keep the match and alter only what would be
    // displayed. A blank city is refused, but a padded one is not trimmed.
    const Case cases[] = {
        {"another session", [](auto& i, auto&) { i.sessionId = "other"; }, std::nullopt},
        {"another node", [](auto&, auto& b) { b.nodeId = "node-8"; }, std::nullopt},
        {"another protocol", [](auto& i, auto&) { i.tunnelProtocol = "WireGuard"; }, std::nullopt},
        {"a version one apart", [](auto&, auto& b) { b.configVersion = 5; }, std::nullopt},
        {"another preferred region", [](auto&, auto& b) { b.preferredRegion = "kr"; }, std::nullopt},
        {"a city of spaces", [](auto& i, auto&) { i.city = " \t\n "; }, std::nullopt},
        {"a padded city is kept as it is", [](auto& i, auto&) { i.city = " Tokyo "; }, std::string(" Tokyo ")},
        {"lower-case country", [](auto& i, auto&) { i.countryCode = "jp"; }, std::nullopt},
        {"three letters", [](auto& i, auto&) { i.countryCode = "JPN"; }, std::nullopt},
        // Cut rather than assigned: GCC 12 at -O3 reads a one-character literal's assignment as an overflow.
        {"one letter", [](auto& i, auto&) { i.countryCode.resize(1); }, std::nullopt},
        {"no country", [](auto& i, auto&) { i.countryCode = ""; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies keep one case's change out of the next.
        auto changedIdentity = identity;
        auto changedBinding = binding;
        c.change(changedIdentity, changedBinding);
        const auto region = RestoredInstalledTunnelRegion::from(changedIdentity, changedBinding);
        EXPECT_EQ(region.has_value(), c.city.has_value());
        // Guarded so that a wrong presence is reported by the expectation above and does not
        // dereference an empty optional.
        if (region && c.city) {
            EXPECT_EQ(region->city, *c.city);
        }
    }
}

} // namespace
