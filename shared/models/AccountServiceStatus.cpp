/*
 * Converts the account's service credit, refund and support status to and from JSON, and decides
 * whether a credit counts at a given moment. Each record has one member table that both its decode
 * and its encode use, so a member added to a table takes part in both directions at once. The
 * account record's table refers to the three smaller records as members.
 */
#include "shared/models/AccountServiceStatus.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of ServiceCreditStatus, each named once.
constexpr auto serviceCreditStatusMembers = std::tuple{
    modelcoding::required("available", &ServiceCreditStatus::available),
    modelcoding::required("status", &ServiceCreditStatus::status),
    modelcoding::optional("hours", &ServiceCreditStatus::hours),
    modelcoding::optional("currentPeriodEndsAt", &ServiceCreditStatus::currentPeriodEndsAt, modelcoding::isoDate),
    modelcoding::optional("updatedAt", &ServiceCreditStatus::updatedAt, modelcoding::isoDate),
};

// A field missing from the table is neither read nor written, so a new field in the struct needs
// an entry there too.
ServiceCreditStatus ServiceCreditStatus::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<ServiceCreditStatus>(json, serviceCreditStatusMembers);
}

JsonValue ServiceCreditStatus::encode() const
{
    return modelcoding::encodeRecord(*this, serviceCreditStatusMembers);
}

// The JSON members of RefundStatus, each named once.
constexpr auto refundStatusMembers = std::tuple{
    modelcoding::required("status", &RefundStatus::status),
    modelcoding::optional("source", &RefundStatus::source),
    modelcoding::optional("updatedAt", &RefundStatus::updatedAt, modelcoding::isoDate),
};

RefundStatus RefundStatus::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<RefundStatus>(json, refundStatusMembers);
}

JsonValue RefundStatus::encode() const
{
    return modelcoding::encodeRecord(*this, refundStatusMembers);
}

// The JSON members of SupportServiceStatus, each named once.
constexpr auto supportServiceStatusMembers = std::tuple{
    modelcoding::required("canSendDiagnostics", &SupportServiceStatus::canSendDiagnostics),
    modelcoding::required("privacy", &SupportServiceStatus::privacy),
};

SupportServiceStatus SupportServiceStatus::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<SupportServiceStatus>(json, supportServiceStatusMembers);
}

JsonValue SupportServiceStatus::encode() const
{
    return modelcoding::encodeRecord(*this, supportServiceStatusMembers);
}

// The JSON members of AccountServiceStatus, each named once.
constexpr auto accountServiceStatusMembers = std::tuple{
    modelcoding::required("accountId", &AccountServiceStatus::accountId),
    modelcoding::required("serviceCredit", &AccountServiceStatus::serviceCredit),
    modelcoding::required("refund", &AccountServiceStatus::refund),
    modelcoding::required("support", &AccountServiceStatus::support),
};

// The three nested records are required members, while inside them details such as hours, source
// and the dates are optional.
AccountServiceStatus AccountServiceStatus::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<AccountServiceStatus>(json, accountServiceStatusMembers);
}

JsonValue AccountServiceStatus::encode() const
{
    return modelcoding::encodeRecord(*this, accountServiceStatusMembers);
}

// Only the status and the period end decide; available and hours have no influence on the result.
// The caller supplies the moment, so the answer can change between calls while the record stays
// the same.
bool ServiceCreditStatus::isCurrentlyApplied(Date now) const
{
    if (status != ServiceCreditPublicStatus::applied)
        return false;
    // An applied credit without a period end is open-ended and counts at any moment.
    if (!currentPeriodEndsAt)
        return true;
    // With an end of 12:00:00, a check at 11:59:59 gives true and one at 12:00:00 gives false.
    return *currentPeriodEndsAt > now;
}

} // namespace korvel
