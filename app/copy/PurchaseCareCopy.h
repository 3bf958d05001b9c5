/*
 * Declares the purchase and refund guidance as a record of text views generated from one field
 * list. That list yields the members, the table of their names and, in the source file, the
 * decoding and the lookup by name. Callers normally start at forLanguage, which decodes a
 * language's section on first use and afterwards returns the same record. Adding a field therefore
 * also means adding its text to every language file, or the first request for a language without
 * it ends the program.
 */
#pragma once

#include "app/copy/AppLanguage.h"
#include "platform/json/Json.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace korvel {

// The support centre's guidance on where access is bought, managed and refunded. Read like AppCopy, from the
// "purchaseCare" object of each language file.
#define KORVEL_PURCHASE_CARE_COPY_FIELDS(X)                                                                            \
    /* Titles by the access's source. */                                                                               \
    X(titleAppStore)                                                                                                   \
    X(titleWeb)                                                                                                        \
    X(titleManual)                                                                                                     \
    X(titleTrial)                                                                                                      \
    X(titleUnknown)                                                                                                    \
    /* The sentence on the source; the web one holds the billing site as %1. */                                        \
    X(sourceAppStore)                                                                                                  \
    X(sourceWeb)                                                                                                       \
    X(sourceManual)                                                                                                    \
    X(sourceTrial)                                                                                                     \
    X(sourceUnknown)                                                                                                   \
    /* The sentence on the refund channel. */                                                                          \
    X(channelAppStore)                                                                                                 \
    X(channelWeb)                                                                                                      \
    X(channelNeutral)                                                                                                  \
    /* Actions. */                                                                                                     \
    X(manageAppleSubscription)                                                                                         \
    X(contactSupport)                                                                                                  \
    X(requestAppleRefund)                                                                                              \
    X(webRefundOptions)                                                                                                \
    X(refundGuidance)                                                                                                  \
    X(termsOfService)

// Holds views only, so copying a record is cheap but does not extend the life of the texts.
// Records from forLanguage point into JSON that AppTexts keeps for the whole process; a record
// decoded from another JsonValue is valid only while that value lives unchanged.
struct PurchaseCareCopy {
#define KORVEL_COPY_MEMBER(name) std::string_view name;
    // Members follow the list's order, as do the entries of fieldNames, so titleAppStore comes
    // first in both.
    KORVEL_PURCHASE_CARE_COPY_FIELDS(KORVEL_COPY_MEMBER)
#undef KORVEL_COPY_MEMBER

#define KORVEL_COPY_NAME(name) #name,
    static constexpr std::string_view fieldNames[] = {KORVEL_PURCHASE_CARE_COPY_FIELDS(KORVEL_COPY_NAME)};
#undef KORVEL_COPY_NAME
    // Counted from the generated table, so it follows the list by itself: five titles, five
    // sources, three channels and six actions give 19.
    static constexpr std::size_t fieldCount = std::size(fieldNames);
    // The section of the language files that holds these texts.
    static constexpr std::string_view textSection = "purchaseCare";

    // A missing or empty text stops the program here, whereas calling decode directly lets the
    // DecodingError reach the caller.
    static const PurchaseCareCopy& forLanguage(AppLanguage language);
    // As AppCopy::decode, for the "purchaseCare" object.
    static PurchaseCareCopy decode(const JsonValue& texts);
    // Returns the text as stored: for "sourceWeb" the %1 is still in it, and AppTexts::filled can
    // put the value in. An unknown name gives nullopt.
    std::optional<std::string_view> text(std::string_view fieldName) const;
};

} // namespace korvel
