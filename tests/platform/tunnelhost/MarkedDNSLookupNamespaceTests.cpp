#include "platform/network/MarkedDNSLookup.h"
#include "platform/tunnelhost/LinuxTunnelHost.h"
#include "platform/tunnelhost/SocketMark.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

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
        // Forty addresses do not fit a 512-byte answer; the others put a local address first.
        std::ofstream hosts(folder.path() / "hosts");
        for (int i = 1; i <= 40; ++i)
            hosts << "139.162.101." << i << " many.korvelvpn.net\n";
        hosts << "127.0.0.1 loopback-first.korvelvpn.net\n10.1.2.3 loopback-first.korvelvpn.net\n"
              << "139.162.100.25 loopback-first.korvelvpn.net\n"
              << "127.0.0.1 v6-after-local.korvelvpn.net\n2a01:4f8::25 v6-after-local.korvelvpn.net\n"
              << "127.0.0.1 only-local.korvelvpn.net\n10.1.2.3 only-local.korvelvpn.net\n";
        hosts.close();
        const auto started = server.start(serverAddress,
                                          {"--host-record=tyo-wg-07.edge.korvelvpn.net,139.162.100.25",
                                           "--cname=edge.korvelvpn.net,tyo-wg-07.edge.korvelvpn.net",
                                           "--host-record=v6.korvelvpn.net,2001:db8::5", "--local=/korvelvpn.net/",
                                           "--addn-hosts=" + (folder.path() / "hosts").string()},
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

// An answer too long for a datagram comes whole over TCP; with TCP refused, the records that came whole in the
// cut answer are used.
TEST_F(MarkedDNSLookupTest, ALongAnswerIsAskedAgainOverTCP)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(startWorld());
    std::set<std::string> all;
    for (int i = 1; i <= 40; ++i)
        all.insert("139.162.101." + std::to_string(i));
    // Only the last one is taken: found only in the whole answer.
    const IPAddress last = address("139.162.101.40");
    EXPECT_EQ(lookup.resolve("many.korvelvpn.net", [&](const IPAddress& found) { return found == last; }), last);
    EXPECT_EQ(all.count(lookup.resolve("many.korvelvpn.net").toString()), 1u);

    std::ofstream(folder.path() / "tcp.nft") << "table inet notcp {\n chain output {\n"
                                             << "  type filter hook output priority 0; policy accept;\n"
                                             << "  tcp dport 53 reject with tcp reset\n }\n}\n";
    std::string output;
    ASSERT_EQ(runProgram({"nft", "-f", (folder.path() / "tcp.nft").string()}, &output), 0) << output;
    EXPECT_EQ(all.count(lookup.resolve("many.korvelvpn.net").toString()), 1u);
    EXPECT_THROW(lookup.resolve("many.korvelvpn.net", [&](const IPAddress& found) { return found == last; }),
                 HostLookupError);
}

// Addresses the caller refuses are passed over for the next record, IPv6 after IPv4; with none left the lookup
// fails.
TEST_F(MarkedDNSLookupTest, RefusedAddressesArePassedOver)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(startWorld());
    const auto usable = [](const IPAddress& found) {
        const auto text = found.toString();
        return text != "127.0.0.1" && text.rfind("10.", 0) != 0;
    };
    EXPECT_EQ(lookup.resolve("loopback-first.korvelvpn.net", usable), address("139.162.100.25"));
    EXPECT_EQ(lookup.resolve("v6-after-local.korvelvpn.net", usable), address("2a01:4f8::25"));
    EXPECT_THROW(lookup.resolve("only-local.korvelvpn.net", usable), HostLookupError);
}

// A loopback socket that reads every query and answers none.
class SilentNameServer {
public:
    explicit SilentNameServer(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        socklen_t length = sizeof at;
        if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) == 0)
            port_ = ntohs(at.sin_port);
    }
    ~SilentNameServer() { ::close(fd_); }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    // The queries that came so far.
    int queries()
    {
        char buffer[512];
        while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
            ++queries_;
        return queries_;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
    int queries_ = 0;
};

// Servers that drop every query cost the whole lookup no more than its budget: one query here, which waits for
// all of it, where rounds over three servers would send six.
TEST(MarkedDNSLookupBudget, EndsTheLookupOnServersThatDropQueries)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(prepareStandInNetwork());
    SilentNameServer silent(0);
    ASSERT_TRUE(silent.ok());
    MarkedDNSLookup lookup;
    lookup.servers = {address("127.0.0.1"), address("127.0.0.1"), address("127.0.0.1")};
    lookup.port = silent.port();
    lookup.timeout = std::chrono::milliseconds(1000);
    lookup.budget = std::chrono::milliseconds(300);
    EXPECT_THROW(lookup.resolve("tyo-wg-07.edge.korvelvpn.net"), HostLookupError);
    EXPECT_EQ(silent.queries(), 1);
}

// The tunnel host looks a name up away from the caller's thread: the call returns before the silent server's
// lookup ends, and the answer comes from another thread.
TEST(LinuxTunnelHostEndpointLookup, LeavesTheCallersThreadFree)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(prepareStandInNetwork());
    SilentNameServer silent(53);
    ASSERT_TRUE(silent.ok());
    TemporaryDirectory folder("korvel-endpoint-lookup");
    std::ofstream(folder.path() / "resolv.conf") << "nameserver 127.0.0.1\n";
    platform::LinuxTunnelHost::Options options;
    options.resolvConfPath = folder.path() / "resolv.conf";
    options.dnsMode = platform::LinuxTunnelHost::DNSMode::resolvConf;
    platform::LinuxTunnelHost host(options);

    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::exception_ptr error;
    std::thread::id answeredOn;
    host.resolveTunnelEndpoint("tyo-wg-07.edge.korvelvpn.net", {}, [&](std::string, std::exception_ptr failure) {
        std::lock_guard lock(mutex);
        done = true;
        error = failure;
        answeredOn = std::this_thread::get_id();
        answered.notify_all();
    });
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(done);
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    EXPECT_NE(answeredOn, std::this_thread::get_id());
    EXPECT_TRUE(error);
    EXPECT_GE(silent.queries(), 1);

    // An address needs no lookup and is handed back within the call.
    std::string literal;
    host.resolveTunnelEndpoint("139.162.100.25", {}, [&](std::string found, std::exception_ptr) { literal = found; });
    EXPECT_EQ(literal, "139.162.100.25");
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
