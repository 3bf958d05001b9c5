#pragma once

#include "platform/json/Json.h"
#include "platform/url/URL.h"

#include <string>
#include <vector>

namespace korvel {

// The refund request the service may return with an account deletion, offered to the user until they say it
// is finished.
struct AccountDeletionAppStoreRefundAction {
    std::string provider; // "app_store"
    std::string action;   // "request_refund"
    platform::URL url;    // the platform's report-a-problem address, nothing after the host
    std::vector<std::string> receiptReferences;

    static const char* const reportAProblemURLString;

    // The base rule and at most 64 references (what may be stored after merges).
    bool isValid() const;
    // The base rule and at most 16 references (what one service reply may carry).
    bool isValidProviderResponse() const;

    static AccountDeletionAppStoreRefundAction decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const AccountDeletionAppStoreRefundAction&) const = default;

private:
    bool passesBaseRule() const;
};

} // namespace korvel
