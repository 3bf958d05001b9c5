/*
 * Runs the kill-switch policy on plain values: profiles paired with tunnel states go through
 * killSwitchRules, and lists of finished rules go through combinedKillSwitchRules. The builders in
 * the anonymous namespace make the inputs as well as the expected rules, so each row states only
 * what sets it apart. An expected nullopt means no table is wanted, whereas rules({}) means a
 * table that blocks and lets no resolver through, and the rows depend on keeping these two apart.
 */
#include "platform/tunnelhost/KillSwitchPolicy.h"

#include <gtest/gtest.h>

using namespace korvel::platform;

namespace {

// Filled by position in the tests, so reordering these fields would silently change what the rows
// ask for.
struct Flags {
    bool includeAllNetworks = false;
    bool enforceRoutes = false;
    bool excludeLocalNetworks = false;
};

// The defaults give an enabled profile without on-demand, the state in which the flags alone
// decide.
VPNProfile profile(Flags flags, bool enabled = true, bool onDemand = false)
{
    VPNProfile made;
    made.identifier = "profile";
    made.isEnabled = enabled;
    made.isOnDemandEnabled = onDemand;
    TunnelProviderProtocol protocol("com.korvel.vpn.macos.tunnel", std::nullopt);
    protocol.includeAllNetworks = flags.includeAllNetworks;
    protocol.enforceRoutes = flags.enforceRoutes;
    protocol.excludeLocalNetworks = flags.excludeLocalNetworks;
    made.protocolConfiguration = protocol;
    return made;
}

// Passes the servers on untouched, including repeats and text that is no address, so that any
// filtering seen in a result was done by the policy.
PacketTunnelNetworkSettings settingsWithDNS(std::vector<std::string> servers)
{
    PacketTunnelNetworkSettings settings("203.0.113.1");
    DNSSettings dns;
    dns.servers = std::move(servers);
    settings.dnsSettings = dns;
    return settings;
}

// Expected value for the rows. The interface name has to equal the one passed to killSwitchRules
// below, and the resolvers have to be in their final spelling and order.
KillSwitchRules rules(std::vector<std::string> resolvers, bool allowLocalNetworks = false)
{
    KillSwitchRules made;
    made.tunnelInterface = "kvtun0";
    made.resolvers = std::move(resolvers);
    made.allowLocalNetworks = allowLocalNetworks;
    return made;
}

} // namespace

TEST(KillSwitchPolicyTest, WhenAProfileWantsTheTableAndWhatItLetsThrough)
{
    const Flags all{true, false, false};
    const Flags routes{false, true, false};
    const Flags allButLocal{true, false, true};
    // The upper-case 2001:DB8:64::53 is deliberate: the result has to carry it as 2001:db8:64::53,
    // so the resolvers are normalised and not copied through.
    const auto applied = settingsWithDNS({"10.64.0.1", "2001:DB8:64::53"});
    const std::vector<std::string> resolvers{"10.64.0.1", "2001:db8:64::53"};

    struct Case {
        const char* what;
        std::optional<VPNProfile> profile;
        // The rows give the status, whether the application stopped the tunnel, the applied
        // settings and, optionally, the servers expected before settings arrive.
        KillSwitchTunnelState tunnel;
        std::optional<KillSwitchRules> expected;
    };
    const Case cases[] = {
        {"no flag asks for it", profile({}), {VPNStatus::connected, false, applied}, std::nullopt},
        {"excluding local networks alone asks for nothing",
         profile({false, false, true}),
         {VPNStatus::connected, false, applied},
         std::nullopt},
        {"includeAllNetworks, connected", profile(all), {VPNStatus::connected, false, applied}, rules(resolvers)},
        {"enforceRoutes, connected", profile(routes), {VPNStatus::connected, false, applied}, rules(resolvers)},
        {"excluded local networks pass",
         profile(allButLocal),
         {VPNStatus::connected, false, applied},
         rules(resolvers, true)},
        {"connecting before settings: no DNS at all",
         profile(all),
         {VPNStatus::connecting, false, std::nullopt},
         rules({})},
        {"settings without DNS: no DNS at all",
         profile(all),
         {VPNStatus::connecting, false, PacketTunnelNetworkSettings("203.0.113.1")},
         rules({})},
        {"connecting with settings", profile(all), {VPNStatus::connecting, false, applied}, rules(resolvers)},
        {"reasserting keeps the resolvers", profile(all), {VPNStatus::reasserting, false, applied}, rules(resolvers)},
        {"stopping still blocks, without DNS", profile(all), {VPNStatus::disconnecting, true, applied}, rules({})},
        {"dropped or kept down with on-demand on",
         profile(all, true, true),
         {VPNStatus::disconnected, false, std::nullopt},
         rules({})},
        {"dropped without on-demand still blocks",
         profile(all),
         {VPNStatus::disconnected, false, std::nullopt},
         rules({})},
        {"stopped by the application with on-demand on",
         profile(all, true, true),
         {VPNStatus::disconnected, true, std::nullopt},
         rules({})},
        {"stopped by the application without on-demand",
         profile(all),
         {VPNStatus::disconnected, true, std::nullopt},
         std::nullopt},
        {"disabled while up", profile(all, false), {VPNStatus::connected, false, applied}, std::nullopt},
        {"disabled with on-demand on",
         profile(all, false, true),
         {VPNStatus::disconnected, false, std::nullopt},
         std::nullopt},
        {"removed", std::nullopt, {VPNStatus::connected, false, applied}, std::nullopt},
        {"connecting before settings, with the servers its start expects",
         profile(all),
         {VPNStatus::connecting, false, std::nullopt, {"10.64.0.1", "2001:DB8:64::53"}},
         rules(resolvers)},
        {"applied servers win over the expected ones",
         profile(all),
         {VPNStatus::connected, false, settingsWithDNS({"10.64.0.9"}), resolvers},
         rules({"10.64.0.9"})},
        {"applied settings without DNS win over the expected servers",
         profile(all),
         {VPNStatus::connecting, false, PacketTunnelNetworkSettings("203.0.113.1"), resolvers},
         rules({})},
        {"a replacing stop keeps the servers it was given",
         profile(all),
         {VPNStatus::disconnecting, false, applied, resolvers},
         rules(resolvers)},
        {"stopped by the application, whatever servers were given",
         profile(all),
         {VPNStatus::disconnected, true, std::nullopt, resolvers},
         std::nullopt},
        {"resolvers that are not addresses are left out, repeats written once",
         profile(all),
         {VPNStatus::connected, false,
          settingsWithDNS({"dns.example", "10.64.0.1", "10.64.0.1 } accept", "10.64.0.1"})},
         rules({"10.64.0.1"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A removed profile is passed as a null pointer.
        EXPECT_EQ(killSwitchRules(c.profile ? &*c.profile : nullptr, c.tunnel, "kvtun0"), c.expected);
    }

    // A profile that exists but has no protocol configuration carries no flags, so it ends like a
    // removed one.
    VPNProfile withoutProtocol = profile(all);
    withoutProtocol.protocolConfiguration.reset();
    EXPECT_EQ(killSwitchRules(&withoutProtocol, {VPNStatus::connected, false, applied}, "kvtun0"), std::nullopt);
}

TEST(KillSwitchPolicyTest, SeveralProfilesShareOneTableAsStrictAsTheStrictest)
{
    EXPECT_EQ(combinedKillSwitchRules({}), std::nullopt);
    EXPECT_EQ(combinedKillSwitchRules({rules({"10.64.0.1"}, true)}), rules({"10.64.0.1"}, true));
    EXPECT_EQ(combinedKillSwitchRules({rules({"10.64.0.1"}, true), rules({"10.64.0.1", "10.65.0.1"}, false)}),
              rules({"10.64.0.1", "10.65.0.1"}, false));
    // A table without resolvers adds nothing and does not take away those of another.
    EXPECT_EQ(combinedKillSwitchRules({rules({}, true), rules({"10.65.0.1"}, true)}), rules({"10.65.0.1"}, true));
}
