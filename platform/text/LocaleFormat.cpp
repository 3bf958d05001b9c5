/*
 * Turns decimal amounts and dates into display text through ICU, and reports the process's default
 * locale as a language tag. Both formatters resolve their tag through localeForTag, so an empty
 * tag means the default locale and an unusable one the root locale. A failed currency format comes
 * back as nothing, while a missing date formatter throws.
 */
#include "platform/text/LocaleFormat.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

namespace korvel::text {

namespace {

icu::Locale localeForTag(std::string_view tag)
{
    if (tag.empty())
        return icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(std::string(tag), status);
    if (U_FAILURE(status) || locale.isBogus())
        return icu::Locale::getRoot();
    return locale;
}

std::string utf8(const icu::UnicodeString& u)
{
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The length counts bytes: a single three-byte character has the right size but fails the letter
// check.
bool isCurrencyCode(std::string_view code)
{
    if (code.size() != 3)
        return false;
    for (char c : code) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

} // namespace

std::string systemLocaleTag()
{
    UErrorCode status = U_ZERO_ERROR;
    std::string tag = icu::Locale::getDefault().toLanguageTag<std::string>(status);
    return U_SUCCESS(status) ? tag : std::string("en-US");
}

std::optional<std::string> formatCurrencyDecimal(std::string_view decimal, std::string_view currencyCode,
                                                 std::string_view localeTag)
{
    if (!isCurrencyCode(currencyCode))
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString code = icu::UnicodeString::fromUTF8(currencyCode);
    icu::CurrencyUnit unit(code.getTerminatedBuffer(), status);
    if (U_FAILURE(status))
        return std::nullopt;
    // Ties go to the even digit: with two fraction digits "2.345" gives 2.34 and "2.355" gives
    // 2.36. The ties are exact because the digits stay decimal.
    const auto formatter =
        icu::number::NumberFormatter::withLocale(localeForTag(localeTag)).unit(unit).roundingMode(UNUM_ROUND_HALFEVEN);
    const std::string digits(decimal);
    auto formatted = formatter.formatDecimal(icu::StringPiece(digits.data(), int32_t(digits.size())), status);
    if (U_FAILURE(status))
        return std::nullopt;
    icu::UnicodeString text = formatted.toString(status);
    if (U_FAILURE(status) || text.isEmpty())
        return std::nullopt;
    return utf8(text);
}

std::string abbreviatedDate(Date date, std::string_view localeTag, std::string_view timeZoneId)
{
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, localeForTag(localeTag)));
    if (!format)
        throw std::runtime_error("ICU date format data is unavailable");
    // The format takes ownership of the zone. ICU does not fail on an unknown id but returns a
    // zone that behaves as GMT.
    if (!timeZoneId.empty())
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneId)));
    icu::UnicodeString out;
    // UDate counts milliseconds since 1970, hence the factor: 1.5 seconds becomes 1500.
    format->format(static_cast<UDate>(date.timeIntervalSince1970() * 1000.0), out);
    return utf8(out);
}

} // namespace korvel::text
