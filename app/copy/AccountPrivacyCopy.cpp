/*
 * Serves the account privacy texts by language and by field name. The field list macro from the
 * header is expanded once to fill a record from JSON and once to look a field up, so both cover
 * the same fields in the same order. Callers get a shared record through current or forLanguage,
 * which leave the choice of record to AppTexts, while decode builds a new one from parsed texts.
 */
#include "app/copy/AccountPrivacyCopy.h"

#include "app/copy/AppTexts.h"

namespace korvel {

const AccountPrivacyCopy& AccountPrivacyCopy::forLanguage(AppLanguage language)
{
    return AppTexts::recordFor<AccountPrivacyCopy>(language);
}

// Asks for the language on each call, so a language change shows on the next call; a reference
// kept from before still points at the earlier language's record.
const AccountPrivacyCopy& AccountPrivacyCopy::current()
{
    return forLanguage(appLanguage::current());
}

// Builds the record field by field from the JSON object. The result holds views and no characters
// of its own, so returning it by value is cheap but does not extend the life of the texts.
AccountPrivacyCopy AccountPrivacyCopy::decode(const JsonValue& texts)
{
    AccountPrivacyCopy copy;
// The member's spelling is also the JSON key: X(cancel) becomes copy.cancel =
// AppTexts::text(texts, "cancel"). Renaming a field therefore means renaming its key in each
// language file too.
#define KORVEL_READ_TEXT(name) copy.name = AppTexts::text(texts, #name);
    KORVEL_ACCOUNT_PRIVACY_COPY_FIELDS(KORVEL_READ_TEXT)
#undef KORVEL_READ_TEXT
    return copy;
}

// Compares the name with each field in list order and returns at the first match. The comparison
// is exact and case-sensitive: "cancel" gives the cancel text, while "Cancel" or an empty name
// falls through to nullopt.
std::optional<std::string_view> AccountPrivacyCopy::text(std::string_view fieldName) const
{
// Each list entry becomes its own if statement with a return, so X(deleting) expands to a test
// against "deleting" that returns the member deleting. A chain of tests is enough for a list this
// short; AppCopy::text uses a table for its longer one.
#define KORVEL_FIELD_TEXT(name)                                                                                        \
    if (fieldName == #name)                                                                                            \
        return name;
    KORVEL_ACCOUNT_PRIVACY_COPY_FIELDS(KORVEL_FIELD_TEXT)
#undef KORVEL_FIELD_TEXT
    return std::nullopt;
}

} // namespace korvel
