#include "shared/models/TunnelRoutePolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelRoutePolicy TunnelRoutePolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelRoutePolicy out;
    out.mode = r.required<std::string>("mode");
    out.includedRoutes = r.required<std::vector<std::string>>("includedRoutes");
    out.excludedRoutes = r.required<std::vector<std::string>>("excludedRoutes");
    out.allowLocalNetwork = r.required<bool>("allowLocalNetwork");
    out.killSwitch = r.required<std::string>("killSwitch");
    return out;
}

JsonValue TunnelRoutePolicy::encode() const
{
    modelcoding::ObjectWriter w(5);
    w.set("mode", mode);
    w.set("includedRoutes", includedRoutes);
    w.set("excludedRoutes", excludedRoutes);
    w.set("allowLocalNetwork", allowLocalNetwork);
    w.set("killSwitch", killSwitch);
    return w.take();
}

} // namespace korvel
