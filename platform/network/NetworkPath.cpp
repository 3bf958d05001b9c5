#include "platform/network/NetworkPath.h"

#include <algorithm>

namespace korvel::platform {

const char* networkInterfaceTypeName(NetworkInterfaceType type)
{
    switch (type) {
    case NetworkInterfaceType::wifi:
        return "wifi";
    case NetworkInterfaceType::cellular:
        return "cellular";
    case NetworkInterfaceType::wiredEthernet:
        return "wiredEthernet";
    case NetworkInterfaceType::loopback:
        return "loopback";
    case NetworkInterfaceType::other:
        return "other";
    }
    return "other";
}

bool NetworkPath::usesInterfaceType(NetworkInterfaceType type) const
{
    return std::find(usedInterfaceTypes.begin(), usedInterfaceTypes.end(), type) != usedInterfaceTypes.end();
}

} // namespace korvel::platform
