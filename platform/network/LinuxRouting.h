#pragma once

#include "platform/network/Netlink.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

// An IP address literal parsed strictly (inet_pton): family AF_INET or AF_INET6, bytes in network order.
struct IPAddress {
    int family = 0;
    std::array<std::uint8_t, 16> bytes{};

    static std::optional<IPAddress> parse(const std::string& text);
    std::size_t size() const;
    std::string toString() const;
    bool operator==(const IPAddress&) const = default;
};

// 1 to 15 characters from [A-Za-z0-9_.-], not "." or "..": what the kernel accepts as an interface name,
// minus the "%d" template and anything a path or a shell would read differently.
bool isValidInterfaceName(const std::string& name);

// The prefix length of a contiguous dotted IPv4 mask ("255.255.255.0" → 24); none for anything else.
std::optional<int> prefixLengthOfIPv4Mask(const std::string& mask);

// The rtnetlink operations the tunnel host needs, over one request socket. Every call throws NetlinkError.
class LinuxRouting {
public:
    enum class RouteKind { unicast, throwRoute };

    struct RouteEntry {
        int family = 0;
        std::uint32_t table = 0;
        int prefixLength = 0;
        std::optional<IPAddress> destination;
        std::optional<int> outputInterface;
        RouteKind kind = RouteKind::unicast;
        std::optional<IPAddress> gateway; // read only
        std::uint32_t metric = 0;         // read only
    };

    struct RuleEntry {
        int family = 0;
        std::uint32_t priority = 0;
        std::uint32_t table = 0;
        std::uint32_t fwmark = 0;
        std::uint32_t fwmask = 0;
        bool inverted = false;
    };

    struct LinkEntry {
        int index = 0;
        std::string name;
        std::string kind; // IFLA_INFO_KIND ("tun", ...), empty when the kernel names none
        unsigned flags = 0;
        unsigned short hardwareType = 0; // ARPHRD_*
        std::uint32_t mtu = 0;
    };

    LinuxRouting();

    // Sets the link up and, when given, its MTU.
    void setLinkUp(int index, std::optional<std::uint32_t> mtu);
    void deleteLink(int index);
    std::vector<LinkEntry> links();
    std::optional<LinkEntry> link(const std::string& name);

    void addAddress(int index, const IPAddress& address, int prefixLength);
    void deleteAddress(int index, const IPAddress& address, int prefixLength);
    // (address, prefix length) of every address on the link.
    std::vector<std::pair<IPAddress, int>> addresses(int index);

    void addRoute(const RouteEntry& route);
    void deleteRoute(const RouteEntry& route);
    std::vector<RouteEntry> routes(int family, std::optional<std::uint32_t> table);

    void addRule(const RuleEntry& rule);
    void deleteRule(const RuleEntry& rule);
    std::vector<RuleEntry> rules(int family);

private:
    NetlinkSocket socket_;
};

} // namespace korvel::platform
