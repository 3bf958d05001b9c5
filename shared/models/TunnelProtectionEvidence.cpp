#include "shared/models/TunnelProtectionEvidence.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelProtectionEvidenceItem, each named once.
constexpr auto tunnelProtectionEvidenceItemMembers = std::tuple{
    modelcoding::required("id", &TunnelProtectionEvidenceItem::id),
    modelcoding::required("state", &TunnelProtectionEvidenceItem::state),
    modelcoding::required("enforced", &TunnelProtectionEvidenceItem::enforced),
    modelcoding::required("customerVisibleClaim", &TunnelProtectionEvidenceItem::customerVisibleClaim),
    modelcoding::required("requiredReleaseEvidence", &TunnelProtectionEvidenceItem::requiredReleaseEvidence),
};

TunnelProtectionEvidenceItem TunnelProtectionEvidenceItem::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelProtectionEvidenceItem>(json, tunnelProtectionEvidenceItemMembers);
}

JsonValue TunnelProtectionEvidenceItem::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelProtectionEvidenceItemMembers);
}

// The JSON members of TunnelProtectionEvidence, each named once.
constexpr auto tunnelProtectionEvidenceMembers = std::tuple{
    modelcoding::required("privacyScope", &TunnelProtectionEvidence::privacyScope),
    modelcoding::required("publicClaimLevel", &TunnelProtectionEvidence::publicClaimLevel),
    modelcoding::required("items", &TunnelProtectionEvidence::items),
    modelcoding::required("releaseBlockers", &TunnelProtectionEvidence::releaseBlockers),
};

TunnelProtectionEvidence TunnelProtectionEvidence::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelProtectionEvidence>(json, tunnelProtectionEvidenceMembers);
}

JsonValue TunnelProtectionEvidence::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelProtectionEvidenceMembers);
}

} // namespace korvel
