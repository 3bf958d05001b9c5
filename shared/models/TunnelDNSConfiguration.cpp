#include "shared/models/TunnelDNSConfiguration.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelDNSConfiguration, each named once.
constexpr auto tunnelDNSConfigurationMembers = std::tuple{
    modelcoding::required("servers", &TunnelDNSConfiguration::servers),
    modelcoding::required("blockIpv6", &TunnelDNSConfiguration::blockIpv6),
};

TunnelDNSConfiguration TunnelDNSConfiguration::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelDNSConfiguration>(json, tunnelDNSConfigurationMembers);
}

JsonValue TunnelDNSConfiguration::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelDNSConfigurationMembers);
}

} // namespace korvel
