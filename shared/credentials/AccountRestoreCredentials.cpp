/*
 * Trims both typed values before measuring them, so surrounding blanks can neither lift a short
 * value over its minimum nor push a long one past its maximum.
 */
#include "shared/credentials/AccountRestoreCredentials.h"

#include "platform/text/Text.h"

namespace korvel {

std::optional<AccountRestoreCredentials> AccountRestoreCredentials::make(const std::string& supportCode,
                                                                         const std::string& recoveryKey)
{
    std::string code = text::trimmingWhitespaceAndNewlines(supportCode);
    std::string key = text::trimmingWhitespaceAndNewlines(recoveryKey);
    // Counts graphemes, not bytes: an accented letter stored in two bytes adds one.
    std::size_t codeLength = text::graphemeCount(code);
    std::size_t keyLength = text::graphemeCount(key);
    if (codeLength < 8 || codeLength > 80)
        return std::nullopt;
    if (keyLength < 16 || keyLength > 160)
        return std::nullopt;
    return AccountRestoreCredentials{std::move(code), std::move(key)};
}

} // namespace korvel
