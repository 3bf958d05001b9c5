#include "shared/models/TunnelProtectionEvidence.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelProtectionEvidenceItem TunnelProtectionEvidenceItem::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelProtectionEvidenceItem out;
    out.id = r.required<std::string>("id");
    out.state = r.required<std::string>("state");
    out.enforced = r.required<bool>("enforced");
    out.customerVisibleClaim = r.required<bool>("customerVisibleClaim");
    out.requiredReleaseEvidence = r.required<std::vector<std::string>>("requiredReleaseEvidence");
    return out;
}

JsonValue TunnelProtectionEvidenceItem::encode() const
{
    modelcoding::ObjectWriter w(5);
    w.set("id", id);
    w.set("state", state);
    w.set("enforced", enforced);
    w.set("customerVisibleClaim", customerVisibleClaim);
    w.set("requiredReleaseEvidence", requiredReleaseEvidence);
    return w.take();
}

TunnelProtectionEvidence TunnelProtectionEvidence::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelProtectionEvidence out;
    out.privacyScope = r.required<std::string>("privacyScope");
    out.publicClaimLevel = r.required<std::string>("publicClaimLevel");
    out.items = r.required<std::vector<TunnelProtectionEvidenceItem>>("items");
    out.releaseBlockers = r.required<std::vector<std::string>>("releaseBlockers");
    return out;
}

JsonValue TunnelProtectionEvidence::encode() const
{
    modelcoding::ObjectWriter w(4);
    w.set("privacyScope", privacyScope);
    w.set("publicClaimLevel", publicClaimLevel);
    w.set("items", items);
    w.set("releaseBlockers", releaseBlockers);
    return w.take();
}

} // namespace korvel
