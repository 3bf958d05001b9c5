#include "platform/network/LinuxRouting.h"
#include "platform/network/NetlinkPathMonitor.h"
#include "platform/tunnelhost/LinuxTunnelHost.h"
#include "platform/tunnelhost/ResolvConfDNS.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include <fstream>
#include <sstream>

using namespace korvel;
using namespace korvel::platform;

namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

DNSSettings tunnelDNS()
{
    DNSSettings dns;
    dns.servers = {"10.255.0.1"};
    dns.matchDomains = std::vector<std::string>{""};
    return dns;
}

} // namespace

TEST(LinuxNetworkPartsTest, InterfaceNamesAreCheckedBeforeTheyReachTheKernel)
{
    for (const char* good : {"korvel0", "wg-1", "a", "tun_9.x", "abcdefghijklmno"}) {
        EXPECT_TRUE(isValidInterfaceName(good)) << good;
    }
    for (const char* bad : {"", "abcdefghijklmnop", ".", "..", "tun%d", "a/b", "a b", "eth0;x", "é"}) {
        EXPECT_FALSE(isValidInterfaceName(bad)) << bad;
    }
    LinuxTunnelHost::Options options;
    options.interfaceName = "tun%d";
    EXPECT_THROW(LinuxTunnelHost{options}, std::invalid_argument);
    options = {};
    options.routeTable = 254;
    EXPECT_THROW(LinuxTunnelHost{options}, std::invalid_argument);
    options = {};
    options.socketMark = 0;
    EXPECT_THROW(LinuxTunnelHost{options}, std::invalid_argument);
}

TEST(LinuxNetworkPartsTest, AddressesAndMasksParseStrictly)
{
    EXPECT_EQ(IPAddress::parse("10.255.0.1")->toString(), "10.255.0.1");
    EXPECT_EQ(IPAddress::parse("fd00:6b6f:7276::2")->toString(), "fd00:6b6f:7276::2");
    for (const char* bad : {"", "10.0.0", "010.0.0.1", "+10.0.0.1", "10.0.0.1 ", "10.0.0.1\nnameserver 1.1.1.1",
                            "fe80::1%eth0", "host.example"}) {
        EXPECT_FALSE(IPAddress::parse(bad)) << bad;
    }
    const struct {
        const char* mask;
        std::optional<int> length;
    } masks[] = {{"0.0.0.0", 0},        {"255.255.255.255", 32},       {"255.255.255.0", 24},
                 {"255.255.128.0", 17}, {"255.0.255.0", std::nullopt}, {"0.255.255.255", std::nullopt},
                 {"::", std::nullopt}};
    for (const auto& m : masks)
        EXPECT_EQ(prefixLengthOfIPv4Mask(m.mask), m.length) << m.mask;
}

TEST(LinuxNetworkPartsTest, MalformedNetlinkAttributesAreRefused)
{
    // (length, type) headers in host order, then payload.
    const auto attribute = [](std::uint16_t length, std::uint16_t type, Bytes payload) {
        Bytes header(4);
        std::memcpy(header.data(), &length, 2);
        std::memcpy(header.data() + 2, &type, 2);
        payload.insert(payload.begin(), header.begin(), header.end());
        return payload;
    };
    const auto good = attribute(8, 3, {'a', 'b', 'c', 0});
    EXPECT_EQ(NetlinkAttributes(good.data(), good.size()).string(3), "abc");

    const auto tooLong = attribute(12, 3, {'a', 'b', 'c', 0});
    EXPECT_THROW(NetlinkAttributes(tooLong.data(), tooLong.size()), NetlinkError);
    const auto tooShort = attribute(2, 3, {});
    EXPECT_THROW(NetlinkAttributes(tooShort.data(), tooShort.size()), NetlinkError);
    const Bytes truncatedHeader{8, 0};
    EXPECT_THROW(NetlinkAttributes(truncatedHeader.data(), truncatedHeader.size()), NetlinkError);

    const auto unterminated = attribute(8, 3, {'a', 'b', 'c', 'd'});
    EXPECT_THROW(NetlinkAttributes(unterminated.data(), unterminated.size()).string(3), NetlinkError);
    const auto embeddedNul = attribute(8, 3, {'a', 0, 'c', 0});
    EXPECT_THROW(NetlinkAttributes(embeddedNul.data(), embeddedNul.size()).string(3), NetlinkError);
    const auto shortNumber = attribute(6, 4, {1, 2});
    EXPECT_THROW(NetlinkAttributes(shortNumber.data(), shortNumber.size()).u32(4), NetlinkError);

    NetlinkReply reply;
    reply.payload = {1, 2};
    EXPECT_THROW(reply.header<rtmsg>(), NetlinkError);
}

TEST(LinuxNetworkPartsTest, ResolverFileIsRestoredAfterStopAndAfterACrash)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path root = dir.path().toStdString();

    // A plain file, a symlink and no file at all come back exactly as they were.
    const auto plain = root / "plain.conf";
    std::ofstream(plain) << "nameserver 192.0.2.53\n";
    const auto target = root / "target.conf";
    std::ofstream(target) << "nameserver 127.0.0.53\n";
    const auto linked = root / "linked.conf";
    std::filesystem::create_symlink(target, linked);
    const auto absent = root / "absent.conf";

    for (const auto& path : {plain, linked, absent}) {
        const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path));
        const auto before = existed ? readFile(path) : std::string();
        ResolvConfDNS dns(path);
        dns.apply(tunnelDNS(), 5);
        dns.apply(tunnelDNS(), 5); // a second apply keeps the first backup
        EXPECT_EQ(readFile(path), ResolvConfDNS::render(tunnelDNS())) << path;
        EXPECT_FALSE(std::filesystem::is_symlink(path));
        dns.revert();
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), existed) << path;
        if (existed) {
            EXPECT_EQ(readFile(path), before) << path;
        }
        dns.revert();
    }
    EXPECT_TRUE(std::filesystem::is_symlink(linked));
    EXPECT_EQ(readFile(target), "nameserver 127.0.0.53\n");

    // A run that died with the file rewritten: the next run puts the original back.
    {
        ResolvConfDNS crashed(plain);
        crashed.apply(tunnelDNS(), 5);
    }
    ResolvConfDNS next(plain);
    next.recoverLeftovers();
    EXPECT_EQ(readFile(plain), "nameserver 192.0.2.53\n");
    EXPECT_FALSE(std::filesystem::exists(next.backupPath()));
}

TEST(LinuxNetworkPartsTest, ResolverFileTakesOnlyAddresses)
{
    DNSSettings dns = tunnelDNS();
    EXPECT_EQ(ResolvConfDNS::render(dns),
              "# Written by korvelvpn-tunnel while the tunnel runs; the previous file comes back when it stops.\n"
              "nameserver 10.255.0.1\noptions edns0\n");
    dns.servers = {"10.255.0.1\nnameserver 198.51.100.1"};
    EXPECT_THROW(ResolvConfDNS::render(dns), std::invalid_argument);
    dns.servers = {};
    EXPECT_THROW(ResolvConfDNS::render(dns), std::invalid_argument);

    QTemporaryDir dir;
    const std::filesystem::path path = dir.filePath("resolv.conf").toStdString();
    std::ofstream(path) << "nameserver 192.0.2.53\n";
    dns.servers = {"resolver.example"};
    EXPECT_THROW(ResolvConfDNS(path).apply(dns, 1), std::invalid_argument);
    EXPECT_EQ(readFile(path), "nameserver 192.0.2.53\n");
}

TEST(LinuxNetworkPartsTest, InterfaceKindComesFromTheLinkAndSysfs)
{
    QTemporaryDir dir;
    const std::filesystem::path sysfs = dir.path().toStdString();
    std::filesystem::create_directories(sysfs / "wlan0" / "wireless");
    std::filesystem::create_directories(sysfs / "wlp2s0" / "phy80211");
    std::filesystem::create_directories(sysfs / "wwan0");
    std::ofstream(sysfs / "wwan0" / "uevent") << "INTERFACE=wwan0\nDEVTYPE=wwan\n";
    std::filesystem::create_directories(sysfs / "eth0");

    const auto link = [](const char* name, unsigned short type, unsigned flags = IFF_UP) {
        LinuxRouting::LinkEntry entry;
        entry.name = name;
        entry.hardwareType = type;
        entry.flags = flags;
        return entry;
    };
    const struct {
        LinuxRouting::LinkEntry link;
        NetworkInterfaceType type;
    } cases[] = {
        {link("wlan0", ARPHRD_ETHER), NetworkInterfaceType::wifi},
        {link("wlp2s0", ARPHRD_ETHER), NetworkInterfaceType::wifi},
        {link("wwan0", ARPHRD_NONE), NetworkInterfaceType::cellular},
        {link("eth0", ARPHRD_ETHER), NetworkInterfaceType::wiredEthernet},
        {link("lo", ARPHRD_LOOPBACK, IFF_UP | IFF_LOOPBACK), NetworkInterfaceType::loopback},
        {link("korvel0", ARPHRD_NONE), NetworkInterfaceType::other},
        {link("../wlan0", ARPHRD_ETHER), NetworkInterfaceType::wiredEthernet},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetlinkPathMonitor::interfaceType(c.link, sysfs), c.type) << c.link.name;
    }
}
