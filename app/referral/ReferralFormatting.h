#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The quotient amount / scale as a plain decimal text ("-12.5"), computed on decimal digits. The amount is read
// from its leading number (optional sign, digits, optional "." and digits); text that does not begin with one
// reads as 0. Nothing for a scale of 0. A quotient that does not end within 40 fraction digits carries a last
// non-zero digit, so rounding it to fewer digits rounds as the exact value would.
std::optional<std::string> decimalQuotient(std::string_view amount, std::int64_t scale);

// A sum of money as shown: amount / scale in the currency, in the locale's currency format with ties to even
// (the system locale when localeTag is empty). "—" for a scale of 0; the plain decimal, a blank and the code when
// the locale data cannot format the currency.
std::string formatMoney(std::string_view amount, std::int64_t scale, std::string_view currency,
                        std::string_view localeTag = {});

// An ISO 8601 internet date-time with fractional seconds as an abbreviated calendar date in the system locale
// and time zone (or the given ones); "—" when the text does not read.
std::string referralDateText(std::string_view isoDateTime, std::string_view localeTag = {},
                             std::string_view timeZoneId = {});

inline constexpr std::string_view referralMissingValue = "\u2014";

} // namespace korvel
