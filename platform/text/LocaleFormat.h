#pragma once

#include "platform/types/Date.h"

#include <optional>
#include <string>
#include <string_view>

// Money and dates in the user's system locale (not the interface language), over ICU.
namespace korvel::text {

// The system locale as a BCP 47 tag ("en-US", "de-DE"), from the process environment.
std::string systemLocaleTag();

// A decimal text (optional "-", digits, optional "." and digits; no exponent) as an amount of the currency in
// the locale's currency format, rounded to the currency's usual fraction digits with ties to even. The digits
// reach the formatter as text, never through binary floating point. Nothing when the currency code is not
// three ASCII letters or the locale data cannot format it.
std::optional<std::string> formatCurrencyDecimal(std::string_view decimal, std::string_view currencyCode,
                                                 std::string_view localeTag);

// The calendar date alone in the locale's abbreviated style ("Dec 18, 2026"), in a time zone (IANA id; empty is
// the system's).
std::string abbreviatedDate(Date date, std::string_view localeTag, std::string_view timeZoneId = {});

} // namespace korvel::text
