#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

// An IPv4 route given as destination and dotted subnet mask; the default route is 0.0.0.0/0.0.0.0.
struct IPv4Route {
    std::string destinationAddress;
    std::string destinationSubnetMask;

    static IPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }
    bool operator==(const IPv4Route&) const = default;
};

struct IPv6Route {
    std::string destinationAddress;
    int destinationNetworkPrefixLength = 0;

    static IPv6Route defaultRoute() { return {"::", 0}; }
    bool operator==(const IPv6Route&) const = default;
};

// Addresses and masks pair up by index.
struct IPv4Settings {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;
    std::vector<IPv4Route> includedRoutes;
    std::vector<IPv4Route> excludedRoutes;
    bool operator==(const IPv4Settings&) const = default;
};

struct IPv6Settings {
    std::vector<std::string> addresses;
    std::vector<int> networkPrefixLengths;
    std::vector<IPv6Route> includedRoutes;
    std::vector<IPv6Route> excludedRoutes;
    bool operator==(const IPv6Settings&) const = default;
};

// Match domains: absent means the servers serve only as the system's fallback; one empty domain sends every
// query to these servers.
struct DNSSettings {
    std::vector<std::string> servers;
    std::optional<std::vector<std::string>> matchDomains;
    bool matchDomainsNoSearch = false;

    bool matchesAllDomains() const;
    bool operator==(const DNSSettings&) const = default;
};

// What the tunnel asks the system to set up on its virtual interface.
struct PacketTunnelNetworkSettings {
    std::string tunnelRemoteAddress;
    std::optional<std::int64_t> mtu;
    std::optional<IPv4Settings> ipv4Settings;
    std::optional<IPv6Settings> ipv6Settings;
    std::optional<DNSSettings> dnsSettings;

    explicit PacketTunnelNetworkSettings(std::string remoteAddress = {}) : tunnelRemoteAddress(std::move(remoteAddress))
    {
    }
    bool operator==(const PacketTunnelNetworkSettings&) const = default;
};

} // namespace korvel::platform
