#include "shared/models/TunnelRoutePolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelRoutePolicy, each named once.
constexpr auto tunnelRoutePolicyMembers = std::tuple{
    modelcoding::required("mode", &TunnelRoutePolicy::mode),
    modelcoding::required("includedRoutes", &TunnelRoutePolicy::includedRoutes),
    modelcoding::required("excludedRoutes", &TunnelRoutePolicy::excludedRoutes),
    modelcoding::required("allowLocalNetwork", &TunnelRoutePolicy::allowLocalNetwork),
    modelcoding::required("killSwitch", &TunnelRoutePolicy::killSwitch),
};

TunnelRoutePolicy TunnelRoutePolicy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelRoutePolicy>(json, tunnelRoutePolicyMembers);
}

JsonValue TunnelRoutePolicy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelRoutePolicyMembers);
}

} // namespace korvel
