/*
 * Decodes and re-encodes the signed tunnel description through one table that pairs each JSON key
 * with its struct member. The table decides which keys survive the round trip, and the signature
 * depends on that result. The expiry is kept as text and turned into an instant only on request.
 */
#include "shared/tunnel/TunnelConfiguration.h"

#include "shared/models/ModelCoding.h"

#include "platform/text/Text.h"

namespace korvel {

// The JSON members of TunnelConfiguration, each named once.
constexpr auto tunnelConfigurationMembers = std::tuple{
    modelcoding::required("sessionId", &TunnelConfiguration::sessionId),
    modelcoding::required("core", &TunnelConfiguration::core),
    modelcoding::required("coreVersion", &TunnelConfiguration::coreVersion),
    modelcoding::required("nodeId", &TunnelConfiguration::nodeId),
    modelcoding::required("region", &TunnelConfiguration::region),
    modelcoding::required("city", &TunnelConfiguration::city),
    modelcoding::required("countryCode", &TunnelConfiguration::countryCode),
    modelcoding::required("protocol", &TunnelConfiguration::protocol),
    modelcoding::required("expiresAt", &TunnelConfiguration::expiresAt),
    modelcoding::required("coreArtifact", &TunnelConfiguration::coreArtifact),
    modelcoding::required("laneArtifacts", &TunnelConfiguration::laneArtifacts),
    modelcoding::required("configSignature", &TunnelConfiguration::configSignature),
    modelcoding::required("xray", &TunnelConfiguration::xray),
    modelcoding::required("dns", &TunnelConfiguration::dns),
    modelcoding::required("dnsPolicy", &TunnelConfiguration::dnsPolicy),
    modelcoding::required("routePolicy", &TunnelConfiguration::routePolicy),
    modelcoding::required("fallbacks", &TunnelConfiguration::fallbacks),
    modelcoding::required("runtimeLane", &TunnelConfiguration::runtimeLane),
    modelcoding::required("reviewSafeBaseline", &TunnelConfiguration::reviewSafeBaseline),
    modelcoding::required("connectionStrategy", &TunnelConfiguration::connectionStrategy),
    modelcoding::required("resiliencePolicy", &TunnelConfiguration::resiliencePolicy),
    modelcoding::required("privacyPolicy", &TunnelConfiguration::privacyPolicy),
    modelcoding::required("protectionEvidence", &TunnelConfiguration::protectionEvidence),
    modelcoding::required("corePlan", &TunnelConfiguration::corePlan),
    modelcoding::required("selectedRuntime", &TunnelConfiguration::selectedRuntime),
    modelcoding::required("dataPlanePolicy", &TunnelConfiguration::dataPlanePolicy),
    modelcoding::required("nodeSelectionPolicy", &TunnelConfiguration::nodeSelectionPolicy),
    modelcoding::required("coreProfile", &TunnelConfiguration::coreProfile),
};

TunnelConfiguration TunnelConfiguration::decode(const JsonValue& json)
{
    // A key missing from the table is dropped here and cannot reappear in encode(), so a newly
    // signed key needs both a struct member and a table entry.
    return modelcoding::decodeRecord<TunnelConfiguration>(json, tunnelConfigurationMembers);
}

JsonValue TunnelConfiguration::encode() const
{
    // configSignature is in the table too, so the result includes the signature itself beside the
    // values it covers.
    return modelcoding::encodeRecord(*this, tunnelConfigurationMembers);
}

std::optional<Date> TunnelConfiguration::expiresAtDate() const
{
    // Decoding does not test the expiry format, so this is where a bad value shows up and callers
    // must handle an empty result. A time ending in "05.250Z" is accepted, while "05Z" gives none.
    return text::parseISO8601(expiresAt, text::FractionalSeconds::required);
}

} // namespace korvel
