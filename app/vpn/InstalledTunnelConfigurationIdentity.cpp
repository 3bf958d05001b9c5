/*
 * Reads the tunnel configuration stored in an installed profile and turns it into identities the
 * launch restore can compare with its leases. Both readers decode the document afresh through one
 * helper, which turns a missing, undecodable or non-object configuration into none. Neither judges
 * expiry against the clock; that is left to the caller. The last function works on an identity
 * already read and touches no profile.
 */
#include "app/vpn/InstalledTunnelConfigurationIdentity.h"

#include "platform/json/Json.h"
#include "platform/text/Text.h"
#include "platform/vpn/VPNProfile.h"

#include <QString>

namespace korvel {
namespace {

// The JSON document behind the profile's "tunnelConfig": a string of strict base64.
std::optional<JsonValue> installedDocument(const platform::VPNProfile& profile)
{
    const auto& protocol = profile.protocolConfiguration;
    if (!protocol)
        return std::nullopt;
    const auto* text = protocol->providerText("tunnelConfig");
    if (!text)
        return std::nullopt;
    const auto bytes = text::base64Decode(*text);
    if (!bytes)
        return std::nullopt;
    try {
        auto document = parseJson(*bytes);
        if (!document.is_object())
            return std::nullopt;
        return document;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A number or null under the key counts as missing, while an empty string is returned as a value;
// callers that mind must test for it.
std::optional<std::string> member(const JsonValue& object, const char* key)
{
    if (!object.contains(key) || !object[key].is_string())
        return std::nullopt;
    return object[key].get<std::string>();
}

} // namespace

std::optional<InstalledTunnelConfigurationIdentity> installedConfigurationIdentity(const platform::VPNProfile& profile)
{
    const auto document = installedDocument(profile);
    if (!document)
        return std::nullopt;
    const auto sessionId = member(*document, "sessionId");
    const auto expiresAt = member(*document, "expiresAt");
    if (!sessionId || !expiresAt || sessionId->empty())
        return std::nullopt;
    // The two modes exclude each other, so both are tried: a time ending in 10:00:00.250Z passes
    // the first, one ending in 10:00:00Z only the second.
    auto expiry = text::parseISO8601(*expiresAt, text::FractionalSeconds::required);
    if (!expiry)
        expiry = text::parseISO8601(*expiresAt, text::FractionalSeconds::none);
    if (!expiry)
        return std::nullopt;
    return InstalledTunnelConfigurationIdentity{*sessionId, *expiry};
}

std::optional<TunnelRuntimeIdentity> installedRegionIdentity(const platform::VPNProfile& profile)
{
    const auto document = installedDocument(profile);
    if (!document)
        return std::nullopt;
    TunnelRuntimeIdentity identity;
    // Each key is paired with the field it fills. One missing text abandons the whole identity, so
    // a partly filled one never leaves this function.
    const std::pair<const char*, std::string*> texts[] = {
        {"sessionId", &identity.sessionId},     {"nodeId", &identity.nodeId},
        {"region", &identity.region},           {"city", &identity.city},
        {"countryCode", &identity.countryCode}, {"protocol", &identity.tunnelProtocol},
    };
    for (const auto& [key, field] : texts) {
        auto value = member(*document, key);
        if (!value)
            return std::nullopt;
        *field = std::move(*value);
    }
    if (!document->contains("coreProfile") || !(*document)["coreProfile"].is_object())
        return std::nullopt;
    const auto& core = (*document)["coreProfile"];
    // Only a JSON integer is accepted: 7 passes, "7" and 7.5 do not.
    if (!core.contains("configVersion") || !core["configVersion"].is_number_integer())
        return std::nullopt;
    identity.configVersion = core["configVersion"].get<std::int64_t>();
    return identity;
}

std::optional<RestoredInstalledTunnelRegion>
RestoredInstalledTunnelRegion::from(const TunnelRuntimeIdentity& identity,
                                    const InstalledTunnelRegionLeaseBinding& binding)
{
    if (identity.sessionId != binding.sessionId || identity.nodeId != binding.nodeId ||
        identity.tunnelProtocol != binding.tunnelProtocol || identity.configVersion != binding.configVersion ||
        identity.region != binding.preferredRegion)
        return std::nullopt;
    // Trimming serves this test alone: a city of blanks is refused, while " Oslo " is returned
    // with its spaces.
    if (QString::fromStdString(identity.city).trimmed().isEmpty())
        return std::nullopt;
    const auto& country = identity.countryCode;
    // Compared byte by byte, without regard to locale: "NO" passes, "no" and "NOR" do not.
    if (country.size() != 2 || country[0] < 'A' || country[0] > 'Z' || country[1] < 'A' || country[1] > 'Z')
        return std::nullopt;
    return RestoredInstalledTunnelRegion{identity.region, identity.city, identity.countryCode};
}

} // namespace korvel
