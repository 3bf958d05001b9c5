#include "shared/models/TunnelRuntimeIdentity.h"
#include "shared/models/ModelCoding.h"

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

// The JSON members of TunnelRuntimeIdentity, each named once.
constexpr auto tunnelRuntimeIdentityMembers = std::tuple{
    modelcoding::required("sessionId", &TunnelRuntimeIdentity::sessionId),
    modelcoding::required("nodeId", &TunnelRuntimeIdentity::nodeId),
    modelcoding::required("tunnelProtocol", &TunnelRuntimeIdentity::tunnelProtocol),
    modelcoding::required("configVersion", &TunnelRuntimeIdentity::configVersion),
    modelcoding::required("region", &TunnelRuntimeIdentity::region),
    modelcoding::required("city", &TunnelRuntimeIdentity::city),
    modelcoding::required("countryCode", &TunnelRuntimeIdentity::countryCode),
};

TunnelRuntimeIdentity TunnelRuntimeIdentity::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelRuntimeIdentity>(json, tunnelRuntimeIdentityMembers);
}

JsonValue TunnelRuntimeIdentity::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelRuntimeIdentityMembers);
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
