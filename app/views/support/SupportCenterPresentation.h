#pragma once

#include "app/copy/AppCopy.h"
#include "platform/types/Date.h"
#include "shared/models/AccountServiceStatus.h"
#include "shared/models/CustomerExperience.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

struct SupportCenterInputs;

// The support centre's texts and the two pieces of account information it shows about the service, as the store
// held them when the value was built. Built afresh for every build of the page; never kept.
struct SupportCenterPresentation {
    AppCopy copy;
    std::optional<CustomerExperience> clientExperience;
    std::optional<AccountServiceStatus> serviceStatus;

    // The texts of the language in force and the store's two values now.
    static SupportCenterPresentation make(const SupportCenterInputs& inputs);

    // The service row's detail line: an applied credit first (ended, with its hours, or alone), then the refund.
    std::string serviceStatusSummary(Date now) const;
    std::string serviceStatusSummary() const;
    // The service-credit line of the service status page.
    std::string serviceCreditSummary(Date now) const;
    std::string serviceCreditSummary() const;
    // The text of a refund status; `none` reads `whenNone`, which differs between the summary and the page.
    static std::string refundText(const AppCopy& copy, RefundPublicStatus status, std::string_view whenNone);
    // The applied-credit text, with " <hours>h" when the hours are known (the same form in every language).
    std::string serviceCreditHoursText(std::optional<std::int64_t> hours) const;
};

} // namespace korvel
