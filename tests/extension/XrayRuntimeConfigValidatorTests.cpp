#include "extension/core/TunnelCoreError.h"
#include "extension/policy/XrayRuntimeConfigValidator.h"
#include "platform/text/Text.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::fixtures;

namespace xray_runtime_config_validator_tests {
namespace {

using Edit = std::function<void(JsonValue& document)>;

std::string outcome(const TunnelConfiguration& config,
                    const std::optional<TunnelDataPlaneXrayRuntimeProfile>& profile = {})
{
    try {
        XrayRuntimeConfigValidator{config, profile ? &*profile : nullptr}.validate();
    } catch (const TunnelCoreError& e) {
        return e.reason();
    } catch (const DecodingError&) {
        return "reader error";
    }
    return "passed";
}

TunnelConfiguration withDocument(TunnelConfiguration config, const JsonValue& document)
{
    config.coreProfile.xrayRuntime.configJSONBase64 = text::base64Encode(writeJsonBytes(document));
    return config;
}

JsonValue documentOf(const TunnelConfiguration& config)
{
    return parseJson(*text::base64Decode(config.coreProfile.xrayRuntime.configJSONBase64));
}

JsonValue& rule(JsonValue& d, std::size_t i)
{
    return d["routing"]["rules"][i];
}

struct DocumentMutation {
    const char* name;
    Edit edit;
    const char* expected;
};

void PrintTo(const DocumentMutation& m, std::ostream* os)
{
    *os << m.name;
}

class XrayDocumentMutationTest : public ::testing::TestWithParam<DocumentMutation> {};

TEST_P(XrayDocumentMutationTest, OneChangeGivesTheExpectedFirstRejection)
{
    const auto config = SignedTunnelConfigurationBuilder().build();
    JsonValue document = documentOf(config);
    GetParam().edit(document);
    EXPECT_EQ(outcome(withDocument(config, document)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, XrayDocumentMutationTest,
    ::testing::Values(
        DocumentMutation{"unchanged", [](JsonValue&) {}, "passed"},
        DocumentMutation{"noLog", [](JsonValue& d) { d.erase("log"); }, "Xray runtime logging enabled"},
        DocumentMutation{"noAccess", [](JsonValue& d) { d["log"].erase("access"); }, "Xray runtime logging enabled"},
        DocumentMutation{"errorLogged", [](JsonValue& d) { d["log"]["error"] = "warning"; },
                         "Xray runtime logging enabled"},
        DocumentMutation{"dnsOrder", [](JsonValue& d) { d["dns"]["servers"].push_back("10.255.0.2"); },
                         "Xray runtime DNS mismatch"},
        DocumentMutation{"dnsServerObject",
                         [](JsonValue& d) {
                             d["dns"]["servers"][0] = {{"address", "10.255.0.1"}};
                         },
                         "Xray runtime DNS mismatch"},
        DocumentMutation{"queryStrategy", [](JsonValue& d) { d["dns"]["queryStrategy"] = "UseIP"; },
                         "Xray runtime DNS mismatch"},
        DocumentMutation{"portAsText", [](JsonValue& d) { d["inbounds"][0]["port"] = "10808"; },
                         "Xray runtime inbound mismatch"},
        DocumentMutation{"noSniffing", [](JsonValue& d) { d["inbounds"][0].erase("sniffing"); },
                         "Xray runtime inbound mismatch"},
        DocumentMutation{"secondSocksTagIgnored",
                         [](JsonValue& d) {
                             JsonValue extra = d["inbounds"][0];
                             extra["protocol"] = "http";
                             d["inbounds"].push_back(extra);
                             d["inbounds"].push_back({{"tag", "other"}, {"protocol", "dokodemo-door"}});
                         },
                         "passed"},
        DocumentMutation{"blackholeFirst", [](JsonValue& d) { std::swap(d["outbounds"][0], d["outbounds"][1]); },
                         "passed"},
        DocumentMutation{"thirdOutbound",
                         [](JsonValue& d) {
                             d["outbounds"].push_back({{"protocol", "blackhole"}});
                         },
                         "Xray runtime outbound mismatch"},
        DocumentMutation{"blockIsFreedom", [](JsonValue& d) { d["outbounds"][1]["protocol"] = "freedom"; },
                         "Xray runtime outbound mismatch"},
        DocumentMutation{"secondVless",
                         [](JsonValue& d) {
                             d["outbounds"][1] = d["outbounds"][0];
                             d["outbounds"][1]["tag"] = "korvel-block";
                         },
                         "Xray runtime outbound mismatch"},
        DocumentMutation{"primaryTagCase", [](JsonValue& d) { d["outbounds"][0]["tag"] = "Korvel-reality-vless-out"; },
                         "Xray runtime outbound mismatch"},
        DocumentMutation{"networkCapitals",
                         [](JsonValue& d) { d["outbounds"][0]["streamSettings"]["network"] = "TCP"; },
                         "Xray runtime Reality settings mismatch"},
        DocumentMutation{"noSpiderX",
                         [](JsonValue& d) { d["outbounds"][0]["streamSettings"]["realitySettings"].erase("spiderX"); },
                         "Xray runtime Reality settings mismatch"},
        DocumentMutation{"firstUserWrong",
                         [](JsonValue& d) {
                             auto& users = d["outbounds"][0]["settings"]["vnext"][0]["users"];
                             users.push_back(users[0]);
                             users[0]["id"] = "00000000-0000-4000-8000-000000000000";
                         },
                         "Xray runtime user mismatch"},
        DocumentMutation{
            "noEncryption",
            [](JsonValue& d) { d["outbounds"][0]["settings"]["vnext"][0]["users"][0].erase("encryption"); },
            "Xray runtime user mismatch"},
        DocumentMutation{"serverPortText",
                         [](JsonValue& d) { d["outbounds"][0]["settings"]["vnext"][0]["port"] = "443"; },
                         "Xray runtime user mismatch"},
        DocumentMutation{"domainStrategy", [](JsonValue& d) { d["routing"]["domainStrategy"] = "IPIfNonMatch"; },
                         "Xray runtime routing mismatch"},
        DocumentMutation{"dnsRuleSecondTag", [](JsonValue& d) { rule(d, 0)["inboundTag"].push_back("other"); },
                         "Xray runtime routing mismatch"},
        DocumentMutation{"privateRuleFirst", [](JsonValue& d) { std::swap(rule(d, 0), rule(d, 1)); },
                         "Xray runtime routing mismatch"},
        DocumentMutation{"privateRuleAmongOthers", [](JsonValue& d) { rule(d, 1)["ip"].push_back("geoip:cn"); },
                         "passed"},
        DocumentMutation{"dnsRuleWithBalancer", [](JsonValue& d) { rule(d, 0)["balancerTag"] = "b"; },
                         "Xray runtime routing mismatch"},
        DocumentMutation{"balancersEmpty", [](JsonValue& d) { d["routing"]["balancers"] = JsonValue::array(); },
                         "Xray runtime must route only to the issued primary outbound"},
        DocumentMutation{"burstObservatory", [](JsonValue& d) { d["burstObservatory"] = JsonValue::object(); },
                         "Xray runtime must route only to the issued primary outbound"},
        DocumentMutation{"missingDnsRuleAndBalancers",
                         [](JsonValue& d) {
                             rule(d, 0)["ip"] = JsonValue::array({"1.1.1.1"});
                             d["routing"]["balancers"] = 1;
                         },
                         "Xray runtime routing mismatch"}),
    [](const ::testing::TestParamInfo<DocumentMutation>& testInfo) { return std::string(testInfo.param.name); });

TEST(XrayRuntimeConfigValidatorTest, RuntimeProfileFieldsAreCheckedBeforeDecoding)
{
    auto config = SignedTunnelConfigurationBuilder().build();
    config.coreProfile.xrayRuntime.configJSONBase64 = "not base64";
    EXPECT_EQ(outcome(config), "invalid Xray runtime profile");
    for (auto edit : std::vector<std::function<void(XrayRuntimeProfile&)>>{
             [](auto& p) { p.balancerTag = ""; },
             [](auto& p) { p.fallbackOutboundTags["reality-vless-flexible-port"] = "x"; },
             [](auto& p) { p.selectorMode = "leastPing"; }}) {
        auto changed = SignedTunnelConfigurationBuilder().build();
        edit(changed.coreProfile.xrayRuntime);
        EXPECT_EQ(outcome(changed), "invalid Xray runtime profile");
    }
}

TEST(XrayRuntimeConfigValidatorTest, DocumentEncodingAndJsonErrors)
{
    auto config = SignedTunnelConfigurationBuilder().build();
    const std::string base64 = config.coreProfile.xrayRuntime.configJSONBase64;
    // Base64 split over lines is not standard base64.
    config.coreProfile.xrayRuntime.configJSONBase64 = base64.substr(0, 60) + "\n" + base64.substr(60);
    EXPECT_EQ(outcome(config), "invalid Xray runtime profile");
    config.coreProfile.xrayRuntime.configJSONBase64 = text::base64Encode(Bytes{'{', '"', 'a'});
    EXPECT_EQ(outcome(config), "reader error");
    config.coreProfile.xrayRuntime.configJSONBase64 = text::base64Encode(Bytes{'[', ']'});
    EXPECT_EQ(outcome(config), "invalid Xray runtime profile");
}

TEST(XrayRuntimeConfigValidatorTest, FallbackEvidence)
{
    struct Row {
        const char* name;
        TunnelFixtureLane lane;
        std::function<void(SignedTunnelConfigurationBuilder&)> edit;
        const char* expected;
    };
    const auto setFallback = [](const char* pointer, JsonValue v) {
        return [pointer, v](SignedTunnelConfigurationBuilder& b) { b.set(pointer, v); };
    };
    const std::vector<Row> rows = {
        {"reserved only", TunnelFixtureLane::wireGuard, [](auto&) {}, "passed"},
        {"no fallbacks", TunnelFixtureLane::wireGuard, [](auto& b) { b.set("/fallbacks", JsonValue::array()); },
         "passed"},
        {"disabled but not reserved", TunnelFixtureLane::wireGuard,
         setFallback("/fallbacks/0/readiness", "pending_review"), "same-path adaptation cannot be fallback evidence"},
        {"enabled reserved", TunnelFixtureLane::wireGuard, setFallback("/fallbacks/0/enabled", true),
         "same-path adaptation cannot be fallback evidence"},
        {"flexible port proven", TunnelFixtureLane::xrayFlexiblePort, [](auto&) {}, "passed"},
        {"flexible port on schema 1", TunnelFixtureLane::xrayFlexiblePort,
         setFallback("/dataPlanePolicy/schemaVersion", 1), "same-path adaptation cannot be fallback evidence"},
        {"flexible port without binding", TunnelFixtureLane::xrayFlexiblePort,
         setFallback("/dataPlanePolicy/fallback", nullptr), "same-path adaptation cannot be fallback evidence"},
        {"two active", TunnelFixtureLane::xrayFlexiblePort,
         [](auto& b) {
             b.set("/fallbacks/1/enabled", true);
             b.set("/fallbacks/1/readiness", "active");
         },
         "same-path adaptation cannot be fallback evidence"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SignedTunnelConfigurationBuilder builder(row.lane);
        row.edit(builder);
        EXPECT_EQ(outcome(builder.build()), row.expected);
    }
}

TEST(XrayRuntimeConfigValidatorTest, ARuntimeProfileBringsItsOwnCoreProfileAndServer)
{
    const auto config = SignedTunnelConfigurationBuilder(TunnelFixtureLane::xrayFlexiblePort).build();
    const auto profile = *config.dataPlanePolicy.fallback->runtimeProfile;
    EXPECT_EQ(outcome(config, profile), "passed");
    // The configuration's own document points at the primary server, not at the fallback's.
    auto mismatched = profile;
    mismatched.coreProfile.xrayRuntime = config.coreProfile.xrayRuntime;
    EXPECT_EQ(outcome(config, mismatched), "Xray runtime user mismatch");
    // The DNS servers still come from the configuration.
    auto otherDns = config;
    otherDns.dnsPolicy.servers = {"10.255.0.9"};
    EXPECT_EQ(outcome(otherDns, profile), "Xray runtime DNS mismatch");
}

} // namespace
} // namespace xray_runtime_config_validator_tests
