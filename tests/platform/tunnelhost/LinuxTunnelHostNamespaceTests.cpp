#include "platform/tunnelhost/KillSwitch.h"
#include "platform/tunnelhost/LinuxTunnelHost.h"
#include "platform/tunnelhost/ResolvConfDNS.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::ipOutput;
using korvel::testing::readTextFile;
using korvel::testing::tunnelHostVisibleState;

namespace {

constexpr const char* kTunnelName = "kvtest0";
constexpr const char* kTunnelAddress = "10.77.0.2";
constexpr const char* kResolverAddress = "10.255.0.1";
// Compared byte for byte after crash recovery, so the restored file must match down to the last
// newline.
const std::string kOriginalResolver = "nameserver 192.0.2.53\nsearch example.internal\n";

void writeFile(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // the next line runs.
    std::ofstream(path) << text;
}

// A full tunnel for both families: a default route each and one resolver. Every call builds a new
// object, so a test can change its copy (an excluded route, a bad mask) without touching the
// others.
PacketTunnelNetworkSettings tunnelSettings()
{
    PacketTunnelNetworkSettings settings("198.51.100.10");
    settings.mtu = 1380;
    IPv4Settings v4;
    v4.addresses = {kTunnelAddress};
    v4.subnetMasks = {"255.255.255.255"};
    v4.includedRoutes = {IPv4Route::defaultRoute()};
    settings.ipv4Settings = v4;
    IPv6Settings v6;
    v6.addresses = {"fd00:6b6f:7276::2"};
    v6.networkPrefixLengths = {64};
    v6.includedRoutes = {IPv6Route::defaultRoute()};
    settings.ipv6Settings = v6;
    DNSSettings dns;
    dns.servers = {kResolverAddress};
    dns.matchDomains = std::vector<std::string>{""};
    dns.matchDomainsNoSearch = true;
    settings.dnsSettings = dns;
    return settings;
}

// Returns the error given to the completion, null on success. A timeout returns null too, but the
// EXPECT_TRUE has then already failed the test.
std::exception_ptr applyAndWait(LinuxTunnelHost& host, std::optional<PacketTunnelNetworkSettings> settings)
{
    bool done = false;
    std::exception_ptr result;
    host.applyNetworkSettings(std::move(settings), [&](std::exception_ptr error) {
        result = error;
        done = true;
    });
    QElapsedTimer timer;
    timer.start();
    // Pumps this thread's Qt events so that a completion delivered through the event loop can run.
    // If the host completes before applyNetworkSettings returns, the loop is skipped.
    while (!done && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(done);
    return result;
}

// Names the resolver file without creating it; the test for half-applied settings relies on that.
// The DNS mode is fixed so that DNS goes through this file, which the tests can read.
LinuxTunnelHost::Options hostOptions(const QTemporaryDir& dir)
{
    LinuxTunnelHost::Options options;
    options.interfaceName = kTunnelName;
    options.resolvConfPath = dir.filePath("resolv.conf").toStdString();
    options.dnsMode = LinuxTunnelHost::DNSMode::resolvConf;
    return options;
}

// The namespace with its stand-in network, and a resolver file in dir.
LinuxTunnelHost::Options prepareHost(const QTemporaryDir& dir)
{
    auto options = hostOptions(dir);
    writeFile(options.resolvConfPath, kOriginalResolver);
    korvel::testing::prepareStandInNetwork();
    return options;
}

// Keeps reading the flow (the kernel sends its own IPv6 traffic too) and waits for a packet that fits.
class PacketCollector {
public:
    // arm() is called from the body, after all members are constructed, because a batch may arrive
    // at once and needs the mutex and the vectors.
    explicit PacketCollector(std::shared_ptr<PacketTunnelFlow> flow) : flow_(std::move(flow)) { arm(); }

    // Gives a copy of the first matching packet, or nothing after 10 seconds. Each check scans
    // from the start, so packets that came before the call count too, and none are removed. The
    // matcher runs with the mutex held, so it must not call waitFor itself.
    std::optional<Bytes> waitFor(const std::function<bool(const Bytes&, std::int32_t)>& matches)
    {
        std::unique_lock lock(mutex_);
        std::optional<Bytes> found;
        ready_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (std::size_t i = 0; i < packets_.size() && !found; ++i) {
                if (matches(packets_[i], protocols_[i]))
                    found = packets_[i];
            }
            return found.has_value();
        });
        return found;
    }

private:
    // One read yields one batch, so the callback asks for the next. It holds a plain this: the
    // collector must live as long as a read can complete.
    void arm()
    {
        flow_->readPackets([this](const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) {
            {
                // The lock covers only the storing and is gone before arm() runs again. A read
                // that completes inside arm() would otherwise lock the same non-recursive mutex
                // twice.
                std::lock_guard lock(mutex_);
                packets_.insert(packets_.end(), packets.begin(), packets.end());
                protocols_.insert(protocols_.end(), protocols.begin(), protocols.end());
                ready_.notify_all();
            }
            arm();
        });
    }

    std::shared_ptr<PacketTunnelFlow> flow_;
    std::mutex mutex_;
    std::condition_variable ready_;
    // Grows in step with protocols_ under one lock, so index i means the same packet in both.
    std::vector<Bytes> packets_;
    std::vector<std::int32_t> protocols_;
};

// The Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts the
// sum.
std::uint16_t checksum(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += (data[i] << 8) | data[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (length % 2)
        sum += data[length - 1] << 8;
    // Repeats because folding can carry again: 0x1ffff becomes 0x10000, and then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An IPv4 UDP packet (UDP checksum 0, which IPv4 allows).
Bytes udpPacket(const char* source, std::uint16_t sourcePort, const char* destination, std::uint16_t destinationPort,
                const std::string& payload)
{
    // 20 bytes of IPv4 header and 8 of UDP header precede the payload. Fields not set below stay
    // zero.
    Bytes packet(28 + payload.size());
    // Version 4, and a header of five 32-bit words (20 bytes, no options).
    packet[0] = 0x45;
    packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<std::uint8_t>(packet.size());
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    ::inet_pton(AF_INET, source, &packet[12]);
    ::inet_pton(AF_INET, destination, &packet[16]);
    const auto sum = checksum(packet.data(), 20);
    packet[10] = static_cast<std::uint8_t>(sum >> 8);
    packet[11] = static_cast<std::uint8_t>(sum);
    packet[20] = static_cast<std::uint8_t>(sourcePort >> 8);
    packet[21] = static_cast<std::uint8_t>(sourcePort);
    packet[22] = static_cast<std::uint8_t>(destinationPort >> 8);
    packet[23] = static_cast<std::uint8_t>(destinationPort);
    // The UDP length leaves out the IP header: a 6-byte payload gives 14 here and 34 in bytes 2
    // and 3.
    packet[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
    packet[25] = static_cast<std::uint8_t>(8 + payload.size());
    std::copy(payload.begin(), payload.end(), packet.begin() + 28);
    return packet;
}

} // namespace

// The route the kernel picks for a destination, with or without the host's socket mark.
std::string routeDevice(const std::string& destination, std::optional<std::uint32_t> mark)
{
    // Only asks the kernel for its routing decision; no packet is sent.
    std::vector<std::string> args{"route", "get", destination};
    if (mark) {
        args.push_back("mark");
        args.push_back(std::to_string(*mark));
    }
    const auto text = ipOutput(args);
    const auto at = text.find(" dev ");
    if (at == std::string::npos)
        return text;
    const auto end = text.find(' ', at + 5);
    return text.substr(at + 5, end - at - 5);
}

TEST(LinuxTunnelHostNamespaceTest, BringsUpTheTunnelCarriesPacketsAndLeavesNothingBehind)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto options = prepareHost(dir);
    // Taken after the network and resolver file are ready but before the host exists, so a
    // difference at the end comes from the run.
    const auto before = tunnelHostVisibleState(options.resolvConfPath);

    LinuxTunnelHost host(options);
    host.open();
    ASSERT_GT(host.interfaceIndex(), 0);
    auto settings = tunnelSettings();
    settings.ipv4Settings->excludedRoutes = {{"203.0.113.0", "255.255.255.0"}};
    ASSERT_EQ(applyAndWait(host, settings), nullptr);

    const auto link = ipOutput({"link", "show", kTunnelName});
    EXPECT_NE(link.find("mtu 1380"), std::string::npos) << link;
    // The comma matters: ",UP" matches the interface flag but neither "LOWER_UP" nor "state UP".
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    const auto addresses = ipOutput({"addr", "show", "dev", kTunnelName});
    EXPECT_NE(addresses.find("inet 10.77.0.2/32"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find("inet6 fd00:6b6f:7276::2/64"), std::string::npos) << addresses;
    const auto table = std::to_string(options.routeTable);
    EXPECT_NE(ipOutput({"-4", "route", "show", "table", table}).find("default dev kvtest0"), std::string::npos);
    EXPECT_NE(ipOutput({"-6", "route", "show", "table", table}).find("default dev kvtest0"), std::string::npos);
    const auto rules = ipOutput({"-4", "rule", "show"});
    // The rule is negated: traffic without the mark looks in the tunnel's table, while marked
    // traffic passes on to the later rules and so reaches the physical link.
    EXPECT_NE(rules.find("27510:\tnot from all fwmark 0x6b76 lookup 27510"), std::string::npos) << rules;
    EXPECT_NE(ipOutput({"-6", "rule", "show"}).find("not from all fwmark 0x6b76 lookup 27510"), std::string::npos);
    EXPECT_EQ(readTextFile(options.resolvConfPath), ResolvConfDNS::render(*tunnelSettings().dnsSettings));

    // Everything goes into the tunnel except what the host marks as its own.
    EXPECT_EQ(routeDevice("198.51.100.7", std::nullopt), kTunnelName);
    EXPECT_EQ(routeDevice("192.0.2.77", std::nullopt), kTunnelName);
    EXPECT_EQ(routeDevice("198.51.100.7", options.socketMark), "kvphys0");
    EXPECT_EQ(routeDevice("2001:db8::7", std::nullopt), kTunnelName);
    EXPECT_EQ(routeDevice("203.0.113.5", std::nullopt), "kvphys0");

    // While its rules are in place the host's own new sockets carry the mark.
    EXPECT_EQ(newInternetSocketMark(), options.socketMark);

    // A datagram to the tunnel's resolver comes out of the flow; an answer written into the flow arrives. The
    // socket stands for another program's, so it is made without the host's mark.
    markNewInternetSockets(std::nullopt);
    const int socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Restored at once, so just this one socket goes without the mark. With it, the query would
    // take the physical route and the collector would wait in vain.
    markNewInternetSockets(options.socketMark);
    ASSERT_GE(socketFd, 0);
    // Bounds the recv below, which would otherwise block forever if the answer got lost.
    timeval timeout{10, 0};
    ::setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in resolver{};
    resolver.sin_family = AF_INET;
    resolver.sin_port = htons(53);
    ::inet_pton(AF_INET, kResolverAddress, &resolver.sin_addr);
    auto flow = host.packetFlow();
    PacketCollector collector(flow);
    const std::string query = "query";
    ASSERT_EQ(
        ::sendto(socketFd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&resolver), sizeof resolver),
        static_cast<ssize_t>(query.size()));
    const auto packet = collector.waitFor([&](const Bytes& p, std::int32_t family) {
        // The size test comes first, so the reads at offsets 9 and 16 stay in range. The query
        // makes a packet of 28 + 5 = 33 bytes.
        if (family != packetFamilyIPv4 || p.size() != 28 + query.size() || p[9] != IPPROTO_UDP)
            return false;
        char destination[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &p[16], destination, sizeof destination);
        return std::string(destination) == kResolverAddress;
    });
    ASSERT_TRUE(packet);
    EXPECT_EQ(std::string(packet->begin() + 28, packet->end()), query);
    // The kernel chose this port when the unbound socket sent, so the answer has to be addressed
    // to it. The bytes are big-endian: 0xc3 0x50 is 50000.
    const auto sourcePort = static_cast<std::uint16_t>(((*packet)[20] << 8) | (*packet)[21]);
    const std::string answer = "answer";
    EXPECT_TRUE(
        flow->writePackets({udpPacket(kResolverAddress, 53, kTunnelAddress, sourcePort, answer)}, {packetFamilyIPv4}));
    char received[64] = {};
    const auto n = ::recv(socketFd, received, sizeof received, 0);
    ::close(socketFd);
    ASSERT_EQ(n, static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(std::string(received, static_cast<std::size_t>(n)), answer);
    // A packet labelled with the wrong family is refused.
    const auto reply = udpPacket(kResolverAddress, 53, kTunnelAddress, sourcePort, answer);
    EXPECT_FALSE(flow->writePackets({reply}, {packetFamilyIPv6}));
    EXPECT_FALSE(flow->writePacket(reply, packetFamilyIPv6));
    // The same bytes pass with the right label, which shows that the label caused the two
    // refusals.
    EXPECT_TRUE(flow->writePacket(reply, packetFamilyIPv4));

    host.close();
    // Checked while the host object still exists, so close() itself must have done the cleaning
    // and not the destructor.
    EXPECT_EQ(tunnelHostVisibleState(options.resolvConfPath), before);
    EXPECT_EQ(newInternetSocketMark(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(options.resolvConfPath.string() + ".korvelvpn-backup"));
}

// A machine with IPv6 switched off for new interfaces (the tunnel's inherits that) while the physical link still
// has an IPv6 route: the tunnel comes up on IPv4 without its IPv6 address, route and rule, and the kill switch
// still stops IPv6 that would otherwise leave through the physical link.
TEST(LinuxTunnelHostNamespaceTest, WithIPv6SwitchedOffTheTunnelComesUpAndTheKillSwitchStillDropsIPv6)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto options = prepareHost(dir);
    // nodad skips duplicate address detection, so the address is usable at once.
    ipOutput({"-6", "address", "add", "2001:db8:1::2/64", "dev", "kvphys0", "nodad"});
    ipOutput({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "kvphys0"});
    // The default applies to interfaces made later, so this has to come before open(). kvphys0
    // already exists and keeps its IPv6.
    writeFile("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1\n");
    // Proves that the switch took; otherwise the tunnel would come up with IPv6 and the checks
    // below would test something else.
    ASSERT_EQ(readTextFile("/proc/sys/net/ipv6/conf/default/disable_ipv6"), "1\n");

    LinuxTunnelHost host(options);
    host.open();
    ASSERT_EQ(applyAndWait(host, tunnelSettings()), nullptr);
    const auto table = std::to_string(options.routeTable);
    EXPECT_NE(ipOutput({"-4", "route", "show", "table", table}).find("default dev kvtest0"), std::string::npos);
    EXPECT_NE(ipOutput({"-4", "rule", "show"}).find("not from all fwmark 0x6b76 lookup 27510"), std::string::npos);
    EXPECT_EQ(ipOutput({"-6", "rule", "show"}).find("27510"), std::string::npos);
    EXPECT_EQ(ipOutput({"-6", "route", "show", "table", "all"}).find("table " + table), std::string::npos);
    EXPECT_EQ(ipOutput({"addr", "show", "dev", kTunnelName}).find("inet6"), std::string::npos);
    EXPECT_EQ(routeDevice("198.51.100.7", std::nullopt), kTunnelName);
    EXPECT_EQ(readTextFile(options.resolvConfPath), ResolvConfDNS::render(*tunnelSettings().dnsSettings));
    // Shows that a way out past the tunnel exists, so the failed send below is the kill switch's
    // doing and not a missing route.
    EXPECT_EQ(routeDevice("2001:db8::7", std::nullopt), "kvphys0");

    KillSwitchRules rules;
    rules.tunnelInterface = kTunnelName;
    rules.resolvers = {kResolverAddress};
    KillSwitch killSwitch;
    ASSERT_NO_THROW(killSwitch.apply(rules));
    markNewInternetSockets(std::nullopt);
    const int socketFd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    markNewInternetSockets(options.socketMark);
    ASSERT_GE(socketFd, 0);
    sockaddr_in6 destination{};
    destination.sin6_family = AF_INET6;
    destination.sin6_port = htons(7);
    ::inet_pton(AF_INET6, "2001:db8::7", &destination.sin6_addr);
    const char payload[] = "leak";
    const auto sent =
        ::sendto(socketFd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination);
    // Saved before close(), which may overwrite errno.
    const int sendError = errno;
    ::close(socketFd);
    EXPECT_EQ(sent, -1);
    // EPERM is what a sender sees when its packet is dropped locally; a missing route would give
    // ENETUNREACH.
    EXPECT_EQ(sendError, EPERM);
    killSwitch.remove();
    host.close();
}

TEST(LinuxTunnelHostNamespaceTest, StartRemovesWhatACrashedRunLeftBehind)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto options = prepareHost(dir);
    const auto before = tunnelHostVisibleState(options.resolvConfPath);

    // A run that dies with its tunnel up: the interface goes with the process, its rules and DNS stay.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            // Never deleted, and _exit runs no destructors, so nothing gets the chance to clean up
            // as an orderly end would.
            auto host = new LinuxTunnelHost(options);
            host->open();
            host->applyNetworkSettings(tunnelSettings(), [](std::exception_ptr) {});
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The leftovers must really be there, or the recovery checks below would pass with nothing to
    // recover.
    ASSERT_NE(ipOutput({"-4", "rule", "show"}).find("fwmark 0x6b76"), std::string::npos);
    ASSERT_NE(readTextFile(options.resolvConfPath), kOriginalResolver);

    LinuxTunnelHost host(options);
    // Recovery belongs to open(): the checks that follow run before any settings are applied.
    host.open();
    EXPECT_EQ(ipOutput({"-4", "rule", "show"}).find("fwmark 0x6b76"), std::string::npos);
    EXPECT_EQ(ipOutput({"-6", "rule", "show"}).find("fwmark 0x6b76"), std::string::npos);
    EXPECT_EQ(readTextFile(options.resolvConfPath), kOriginalResolver);
    EXPECT_FALSE(std::filesystem::exists(options.resolvConfPath.string() + ".korvelvpn-backup"));

    // A full run after the recovery must work and end at the snapshot from before the crash.
    ASSERT_EQ(applyAndWait(host, tunnelSettings()), nullptr);
    host.close();
    EXPECT_EQ(tunnelHostVisibleState(options.resolvConfPath), before);
}

TEST(LinuxTunnelHostNamespaceTest, SettingsThatFailHalfwayAreTakenBack)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto options = hostOptions(dir);
    // DNS is the last step; a resolver file in a missing directory makes it fail after the routes went in.
    options.resolvConfPath = dir.filePath("missing/resolv.conf").toStdString();
    korvel::testing::prepareStandInNetwork();
    LinuxTunnelHost host(options);
    host.open();
    const auto table = std::to_string(options.routeTable);
    // Lists all tables and keeps the lines that name the host's own, so an empty table gives an
    // empty string.
    const auto tableRoutes = [&](const char* family) {
        std::string lines;
        std::istringstream all(ipOutput({family, "route", "show", "table", "all"}));
        for (std::string line; std::getline(all, line);) {
            if (line.find("table " + table) != std::string::npos)
                lines += line + "\n";
        }
        return lines;
    };
    // Global scope leaves out link-local IPv6 addresses, which the kernel can add by itself and
    // which would upset the comparison.
    const auto routingState = [&] {
        return ipOutput({"-4", "rule", "show"}) + ipOutput({"-6", "rule", "show"}) + tableRoutes("-4") +
               tableRoutes("-6") + ipOutput({"-4", "addr", "show", "dev", kTunnelName}) +
               ipOutput({"-6", "addr", "show", "dev", kTunnelName, "scope", "global"});
    };
    // Taken after open(), because a failed apply must undo the settings but leave the interface.
    const auto before = routingState();

    EXPECT_NE(applyAndWait(host, tunnelSettings()), nullptr);
    EXPECT_EQ(routingState(), before);

    auto invalid = tunnelSettings();
    // Its one bits are not contiguous, so no prefix length matches this mask.
    invalid.ipv4Settings->subnetMasks = {"255.0.255.0"};
    EXPECT_NE(applyAndWait(host, invalid), nullptr);
    EXPECT_EQ(routingState(), before);
    host.close();
}
