#include "shared/models/TunnelPrivacyPolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelPrivacyPolicy, each named once.
constexpr auto tunnelPrivacyPolicyMembers = std::tuple{
    modelcoding::required("dataPlaneLogging", &TunnelPrivacyPolicy::dataPlaneLogging),
    modelcoding::required("dnsQueryLogging", &TunnelPrivacyPolicy::dnsQueryLogging),
    modelcoding::required("browsingHistoryLogging", &TunnelPrivacyPolicy::browsingHistoryLogging),
    modelcoding::required("sourceIpRetention", &TunnelPrivacyPolicy::sourceIpRetention),
    modelcoding::required("diagnostics", &TunnelPrivacyPolicy::diagnostics),
    modelcoding::required("tunnelLeaseRetention", &TunnelPrivacyPolicy::tunnelLeaseRetention),
    modelcoding::required("leaseExpiryJitter", &TunnelPrivacyPolicy::leaseExpiryJitter),
};

TunnelPrivacyPolicy TunnelPrivacyPolicy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelPrivacyPolicy>(json, tunnelPrivacyPolicyMembers);
}

JsonValue TunnelPrivacyPolicy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelPrivacyPolicyMembers);
}

} // namespace korvel
