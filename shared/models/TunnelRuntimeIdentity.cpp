#include "shared/models/TunnelRuntimeIdentity.h"

#include "platform/text/Text.h"

#include <initializer_list>

namespace korvel {

bool TunnelRuntimeIdentity::operator==(const TunnelRuntimeIdentity& other) const
{
    return text::canonicallyEqual(sessionId, other.sessionId) && text::canonicallyEqual(nodeId, other.nodeId) &&
           text::canonicallyEqual(tunnelProtocol, other.tunnelProtocol) && configVersion == other.configVersion &&
           text::canonicallyEqual(region, other.region) && text::canonicallyEqual(city, other.city) &&
           text::canonicallyEqual(countryCode, other.countryCode);
}

TunnelRuntimeIdentity TunnelRuntimeIdentity::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelRuntimeIdentity out;
    out.sessionId = r.required<std::string>("sessionId");
    out.nodeId = r.required<std::string>("nodeId");
    out.tunnelProtocol = r.required<std::string>("tunnelProtocol");
    out.configVersion = r.required<std::int64_t>("configVersion");
    out.region = r.required<std::string>("region");
    out.city = r.required<std::string>("city");
    out.countryCode = r.required<std::string>("countryCode");
    return out;
}

JsonValue TunnelRuntimeIdentity::encode() const
{
    JsonObjectWriter w;
    w.set("sessionId", sessionId)
        .set("nodeId", nodeId)
        .set("tunnelProtocol", tunnelProtocol)
        .set("configVersion", configVersion)
        .set("region", region)
        .set("city", city)
        .set("countryCode", countryCode);
    return w.take();
}

namespace {

bool isOneOf(const std::string& word, std::initializer_list<std::string_view> candidates)
{
    for (auto candidate : candidates)
        if (word == candidate)
            return true;
    return false;
}

} // namespace

std::string normalizedConnectionStatus(const std::optional<std::string>& connection, std::string_view runtimeState)
{
    const std::string word = text::lowercased(
        text::trimmingWhitespaceAndNewlines(connection ? std::string_view(*connection) : runtimeState));
    if (text::hasPrefix(word, "error("))
        return "needs_help";
    if (text::hasPrefix(word, "paused("))
        return "disconnected";
    if (isOneOf(word, {"connected", "running"}))
        return "connected";
    if (isOneOf(word, {"connecting", "starting", "reconnecting", "preparing"}))
        return "connecting";
    if (isOneOf(word, {"failed", "failure", "error"}))
        return "needs_help";
    if (isOneOf(word, {"disconnected", "disconnecting", "idle", "stopping", "stopped"}))
        return "disconnected";
    return "unknown";
}

} // namespace korvel
