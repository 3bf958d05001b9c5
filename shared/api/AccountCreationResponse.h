#pragma once

#include "shared/models/Entitlement.h"

#include "platform/json/Json.h"

#include <string>

namespace korvel {

// The reply of the account creation.
struct AccountCreationResponse {
    std::string accountId;
    std::string appStoreAccountToken;
    std::string accountAccessToken;
    Entitlement entitlement;

    static AccountCreationResponse decode(const JsonValue& value);
};

} // namespace korvel
