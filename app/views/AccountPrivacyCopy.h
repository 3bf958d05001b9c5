#pragma once

#include "app/views/AppLanguage.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace korvel {

// The texts of the account privacy controls, shared with the deletion confirmation and the settings content.
struct AccountPrivacyCopy {
    std::string_view privacyPolicy;
    std::string_view manageAppleSubscription;
    std::string_view subscriptionWarning;
    std::string_view deleteAccount;
    std::string_view deleteAccountBody;
    std::string_view deleteConfirmation;
    std::string_view cancel;
    std::string_view deleting;
    std::string_view cleaning;
    std::string_view retryCleanup;
    std::string_view deletionSucceeded;
    std::string_view deletionFailed;
    std::string_view deletionNeedsAttention;
    std::string_view requestAppleRefund;
    std::string_view refundReference;
    std::string_view refundCompleted;

    static constexpr std::size_t fieldCount = 16;
    using Field = std::pair<std::string_view, std::string_view AccountPrivacyCopy::*>;

    static const AccountPrivacyCopy& forLanguage(AppLanguage language);
    // For appLanguage::current(); build it each time it is needed.
    static const AccountPrivacyCopy& current();
    static const std::array<Field, fieldCount>& fields();
};

static_assert(sizeof(AccountPrivacyCopy) == AccountPrivacyCopy::fieldCount * sizeof(std::string_view));

} // namespace korvel
