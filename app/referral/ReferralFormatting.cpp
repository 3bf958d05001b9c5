/*
 * Divides money amounts as decimal text, so no binary floating point touches the value. The
 * amount's leading number becomes a digit string with a count of fraction digits, long division by
 * the scale extends that string, and trimming puts the point and sign back. Money formatting hands
 * the result to the locale formatter and falls back to plain text. Dates take a separate path and
 * share only the missing-value dash and the locale default.
 */
#include "app/referral/ReferralFormatting.h"

#include "platform/text/LocaleFormat.h"
#include "platform/text/Text.h"

#include <algorithm>

namespace korvel {

namespace {

constexpr std::size_t extraFractionDigits = 40;
using UInt128 = unsigned __int128;

// The value is digits divided by ten to the power fractionDigits: "12.50" is held as "1250" with
// 2. Empty digits mean that no number was read.
struct LeadingDecimal {
    bool negative = false;
    std::string digits; // integer and fraction digits together
    std::size_t fractionDigits = 0;
};

LeadingDecimal readLeadingDecimal(std::string_view text)
{
    LeadingDecimal out;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        out.negative = text[i] == '-';
        ++i;
    }
    const auto isDigit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    std::size_t integerDigits = 0;
    while (isDigit(i)) {
        out.digits += text[i++];
        ++integerDigits;
    }
    // A point counts with a digit on either side, so "5." and ".5" both read, while a lone "."
    // does not.
    if (i < text.size() && text[i] == '.' && (integerDigits > 0 || isDigit(i + 1))) {
        ++i;
        while (isDigit(i)) {
            out.digits += text[i++];
            ++out.fractionDigits;
        }
    }
    // A sign without digits is dropped here too, so "-" does not come back as a negative value.
    if (out.digits.empty())
        return {};
    return out;
}

std::string trimmedDecimal(bool negative, std::string digits, std::size_t fractionDigits)
{
    // Pads with zeros until at least one integer digit exists: "5" with 3 fraction digits becomes
    // "0005", which splits into "0" and "005".
    if (digits.size() <= fractionDigits)
        digits.insert(0, fractionDigits - digits.size() + 1, '0');
    std::string integer = digits.substr(0, digits.size() - fractionDigits);
    std::string fraction = digits.substr(digits.size() - fractionDigits);
    // For an all-zero integer the search returns npos; the minimum then keeps the last zero
    // instead of erasing everything.
    integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size() - 1));
    fraction.erase(fraction.find_last_not_of('0') == std::string::npos ? 0 : fraction.find_last_not_of('0') + 1);
    // Tested after trimming, so a negative zero loses its sign.
    const bool zero = integer == "0" && fraction.empty();
    return (negative && !zero ? "-" : "") + integer + (fraction.empty() ? "" : "." + fraction);
}

// Digits of value / divisor and whether a remainder was left after the extra fraction digits.
std::pair<std::string, bool> divideDigits(const std::string& digits, UInt128 divisor)
{
    std::string quotient;
    UInt128 remainder = 0;
    // The remainder stays below the divisor, so each step yields one digit from 0 to 9. The
    // divisor can reach 2^63, and ten times such a remainder needs more than 64 bits.
    const auto step = [&](int digit) {
        remainder = remainder * 10 + unsigned(digit);
        quotient += char('0' + int(remainder / divisor));
        remainder %= divisor;
    };
    for (char c : digits)
        step(c - '0');
    // Appended zeros continue the division past the given digits: "1250" by 100 gives "0012" with
    // remainder 50, then one step adds "5".
    for (std::size_t i = 0; i < extraFractionDigits && remainder != 0; ++i)
        step(0);
    return {quotient, remainder != 0};
}

std::optional<std::string> quotientText(std::string_view amount, std::int64_t scale, bool sticky)
{
    if (scale == 0)
        return std::nullopt;
    const LeadingDecimal value = readLeadingDecimal(amount);
    if (value.digits.empty())
        return std::string("0");
    // Adding 1 before negating keeps the lowest 64-bit scale from overflowing; its magnitude,
    // 2^63, fits only the unsigned type.
    const UInt128 divisor = scale < 0 ? static_cast<UInt128>(-(scale + 1)) + 1 : static_cast<UInt128>(scale);
    auto [digits, inexact] = divideDigits(value.digits, divisor);
    // Each digit beyond the input's length is a fraction digit: "12.50" by 100 gives "00125" with
    // 2 + 1 fraction digits, trimmed to "0.125".
    const std::size_t extra = digits.size() - value.digits.size();
    std::size_t fractionDigits = value.fractionDigits + extra;
    // The extra "1" marks a cut-off remainder, so digits that look like an exact tie are not
    // rounded as one.
    if (inexact && sticky) {
        digits += '1';
        ++fractionDigits;
    }
    return trimmedDecimal(value.negative != (scale < 0), std::move(digits), fractionDigits);
}

} // namespace

std::optional<std::string> decimalQuotient(std::string_view amount, std::int64_t scale)
{
    return quotientText(amount, scale, true);
}

std::string formatMoney(std::string_view amount, std::int64_t scale, std::string_view currency,
                        std::string_view localeTag)
{
    const auto quotient = quotientText(amount, scale, true);
    if (!quotient)
        return std::string(referralMissingValue);
    const std::string locale = localeTag.empty() ? text::systemLocaleTag() : std::string(localeTag);
    if (auto formatted = text::formatCurrencyDecimal(*quotient, currency, locale))
        return *formatted;
    // Divided again without the marker digit, which would otherwise be visible here. The result
    // has a value, since a zero scale returned earlier.
    return *quotientText(amount, scale, false) + " " + std::string(currency);
}

std::string referralDateText(std::string_view isoDateTime, std::string_view localeTag, std::string_view timeZoneId)
{
    const auto date = text::parseISO8601(isoDateTime, text::FractionalSeconds::required);
    if (!date)
        return std::string(referralMissingValue);
    const std::string locale = localeTag.empty() ? text::systemLocaleTag() : std::string(localeTag);
    return text::abbreviatedDate(*date, locale, timeZoneId);
}

} // namespace korvel
