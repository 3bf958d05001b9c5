#include "platform/network/MarkedDNSLookup.h"
#include "platform/tunnelhost/SocketMark.h"
#include "tests/network/NetnsSupport.h"
#include "tests/support/TemporaryDirectory.h"

#include <fstream>

using namespace korvel;
using namespace korvel::testing;
using platform::HostLookupError;
using platform::IPAddress;
using platform::MarkedDNSLookup;

namespace {

constexpr const char* serverAddress = "192.0.2.53";

IPAddress address(const char* text)
{
    return *IPAddress::parse(text);
}

// A name server in the namespace that answers only the host's marked sockets: nftables rejects every other query
// at once, as the kill switch would drop it.
class MarkedDNSLookupTest : public ::testing::Test {
protected:
    void startWorld()
    {
        prepareStandInNetwork();
        ipOutput({"address", "add", std::string(serverAddress) + "/32", "dev", "lo"});
        const auto started = server.start(serverAddress,
                                          {"--host-record=tyo-wg-07.edge.korvelvpn.net,139.162.100.25",
                                           "--cname=edge.korvelvpn.net,tyo-wg-07.edge.korvelvpn.net",
                                           "--host-record=v6.korvelvpn.net,2001:db8::5", "--local=/korvelvpn.net/"},
                                          folder.path() / "dnsmasq.log");
        ASSERT_TRUE(started.empty()) << started;
        char mark[16];
        std::snprintf(mark, sizeof mark, "0x%x", platform::kTunnelHostSocketMark);
        std::ofstream(folder.path() / "rules.nft")
            << "table inet lookuptest {\n chain output {\n  type filter hook output priority 0; policy accept;\n"
            << "  meta l4proto udp udp dport 53 meta mark != " << mark << " reject\n }\n}\n";
        std::string output;
        ASSERT_EQ(runProgram({"nft", "-f", (folder.path() / "rules.nft").string()}, &output), 0) << output;
        lookup.servers = {address(serverAddress)};
        lookup.mark = platform::kTunnelHostSocketMark;
    }

    TemporaryDirectory folder{"korvel-dns-lookup"};
    TestNameServer server;
    MarkedDNSLookup lookup;
};

TEST_F(MarkedDNSLookupTest, FindsAddressesThroughMarkedQueriesOnly)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(startWorld());
    EXPECT_EQ(lookup.resolve("tyo-wg-07.edge.korvelvpn.net"), address("139.162.100.25"));
    // Names compare without regard to case; an alias leads to its target's address.
    EXPECT_EQ(lookup.resolve("TYO-WG-07.Edge.KorvelVPN.net."), address("139.162.100.25"));
    EXPECT_EQ(lookup.resolve("edge.korvelvpn.net"), address("139.162.100.25"));
    // Without an IPv4 address the IPv6 one is taken.
    EXPECT_EQ(lookup.resolve("v6.korvelvpn.net"), address("2001:db8::5"));
    // A server that refuses (nothing listens on the link's own address), then the one that answers.
    auto two = lookup;
    two.servers = {address("192.0.2.2"), address(serverAddress)};
    EXPECT_EQ(two.resolve("tyo-wg-07.edge.korvelvpn.net"), address("139.162.100.25"));

    // An unmarked query never gets through.
    auto unmarked = lookup;
    unmarked.mark = 0;
    EXPECT_THROW(unmarked.resolve("tyo-wg-07.edge.korvelvpn.net"), HostLookupError);
}

TEST_F(MarkedDNSLookupTest, WhatCannotBeFoundSaysSo)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(startWorld());
    struct Case {
        const char* name;
        std::vector<IPAddress> servers;
    };
    const Case cases[] = {
        {"unknown.korvelvpn.net", {address(serverAddress)}},      {"tyo-wg-07.edge.korvelvpn.net", {}},
        {"tyo-wg-07.edge.korvelvpn.net", {address("192.0.2.2")}}, {"not a host name", {address(serverAddress)}},
        {"tyo-wg-07..korvelvpn.net", {address(serverAddress)}},   {"", {address(serverAddress)}},
    };
    for (const auto& c : cases) {
        auto each = lookup;
        each.servers = c.servers;
        EXPECT_THROW(each.resolve(c.name), HostLookupError) << c.name;
    }
    // Names that are not host names are never sent.
    EXPECT_EQ(server.log().find("not a host name"), std::string::npos);
    EXPECT_EQ(server.log().find("tyo-wg-07..korvelvpn"), std::string::npos);
}

TEST(MarkedDNSLookupServers, ComeFromTheResolverFilesNameserverLines)
{
    TemporaryDirectory folder("korvel-dns-servers");
    std::ofstream(folder.path() / "resolv.conf") << "# generated\nsearch example.org\nnameserver 192.0.2.53\n"
                                                 << "nameserver   2001:db8::53\nnameserver not-an-address\n"
                                                 << "options edns0\nnameserver 198.51.100.7 # trailing\n";
    EXPECT_EQ(MarkedDNSLookup::serversOf(folder.path() / "resolv.conf"),
              (std::vector<IPAddress>{address("192.0.2.53"), address("2001:db8::53"), address("198.51.100.7")}));
    EXPECT_TRUE(MarkedDNSLookup::serversOf(folder.path() / "missing").empty());
}

} // namespace
