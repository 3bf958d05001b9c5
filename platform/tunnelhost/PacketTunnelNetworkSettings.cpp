#include "platform/tunnelhost/PacketTunnelNetworkSettings.h"

#include <algorithm>

namespace korvel::platform {

bool DNSSettings::matchesAllDomains() const
{
    return matchDomains && std::any_of(matchDomains->begin(), matchDomains->end(),
                                       [](const std::string& domain) { return domain.empty(); });
}

} // namespace korvel::platform
