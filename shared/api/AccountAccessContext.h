#pragma once

#include <optional>
#include <string>

namespace korvel {

// The credentials of one account that a call may send.
struct AccountAccessContext {
    std::string accountId;
    std::optional<std::string> deviceId;
    std::optional<std::string> sessionToken;
    std::optional<std::string> accountAccessToken;

    // A non-empty account access token, or else a non-empty device identifier and session token.
    bool isAuthenticated() const
    {
        if (accountAccessToken && !accountAccessToken->empty())
            return true;
        return deviceId && !deviceId->empty() && sessionToken && !sessionToken->empty();
    }

    bool operator==(const AccountAccessContext&) const = default;
};

} // namespace korvel
