#include "shared/models/AccountServiceStatus.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

ServiceCreditStatus ServiceCreditStatus::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    ServiceCreditStatus out;
    out.available = r.required<bool>("available");
    out.status = r.required<ServiceCreditPublicStatus>("status");
    out.hours = r.optional<std::int64_t>("hours");
    out.currentPeriodEndsAt = modelcoding::optionalDate(r, "currentPeriodEndsAt");
    out.updatedAt = modelcoding::optionalDate(r, "updatedAt");
    return out;
}

JsonValue ServiceCreditStatus::encode() const
{
    modelcoding::ObjectWriter w(5);
    w.set("available", available);
    w.set("status", status);
    w.setIfPresent("hours", hours);
    if (currentPeriodEndsAt)
        w.set("currentPeriodEndsAt", modelcoding::encodeDate(*currentPeriodEndsAt));
    if (updatedAt)
        w.set("updatedAt", modelcoding::encodeDate(*updatedAt));
    return w.take();
}

RefundStatus RefundStatus::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    RefundStatus out;
    out.status = r.required<RefundPublicStatus>("status");
    out.source = r.optional<RefundSource>("source");
    out.updatedAt = modelcoding::optionalDate(r, "updatedAt");
    return out;
}

JsonValue RefundStatus::encode() const
{
    modelcoding::ObjectWriter w(3);
    w.set("status", status);
    w.setIfPresent("source", source);
    if (updatedAt)
        w.set("updatedAt", modelcoding::encodeDate(*updatedAt));
    return w.take();
}

SupportServiceStatus SupportServiceStatus::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    SupportServiceStatus out;
    out.canSendDiagnostics = r.required<bool>("canSendDiagnostics");
    out.privacy = r.required<std::string>("privacy");
    return out;
}

JsonValue SupportServiceStatus::encode() const
{
    modelcoding::ObjectWriter w(2);
    w.set("canSendDiagnostics", canSendDiagnostics);
    w.set("privacy", privacy);
    return w.take();
}

AccountServiceStatus AccountServiceStatus::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    AccountServiceStatus out;
    out.accountId = r.required<std::string>("accountId");
    out.serviceCredit = r.required<ServiceCreditStatus>("serviceCredit");
    out.refund = r.required<RefundStatus>("refund");
    out.support = r.required<SupportServiceStatus>("support");
    return out;
}

JsonValue AccountServiceStatus::encode() const
{
    modelcoding::ObjectWriter w(4);
    w.set("accountId", accountId);
    w.set("serviceCredit", serviceCredit);
    w.set("refund", refund);
    w.set("support", support);
    return w.take();
}

bool ServiceCreditStatus::isCurrentlyApplied(Date now) const
{
    if (status != ServiceCreditPublicStatus::applied)
        return false;
    if (!currentPeriodEndsAt)
        return true;
    return *currentPeriodEndsAt > now;
}

} // namespace korvel
