#include "platform/tunnelhost/NetworkObserver.h"

namespace korvel::platform {

const char* currentNetworkTypeName(CurrentNetwork::Type type)
{
    switch (type) {
    case CurrentNetwork::Type::ethernet:
        return "ethernet";
    case CurrentNetwork::Type::wiFi:
        return "wiFi";
    case CurrentNetwork::Type::cellular:
        return "cellular";
    case CurrentNetwork::Type::none:
        break;
    }
    return "none";
}

} // namespace korvel::platform
