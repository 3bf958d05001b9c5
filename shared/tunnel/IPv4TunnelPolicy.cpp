/*
 * Reads and writes the IPv4 policy through one member table shared by both directions, so a key
 * renamed there changes decoding and encoding together.
 */
#include "shared/tunnel/IPv4TunnelPolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of IPv4TunnelPolicy, each named once.
constexpr auto iPv4TunnelPolicyMembers = std::tuple{
    modelcoding::required("address", &IPv4TunnelPolicy::address),
    modelcoding::required("subnetMask", &IPv4TunnelPolicy::subnetMask),
    modelcoding::required("includedRoutes", &IPv4TunnelPolicy::includedRoutes),
    modelcoding::required("excludedRoutes", &IPv4TunnelPolicy::excludedRoutes),
};

IPv4TunnelPolicy IPv4TunnelPolicy::decode(const JsonValue& json)
{
    // Address, mask and routes are carried as text; their syntax is not checked at this step.
    return modelcoding::decodeRecord<IPv4TunnelPolicy>(json, iPv4TunnelPolicyMembers);
}

JsonValue IPv4TunnelPolicy::encode() const
{
    return modelcoding::encodeRecord(*this, iPv4TunnelPolicyMembers);
}

} // namespace korvel
