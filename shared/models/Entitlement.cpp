#include "shared/models/Entitlement.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

Entitlement Entitlement::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    Entitlement out;
    out.accountId = r.required<std::string>("accountId");
    out.plan = r.required<PlanCode>("plan");
    out.status = r.required<EntitlementStatus>("status");
    out.deviceLimit = r.required<std::int64_t>("deviceLimit");
    out.currentPeriodEndsAt = modelcoding::optionalDate(r, "currentPeriodEndsAt");
    out.source = r.required<EntitlementSource>("source");
    out.appStorePurchaseActive = r.optional<bool>("appStorePurchaseActive");
    return out;
}

JsonValue Entitlement::encode() const
{
    modelcoding::ObjectWriter w(7);
    w.set("accountId", accountId);
    w.set("plan", plan);
    w.set("status", status);
    w.set("deviceLimit", deviceLimit);
    if (currentPeriodEndsAt)
        w.set("currentPeriodEndsAt", modelcoding::encodeDate(*currentPeriodEndsAt));
    w.set("source", source);
    w.setIfPresent("appStorePurchaseActive", appStorePurchaseActive);
    return w.take();
}

} // namespace korvel
