#pragma once

#include <string>
#include <vector>

namespace korvel::platform {

enum class NetworkInterfaceType { wifi, cellular, wiredEthernet, loopback, other };

// Stable case names ("wifi", "cellular", "wiredEthernet", "loopback", "other").
const char* networkInterfaceTypeName(NetworkInterfaceType type);

struct NetworkInterface {
    std::string name;
    NetworkInterfaceType type = NetworkInterfaceType::other;
    int index = 0;
    bool operator==(const NetworkInterface&) const = default;
};

enum class NetworkPathStatus { satisfied, unsatisfied, requiresConnection };

// One snapshot of the machine's network. Interfaces come in preference order (those carrying a default
// route first, by route metric); gateways are endpoint texts ("192.0.2.1", "fe80::1%eth0").
struct NetworkPath {
    NetworkPathStatus status = NetworkPathStatus::unsatisfied;
    std::vector<NetworkInterface> availableInterfaces;
    std::vector<std::string> gateways;
    bool supportsIPv4 = false;
    bool supportsIPv6 = false;

    // Whether an interface of this type carries the path (one of the interfaces with a default route).
    bool usesInterfaceType(NetworkInterfaceType type) const;
    std::vector<NetworkInterfaceType> usedInterfaceTypes;
    // Low-data mode and metered links. The netlink monitor cannot tell either, so it leaves both false.
    bool isConstrained = false;
    bool isExpensive = false;

    bool operator==(const NetworkPath&) const = default;
};

} // namespace korvel::platform
