#include "shared/models/TunnelDNSPolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelDNSShieldPolicy, each named once.
constexpr auto tunnelDNSShieldPolicyMembers = std::tuple{
    modelcoding::required("mode", &TunnelDNSShieldPolicy::mode),
    modelcoding::required("categories", &TunnelDNSShieldPolicy::categories),
    modelcoding::required("resolver", &TunnelDNSShieldPolicy::resolver),
    modelcoding::required("queryLogging", &TunnelDNSShieldPolicy::queryLogging),
    modelcoding::required("blocklistPolicyVersion", &TunnelDNSShieldPolicy::blocklistPolicyVersion),
    modelcoding::required("blocklistUpdatedAt", &TunnelDNSShieldPolicy::blocklistUpdatedAt),
};

TunnelDNSShieldPolicy TunnelDNSShieldPolicy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelDNSShieldPolicy>(json, tunnelDNSShieldPolicyMembers);
}

JsonValue TunnelDNSShieldPolicy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelDNSShieldPolicyMembers);
}

// The JSON members of TunnelDNSPolicy, each named once.
constexpr auto tunnelDNSPolicyMembers = std::tuple{
    modelcoding::required("mode", &TunnelDNSPolicy::mode),
    modelcoding::required("servers", &TunnelDNSPolicy::servers),
    modelcoding::required("blockIpv6", &TunnelDNSPolicy::blockIpv6),
    modelcoding::required("leakProtection", &TunnelDNSPolicy::leakProtection),
    modelcoding::required("shield", &TunnelDNSPolicy::shield),
};

TunnelDNSPolicy TunnelDNSPolicy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelDNSPolicy>(json, tunnelDNSPolicyMembers);
}

JsonValue TunnelDNSPolicy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelDNSPolicyMembers);
}

} // namespace korvel
