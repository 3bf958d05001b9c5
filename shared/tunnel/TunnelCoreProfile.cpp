#include "shared/tunnel/TunnelCoreProfile.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelAuthenticatedCanaryConfiguration, each named once.
constexpr auto tunnelAuthenticatedCanaryConfigurationMembers = std::tuple{
    modelcoding::required("mode", &TunnelAuthenticatedCanaryConfiguration::mode),
    modelcoding::required("host", &TunnelAuthenticatedCanaryConfiguration::host),
    modelcoding::required("port", &TunnelAuthenticatedCanaryConfiguration::port),
    modelcoding::required("path", &TunnelAuthenticatedCanaryConfiguration::path),
    modelcoding::required("expectedStatus", &TunnelAuthenticatedCanaryConfiguration::expectedStatus),
    modelcoding::required("tlsMinimum", &TunnelAuthenticatedCanaryConfiguration::tlsMinimum),
    modelcoding::required("initialDelayMs", &TunnelAuthenticatedCanaryConfiguration::initialDelayMs),
    modelcoding::required("intervalMs", &TunnelAuthenticatedCanaryConfiguration::intervalMs),
    modelcoding::required("timeoutMs", &TunnelAuthenticatedCanaryConfiguration::timeoutMs),
};

TunnelAuthenticatedCanaryConfiguration TunnelAuthenticatedCanaryConfiguration::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelAuthenticatedCanaryConfiguration>(
        json, tunnelAuthenticatedCanaryConfigurationMembers);
}

JsonValue TunnelAuthenticatedCanaryConfiguration::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelAuthenticatedCanaryConfigurationMembers);
}

// The JSON members of PacketBridgeConfiguration, each named once.
constexpr auto packetBridgeConfigurationMembers = std::tuple{
    modelcoding::required("type", &PacketBridgeConfiguration::type),
    modelcoding::required("socksListenHost", &PacketBridgeConfiguration::socksListenHost),
    modelcoding::required("socksListenPort", &PacketBridgeConfiguration::socksListenPort),
    modelcoding::required("mtu", &PacketBridgeConfiguration::mtu),
    modelcoding::optional("authenticatedCanary", &PacketBridgeConfiguration::authenticatedCanary),
};

PacketBridgeConfiguration PacketBridgeConfiguration::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<PacketBridgeConfiguration>(json, packetBridgeConfigurationMembers);
}

JsonValue PacketBridgeConfiguration::encode() const
{
    return modelcoding::encodeRecord(*this, packetBridgeConfigurationMembers);
}

// The JSON members of XrayRuntimeProfile, each named once.
constexpr auto xrayRuntimeProfileMembers = std::tuple{
    modelcoding::required("configJSONBase64", &XrayRuntimeProfile::configJSONBase64),
    modelcoding::required("socksInboundTag", &XrayRuntimeProfile::socksInboundTag),
    modelcoding::required("realityOutboundTag", &XrayRuntimeProfile::realityOutboundTag),
    modelcoding::required("fallbackOutboundTags", &XrayRuntimeProfile::fallbackOutboundTags),
    modelcoding::required("selectorMode", &XrayRuntimeProfile::selectorMode),
    modelcoding::optional("balancerTag", &XrayRuntimeProfile::balancerTag),
    modelcoding::required("blockOutboundTag", &XrayRuntimeProfile::blockOutboundTag),
    modelcoding::required("logPolicy", &XrayRuntimeProfile::logPolicy),
    modelcoding::required("sniffing", &XrayRuntimeProfile::sniffing),
};

XrayRuntimeProfile XrayRuntimeProfile::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<XrayRuntimeProfile>(json, xrayRuntimeProfileMembers);
}

JsonValue XrayRuntimeProfile::encode() const
{
    return modelcoding::encodeRecord(*this, xrayRuntimeProfileMembers);
}

// The JSON members of TunnelCoreProfile, each named once.
constexpr auto tunnelCoreProfileMembers = std::tuple{
    modelcoding::required("id", &TunnelCoreProfile::id),
    modelcoding::required("adapter", &TunnelCoreProfile::adapter),
    modelcoding::required("appReviewFallback", &TunnelCoreProfile::appReviewFallback),
    modelcoding::required("configVersion", &TunnelCoreProfile::configVersion),
    modelcoding::required("packetBridge", &TunnelCoreProfile::packetBridge),
    modelcoding::required("killSwitchPolicy", &TunnelCoreProfile::killSwitchPolicy),
    modelcoding::required("ipv4", &TunnelCoreProfile::ipv4),
    modelcoding::required("ipv6", &TunnelCoreProfile::ipv6),
    modelcoding::required("xrayRuntime", &TunnelCoreProfile::xrayRuntime),
    modelcoding::required("fallbackProtocols", &TunnelCoreProfile::fallbackProtocols),
    modelcoding::required("xrayRealityVless", &TunnelCoreProfile::xrayRealityVless),
};

TunnelCoreProfile TunnelCoreProfile::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelCoreProfile>(json, tunnelCoreProfileMembers);
}

JsonValue TunnelCoreProfile::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelCoreProfileMembers);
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
