#include "shared/tunnel/TunnelCoreProfile.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelAuthenticatedCanaryConfiguration TunnelAuthenticatedCanaryConfiguration::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelAuthenticatedCanaryConfiguration out;
    out.mode = r.required<std::string>("mode");
    out.host = r.required<std::string>("host");
    out.port = r.required<std::int64_t>("port");
    out.path = r.required<std::string>("path");
    out.expectedStatus = r.required<std::int64_t>("expectedStatus");
    out.tlsMinimum = r.required<std::string>("tlsMinimum");
    out.initialDelayMs = r.required<std::int64_t>("initialDelayMs");
    out.intervalMs = r.required<std::int64_t>("intervalMs");
    out.timeoutMs = r.required<std::int64_t>("timeoutMs");
    return out;
}

JsonValue TunnelAuthenticatedCanaryConfiguration::encode() const
{
    modelcoding::ObjectWriter w(9);
    w.set("mode", mode);
    w.set("host", host);
    w.set("port", port);
    w.set("path", path);
    w.set("expectedStatus", expectedStatus);
    w.set("tlsMinimum", tlsMinimum);
    w.set("initialDelayMs", initialDelayMs);
    w.set("intervalMs", intervalMs);
    w.set("timeoutMs", timeoutMs);
    return w.take();
}

PacketBridgeConfiguration PacketBridgeConfiguration::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    PacketBridgeConfiguration out;
    out.type = r.required<std::string>("type");
    out.socksListenHost = r.required<std::string>("socksListenHost");
    out.socksListenPort = r.required<std::int64_t>("socksListenPort");
    out.mtu = r.required<std::int64_t>("mtu");
    out.authenticatedCanary = r.optional<TunnelAuthenticatedCanaryConfiguration>("authenticatedCanary");
    return out;
}

JsonValue PacketBridgeConfiguration::encode() const
{
    modelcoding::ObjectWriter w(5);
    w.set("type", type);
    w.set("socksListenHost", socksListenHost);
    w.set("socksListenPort", socksListenPort);
    w.set("mtu", mtu);
    w.setIfPresent("authenticatedCanary", authenticatedCanary);
    return w.take();
}

XrayRuntimeProfile XrayRuntimeProfile::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    XrayRuntimeProfile out;
    out.configJSONBase64 = r.required<std::string>("configJSONBase64");
    out.socksInboundTag = r.required<std::string>("socksInboundTag");
    out.realityOutboundTag = r.required<std::string>("realityOutboundTag");
    out.fallbackOutboundTags = r.required<std::map<std::string, std::string>>("fallbackOutboundTags");
    out.selectorMode = r.required<std::string>("selectorMode");
    out.balancerTag = r.optional<std::string>("balancerTag");
    out.blockOutboundTag = r.required<std::string>("blockOutboundTag");
    out.logPolicy = r.required<std::string>("logPolicy");
    out.sniffing = r.required<std::string>("sniffing");
    return out;
}

JsonValue XrayRuntimeProfile::encode() const
{
    modelcoding::ObjectWriter w(9);
    w.set("configJSONBase64", configJSONBase64);
    w.set("socksInboundTag", socksInboundTag);
    w.set("realityOutboundTag", realityOutboundTag);
    w.set("fallbackOutboundTags", fallbackOutboundTags);
    w.set("selectorMode", selectorMode);
    w.setIfPresent("balancerTag", balancerTag);
    w.set("blockOutboundTag", blockOutboundTag);
    w.set("logPolicy", logPolicy);
    w.set("sniffing", sniffing);
    return w.take();
}

TunnelCoreProfile TunnelCoreProfile::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelCoreProfile out;
    out.id = r.required<std::string>("id");
    out.adapter = r.required<std::string>("adapter");
    out.appReviewFallback = r.required<bool>("appReviewFallback");
    out.configVersion = r.required<std::int64_t>("configVersion");
    out.packetBridge = r.required<PacketBridgeConfiguration>("packetBridge");
    out.killSwitchPolicy = r.required<KillSwitchPolicy>("killSwitchPolicy");
    out.ipv4 = r.required<IPv4TunnelPolicy>("ipv4");
    out.ipv6 = r.required<IPv6TunnelPolicy>("ipv6");
    out.xrayRuntime = r.required<XrayRuntimeProfile>("xrayRuntime");
    out.fallbackProtocols = r.required<std::vector<std::string>>("fallbackProtocols");
    out.xrayRealityVless = r.required<XrayRealityConfiguration>("xrayRealityVless");
    return out;
}

JsonValue TunnelCoreProfile::encode() const
{
    modelcoding::ObjectWriter w(11);
    w.set("id", id);
    w.set("adapter", adapter);
    w.set("appReviewFallback", appReviewFallback);
    w.set("configVersion", configVersion);
    w.set("packetBridge", packetBridge);
    w.set("killSwitchPolicy", killSwitchPolicy);
    w.set("ipv4", ipv4);
    w.set("ipv6", ipv6);
    w.set("xrayRuntime", xrayRuntime);
    w.set("fallbackProtocols", fallbackProtocols);
    w.set("xrayRealityVless", xrayRealityVless);
    return w.take();
}

const platform::URL& connectivityProbeURL()
{
    static const platform::URL url = [] {
        auto parsed = platform::URL::parse("https://" + std::string(connectivityProbeHost) + "/generate_204");
        return parsed ? *parsed : platform::URL{};
    }();
    return url;
}

} // namespace korvel
