#pragma once

#include "platform/json/Json.h"
#include "shared/models/LocaleCode.h"

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The client-drawn identity of a new anonymous account. Kept in the credential bundle until the creation is
// confirmed, so an interrupted creation is repeated with exactly the same identity.
struct AccountCreationBinding {
    std::string accountId;            // "kvl_" + 20 symbols of the creation alphabet
    std::string appStoreAccountToken; // lower-case version-4 UUID text
    std::string accountAccessToken;   // "kv_" + 39 symbols of the creation alphabet
    std::string locale;               // "zh", "en" or "ja"
    std::optional<std::string> recoveryEmail;

    static constexpr std::string_view creationAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

    // Draws a new identity for the locale code's text. A failing random source, or a result that fails
    // isValid(), throws KorvelAPIError::invalidResponse().
    static AccountCreationBinding make(std::string_view localeCode, const std::optional<std::string>& recoveryEmail);
    static AccountCreationBinding make(LocaleCode locale, const std::optional<std::string>& recoveryEmail);

    bool isValid() const;
    std::string idempotencyKey() const { return "korvel-account-create:" + appStoreAccountToken; }
    // The service's answer names this identity, and its entitlement this account.
    template <class Response> bool matches(const Response& response) const
    {
        return response.accountId == accountId && response.appStoreAccountToken == appStoreAccountToken &&
               response.accountAccessToken == accountAccessToken && response.entitlement.accountId == accountId;
    }

    static AccountCreationBinding decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const AccountCreationBinding&) const = default;
};

} // namespace korvel
