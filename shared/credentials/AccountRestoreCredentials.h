#pragma once

#include <optional>
#include <string>

namespace korvel {

// What the user typed to sign in to an existing account; exists only with trimmed values of allowed length.
struct AccountRestoreCredentials {
    std::string supportCode;
    std::string recoveryKey;

    // Trims white space and line breaks; the support code must count 8 to 80 characters and the recovery key
    // 16 to 160 (user-perceived characters).
    static std::optional<AccountRestoreCredentials> make(const std::string& supportCode,
                                                         const std::string& recoveryKey);
    bool operator==(const AccountRestoreCredentials&) const = default;
};

} // namespace korvel
