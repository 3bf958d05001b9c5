/*
 * Searches text with ICU's collation-based string search, so letters match as the given language
 * compares them. When the collator or the search cannot be set up, it falls back to the folded
 * substring search of Text.cpp.
 */
#include "platform/text/LocalizedSearch.h"

#include "platform/text/Text.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stsearch.h>
#include <unicode/tblcoll.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

namespace korvel::text {

namespace {

icu::UnicodeString unicode(std::string_view s)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
}

icu::Locale locale(std::string_view tag)
{
    std::string bcp47(tag);
    // Language tags separate their parts with "-", so "zh_Hans" is read as "zh-Hans" instead of
    // ending up as the root locale.
    for (char& c : bcp47) {
        if (c == '_')
            c = '-';
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale result = icu::Locale::forLanguageTag(bcp47, status);
    return U_SUCCESS(status) && !result.isBogus() ? result : icu::Locale::getRoot();
}

} // namespace

bool localizedStandardContains(std::string_view haystack, std::string_view needle, std::string_view localeTag)
{
    if (needle.empty() || haystack.empty())
        return false;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale(localeTag), status));
    // StringSearch needs a rule-based collator and does not own it; the unique_ptr is declared
    // before the search and so outlives it.
    auto* rules = dynamic_cast<icu::RuleBasedCollator*>(collator.get());
    if (U_FAILURE(status) || rules == nullptr)
        return containsIgnoringCaseAndDiacritics(haystack, needle);
    rules->setStrength(icu::Collator::PRIMARY);
    icu::StringSearch search(unicode(needle), unicode(haystack), rules, nullptr, status);
    if (U_FAILURE(status))
        return containsIgnoringCaseAndDiacritics(haystack, needle);
    const int32_t found = search.first(status);
    return U_SUCCESS(status) && found != USEARCH_DONE;
}

} // namespace korvel::text
