#include "platform/concurrency/Clocks.h"
#include "platform/testing/FakeNetworkObserver.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/KillSwitch.h"
#include "platform/tunnelhost/KillSwitchSink.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "platform/tunnelhost/TunDevice.h"
#include "platform/vpn/RemoteVPNService.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"
#include "tests/testsupport/TunnelHostProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

using korvel::platform::KillSwitch;
using korvel::platform::KillSwitchError;
using korvel::platform::KillSwitchRules;
using korvel::testing::ipOutput;
using korvel::testing::runProgram;

namespace {

// The stand-in tunnel, with the tunnel's resolvers behind it.
constexpr const char* kTunnel = "kvtun0";
constexpr const char* kResolver4 = "10.64.0.1";
constexpr const char* kResolver6 = "2001:db8:64::53";
// Outside the tunnel, routed through the stand-in physical network.
constexpr const char* kOutside4 = "198.51.100.7";
// Matches none of the attached /64 subnets, so it takes the IPv6 default route through
// 2001:db8:2::1 on kvphys0.
constexpr const char* kOutside6 = "2001:db8:ff::7";
// Hosts on the physical link's private subnets (the local networks).
constexpr const char* kLocal4 = "192.168.77.9";
constexpr const char* kLocal6 = "fd00:77::9";

// The rule set most tests load. The host mark and the DHCP server networks keep their defaults; a
// test that needs other values changes the returned copy before applying it.
KillSwitchRules tunnelRules(bool allowLocalNetworks)
{
    KillSwitchRules rules;
    rules.tunnelInterface = kTunnel;
    rules.resolvers = {kResolver4, kResolver6};
    rules.allowLocalNetworks = allowLocalNetworks;
    return rules;
}

// A nonzero exit is recorded as a nonfatal failure along with what nft printed, and the captured
// text is still returned, so the caller's own counts run on it too. A poll that expects the table
// to be missing for a while must therefore not use this.
std::string nftOutput(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"nft"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(runProgram(argv, &output), 0) << output;
    return output;
}

int countOf(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// The stand-in physical network with a private subnet beside its public one, IPv6 on it, and permanent
// neighbours, so every packet the kernel lets out is on the wire at once; and the stand-in tunnel, a TUN
// interface that lives while the returned device is open.
std::unique_ptr<korvel::platform::TunDevice> prepareNetwork()
{
    korvel::testing::prepareStandInNetwork();
    const std::string peerMac = "02:00:00:00:00:01";
    // The peer gets a fixed hardware address so that the neighbour entries written below can name
    // it.
    ipOutput({"link", "set", "kvpeer0", "address", peerMac});
    ipOutput({"addr", "add", "192.168.77.2/24", "dev", "kvphys0"});
    // With nodad the address skips duplicate address detection and can be used at once. Otherwise
    // it would stay tentative for a while, and the first IPv6 probes could not use it as their
    // source.
    ipOutput({"-6", "addr", "add", "2001:db8:2::2/64", "dev", "kvphys0", "nodad"});
    ipOutput({"-6", "addr", "add", "fd00:77::2/64", "dev", "kvphys0", "nodad"});
    // Has to follow the 2001:db8:2::2/64 address, since the gateway is reachable only through that
    // on-link subnet.
    ipOutput({"-6", "route", "add", "default", "via", "2001:db8:2::1", "dev", "kvphys0"});
    // These are the next hops the probes need: the two gateways and the two local hosts. The
    // outside addresses need no entries, because their packets carry the gateway's hardware
    // address.
    for (const char* neighbour : {"192.0.2.1", kLocal4, "2001:db8:2::1", kLocal6})
        ipOutput({"neigh", "replace", neighbour, "lladdr", peerMac, "dev", "kvphys0", "nud", "permanent"});

    auto tunnel = std::make_unique<korvel::platform::TunDevice>(kTunnel);
    // Stops the kernel from giving the tunnel an IPv6 link-local address of its own. It must come
    // before the link is set up, which is when that address would be generated.
    ipOutput({"link", "set", kTunnel, "addrgenmode", "none"});
    ipOutput({"link", "set", kTunnel, "up"});
    ipOutput({"addr", "add", "10.64.0.2/24", "dev", kTunnel});
    ipOutput({"-6", "addr", "add", "2001:db8:64::2/64", "dev", kTunnel, "nodad"});
    // First in, first out on both: the sniffer's sentinel relies on the order.
    for (const char* interface : {"kvphys0", kTunnel})
        EXPECT_EQ(runProgram({"tc", "qdisc", "replace", "dev", interface, "root", "pfifo"}), 0);
    return tunnel;
}

// An address of either family, ready for the socket calls. The length is that of the sockaddr
// really filled in, not of the storage around it, and sendDHCP also uses it as the length of its
// local address.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = 0;
};

// A colon in the literal selects IPv6, anything else is read as IPv4. A literal that does not
// parse is recorded as a failure and leaves the address zeroed. inet_pton takes no scope suffix,
// so a link-local destination gets its scope separately in sendDHCP.
Endpoint endpoint(const std::string& host, std::uint16_t port)
{
    Endpoint result;
    if (host.find(':') == std::string::npos) {
        auto* in = reinterpret_cast<sockaddr_in*>(&result.address);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, host.c_str(), &in->sin_addr), 1);
        result.length = sizeof(sockaddr_in);
        result.family = AF_INET;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&result.address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr), 1);
        result.length = sizeof(sockaddr_in6);
        result.family = AF_INET6;
    }
    return result;
}

// A socket bound to a fresh port, which names its packets on the wire.
struct ProbeSocket {
    int fd = -1;
    std::uint16_t port = 0;

    ProbeSocket(int family, int type, bool marked)
    {
        fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        // The mark goes on before anything is sent, so even the first packet carries it. A marked
        // probe stands for the host's own sockets, which the table lets out whatever the
        // destination.
        if (marked) {
            EXPECT_EQ(korvel::platform::applySocketMark(fd), 0);
        }
        sockaddr_storage local{};
        local.ss_family = static_cast<sa_family_t>(family);
        socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // The zeroed address asks for any local address and port 0, which makes the kernel pick a
        // free port. getsockname then reads that port back, and it is what the sniffers look for.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), length), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
    // Closes whatever descriptor the object holds at that moment, which is why sendDHCP can swap
    // in another one. The port is free for reuse from here on, so a probe must outlive the check
    // of its packet.
    ~ProbeSocket() { ::close(fd); }
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;
};

// A DNS query for a name of its own; the kill switch must judge it by port and destination alone.
std::string dnsQuery()
{
    static const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x05, 'p',  'r',  'o',  'b',  'e',  0x07, 'e',  'x',  'a',
                                          'm',  'p',  'l',  'e',  0x00, 0x00, 0x01, 0x00, 0x01};
    // The length is passed because the query contains zero bytes; building the string from a plain
    // C pointer would stop at the first of them.
    return std::string(reinterpret_cast<const char*>(query), sizeof query);
}

// One UDP send; the socket stays open so that no later packet takes its port.
struct SentProbe {
    // Held by pointer because a ProbeSocket can be neither copied nor moved, while a SentProbe has
    // to be returned from functions.
    std::unique_ptr<ProbeSocket> socket;
    int error = 0; // 0 when the kernel let it out
    std::uint16_t port() const { return socket->port; }
};

// Sends one datagram and keeps the errno, which gives callers a second verdict beside the wire: a
// packet dropped by an output rule makes sendto fail with EPERM. Port 53 gets a real DNS query as
// its payload, other ports a plain text.
SentProbe sendUDP(const std::string& host, std::uint16_t port, bool marked)
{
    const auto to = endpoint(host, port);
    SentProbe probe{std::make_unique<ProbeSocket>(to.family, SOCK_DGRAM, marked)};
    const auto payload = port == 53 ? dnsQuery() : std::string("kill switch probe");
    if (::sendto(probe.socket->fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to.address),
                 to.length) < 0)
        probe.error = errno;
    return probe;
}

// Sees every packet an interface sends (cooked, so each frame starts with the IP header).
class Sniffer {
public:
    explicit Sniffer(const std::string& interface)
    {
        // ETH_P_ALL is needed to see outgoing packets, because on Linux a packet socket opened for
        // a single protocol is handed only received ones. SOCK_DGRAM strips the link-layer header,
        // so frames from the physical link and from the TUN interface can be parsed alike.
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        // An unknown name gives index 0, and a packet socket bound to index 0 listens on all
        // interfaces. The check that follows matters for that reason: with it failing, the two
        // sniffers could report each other's packets.
        address.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
        EXPECT_NE(address.sll_ifindex, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Only a guard against a hang: the sentinel below ends every read.
        const timeval timeout{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Sniffer() { ::close(fd_); }
    Sniffer(const Sniffer&) = delete;
    Sniffer& operator=(const Sniffer&) = delete;

    // Source ports of the TCP and UDP packets sent since the last call. A marked packet sent afterwards
    // through the same interface marks the end: the interface hands packets over in order.
    std::vector<std::uint16_t> sentSourcePorts(const std::string& sentinelHost)
    {
        // The mark carries the sentinel through any table loaded by these tests. sentinelHost must
        // be routed through this sniffer's interface, or the loop would wait for a packet that
        // left elsewhere. The sentinel stays alive until the function returns, so no other UDP
        // socket can be given its port meanwhile.
        const auto sentinel = sendUDP(sentinelHost, 9, true);
        EXPECT_EQ(sentinel.error, 0) << "the marked sentinel did not leave";
        std::vector<std::uint16_t> ports;
        // Without a sentinel on the wire nothing would end the loop below except the receive
        // timeout, so it is not entered.
        if (sentinel.error != 0)
            return ports;
        unsigned char frame[2048];
        for (;;) {
            // A frame longer than the buffer is cut, which loses nothing used here: only the IP
            // header and the two bytes after it are read.
            const auto n = ::recv(fd_, frame, sizeof frame, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // A receive timeout ends up here as -1 with EAGAIN. The ports collected so far are
            // returned with a recorded failure, so the caller's verdict may then be incomplete.
            if (n <= 0) {
                ADD_FAILURE() << "the sentinel never showed up: " << std::strerror(errno);
                return ports;
            }
            const auto port = sourcePort(frame, static_cast<std::size_t>(n));
            // Other traffic of the interface, such as ICMPv6, has no port and is passed over.
            if (!port)
                continue;
            // Everything up to and including the sentinel has now been taken off the queue, so the
            // next call starts with what was sent after it. The result is in sending order and may
            // name a port twice, for example when a SYN is sent again.
            if (*port == sentinel.port())
                return ports;
            ports.push_back(*port);
        }
    }

private:
    // Reads the source port out of a raw IP packet, or gives nothing when it is not TCP or UDP or
    // is too short. The top four bits of the first byte hold the IP version and decide which
    // header layout is used.
    static std::optional<std::uint16_t> sourcePort(const unsigned char* frame, std::size_t length)
    {
        if (length < 1)
            return std::nullopt;
        std::size_t header = 0;
        unsigned protocol = 0;
        if ((frame[0] >> 4) == 4 && length >= 20) {
            // The low four bits count 32-bit words. A first byte of 0x45 means version 4 and 5
            // words, so the header is 20 bytes and the port sits in bytes 20 and 21; options make
            // the header longer and shift the port.
            header = static_cast<std::size_t>(frame[0] & 0x0f) * 4;
            protocol = frame[9];
        } else if ((frame[0] >> 4) == 6 && length >= 40) {
            // The IPv6 header has a fixed 40 bytes. If an extension header follows, byte 6 names
            // that instead of TCP or UDP, and the packet is skipped by the check below.
            header = 40;
            protocol = frame[6];
        } else {
            return std::nullopt;
        }
        // The extra two bytes guarantee that the port itself was captured. TCP and UDP both begin
        // with the source port, so one read serves both.
        if ((protocol != IPPROTO_UDP && protocol != IPPROTO_TCP) || length < header + 2)
            return std::nullopt;
        // The port is in network byte order: bytes 0x01 and 0xbb give 1 * 256 + 187 = 443.
        return static_cast<std::uint16_t>((frame[header] << 8) | frame[header + 1]);
    }

    int fd_ = -1;
};

// Watches both ways out of the namespace: the stand-in physical network and the stand-in tunnel.
class Wire {
public:
    // Both interfaces must exist by now, because each sniffer binds to an interface index. Packets
    // sent before this point are not seen.
    Wire() : physical_("kvphys0"), tunnel_(kTunnel) {}

    enum class Seen { nowhere, physical, tunnel };

    // Tells where the packet with this source port went. Both interfaces are drained on each call,
    // even when the first already has the answer, so nothing from this probe is left to confuse
    // the next one. DHCPLeavesOnlyForItsOwnDestinations depends on that, since its probes use the
    // same ports again and again.
    Seen whereDidItGo(std::uint16_t sourcePort)
    {
        const auto contains = [&](const std::vector<std::uint16_t>& ports) {
            return std::find(ports.begin(), ports.end(), sourcePort) != ports.end();
        };
        // The sentinel follows the physical route here and an on-link tunnel address on the next
        // line. "Nowhere" is thus concluded only after both interfaces have shown that they
        // delivered everything up to their sentinel.
        const bool onPhysical = contains(physical_.sentSourcePorts(kOutside4));
        const bool onTunnel = contains(tunnel_.sentSourcePorts("10.64.0.200"));
        EXPECT_FALSE(onPhysical && onTunnel);
        return onPhysical ? Seen::physical : onTunnel ? Seen::tunnel : Seen::nowhere;
    }

private:
    Sniffer physical_;
    Sniffer tunnel_;
};

// Lets a failed comparison print words instead of raw values. The names are indexed by enumerator,
// so they must stay in the order of Seen, and a new enumerator needs a name here.
std::ostream& operator<<(std::ostream& out, Wire::Seen seen)
{
    const char* names[] = {"nowhere", "the physical network", "the tunnel"};
    return out << names[static_cast<int>(seen)];
}

// One probe and where it should be seen, once with local networks blocked and once with them
// allowed. The two columns differ only for unmarked, non-DNS packets to the local hosts.
struct UDPCase {
    const char* what;
    const char* host;
    std::uint16_t port;
    bool marked;
    Wire::Seen withoutLocalNetworks;
    Wire::Seen withLocalNetworks;
};

using Seen = Wire::Seen;

const UDPCase kUDPCases[] = {
    {"a packet outside the tunnel", kOutside4, 443, false, Seen::nowhere, Seen::nowhere},
    {"an IPv6 packet outside the tunnel", kOutside6, 443, false, Seen::nowhere, Seen::nowhere},
    {"a DNS query outside the tunnel", kOutside4, 53, false, Seen::nowhere, Seen::nowhere},
    {"an IPv6 DNS query outside the tunnel", kOutside6, 53, false, Seen::nowhere, Seen::nowhere},
    {"a DNS query to a resolver on the local network", kLocal4, 53, false, Seen::nowhere, Seen::nowhere},
    {"a DNS query to the tunnel's resolver", kResolver4, 53, false, Seen::tunnel, Seen::tunnel},
    {"an IPv6 DNS query to the tunnel's resolver", kResolver6, 53, false, Seen::tunnel, Seen::tunnel},
    {"a DNS query to another address in the tunnel", "10.64.0.9", 53, false, Seen::nowhere, Seen::nowhere},
    {"a packet into the tunnel", "10.64.0.9", 443, false, Seen::tunnel, Seen::tunnel},
    {"a packet to the local network", kLocal4, 443, false, Seen::nowhere, Seen::physical},
    {"an IPv6 packet to the local network", kLocal6, 443, false, Seen::nowhere, Seen::physical},
    // Local networks are the private ranges; an attached subnet in public space is not one.
    {"a packet to the gateway's public subnet", "192.0.2.1", 443, false, Seen::nowhere, Seen::nowhere},
    {"a packet of the host's marked sockets", kOutside4, 443, true, Seen::physical, Seen::physical},
    {"a DNS query of the host's marked sockets", kOutside4, 53, true, Seen::physical, Seen::physical},
};

// Expects a table built with the same allowLocalNetworks value to be loaded already. Each row is
// judged twice, by the wire and by the sender's errno, so a packet lost for a reason other than
// the table does not pass as a block.
void expectUDPCases(Wire& wire, bool allowLocalNetworks)
{
    for (const auto& c : kUDPCases) {
        SCOPED_TRACE(std::string(c.what) + (allowLocalNetworks ? ", local networks allowed" : ""));
        const auto expected = allowLocalNetworks ? c.withLocalNetworks : c.withoutLocalNetworks;
        const auto probe = sendUDP(c.host, c.port, c.marked);
        EXPECT_EQ(wire.whereDidItGo(probe.port()), expected);
        // What the table drops fails at the sender.
        EXPECT_EQ(probe.error, expected == Seen::nowhere ? EPERM : 0) << std::strerror(probe.error);
    }
}

// A DHCP client's send: from its own port, out of the physical interface (a scoped or broadcast destination
// needs it named), with broadcast allowed.
SentProbe sendDHCP(const std::string& host, std::uint16_t from, std::uint16_t to)
{
    const auto destination = endpoint(host, to);
    const int family = destination.family;
    SentProbe probe{std::make_unique<ProbeSocket>(family, SOCK_DGRAM, false)};
    // The probe socket's fresh port is of no use here: a socket of its own on the client's port.
    ::close(probe.socket->fd);
    // The ProbeSocket still owns the replacement descriptor and closes it, so the usual lifetime
    // rule holds. Its port is set to the client's port by hand, as nothing reads it back from the
    // kernel here.
    probe.socket->fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    probe.socket->port = from;
    const int on = 1;
    EXPECT_EQ(::setsockopt(probe.socket->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    EXPECT_EQ(::setsockopt(probe.socket->fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    // Pins the socket to the physical link whatever the routes say. A probe that then goes nowhere
    // was stopped by the rules and not by a route that led elsewhere.
    EXPECT_EQ(::setsockopt(probe.socket->fd, SOL_SOCKET, SO_BINDTODEVICE, "kvphys0", sizeof "kvphys0"), 0);
    sockaddr_storage local{};
    local.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&local)->sin_port = htons(from);
    else
        reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = htons(from);
    EXPECT_EQ(::bind(probe.socket->fd, reinterpret_cast<sockaddr*>(&local), destination.length), 0)
        << std::strerror(errno);
    // A copy, because the destination is const and IPv6 needs a scope added. Link-local
    // destinations such as fe80::1 and ff02::1:2 exist on every link, and the interface index says
    // which link is meant.
    auto address = destination.address;
    if (family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_scope_id = ::if_nametoindex("kvphys0");
    const std::string payload = "dhcp probe";
    if (::sendto(probe.socket->fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                 destination.length) < 0)
        probe.error = errno;
    return probe;
}

// The source port of a TCP connection attempt; a dropped SYN does not fail connect() at once, the wire shows it.
std::unique_ptr<ProbeSocket> connectTCP(const std::string& host, std::uint16_t port)
{
    const auto to = endpoint(host, port);
    // The socket is made non-blocking before connect, so the call returns without waiting for an
    // answer that no one will send. Its result is not looked at. Callers pass the returned port
    // straight to whereDidItGo, and the temporary keeps the socket open until that whole
    // expression is done.
    auto probe = std::make_unique<ProbeSocket>(to.family, SOCK_STREAM, false);
    ::fcntl(probe->fd, F_SETFL, O_NONBLOCK);
    ::connect(probe->fd, reinterpret_cast<const sockaddr*>(&to.address), to.length);
    return probe;
}

// A program that fails as nft does, to show what an error carries.
std::string failingNft(const std::filesystem::path& dir)
{
    const auto path = dir / "nft";
    // The temporary stream is closed at the end of this statement. The script is therefore
    // complete, and no longer open for writing, before anything tries to run it; Linux refuses to
    // execute a file that is open for writing.
    std::ofstream(path) << "#!/bin/sh\necho 'Error: Could not process rule: Operation not permitted' >&2\nexit 1\n";
    ::chmod(path.c_str(), 0700);
    return path.string();
}

} // namespace

// Each bad value is tried twice: on script() alone, which must throw, and on apply() with an nft
// that fails whatever it is given. Both refusals are a KillSwitchError, so only the message tells
// a rejected value from a failed nft run.
TEST(KillSwitchTest, RefusesValuesThatCouldChangeTheScript)
{
    constexpr std::uint32_t hostMark = korvel::platform::kTunnelHostSocketMark;
    // The last two fields have defaults that are valid, so a row that spoils the interface or a
    // resolver leaves them out and has just one thing wrong with it.
    struct Case {
        const char* what;
        std::string interface;
        std::vector<std::string> resolvers;
        std::uint32_t mark = hostMark;
        std::vector<std::string> dhcpServerNetworks = {};
    };
    // The long name has 16 characters, one more than Linux interface names allow. Several rows
    // carry a brace, quote or newline that would end a name or block in nft syntax and let the
    // rest be read as rules. "/+8" is there because lenient number parsers accept a leading plus
    // sign.
    const Case cases[] = {
        {"an empty interface name", "", {}},
        {"an interface name over 15 bytes", "korvel012345678x", {}},
        {"a quote in the interface name", "kv\" accept", {}},
        {"whitespace in the interface name", "kv tun", {}},
        {"a newline in the interface name", "kv\ntun", {}},
        {"a slash in the interface name", "kv/tun", {}},
        {"a resolver with rules after it", kTunnel, {"10.64.0.1 } accept"}},
        {"a resolver out of range", kTunnel, {"10.64.0.256"}},
        {"a resolver network", kTunnel, {"10.64.0.0/24"}},
        {"a resolver with a scope", kTunnel, {"fe80::1%kvphys0"}},
        {"an empty resolver", kTunnel, {kResolver4, ""}},
        {"a zero mark, which every unmarked packet carries", kTunnel, {kResolver4}, 0},
        {"a DHCP network with rules after it", kTunnel, {}, hostMark, {"192.168.1.0/24 } accept"}},
        {"a DHCP network without a prefix length", kTunnel, {}, hostMark, {"192.168.1.0"}},
        {"a DHCP network with a prefix over 32", kTunnel, {}, hostMark, {"192.168.1.0/33"}},
        {"a DHCP network with a signed prefix", kTunnel, {}, hostMark, {"192.168.1.0/+8"}},
        {"an IPv6 DHCP network", kTunnel, {}, hostMark, {"fd00::/8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KillSwitchRules rules;
        rules.tunnelInterface = c.interface;
        rules.resolvers = c.resolvers;
        rules.hostMark = c.mark;
        rules.dhcpServerNetworks = c.dhcpServerNetworks;
        EXPECT_THROW(KillSwitch::script(rules), KillSwitchError);
        // Refused before nft runs: this one would fail on any script.
        korvel::testing::TemporaryDirectory dir;
        KillSwitch killSwitch({failingNft(dir.path())});
        try {
            killSwitch.apply(rules);
            ADD_FAILURE() << "applied";
        } catch (const KillSwitchError& error) {
            // The words searched for are the ones the fake nft prints, so finding them would mean
            // that nft had been started with the bad value.
            EXPECT_EQ(std::string(error.what()).find("Operation not permitted"), std::string::npos) << error.what();
        }
    }
}

// Applying, removing and querying each start nft on their own, so each is run against the failing
// program. A query has to throw as well: answering "not installed" after a failure would be a
// wrong statement about the machine.
TEST(KillSwitchTest, NftFailuresCarryWhatNftSaid)
{
    korvel::testing::TemporaryDirectory dir;
    KillSwitch failing({failingNft(dir.path())});
    for (const auto& run :
         std::vector<std::function<void()>>{[&] { failing.apply(tunnelRules(false)); }, [&] { failing.remove(); },
                                            [&] { (void)failing.isInstalled(); }}) {
        try {
            run();
            ADD_FAILURE() << "nft's failure went unnoticed";
        } catch (const KillSwitchError& error) {
            // The exit status comes first and nft's error output after it, as one piece of text,
            // so this also fixes the order of the message.
            EXPECT_NE(std::string(error.what())
                          .find("exited with status 1: Error: Could not process rule: "
                                "Operation not permitted"),
                      std::string::npos)
                << error.what();
        }
    }
    // No program exists at this path, so nothing runs and there is no output to quote. The caller
    // still gets the same exception type.
    KillSwitch missing({(dir.path() / "absent").string()});
    EXPECT_THROW(missing.remove(), KillSwitchError);
}

// What the kernel holds for each rule set, read back through nft.
TEST(KillSwitchNamespaceTest, RuleSetsLoadAsOneTable)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    struct Case {
        const char* what;
        std::vector<std::string> resolvers;
        bool allowLocalNetworks;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Written the way nft prints a rule, since it is compared with the listing read back from the
    // kernel and not with the script that was loaded.
    const std::string dns = "meta l4proto { tcp, udp } th dport 53";
    // The second row writes its resolver as 2001:DB8:64:0::53 and expects 2001:db8:64::53, the
    // form in which the kernel's value is printed. The absent texts show that a family without
    // resolvers gets no DNS rule, and that the local ranges appear only when they are allowed.
    const Case cases[] = {
        {"two IPv4 resolvers",
         {"10.64.0.1", "10.64.0.2"},
         false,
         {"oifname \"kvtun0\" ip daddr { 10.64.0.1, 10.64.0.2 } " + dns + " accept", dns + " drop",
          "meta mark 0x00006b76 accept"},
         {"ip6 daddr", "192.168.0.0/16"}},
        {"an IPv6 resolver written loosely, local networks allowed",
         {"2001:DB8:64:0::53"},
         true,
         {"oifname \"kvtun0\" ip6 daddr 2001:db8:64::53 " + dns + " accept", "192.168.0.0/16", "fc00::/7", "fe80::/10"},
         {"ip daddr { 10.64"}},
        {"no resolver: no DNS at all", {}, false, {dns + " drop"}, {dns + " accept"}},
    };
    KillSwitch killSwitch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KillSwitchRules rules;
        rules.tunnelInterface = kTunnel;
        rules.resolvers = c.resolvers;
        rules.allowLocalNetworks = c.allowLocalNetworks;
        // Each case is applied over the table of the one before, without a remove in between. The
        // last check of the loop therefore also shows that tables do not pile up.
        killSwitch.apply(rules);
        // The DHCP rules name local ranges of their own; the counts below are of the other rules.
        std::string table;
        std::istringstream lines(nftOutput({"list", "table", "inet", KillSwitch::tableName}));
        for (std::string line; std::getline(lines, line);)
            if (line.find("dport 67 ") == std::string::npos && line.find("dport 547 ") == std::string::npos)
                table += line + "\n";
        for (const auto& text : c.present) {
            // Both chains carry the DNS and local-network rules.
            const int expected = text.starts_with("meta mark") ? 1 : 2;
            EXPECT_EQ(countOf(table, text), expected) << text << "\n" << table;
        }
        for (const auto& text : c.absent)
            EXPECT_EQ(countOf(table, text), 0) << text << "\n" << table;
        EXPECT_EQ(countOf(nftOutput({"list", "tables"}), "table inet korvelvpn"), 1);
    }
}

TEST(KillSwitchNamespaceTest, OnlyTheTunnelTheHostAndAllowedLocalNetworksGetOut)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    const auto tunnel = prepareNetwork();
    Wire wire;
    KillSwitch killSwitch;
    for (const bool allowLocalNetworks : {false, true}) {
        // The second round replaces the first table in place, so the local-network accept must
        // appear without anything being removed first.
        killSwitch.apply(tunnelRules(allowLocalNetworks));
        expectUDPCases(wire, allowLocalNetworks);

        // DNS over TCP follows the same rule.
        EXPECT_EQ(wire.whereDidItGo(connectTCP(kOutside4, 53)->port), Seen::nowhere);
        // Stays blocked in both rounds: allowing local networks does not open DNS to a resolver on
        // them, over TCP any more than over UDP.
        EXPECT_EQ(wire.whereDidItGo(connectTCP(kLocal4, 53)->port), Seen::nowhere);
        EXPECT_EQ(wire.whereDidItGo(connectTCP(kResolver4, 53)->port), Seen::tunnel);
        EXPECT_EQ(wire.whereDidItGo(connectTCP(kOutside6, 443)->port), Seen::nowhere);
    }
    killSwitch.remove();
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 53, false).port()), Seen::physical);
}

// DHCP gets out only where a client sends it: the broadcast, a server on a network the machine is attached to
// (the one that leased), the DHCPv6 group.
TEST(KillSwitchNamespaceTest, DHCPLeavesOnlyForItsOwnDestinations)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    const auto tunnel = prepareNetwork();
    // The link-local DHCPv6 server is a next hop of its own, and without a permanent entry its
    // request would wait for neighbour discovery instead of showing on the wire.
    ipOutput({"neigh", "replace", "fe80::1", "lladdr", "02:00:00:00:00:01", "dev", "kvphys0", "nud", "permanent"});
    // A second address in the same network counts once; the tunnel's own network is not an attached one.
    ipOutput({"addr", "add", "192.168.77.3/24", "dev", "kvphys0"});
    auto rules = tunnelRules(false);
    rules.dhcpServerNetworks = KillSwitch::attachedIPv4Networks(kTunnel);
    EXPECT_EQ(rules.dhcpServerNetworks, (std::vector<std::string>{"192.0.2.0/24", "192.168.77.0/24"}));
    Wire wire;
    KillSwitch killSwitch;
    killSwitch.apply(rules);
    // The rules block local networks here, so a packet to kLocal4 can leave only by a DHCP rule.
    // The refused rows change one thing at a time, such as the destination or the server port, to
    // show that the client port alone opens nothing.
    const struct {
        const char* what;
        const char* host;
        std::uint16_t from;
        std::uint16_t to;
        bool leaves;
    } cases[] = {
        {"a discover to the broadcast", "255.255.255.255", 68, 67, true},
        {"a renewal to a server on the private attached network", kLocal4, 68, 67, true},
        {"a renewal to a server on the public attached network", "192.0.2.1", 68, 67, true},
        {"the DHCP ports to a private address off the attached networks", "10.9.9.9", 68, 67, false},
        {"the DHCP ports to a link-local address off the attached networks", "169.254.9.9", 68, 67, false},
        {"the DHCP ports to another private network", "192.168.78.9", 68, 67, false},
        {"the DHCP ports to an address outside", kOutside4, 68, 67, false},
        {"the DHCP client port to another port", "255.255.255.255", 68, 443, false},
        {"a solicit to the DHCPv6 servers' group", "ff02::1:2", 546, 547, true},
        {"a DHCPv6 request to a link-local server", "fe80::1", 546, 547, true},
        {"the DHCPv6 ports to an address outside", kOutside6, 546, 547, false},
        {"the DHCPv6 ports to every node of the link", "ff02::1", 546, 547, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto probe = sendDHCP(c.host, c.from, c.to);
        // Source port 68 or 546 recurs from case to case, unlike the fresh ports elsewhere. That
        // works because each lookup empties both sniffers, and the socket is closed at the end of
        // each round.
        EXPECT_EQ(wire.whereDidItGo(c.from), c.leaves ? Seen::physical : Seen::nowhere);
        EXPECT_EQ(probe.error, c.leaves ? 0 : EPERM) << std::strerror(probe.error);
    }
}

// Plays a host that dies without any chance to tidy up. A forked child applies the table and is
// killed, then a new KillSwitch in this process has to find the table and decide what becomes of
// it.
TEST(KillSwitchNamespaceTest, TheTableOutlivesAKilledHostUntilReconciled)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    const auto tunnel = prepareNetwork();
    Wire wire;
    // The pipe tells the parent that the table is in place. A child that fails exits without
    // writing, and the read then returns 0 at end of file, but only because the parent closes its
    // own write end before reading.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not fall out of this block, or it would go on running the test beside its
    // parent. It leaves through _exit, which skips the exit handlers and buffered output copied
    // from the parent.
    if (child == 0) {
        try {
            // The KillSwitch is a temporary that is gone when this statement ends, yet the table
            // is expected to stand, so destroying the object must not remove it.
            KillSwitch().apply(tunnelRules(false));
        } catch (...) {
            ::_exit(1);
        }
        const char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not apply the table";
    ::close(ready[0]);
    // SIGKILL cannot be caught, so no cleanup code runs in the child. Waiting for it and checking
    // the signal afterwards makes sure that it is really gone before the table is examined.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    KillSwitch killSwitch;
    EXPECT_TRUE(killSwitch.isInstalled());
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 443, false).port()), Seen::nowhere);
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 53, false).port()), Seen::nowhere);

    // A profile still wants it: the table is found and kept in force.
    EXPECT_TRUE(killSwitch.reconcile(tunnelRules(false)));
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 443, false).port()), Seen::nowhere);
    // None does any more: the stale table goes, and traffic flows again.
    EXPECT_TRUE(killSwitch.reconcile(std::nullopt));
    EXPECT_FALSE(killSwitch.isInstalled());
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 443, false).port()), Seen::physical);
    // The result says whether a table was found. It was true for the table that was kept and for
    // the one that was taken away, and is false now that there is none.
    EXPECT_FALSE(killSwitch.reconcile(std::nullopt));
    // Removing an absent table is not an error, so callers need not ask first.
    killSwitch.remove();
    EXPECT_FALSE(killSwitch.isInstalled());
}

TEST(KillSwitchNamespaceTest, ReplacingLeavesOneTableWithTheNewRules)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    const auto tunnel = prepareNetwork();
    Wire wire;
    KillSwitch killSwitch;
    killSwitch.apply(tunnelRules(false));
    auto replacement = tunnelRules(false);
    // The new list replaces both old resolvers and has no IPv6 address, so all IPv6 DNS must be
    // refused after the change.
    replacement.resolvers = {"10.64.0.3"};
    killSwitch.apply(replacement);

    // The namespace has no other tables, so a single occurrence of the word means that the old
    // table is gone and not standing beside the new one.
    EXPECT_EQ(countOf(nftOutput({"list", "tables"}), "table"), 1);
    const auto table = nftOutput({"list", "table", "inet", KillSwitch::tableName});
    EXPECT_EQ(countOf(table, "10.64.0.3"), 2) << table;
    EXPECT_EQ(countOf(table, kResolver4), 0) << table;
    EXPECT_EQ(countOf(table, kResolver6), 0) << table;
    EXPECT_EQ(wire.whereDidItGo(sendUDP("10.64.0.3", 53, false).port()), Seen::tunnel);
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kResolver4, 53, false).port()), Seen::nowhere);
    // Routing would still carry this into the tunnel. With no IPv6 resolver listed, it is the DNS
    // drop that stops it.
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kResolver6, 53, false).port()), Seen::nowhere);
}

namespace {

// Takes the right to change the firewall from this thread (or gives it back).
void holdNetworkAdministration(bool held)
{
    // Version 3 of this interface passes capabilities as two 32-bit words, hence the array of two
    // below. CAP_NET_ADMIN is number 12, so its bit is 1 << 12 in the first word. The zero pid
    // means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0) << std::strerror(errno);
    // Only the effective set is changed. The permitted set keeps the capability, and that is what
    // allows the same thread to take it back later.
    if (held)
        data[0].effective |= 1u << CAP_NET_ADMIN;
    else
        data[0].effective &= ~(1u << CAP_NET_ADMIN);
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0) << std::strerror(errno);
}

} // namespace

// A change the kernel refuses is an error that says why, and the table stands as it was.
TEST(KillSwitchNamespaceTest, ARefusedChangeIsAnErrorAndTheTableStandsAsItWas)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    KillSwitch killSwitch;
    killSwitch.apply(tunnelRules(false));
    auto replacement = tunnelRules(false);
    replacement.resolvers = {"10.64.0.3"};
    // Done after the first table is in place, so both later changes are refused on a table that
    // already stands. A failed assertion inside the helper only returns from the helper; the
    // wrapper is what stops the test as well.
    ASSERT_NO_FATAL_FAILURE(holdNetworkAdministration(false));
    for (const auto& change :
         std::vector<std::function<void()>>{[&] { killSwitch.apply(replacement); }, [&] { killSwitch.remove(); }}) {
        try {
            change();
            ADD_FAILURE() << "the refused change was taken as done";
        } catch (const KillSwitchError& error) {
            EXPECT_NE(std::string(error.what()).find("Operation not permitted"), std::string::npos) << error.what();
        }
    }
    // The right has to be back before the final remove, which would otherwise be refused like the
    // one in the loop.
    ASSERT_NO_FATAL_FAILURE(holdNetworkAdministration(true));
    const auto table = nftOutput({"list", "table", "inet", KillSwitch::tableName});
    // The old resolver is still in both chains and the new one in neither, so a refused
    // replacement must leave no half of itself behind.
    EXPECT_EQ(countOf(table, kResolver4), 2) << table;
    EXPECT_EQ(countOf(table, "10.64.0.3"), 0) << table;
    killSwitch.remove();
}

// The table's changes go over a socket the host keeps open; nothing the host starts afterwards may inherit it
// (a child holding it could change the table behind the host's back).
TEST(KillSwitchNamespaceTest, AProgramStartedAfterAChangeInheritsNoHandleOnTheTable)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    // The sockets of this process, by their inode, as /proc names them.
    const auto openSockets = [] {
        std::vector<std::string> sockets;
        // Sockets are compared by their link target, which contains the inode. A descriptor number
        // would not do, since the same socket may have another number in the child and the same
        // number may stand for something else there.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            // Taking an error code instead of throwing lets an entry that has disappeared since
            // the directory was read be skipped.
            const auto target = std::filesystem::read_symlink(entry.path(), error).string();
            if (!error && target.starts_with("socket:"))
                sockets.push_back(target);
        }
        return sockets;
    };
    // Whatever sockets the process already had are subtracted below, so only those opened by the
    // change are looked for in the child.
    const auto before = openSockets();
    KillSwitch killSwitch;
    killSwitch.apply(tunnelRules(false));
    std::vector<std::string> sockets;
    for (const auto& socket : openSockets())
        if (std::find(before.begin(), before.end(), socket) == before.end())
            sockets.push_back(socket);
    // popen starts the shell as any child would, with every descriptor not closed on exec.
    FILE* child = ::popen("for f in /proc/$$/fd/*; do readlink \"$f\" || true; done", "r");
    // The shell lists its own descriptors, as $$ is its own process. The "|| true" keeps one
    // unreadable entry from giving the shell a failing status, so the pclose check below reports
    // real trouble only.
    ASSERT_NE(child, nullptr);
    std::string inherited;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, child))
        inherited += buffer;
    ASSERT_EQ(::pclose(child), 0);
    for (const auto& socket : sockets)
        EXPECT_EQ(inherited.find(socket), std::string::npos) << socket << " reached the child:\n" << inherited;
    killSwitch.remove();
}

namespace {

// Used as a polling condition, so it ignores the exit status of nft: a missing table gives output
// without the range, which reads as "not yet" instead of a recorded failure.
bool tableAllowsLocalNetworks()
{
    std::string output;
    runProgram({"nft", "list", "table", "inet", KillSwitch::tableName}, &output);
    return output.find("192.168.0.0/16") != std::string::npos;
}

// A short form of the UDP table for tests that look at many moments. Excluding local networks
// means keeping them out of the tunnel, so true expects kLocal4 on the physical link. The marked
// probe at the end must get out, which shows that the link works and that the blocked ones were
// stopped by the rules.
void expectBlocked(Wire& wire, bool localNetworksExcluded)
{
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 443, false).port()), Seen::nowhere);
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside6, 443, false).port()), Seen::nowhere);
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 53, false).port()), Seen::nowhere);
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kLocal4, 443, false).port()),
              localNetworksExcluded ? Seen::physical : Seen::nowhere);
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 443, true).port()), Seen::physical);
}

} // namespace

// Follows one enabled profile through a separate host process: saved, failed to start, changed,
// killed, restarted and disabled. The table is changed by that other process, so each stage is
// awaited by polling before packets are sent.
TEST(KillSwitchNamespaceTest, TheTunnelHostKeepsAnEnabledProfileBlockedThroughAFailedStartAndACrash)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    using namespace korvel::platform;
    using korvel::runEventLoopUntil;
    using korvel::runUntilDone;
    const auto tunnel = prepareNetwork();
    Wire wire;
    korvel::testing::TemporaryDirectory folder;
    korvel::testing::TunnelHostProcess host(folder.path(), KORVEL_TUNNEL_HOST_BINARY);
    host.start();

    RemoteVPNService::Options options;
    options.socketPath = host.socketPath();
    options.reconnectDelayMs = 50;
    auto service = RemoteVPNService::create(korvel::SharedIdentifiers::applicationBundleIdentifier, options);
    ASSERT_TRUE(runEventLoopUntil([&] { return service->isConnected(); })) << "the tunnel host never answered";

    // A profile that asks for the kill switch, with a configuration the provider refuses at start.
    auto manager = service->makeManager();
    TunnelProviderProtocol protocol(korvel::SharedIdentifiers::tunnelExtensionBundleIdentifier,
                                    korvel::JsonValue{{"tunnelConfig", "not a configuration"}});
    protocol.includeAllNetworks = true;
    manager->protocolConfiguration = protocol;
    manager->isEnabled = true;
    runUntilDone(service->saveToPreferences(manager));
    // No start has been asked for yet: saving an enabled profile with includeAllNetworks is enough
    // to bring up the table.
    ASSERT_TRUE(runEventLoopUntil([] { return KillSwitch().isInstalled(); }));
    {
        SCOPED_TRACE("saved and enabled");
        expectBlocked(wire, false);
    }
    manager->connection()->startVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([&] { return manager->connection()->status() == VPNStatus::disconnected; }));
    {
        SCOPED_TRACE("after a failed start");
        expectBlocked(wire, false);
    }

    manager->protocolConfiguration->excludeLocalNetworks = true;
    runUntilDone(service->saveToPreferences(manager));
    // A table already stands, so asking whether one is installed would be true at once and prove
    // nothing. The wait is for the new content instead.
    ASSERT_TRUE(runEventLoopUntil(tableAllowsLocalNetworks));
    {
        SCOPED_TRACE("local networks excluded");
        expectBlocked(wire, true);
    }

    // A crashed host leaves the machine blocked, and a new one keeps it so.
    const auto killed = host.stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(killed));
    // The client must have noticed the loss before the new host starts. Otherwise the next wait
    // for a connection could be satisfied by the old one.
    ASSERT_TRUE(runEventLoopUntil([&] { return !service->isConnected(); }));
    {
        SCOPED_TRACE("host killed");
        EXPECT_TRUE(KillSwitch().isInstalled());
        expectBlocked(wire, true);
    }
    // The new process works from the same folder, and the profile is not saved again, so the host
    // has to find out by itself that it is still wanted.
    host.start();
    ASSERT_TRUE(runEventLoopUntil([&] { return service->isConnected(); }));
    {
        SCOPED_TRACE("host restarted");
        EXPECT_TRUE(KillSwitch().isInstalled());
        expectBlocked(wire, true);
    }

    // Disabling the profile lets traffic flow again.
    manager->isEnabled = false;
    runUntilDone(service->saveToPreferences(manager));
    ASSERT_TRUE(runEventLoopUntil([] { return !KillSwitch().isInstalled(); }));
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 443, false).port()), Seen::physical);

    const auto stopped = host.stop(SIGTERM);
    // A host that died of the signal would not count as exited, so this also requires it to handle
    // SIGTERM and finish with status 0.
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
}

// The person's disconnect, or a pause, holds through a restart and a crash of the host: traffic flows until the
// application starts the tunnel again (the pause ends), and then the table is back.
TEST(KillSwitchNamespaceTest, TheUsersDisconnectOutlivesARestartOfTheHost)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    using namespace korvel::platform;
    using korvel::runEventLoopUntil;
    using korvel::runUntilDone;
    const auto tunnel = prepareNetwork();
    Wire wire;
    korvel::testing::TemporaryDirectory folder;
    korvel::testing::TunnelHostProcess host(folder.path(), KORVEL_TUNNEL_HOST_BINARY);
    host.start();
    RemoteVPNService::Options options;
    options.socketPath = host.socketPath();
    options.reconnectDelayMs = 50;
    auto service = RemoteVPNService::create(korvel::SharedIdentifiers::applicationBundleIdentifier, options);
    ASSERT_TRUE(runEventLoopUntil([&] { return service->isConnected(); })) << "the tunnel host never answered";

    auto manager = service->makeManager();
    TunnelProviderProtocol protocol(korvel::SharedIdentifiers::tunnelExtensionBundleIdentifier,
                                    korvel::JsonValue{{"tunnelConfig", "not a configuration"}});
    protocol.includeAllNetworks = true;
    manager->protocolConfiguration = protocol;
    manager->isEnabled = true;
    runUntilDone(service->saveToPreferences(manager));
    ASSERT_TRUE(runEventLoopUntil([] { return KillSwitch().isInstalled(); }));
    // No tunnel was started before this, and the profile stays enabled. The stop lifts the table
    // all the same, so what holds from here on is the stop itself and not the state of a run.
    manager->connection()->stopVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([] { return !KillSwitch().isInstalled(); }));

    // An assertion in the lambda leaves only the lambda. The order matters: stop, wait until the
    // client has lost the host, start, wait until it is connected again, so the checks that follow
    // concern the new process.
    const auto restart = [&](int signal) {
        host.stop(signal);
        ASSERT_TRUE(runEventLoopUntil([&] { return !service->isConnected(); }));
        host.start();
        ASSERT_TRUE(runEventLoopUntil([&] { return service->isConnected(); }));
    };
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "after a restart" : "after a crash");
        restart(signal);
        // The client is connected at this point, so the new host has come up and still has not
        // brought the table back.
        EXPECT_FALSE(KillSwitch().isInstalled());
        EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 443, false).port()), Seen::physical);
    }

    // The pause ends: the start that follows puts the table back, and a crash after it keeps it.
    ASSERT_TRUE(runEventLoopUntil([&] { return manager->connection()->status() == VPNStatus::disconnected; }));
    // The host cannot run this configuration, so no tunnel comes up, but asking for the start is
    // enough to end the disconnect and restore the table.
    manager->connection()->startVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([] { return KillSwitch().isInstalled(); }));
    expectBlocked(wire, false);
    restart(SIGKILL);
    EXPECT_TRUE(KillSwitch().isInstalled());
    expectBlocked(wire, false);

    const auto stopped = host.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
}

// A pause is kept by the host itself: restarted and crashed hosts let traffic flow until its end, with no
// application there, and at the end the host brings the table back and starts the tunnel.
TEST(KillSwitchNamespaceTest, AHostRestartedDuringAPauseEndsItAtItsTime)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    using namespace korvel::platform;
    using korvel::runEventLoopUntil;
    using korvel::runUntilDone;
    const auto tunnel = prepareNetwork();
    Wire wire;
    korvel::testing::TemporaryDirectory folder;
    korvel::testing::TunnelHostProcess host(folder.path(), KORVEL_TUNNEL_HOST_BINARY);
    host.start();
    RemoteVPNService::Options options;
    options.socketPath = host.socketPath();
    options.reconnectDelayMs = 50;
    // Returns a value, so it can use EXPECT but not ASSERT, which requires a void function. Each
    // call makes a separate client, and the connection lasts only as long as the caller keeps the
    // result.
    const auto client = [&] {
        auto made = RemoteVPNService::create(korvel::SharedIdentifiers::applicationBundleIdentifier, options);
        EXPECT_TRUE(runEventLoopUntil([&] { return made->isConnected(); })) << "the tunnel host never answered";
        return made;
    };
    auto service = client();
    auto manager = service->makeManager();
    TunnelProviderProtocol protocol(korvel::SharedIdentifiers::tunnelExtensionBundleIdentifier,
                                    korvel::JsonValue{{"tunnelConfig", "not a configuration"}});
    protocol.includeAllNetworks = true;
    manager->protocolConfiguration = protocol;
    manager->isEnabled = true;
    runUntilDone(service->saveToPreferences(manager));
    ASSERT_TRUE(runEventLoopUntil([] { return KillSwitch().isInstalled(); }));

    // Long enough for two restarts on a busy machine; every check before it says how much was left.
    const auto end = korvel::Clocks::shared().wallNow().addingSeconds(8);
    // Seconds until the pause ends, negative once it is over: 2 s after the end it gives about -2.
    const auto left = [&] { return end.timeIntervalSince(korvel::Clocks::shared().wallNow()); };
    manager->connection()->pauseVPNTunnel(end);
    ASSERT_TRUE(runEventLoopUntil([] { return !KillSwitch().isInstalled(); }));
    // Only the host knows of the pause from here.
    manager.reset();
    // With the manager and the service gone no client is connected, so nothing in this process can
    // end the pause on the host's behalf.
    service.reset();

    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "after a restart" : "after a crash");
        host.stop(signal);
        host.start();
        // Its connection is the sign that the restarted host is answering. It is dropped at the
        // end of each round, so no client is left when the pause runs out.
        auto watcher = client();
        EXPECT_FALSE(KillSwitch().isInstalled()) << left() << " s of the pause left";
        EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 443, false).port()), Seen::physical)
            << left() << " s of the pause left";
    }

    // The end, with no application connected: the host starts the tunnel (this configuration cannot run, so it
    // goes down again) and the table stands.
    ASSERT_TRUE(runEventLoopUntil([&] { return KillSwitch().isInstalled(); }, std::chrono::seconds(20)));
    // The table must come back no earlier than the end of the pause and no later than 15 s after
    // it; a value of -3 would mean 3 s late and pass.
    EXPECT_GE(left(), -15.0);
    EXPECT_LE(left(), 0.0) << "the table came back before the pause ended";
    expectBlocked(wire, false);
    // Reads the whole log again at each call, so lines written since the last poll are included. A
    // log that cannot be opened reads as empty and gives false.
    const auto logged = [&](const std::string& text) {
        std::ifstream log(host.logFile());
        const std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return all.find(text) != std::string::npos;
    };
    // With no client connected there is no status to ask for, so the host's log is the evidence
    // that it tried to start the tunnel and did not just restore the table.
    EXPECT_TRUE(runEventLoopUntil([&] { return logged("could not start"); })) << "the host did not start the tunnel";

    const auto stopped = host.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
}

namespace {

// A provider whose start never completes: its tunnel stays connecting.
class NeverConnectingProvider : public korvel::platform::PacketTunnelProvider {
public:
    using PacketTunnelProvider::PacketTunnelProvider;
    void startTunnel(std::optional<korvel::platform::ProviderOptions>, ErrorCompletion completion) override
    {
        // Kept and not called, since calling it would finish the start one way or the other.
        pending_ = std::move(completion);
    }
    // The stop completes at once, so a run that is still connecting can be taken down when the
    // profile is disabled.
    void stopTunnel(korvel::platform::ProviderStopReason, std::function<void()> completion) override { completion(); }

private:
    ErrorCompletion pending_;
};

} // namespace

// The service's own table while its tunnel is down or never connects: nothing leaves outside the tunnel, DNS
// included, and the local network only when the profile excludes it.
TEST(KillSwitchNamespaceTest, AServiceWhoseTunnelIsNotUpLeaksNothing)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    using namespace korvel::platform;
    const auto tunnel = prepareNetwork();
    Wire wire;
    const std::string app = "com.korvel.vpn.macos";
    const std::string bundle = "com.korvel.vpn.macos.tunnel";

    struct Case {
        const char* what;
        std::vector<OnDemandRule> rules;
        VPNStatus status;
    };
    // Both rows reach their state through on-demand rules and not through an explicit start: one
    // rule keeps the tunnel down, the other starts a provider that stays in connecting.
    const Case cases[] = {
        {"on-demand keeps the tunnel down", {OnDemandRule::disconnect()}, VPNStatus::disconnected},
        {"the provider never connects", {OnDemandRule::connect()}, VPNStatus::connecting},
    };
    for (const auto& c : cases) {
        for (const bool excludeLocalNetworks : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (excludeLocalNetworks ? ", local networks excluded" : ""));
            auto store = std::make_shared<MemoryVPNPreferencesStore>();
            VPNProfile profile;
            TunnelProviderProtocol protocol(bundle, korvel::JsonValue{{"tunnelConfig", "c"}});
            protocol.includeAllNetworks = true;
            protocol.excludeLocalNetworks = excludeLocalNetworks;
            profile.protocolConfiguration = protocol;
            profile.isEnabled = true;
            profile.isOnDemandEnabled = true;
            profile.onDemandRules = c.rules;
            // Stored before the service exists, so the service meets an enabled profile at
            // creation, as it would after a restart, and has to put up the table without a save.
            store->save(app, profile);

            InProcessTunnelHosting::Options hostingOptions;
            hostingOptions.providerBundleIdentifier = bundle;
            hostingOptions.makeProvider = [](std::shared_ptr<TunnelProviderHost> host) {
                return std::make_shared<NeverConnectingProvider>(std::move(host));
            };
            LocalVPNService::Options options;
            options.networkObserver = std::make_shared<FakeNetworkObserver>(CurrentNetwork::wiFi("Home"));
            options.killSwitch = std::make_shared<NftKillSwitchSink>();
            options.tunnelInterface = kTunnel;
            auto service =
                LocalVPNService::create(store, app, std::make_shared<InProcessTunnelHosting>(hostingOptions), options);
            auto managers = korvel::runUntilDone(service->loadAllFromPreferences());
            ASSERT_EQ(managers.size(), 1u);
            const auto manager = managers[0];
            ASSERT_TRUE(korvel::runEventLoopUntil([&] { return manager->connection()->status() == c.status; }));

            // Unlike in kUDPCases, the tunnel's resolver is refused here. No run is up that uses
            // it, so the table must not let DNS into the interface, although kvtun0 exists and a
            // route leads there.
            const struct {
                const char* what;
                const char* host;
                std::uint16_t port;
                bool local;
            } probes[] = {
                {"a packet outside the tunnel", kOutside4, 443, false},
                {"an IPv6 packet outside the tunnel", kOutside6, 443, false},
                {"a DNS query outside the tunnel", kOutside4, 53, false},
                {"a DNS query to a resolver on the local network", kLocal4, 53, false},
                {"a DNS query to the resolver a run would use", kResolver4, 53, false},
                {"a packet to the local network", kLocal4, 443, true},
            };
            for (const auto& probe : probes) {
                SCOPED_TRACE(probe.what);
                const auto expected = probe.local && excludeLocalNetworks ? Seen::physical : Seen::nowhere;
                const auto sent = sendUDP(probe.host, probe.port, false);
                EXPECT_EQ(wire.whereDidItGo(sent.port()), expected);
                EXPECT_EQ(sent.error, expected == Seen::nowhere ? EPERM : 0) << std::strerror(sent.error);
            }

            // Disabling the profile takes the table away.
            manager->isEnabled = false;
            // The service and its sink run in this process, and the save is waited for, so the
            // table is checked straight away without polling. Each round leaves no table behind
            // for the next.
            korvel::runUntilDone(service->saveToPreferences(manager));
            EXPECT_FALSE(KillSwitch().isInstalled());
            EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 53, false).port()), Seen::physical);
        }
    }
}

namespace {

// A provider whose runs the test steps through: the start applies the tunnel's settings and then waits, as a
// core waits for its handshake, until the test lets it connect. Its start and stop are checked as they come.
class SteppedProvider : public korvel::platform::PacketTunnelProvider {
public:
    SteppedProvider(std::shared_ptr<korvel::platform::TunnelProviderHost> host,
                    std::function<void(const std::string&)> atStep)
        : PacketTunnelProvider(std::move(host)), atStep_(std::move(atStep))
    {
    }
    void startTunnel(std::optional<korvel::platform::ProviderOptions>, ErrorCompletion completion) override
    {
        using namespace korvel::platform;
        // Reported before any settings are made, so the test sees the machine at the earliest
        // moment of a run.
        atStep_("start");
        PacketTunnelNetworkSettings settings("198.51.100.10");
        IPv4Settings v4;
        v4.addresses = {"10.64.0.2"};
        v4.subnetMasks = {"255.255.255.0"};
        v4.includedRoutes = {IPv4Route::defaultRoute()};
        settings.ipv4Settings = v4;
        DNSSettings dns;
        dns.servers = {kResolver4};
        dns.matchDomains = std::vector<std::string>{""};
        settings.dnsSettings = dns;
        // If the settings fail, the start fails with the same error. Otherwise the completion is
        // stored instead of called, and the tunnel stays connecting until the test calls it. The
        // callback holds a plain this pointer, so the provider must outlive it; the test keeps
        // every provider in a list.
        setTunnelNetworkSettings(settings, [this, completion = std::move(completion)](std::exception_ptr error) {
            if (error)
                completion(error);
            else
                handshakeWait = completion;
        });
    }
    void stopTunnel(korvel::platform::ProviderStopReason, std::function<void()> completion) override
    {
        // Reported before the completion, so the check happens while the old run is still being
        // taken down.
        atStep_("stop");
        completion();
    }

    // The start's completion once the settings are on; the test calls it when the handshake is done.
    ErrorCompletion handshakeWait;

private:
    std::function<void(const std::string&)> atStep_;
};

// The machine's table, looked at after every change the service makes to it.
class WatchedKillSwitchSink : public korvel::platform::NftKillSwitchSink {
public:
    void apply(const KillSwitchRules& rules) override
    {
        // The real change comes first and the look afterwards, through a separate KillSwitch that
        // asks the kernel. If the change throws, nothing is recorded for it.
        NftKillSwitchSink::apply(rules);
        changes.push_back({"apply", KillSwitch().isInstalled()});
    }
    void remove() override
    {
        NftKillSwitchSink::remove();
        changes.push_back({"remove", KillSwitch().isInstalled()});
    }
    void reconcile(const std::optional<KillSwitchRules>& wanted) override
    {
        NftKillSwitchSink::reconcile(wanted);
        changes.push_back({"reconcile", KillSwitch().isInstalled()});
    }

    // Each change and whether the table stood after it.
    std::vector<std::pair<std::string, bool>> changes;
};

} // namespace

// A connect and a region switch as the application makes them (a replacing stop, the profile saved with the new
// region's configuration, the next start), over the machine's own table: at every step of both runs nothing
// leaves outside the tunnel, and no change to the table lets it lapse between two steps.
TEST(KillSwitchNamespaceTest, AConnectAndARegionSwitchLeakNothingAtAnyStep)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    using namespace korvel::platform;
    using korvel::runEventLoopUntil;
    const auto tunnel = prepareNetwork();
    Wire wire;
    const std::string app = "com.korvel.vpn.macos";
    const std::string bundle = "com.korvel.vpn.macos.tunnel";

    std::string phase;
    std::vector<std::string> checked;
    // Turns the step checks off for the final stop. That stop also passes through the provider's
    // stopTunnel, where the table is no longer required to stand.
    bool lifted = false;
    // Runs at the steps the test names and at those the providers report, and logs each one for
    // the comparison at the end. It refers to wire and the variables above by reference and is
    // copied into the providers, so those variables must be declared before the service, which is
    // then destroyed first.
    const auto check = [&](const std::string& step) {
        if (lifted)
            return;
        SCOPED_TRACE(phase + ": " + step);
        checked.push_back(phase + ": " + step);
        EXPECT_TRUE(KillSwitch().isInstalled());
        expectBlocked(wire, false);
    };
    std::vector<std::shared_ptr<SteppedProvider>> providers;
    InProcessTunnelHosting::Options hostingOptions;
    hostingOptions.providerBundleIdentifier = bundle;
    hostingOptions.makeProvider = [&](std::shared_ptr<TunnelProviderHost> host) {
        // Each run gets a provider of its own, so the last element belongs to the newest run.
        // Keeping them all also keeps the callbacks of earlier providers valid.
        providers.push_back(std::make_shared<SteppedProvider>(std::move(host), check));
        return providers.back();
    };
    // Names the same resolver that SteppedProvider later puts in its settings, so what is expected
    // before a run and what the run sets agree.
    hostingOptions.expectedDNSServers = [](const VPNProfile&) { return std::vector<std::string>{kResolver4}; };
    auto sink = std::make_shared<WatchedKillSwitchSink>();
    LocalVPNService::Options options;
    options.killSwitch = sink;
    options.tunnelInterface = kTunnel;
    auto service = LocalVPNService::create(std::make_shared<MemoryVPNPreferencesStore>(), app,
                                           std::make_shared<InProcessTunnelHosting>(hostingOptions), options);

    VPNProfile profile;
    TunnelProviderProtocol protocol(bundle, korvel::JsonValue{{"tunnelConfig", "first region"}});
    protocol.includeAllNetworks = true;
    profile.protocolConfiguration = protocol;
    profile.isEnabled = true;
    // The identifier is kept in the profile, so the later save with the second region changes this
    // profile instead of adding another.
    profile.identifier = korvel::runUntilDone(service->saveProfile(profile));
    const auto status = [&] { return service->statusOf(profile.identifier); };
    phase = "connect";
    check("saved");
    // From here on the table must stand after every change.
    sink->changes.clear();

    const auto run = [&] {
        const std::size_t before = providers.size();
        service->startTunnel(profile.identifier, std::nullopt);
        // Waits for a provider beyond those that existed before the start. Looking at the last one
        // alone could pick up the provider of the previous run.
        ASSERT_TRUE(runEventLoopUntil([&] { return providers.size() > before && providers.back()->handshakeWait; }));
        EXPECT_EQ(status(), VPNStatus::connecting);
        check("handshake wait");
        // Takes the completion out before calling it, so it can be called only once per run and
        // the wait above cannot see a leftover. The null argument means that there was no error.
        std::exchange(providers.back()->handshakeWait, nullptr)(nullptr);
        ASSERT_TRUE(runEventLoopUntil([&] { return status() == VPNStatus::connected; }));
        check("connected");
    };
    // A failed assertion in run leaves only the lambda, and this wrapper carries it over to the
    // test.
    ASSERT_NO_FATAL_FAILURE(run());

    phase = "switch";
    // The replacing kind is what keeps the table in force while the old run goes down. The last
    // stop of this test gives the same reason without that kind, and there the table is lifted.
    service->stopTunnel(profile.identifier, ProviderStopReason::userInitiated, TunnelStopKind::replacing);
    ASSERT_TRUE(runEventLoopUntil([&] { return status() == VPNStatus::disconnected; }));
    check("the old run is down");
    profile.protocolConfiguration->providerConfiguration = korvel::JsonValue{{"tunnelConfig", "second region"}};
    korvel::runUntilDone(service->saveProfile(profile));
    check("the new region saved");
    ASSERT_NO_FATAL_FAILURE(run());

    // Comparing the whole list shows that no step was left out and that they came in this order.
    // The "start" and "stop" entries come from the providers, the others from the test itself.
    EXPECT_EQ(checked, (std::vector<std::string>{"connect: saved", "connect: start", "connect: handshake wait",
                                                 "connect: connected", "switch: stop", "switch: the old run is down",
                                                 "switch: the new region saved", "switch: start",
                                                 "switch: handshake wait", "switch: connected"}));
    // Without this, a sink that was never called would pass the loop below with nothing to check.
    ASSERT_FALSE(sink->changes.empty());
    for (const auto& [change, standing] : sink->changes)
        EXPECT_TRUE(standing) << "the table lapsed at a change (" << change << ")";

    // The person's stop lifts it: what the checks sent does get out once no table stands.
    lifted = true;
    // No kind is given, so this counts as the person's own stop and the profile no longer holds
    // the table, even though it is still enabled.
    service->stopTunnel(profile.identifier, ProviderStopReason::userInitiated);
    ASSERT_TRUE(runEventLoopUntil([] { return !KillSwitch().isInstalled(); }));
    EXPECT_EQ(wire.whereDidItGo(sendUDP(kOutside4, 443, false).port()), Seen::physical);
}
