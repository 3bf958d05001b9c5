#include "shared/tunnel/IPv6TunnelPolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

IPv6TunnelPolicy IPv6TunnelPolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    IPv6TunnelPolicy out;
    out.mode = r.required<std::string>("mode");
    out.address = r.required<std::string>("address");
    out.prefixLength = r.required<std::int64_t>("prefixLength");
    return out;
}

JsonValue IPv6TunnelPolicy::encode() const
{
    modelcoding::ObjectWriter w(3);
    w.set("mode", mode);
    w.set("address", address);
    w.set("prefixLength", prefixLength);
    return w.take();
}

} // namespace korvel
