#include "shared/models/XrayRealityConfiguration.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

XrayRegisteredConfiguration XrayRegisteredConfiguration::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    XrayRegisteredConfiguration out;
    out.publicKey = r.required<std::string>("publicKey");
    out.shortIds = r.required<std::vector<std::string>>("shortIds");
    out.serverName = r.required<std::string>("serverName");
    out.fallbackHost = r.required<std::string>("fallbackHost");
    out.spiderX = r.required<std::string>("spiderX");
    out.port = r.required<std::int64_t>("port");
    out.fingerprint = r.required<std::string>("fingerprint");
    return out;
}

JsonValue XrayRegisteredConfiguration::encode() const
{
    modelcoding::ObjectWriter w(7);
    w.set("publicKey", publicKey);
    w.set("shortIds", shortIds);
    w.set("serverName", serverName);
    w.set("fallbackHost", fallbackHost);
    w.set("spiderX", spiderX);
    w.set("port", port);
    w.set("fingerprint", fingerprint);
    return w.take();
}

XrayRealityConfiguration XrayRealityConfiguration::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    XrayRealityConfiguration out;
    out.address = r.required<std::string>("address");
    out.port = r.required<std::int64_t>("port");
    out.uuid = r.required<std::string>("uuid");
    out.flow = r.required<std::string>("flow");
    out.security = r.required<std::string>("security");
    out.serverName = r.required<std::string>("serverName");
    out.publicKey = r.required<std::string>("publicKey");
    out.shortId = r.required<std::string>("shortId");
    out.fingerprint = r.required<std::string>("fingerprint");
    out.spiderX = r.required<std::string>("spiderX");
    out.registeredConfiguration = r.optional<XrayRegisteredConfiguration>("registeredConfiguration");
    out.registeredConfigurationSha256 = r.optional<std::string>("registeredConfigurationSha256");
    return out;
}

JsonValue XrayRealityConfiguration::encode() const
{
    modelcoding::ObjectWriter w(12);
    w.set("address", address);
    w.set("port", port);
    w.set("uuid", uuid);
    w.set("flow", flow);
    w.set("security", security);
    w.set("serverName", serverName);
    w.set("publicKey", publicKey);
    w.set("shortId", shortId);
    w.set("fingerprint", fingerprint);
    w.set("spiderX", spiderX);
    w.setIfPresent("registeredConfiguration", registeredConfiguration);
    w.setIfPresent("registeredConfigurationSha256", registeredConfigurationSha256);
    return w.take();
}

} // namespace korvel
