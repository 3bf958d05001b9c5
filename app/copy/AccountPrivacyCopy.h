/*
 * Defines the record of account privacy texts from a single field list, so that the members, the
 * table of their names and the code that reads them cannot drift apart. The list takes a macro as
 * its argument and applies it to each field; the struct passes one macro to declare the members
 * and another to spell their names. Shared records come from forLanguage or current, decode makes
 * a record from a JSON object, and text finds a member from its name at run time. The members are
 * views, so a record depends on the storage its texts were read from.
 */
#pragma once

#include "app/copy/AppLanguage.h"
#include "platform/json/Json.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace korvel {

// The texts of the account privacy controls, shared with the deletion confirmation and the settings content. Read
// like AppCopy, from the "accountPrivacy" object of each language file.
#define KORVEL_ACCOUNT_PRIVACY_COPY_FIELDS(X)                                                                          \
    X(privacyPolicy)                                                                                                   \
    X(manageAppleSubscription)                                                                                         \
    X(subscriptionWarning)                                                                                             \
    X(deleteAccount)                                                                                                   \
    X(deleteAccountBody)                                                                                               \
    X(deleteAccountBodyAppStore)                                                                                       \
    X(deleteConfirmation)                                                                                              \
    X(cancel)                                                                                                          \
    X(deleting)                                                                                                        \
    X(cleaning)                                                                                                        \
    X(retryCleanup)                                                                                                    \
    X(deletionSucceeded)                                                                                               \
    X(deletionSucceededAppStore)                                                                                       \
    X(deletionFailed)                                                                                                  \
    X(deletionNeedsAttention)                                                                                          \
    X(requestAppleRefund)                                                                                              \
    X(refundReference)                                                                                                 \
    X(refundCompleted)

// A plain set of string views with no constructor of its own. Copying a record copies pointers and
// lengths, not characters, so a copy depends on the same underlying texts as the original. A
// default-made record has empty views until decode assigns them.
struct AccountPrivacyCopy {
// Turns a list entry into a member declaration: X(cancel) becomes std::string_view cancel;. An
// entry must therefore be a valid C++ identifier, and must differ from the struct's other members
// such as text, current or fieldCount, or the struct does not compile.
#define KORVEL_COPY_MEMBER(name) std::string_view name;
    // Members are declared in list order, the same order as fieldNames below. The helper macro is
    // undefined right after use so that its name can be reused with another body, as AppCopy.h
    // does.
    KORVEL_ACCOUNT_PRIVACY_COPY_FIELDS(KORVEL_COPY_MEMBER)
#undef KORVEL_COPY_MEMBER

#define KORVEL_COPY_NAME(name) #name,
    static constexpr std::string_view fieldNames[] = {KORVEL_ACCOUNT_PRIVACY_COPY_FIELDS(KORVEL_COPY_NAME)};
#undef KORVEL_COPY_NAME
    // Derived from the array, so it follows the list without a number to maintain: the 18 entries
    // give fieldCount 18, with "privacyPolicy" at index 0 and "refundCompleted" at index 17. It
    // has to stay below fieldNames, whose length is known only from its initializer.
    static constexpr std::size_t fieldCount = std::size(fieldNames);
    // The section of the language files that holds these texts.
    static constexpr std::string_view textSection = "accountPrivacy";

    // Returns a reference to the record for the given language, so callers can read several fields
    // without copying it. Unlike current, it does not depend on the language setting, which suits
    // a caller that needs one particular language.
    static const AccountPrivacyCopy& forLanguage(AppLanguage language);
    // For appLanguage::current(); build it each time it is needed.
    static const AccountPrivacyCopy& current();
    // As AppCopy::decode, for the "accountPrivacy" object.
    static AccountPrivacyCopy decode(const JsonValue& texts);
    // Finds a text by its field name when the name is known only at run time; code that knows the
    // field reads the member directly. The result is empty for a name outside the list, so test it
    // before use. The returned view refers to the same characters as the member and stays valid as
    // long as they do.
    std::optional<std::string_view> text(std::string_view fieldName) const;
};

} // namespace korvel
