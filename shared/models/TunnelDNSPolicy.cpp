#include "shared/models/TunnelDNSPolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelDNSShieldPolicy TunnelDNSShieldPolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelDNSShieldPolicy out;
    out.mode = r.required<std::string>("mode");
    out.categories = r.required<std::vector<std::string>>("categories");
    out.resolver = r.required<std::string>("resolver");
    out.queryLogging = r.required<std::string>("queryLogging");
    out.blocklistPolicyVersion = r.required<std::string>("blocklistPolicyVersion");
    out.blocklistUpdatedAt = r.required<std::string>("blocklistUpdatedAt");
    return out;
}

JsonValue TunnelDNSShieldPolicy::encode() const
{
    modelcoding::ObjectWriter w(6);
    w.set("mode", mode);
    w.set("categories", categories);
    w.set("resolver", resolver);
    w.set("queryLogging", queryLogging);
    w.set("blocklistPolicyVersion", blocklistPolicyVersion);
    w.set("blocklistUpdatedAt", blocklistUpdatedAt);
    return w.take();
}

TunnelDNSPolicy TunnelDNSPolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelDNSPolicy out;
    out.mode = r.required<std::string>("mode");
    out.servers = r.required<std::vector<std::string>>("servers");
    out.blockIpv6 = r.required<bool>("blockIpv6");
    out.leakProtection = r.required<std::string>("leakProtection");
    out.shield = r.required<TunnelDNSShieldPolicy>("shield");
    return out;
}

JsonValue TunnelDNSPolicy::encode() const
{
    modelcoding::ObjectWriter w(5);
    w.set("mode", mode);
    w.set("servers", servers);
    w.set("blockIpv6", blockIpv6);
    w.set("leakProtection", leakProtection);
    w.set("shield", shield);
    return w.take();
}

} // namespace korvel
