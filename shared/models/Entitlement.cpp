/*
 * Maps an account's entitlement to and from JSON through one member table shared by decode and
 * encode. The period end and the App Store flag may be absent; a missing plan, status, source,
 * account or device limit makes decoding fail, so no default is mistaken for a reported value.
 */
#include "shared/models/Entitlement.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of Entitlement, each named once.
constexpr auto entitlementMembers = std::tuple{
    modelcoding::required("accountId", &Entitlement::accountId),
    modelcoding::required("plan", &Entitlement::plan),
    modelcoding::required("status", &Entitlement::status),
    modelcoding::required("deviceLimit", &Entitlement::deviceLimit),
    modelcoding::optional("currentPeriodEndsAt", &Entitlement::currentPeriodEndsAt, modelcoding::isoDate),
    modelcoding::required("source", &Entitlement::source),
    modelcoding::optional("appStorePurchaseActive", &Entitlement::appStorePurchaseActive),
};

Entitlement Entitlement::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<Entitlement>(json, entitlementMembers);
}

JsonValue Entitlement::encode() const
{
    return modelcoding::encodeRecord(*this, entitlementMembers);
}

} // namespace korvel
