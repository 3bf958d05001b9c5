#include "shared/tunnel/IPv4TunnelPolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

IPv4TunnelPolicy IPv4TunnelPolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    IPv4TunnelPolicy out;
    out.address = r.required<std::string>("address");
    out.subnetMask = r.required<std::string>("subnetMask");
    out.includedRoutes = r.required<std::vector<std::string>>("includedRoutes");
    out.excludedRoutes = r.required<std::vector<std::string>>("excludedRoutes");
    return out;
}

JsonValue IPv4TunnelPolicy::encode() const
{
    modelcoding::ObjectWriter w(4);
    w.set("address", address);
    w.set("subnetMask", subnetMask);
    w.set("includedRoutes", includedRoutes);
    w.set("excludedRoutes", excludedRoutes);
    return w.take();
}

} // namespace korvel
