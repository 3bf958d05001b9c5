#pragma once

#include "platform/json/Json.h"

#include <optional>
#include <string>

namespace korvel {

// The body of every referral and partner POST; only encoded. accountId is always written, every other
// field only when present.
struct ReferralRequest {
    std::string accountId;
    std::optional<std::string> environment;
    std::optional<std::string> code;
    std::optional<std::string> method;
    std::optional<std::string> provider;
    std::optional<std::string> displayName;
    std::optional<std::string> website;
    std::optional<std::string> description;
    std::optional<std::string> email;
    std::optional<bool> termsAccepted;
    std::optional<std::string> payee;
    std::optional<std::string> country;
    std::optional<std::string> details;

    JsonValue encode() const;
};

} // namespace korvel
