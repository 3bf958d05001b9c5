#include "shared/models/TunnelFallback.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelFallback TunnelFallback::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelFallback out;
    out.protocolName = r.required<std::string>("protocol");
    out.reason = r.required<std::string>("reason");
    out.enabled = r.required<bool>("enabled");
    out.readiness = r.required<std::string>("readiness");
    out.activation = r.required<std::string>("activation");
    out.evidenceGate = r.required<std::string>("evidenceGate");
    return out;
}

JsonValue TunnelFallback::encode() const
{
    modelcoding::ObjectWriter w(6);
    w.set("protocol", protocolName);
    w.set("reason", reason);
    w.set("enabled", enabled);
    w.set("readiness", readiness);
    w.set("activation", activation);
    w.set("evidenceGate", evidenceGate);
    return w.take();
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
