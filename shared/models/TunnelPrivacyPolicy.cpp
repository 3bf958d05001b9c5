#include "shared/models/TunnelPrivacyPolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelPrivacyPolicy TunnelPrivacyPolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelPrivacyPolicy out;
    out.dataPlaneLogging = r.required<std::string>("dataPlaneLogging");
    out.dnsQueryLogging = r.required<std::string>("dnsQueryLogging");
    out.browsingHistoryLogging = r.required<std::string>("browsingHistoryLogging");
    out.sourceIpRetention = r.required<std::string>("sourceIpRetention");
    out.diagnostics = r.required<std::string>("diagnostics");
    out.tunnelLeaseRetention = r.required<std::string>("tunnelLeaseRetention");
    out.leaseExpiryJitter = r.required<std::string>("leaseExpiryJitter");
    return out;
}

JsonValue TunnelPrivacyPolicy::encode() const
{
    modelcoding::ObjectWriter w(7);
    w.set("dataPlaneLogging", dataPlaneLogging);
    w.set("dnsQueryLogging", dnsQueryLogging);
    w.set("browsingHistoryLogging", browsingHistoryLogging);
    w.set("sourceIpRetention", sourceIpRetention);
    w.set("diagnostics", diagnostics);
    w.set("tunnelLeaseRetention", tunnelLeaseRetention);
    w.set("leaseExpiryJitter", leaseExpiryJitter);
    return w.take();
}

} // namespace korvel
