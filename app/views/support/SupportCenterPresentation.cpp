/*
 * Turns the account's service status into the short texts the support centre shows. Both summaries
 * first handle a missing status, then an applied credit through one shared helper, and only then
 * differ: one goes on to the refund, the other to whether a credit is available. The overloads
 * without a date take the time from the shared clock, while those with one give the same answer
 * for the same moment.
 */
#include "app/views/support/SupportCenterPresentation.h"

#include "app/views/support/SupportCenterBackend.h"
#include "platform/concurrency/Clocks.h"

namespace korvel {

namespace {

// The text of an applied credit, which wins over everything else the status says; none for no credit. An end
// equal to now counts as ended, and an ended credit never shows its hours.
std::optional<std::string> appliedCreditText(const SupportCenterPresentation& presentation, Date now)
{
    // Needs serviceStatus to hold a value; both callers test that first.
    const ServiceCreditStatus& credit = presentation.serviceStatus->serviceCredit;
    if (credit.status != ServiceCreditPublicStatus::applied)
        return std::nullopt;
    if (!credit.isCurrentlyApplied(now))
        return std::string(presentation.copy.serviceCreditExpired);
    return presentation.serviceCreditHoursText(credit.hours);
}

} // namespace

SupportCenterPresentation SupportCenterPresentation::make(const SupportCenterInputs& inputs)
{
    // Fills the members by position, so the order here must match their declaration. The other
    // inputs are not used.
    return {AppCopy::current(), inputs.clientExperience, inputs.serviceStatus};
}

std::string SupportCenterPresentation::serviceCreditHoursText(std::optional<std::int64_t> hours) const
{
    std::string text(copy.serviceCreditApplied);
    // Tests whether hours are present, not their value: 24 adds " 24h", 0 still adds " 0h", and no
    // value leaves the plain text.
    if (hours) {
        // Appended piece by piece: GCC 12 at -O3 reports a bogus overflow for a concatenated temporary.
        text += ' ';
        text += std::to_string(*hours);
        text += 'h';
    }
    return text;
}

std::string SupportCenterPresentation::serviceStatusSummary(Date now) const
{
    if (!serviceStatus)
        return std::string(copy.serviceStatusUnavailable);
    // Must come before the refund: with a credit applied and a refund requested, only the credit
    // text shows.
    if (auto applied = appliedCreditText(*this, now))
        return *applied;
    return refundText(copy, serviceStatus->refund.status, copy.serviceAllGood);
}

// The caller supplies the text for no refund, so the same mapping can serve places that word that
// case differently. The result is an owned string and does not depend on the views passed in.
std::string SupportCenterPresentation::refundText(const AppCopy& copy, RefundPublicStatus status,
                                                  std::string_view whenNone)
{
    switch (status) {
    case RefundPublicStatus::none:
        return std::string(whenNone);
    case RefundPublicStatus::requested:
        return std::string(copy.serviceRefundRequested);
    case RefundPublicStatus::processing:
        return std::string(copy.serviceRefundProcessing);
    case RefundPublicStatus::approved:
        return std::string(copy.serviceRefundApproved);
    case RefundPublicStatus::rejected:
        return std::string(copy.serviceRefundRejected);
    case RefundPublicStatus::completed:
        // Goes on to the return below, which also answers for a value outside the enumeration.
        break;
    }
    return std::string(copy.serviceRefundCompleted);
}

std::string SupportCenterPresentation::serviceStatusSummary() const
{
    return serviceStatusSummary(Clocks::shared().wallNow());
}

std::string SupportCenterPresentation::serviceCreditSummary(Date now) const
{
    if (!serviceStatus)
        return std::string(copy.serviceStatusUnavailable);
    if (auto applied = appliedCreditText(*this, now))
        return *applied;
    // The refund plays no part here: with one pending and no credit applied or available, this
    // still gives serviceAllGood.
    return std::string(serviceStatus->serviceCredit.available ? copy.serviceCreditAvailable : copy.serviceAllGood);
}

std::string SupportCenterPresentation::serviceCreditSummary() const
{
    return serviceCreditSummary(Clocks::shared().wallNow());
}

} // namespace korvel
