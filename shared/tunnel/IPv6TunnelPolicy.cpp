/*
 * Reads and writes the IPv6 policy through a single member table, with mode and address as text
 * and the prefix length as an integer.
 */
#include "shared/tunnel/IPv6TunnelPolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of IPv6TunnelPolicy, each named once.
constexpr auto iPv6TunnelPolicyMembers = std::tuple{
    modelcoding::required("mode", &IPv6TunnelPolicy::mode),
    modelcoding::required("address", &IPv6TunnelPolicy::address),
    modelcoding::required("prefixLength", &IPv6TunnelPolicy::prefixLength),
};

IPv6TunnelPolicy IPv6TunnelPolicy::decode(const JsonValue& json)
{
    // No range is applied to prefixLength here.
    return modelcoding::decodeRecord<IPv6TunnelPolicy>(json, iPv6TunnelPolicyMembers);
}

JsonValue IPv6TunnelPolicy::encode() const
{
    return modelcoding::encodeRecord(*this, iPv6TunnelPolicyMembers);
}

} // namespace korvel
