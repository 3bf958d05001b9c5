#include "shared/models/XrayRealityConfiguration.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of XrayRegisteredConfiguration, each named once.
constexpr auto xrayRegisteredConfigurationMembers = std::tuple{
    modelcoding::required("publicKey", &XrayRegisteredConfiguration::publicKey),
    modelcoding::required("shortIds", &XrayRegisteredConfiguration::shortIds),
    modelcoding::required("serverName", &XrayRegisteredConfiguration::serverName),
    modelcoding::required("fallbackHost", &XrayRegisteredConfiguration::fallbackHost),
    modelcoding::required("spiderX", &XrayRegisteredConfiguration::spiderX),
    modelcoding::required("port", &XrayRegisteredConfiguration::port),
    modelcoding::required("fingerprint", &XrayRegisteredConfiguration::fingerprint),
};

XrayRegisteredConfiguration XrayRegisteredConfiguration::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<XrayRegisteredConfiguration>(json, xrayRegisteredConfigurationMembers);
}

JsonValue XrayRegisteredConfiguration::encode() const
{
    return modelcoding::encodeRecord(*this, xrayRegisteredConfigurationMembers);
}

// The JSON members of XrayRealityConfiguration, each named once.
constexpr auto xrayRealityConfigurationMembers = std::tuple{
    modelcoding::required("address", &XrayRealityConfiguration::address),
    modelcoding::required("port", &XrayRealityConfiguration::port),
    modelcoding::required("uuid", &XrayRealityConfiguration::uuid),
    modelcoding::required("flow", &XrayRealityConfiguration::flow),
    modelcoding::required("security", &XrayRealityConfiguration::security),
    modelcoding::required("serverName", &XrayRealityConfiguration::serverName),
    modelcoding::required("publicKey", &XrayRealityConfiguration::publicKey),
    modelcoding::required("shortId", &XrayRealityConfiguration::shortId),
    modelcoding::required("fingerprint", &XrayRealityConfiguration::fingerprint),
    modelcoding::required("spiderX", &XrayRealityConfiguration::spiderX),
    modelcoding::optional("registeredConfiguration", &XrayRealityConfiguration::registeredConfiguration),
    modelcoding::optional("registeredConfigurationSha256", &XrayRealityConfiguration::registeredConfigurationSha256),
};

XrayRealityConfiguration XrayRealityConfiguration::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<XrayRealityConfiguration>(json, xrayRealityConfigurationMembers);
}

JsonValue XrayRealityConfiguration::encode() const
{
    return modelcoding::encodeRecord(*this, xrayRealityConfigurationMembers);
}

} // namespace korvel
