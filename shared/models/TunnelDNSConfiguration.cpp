#include "shared/models/TunnelDNSConfiguration.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelDNSConfiguration TunnelDNSConfiguration::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelDNSConfiguration out;
    out.servers = r.required<std::vector<std::string>>("servers");
    out.blockIpv6 = r.required<bool>("blockIpv6");
    return out;
}

JsonValue TunnelDNSConfiguration::encode() const
{
    modelcoding::ObjectWriter w(2);
    w.set("servers", servers);
    w.set("blockIpv6", blockIpv6);
    return w.take();
}

} // namespace korvel
