#include "shared/models/TunnelFallback.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelFallback, each named once.
constexpr auto tunnelFallbackMembers = std::tuple{
    modelcoding::required("protocol", &TunnelFallback::protocolName),
    modelcoding::required("reason", &TunnelFallback::reason),
    modelcoding::required("enabled", &TunnelFallback::enabled),
    modelcoding::required("readiness", &TunnelFallback::readiness),
    modelcoding::required("activation", &TunnelFallback::activation),
    modelcoding::required("evidenceGate", &TunnelFallback::evidenceGate),
};

TunnelFallback TunnelFallback::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelFallback>(json, tunnelFallbackMembers);
}

JsonValue TunnelFallback::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelFallbackMembers);
}

namespace {
constexpr std::pair<TunnelFallback::CodingKey, std::string_view> fallbackKeys[] = {
    {TunnelFallback::CodingKey::protocolName, "protocol"}, {TunnelFallback::CodingKey::reason, "reason"},
    {TunnelFallback::CodingKey::enabled, "enabled"},       {TunnelFallback::CodingKey::readiness, "readiness"},
    {TunnelFallback::CodingKey::activation, "activation"}, {TunnelFallback::CodingKey::evidenceGate, "evidenceGate"},
};
} // namespace

std::string_view TunnelFallback::keyText(CodingKey key)
{
    for (const auto& [k, text] : fallbackKeys)
        if (k == key)
            return text;
    return {};
}

std::optional<TunnelFallback::CodingKey> TunnelFallback::codingKey(std::string_view text)
{
    for (const auto& [k, candidate] : fallbackKeys)
        if (candidate == text)
            return k;
    return std::nullopt;
}

} // namespace korvel
