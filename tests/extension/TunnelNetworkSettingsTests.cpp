/*
 * Checks how makeTunnelNetworkSettings turns a tunnel configuration into routes, addresses and DNS
 * settings, and when it refuses to. One test reads back the settings built from an unedited
 * fixture. The other walks a table of edits: each row changes a fresh fixture, and the outcome
 * helper reduces the result to a string that must equal the row's expected reason. The rows fall
 * into two groups, route reasons first and DNS reasons after them. A last check outside the table
 * pins the longest blocklist version that is still accepted.
 */
#include "extension/core/TunnelCoreError.h"
#include "extension/provider/TunnelNetworkSettings.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include <gtest/gtest.h>

#include <functional>

using namespace korvel;
using namespace korvel::fixtures;
using namespace korvel::platform;

namespace {

// Folds the result into one comparable string. A runtimePolicyRejected error gives its reason, and
// an error of another kind gives a fixed text that no row expects, so a refusal of the wrong kind
// fails the row. Exceptions of other types are not caught and fail the test.
std::string outcome(const TunnelConfiguration& configuration)
{
    // The built settings are dropped, because only acceptance or refusal matters here.
    try {
        makeTunnelNetworkSettings(configuration);
    } catch (const TunnelCoreError& e) {
        return e.kind() == TunnelCoreError::Case::runtimePolicyRejected ? e.reason() : "other TunnelCoreError";
    }
    return "built";
}

// One row of the refusal table. The edit must leave exactly one rule broken, otherwise the row no
// longer shows which rule caused the reason.
struct SettingsMutation {
    const char* name;
    std::function<void(TunnelConfiguration&)> edit;
    const char* expected;
};

// These texts must match the thrown reasons exactly, since rows are compared as whole strings.
const char* const kRoute = "weak network route settings";
const char* const kDNS = "weak network DNS settings";

} // namespace

TEST(TunnelNetworkSettingsTest, StrictConfigurationGivesDefaultRoutesAndEveryDomain)
{
    const auto configuration = tunnelConfiguration(TunnelFixtureLane::wireGuard);
    const auto settings = makeTunnelNetworkSettings(configuration);
    EXPECT_EQ(settings.tunnelRemoteAddress, configuration.selectedRuntime.endpoint.host);
    EXPECT_EQ(settings.mtu, configuration.coreProfile.packetBridge.mtu);
    // ASSERT stops the test here if the settings are absent, because the lines below dereference
    // them.
    ASSERT_TRUE(settings.ipv4Settings);
    EXPECT_EQ(settings.ipv4Settings->addresses, std::vector<std::string>{configuration.coreProfile.ipv4.address});
    EXPECT_EQ(settings.ipv4Settings->subnetMasks, std::vector<std::string>{configuration.coreProfile.ipv4.subnetMask});
    // Comparing whole vectors also catches surplus entries: a second route beside the default one
    // would fail.
    EXPECT_EQ(settings.ipv4Settings->includedRoutes, std::vector<IPv4Route>{IPv4Route::defaultRoute()});
    EXPECT_TRUE(settings.ipv4Settings->excludedRoutes.empty());
    ASSERT_TRUE(settings.ipv6Settings);
    // The IPv6 address and prefix are written out as literals, so changing the fixture alone
    // cannot hide a change. The rows with ::3 and with prefix 48 show that near values are
    // refused.
    EXPECT_EQ(settings.ipv6Settings->addresses, std::vector<std::string>{"fd00:6b6f:7276::2"});
    EXPECT_EQ(settings.ipv6Settings->networkPrefixLengths, std::vector<int>{64});
    EXPECT_EQ(settings.ipv6Settings->includedRoutes, std::vector<IPv6Route>{IPv6Route::defaultRoute()});
    EXPECT_TRUE(settings.ipv6Settings->excludedRoutes.empty());
    ASSERT_TRUE(settings.dnsSettings);
    EXPECT_EQ(settings.dnsSettings->servers, std::vector<std::string>{"10.255.0.1"});
    EXPECT_EQ(settings.dnsSettings->matchDomains, std::vector<std::string>{""});
    EXPECT_TRUE(settings.dnsSettings->matchDomainsNoSearch);
    EXPECT_TRUE(settings.dnsSettings->matchesAllDomains());
}

TEST(TunnelNetworkSettingsTest, WeakerPoliciesAreRefused)
{
    const SettingsMutation mutations[] = {
        {"split tunnel", [](auto& c) { c.routePolicy.mode = "split_tunnel"; }, kRoute},
        {"no default route", [](auto& c) { c.routePolicy.includedRoutes = {"10.0.0.0/8"}; }, kRoute},
        {"excluded private range", [](auto& c) { c.routePolicy.excludedRoutes = {"192.168.0.0/16"}; }, kRoute},
        {"local network allowed", [](auto& c) { c.routePolicy.allowLocalNetwork = true; }, kRoute},
        {"other kill switch",
         [](auto& c) {
             // Both kill switch fields get the same new value, so they still agree and the refusal
             // must come from the value itself. The next row covers two fields that differ.
             c.routePolicy.killSwitch = "allow_on_disconnect";
             c.coreProfile.killSwitchPolicy.mode = "allow_on_disconnect";
         },
         kRoute},
        {"kill switches differ", [](auto& c) { c.coreProfile.killSwitchPolicy.mode = "other"; }, kRoute},
        {"core allows local network", [](auto& c) { c.coreProfile.killSwitchPolicy.allowLocalNetwork = true; }, kRoute},
        {"core routes in another order",
         [](auto& c) {
             // Both lists hold the default route and the same private range, so only the order
             // differs. The comparison is therefore by position and not as a set.
             c.routePolicy.includedRoutes = {"0.0.0.0/0", "10.0.0.0/8"};
             c.coreProfile.ipv4.includedRoutes = {"10.0.0.0/8", "0.0.0.0/0"};
         },
         kRoute},
        {"core excluded route", [](auto& c) { c.coreProfile.ipv4.excludedRoutes = {"10.0.0.0/8"}; }, kRoute},
        {"ipv6 not blocked", [](auto& c) { c.coreProfile.ipv6.mode = "route"; }, kRoute},
        {"other ipv6 address", [](auto& c) { c.coreProfile.ipv6.address = "fd00:6b6f:7276::3"; }, kRoute},
        {"other ipv6 prefix", [](auto& c) { c.coreProfile.ipv6.prefixLength = 48; }, kRoute},
        {"dns outside the tunnel", [](auto& c) { c.dnsPolicy.mode = "system"; }, kDNS},
        {"loose leak protection", [](auto& c) { c.dnsPolicy.leakProtection = "best_effort"; }, kDNS},
        {"policy lets ipv6 dns", [](auto& c) { c.dnsPolicy.blockIpv6 = false; }, kDNS},
        {"dns lets ipv6", [](auto& c) { c.dns.blockIpv6 = false; }, kDNS},
        {"two servers",
         [](auto& c) {
             // Copying the list to both places keeps policy and DNS section equal, which leaves
             // the number of servers as the only thing wrong.
             c.dnsPolicy.servers = {"10.255.0.1", "10.255.0.2"};
             c.dns.servers = c.dnsPolicy.servers;
         },
         kDNS},
        {"public server",
         [](auto& c) {
             // Again both places agree, so the address is what gets refused. The row where the
             // servers differ changes one side only.
             c.dnsPolicy.servers = {"1.1.1.1"};
             c.dns.servers = c.dnsPolicy.servers;
         },
         kDNS},
        {"servers differ", [](auto& c) { c.dns.servers = {"10.255.0.2"}; }, kDNS},
        {"shield off", [](auto& c) { c.dnsPolicy.shield.mode = "off"; }, kDNS},
        {"other resolver", [](auto& c) { c.dnsPolicy.shield.resolver = "public"; }, kDNS},
        {"query logging", [](auto& c) { c.dnsPolicy.shield.queryLogging = "enabled"; }, kDNS},
        {"SMOKE version", [](auto& c) { c.dnsPolicy.shield.blocklistPolicyVersion = "korvel-dns-shield-SMOKE1"; },
         kDNS},
        {"smoke inside version",
         [](auto& c) { c.dnsPolicy.shield.blocklistPolicyVersion = "korvel-dns-shield-2026-smoke"; }, kDNS},
        {"short version", [](auto& c) { c.dnsPolicy.shield.blocklistPolicyVersion = "korvel-dns-shield-abc"; }, kDNS},
        {"version with capitals", [](auto& c) { c.dnsPolicy.shield.blocklistPolicyVersion = "korvel-dns-shield-Abcd"; },
         kDNS},
        {"version starting with a hyphen",
         [](auto& c) { c.dnsPolicy.shield.blocklistPolicyVersion = "korvel-dns-shield--abcd"; }, kDNS},
        {"long version",
         [](auto& c) { c.dnsPolicy.shield.blocklistPolicyVersion = std::string("korvel-dns-shield-").append(65, 'a'); },
         kDNS},
        {"undated blocklist", [](auto& c) { c.dnsPolicy.shield.blocklistUpdatedAt = "pending"; }, kDNS},
        {"no ads category",
         [](auto& c) {
             // Only the categories list is replaced; the shield's mode, resolver and version stay
             // as the fixture set them.
             c.dnsPolicy.shield.categories = {"malware", "trackers"};
         },
         kDNS},
        {"strategy without shield", [](auto& c) { c.connectionStrategy.dnsShield = "off"; }, kDNS},
    };
    for (const auto& m : mutations) {
        // Each row starts from a new fixture, so edits cannot pile up and mask one another.
        auto configuration = tunnelConfiguration(TunnelFixtureLane::wireGuard);
        m.edit(configuration);
        EXPECT_EQ(outcome(configuration), m.expected) << m.name;
    }
    // Longest accepted version: 63 characters after the first.
    auto configuration = tunnelConfiguration(TunnelFixtureLane::wireGuard);
    // The fixed prefix has 18 characters, so this version is 82 long and passes. The table's long
    // version row uses 65 letters, 83 in all, and is refused.
    configuration.dnsPolicy.shield.blocklistPolicyVersion = "korvel-dns-shield-" + std::string(64, 'a');
    EXPECT_EQ(outcome(configuration), "built");
}
