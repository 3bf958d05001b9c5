/*
 * Looks up the referral centre's texts by key and turns failed requests into one of them. A table
 * is filled in the order of its key list, and lookup uses a key's position there as the index into
 * the texts. Error texts go through the same lookup, with the service's error code serving as the
 * key.
 */
#include "app/referral/ReferralTexts.h"

#include "app/copy/AppTexts.h"
#include "shared/models/KorvelAPIError.h"

#include <algorithm>

namespace korvel {

namespace {

// Each code here is also a row key. One added without a row would be shown to the person as the
// raw code.
constexpr std::string_view serviceErrorCodes[] = {"referral_code_unavailable", "referral_link_expired",
                                                  "first_purchase_already_completed",
                                                  "referral_code_provider_unavailable"};

} // namespace

const ReferralTextTable& ReferralTextTable::forLanguage(AppLanguage language)
{
    return AppTexts::recordFor<ReferralTextTable>(language);
}

ReferralTextTable ReferralTextTable::decode(const JsonValue& section)
{
    ReferralTextTable table;
    // The table stores views, so the characters behind them must outlive it.
    for (std::size_t i = 0; i < fieldCount; ++i)
        table.texts[i] = AppTexts::text(section, fieldNames[i]);
    return table;
}

std::optional<std::string_view> ReferralTextTable::text(std::string_view key) const
{
    const auto* found = std::find(std::begin(fieldNames), std::end(fieldNames), key);
    if (found == std::end(fieldNames))
        return std::nullopt;
    return texts[std::size_t(found - std::begin(fieldNames))];
}

std::string referralText(std::string_view key, AppLanguage language)
{
    return std::string(ReferralTextTable::forLanguage(language).text(key).value_or(key));
}

std::string referralText(std::string_view key)
{
    return referralText(key, appLanguage::current());
}

std::string referralErrorText(const std::exception_ptr& error, AppLanguage language)
{
    // Rethrowing is how the type behind the pointer is learnt. A null pointer throws nothing and
    // reaches the general text below, as do foreign exceptions and unlisted codes.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const KorvelAPIError& apiError) {
        if (apiError.kind() == KorvelAPIError::Case::requestFailed) {
            const std::string& code = apiError.code();
            if (std::find(std::begin(serviceErrorCodes), std::end(serviceErrorCodes), code) !=
                std::end(serviceErrorCodes))
                return referralText(code, language);
        }
    } catch (...) {
    }
    return referralText("error", language);
}

std::string referralErrorText(const std::exception_ptr& error)
{
    return referralErrorText(error, appLanguage::current());
}

} // namespace korvel
