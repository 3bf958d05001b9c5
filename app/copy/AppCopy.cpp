/*
 * Serves the general interface texts by language and by field name. Expanding the header's field
 * list gives both the assignments that fill a record from JSON and a constant table that pairs
 * each name with its member. Lookup by name walks that table and reads the matching member from
 * the record it was called on, so one table serves the records of all languages.
 */
#include "app/copy/AppCopy.h"

#include "app/copy/AppTexts.h"

namespace korvel {

const AppCopy& AppCopy::forLanguage(AppLanguage language)
{
    return AppTexts::recordFor<AppCopy>(language);
}

// Reads the language setting anew on each call and keeps nothing between calls. A caller that
// stores the returned reference goes on showing the earlier language after a change.
const AppCopy& AppCopy::current()
{
    return forLanguage(appLanguage::current());
}

AppCopy AppCopy::decode(const JsonValue& texts)
{
    // The views start empty and are assigned one after another in list order. If reading a field
    // throws, the function leaves before its return, so no caller receives a half-filled record.
    AppCopy copy;
// One identifier serves as both member and key: X(connectTab) becomes copy.connectTab =
// AppTexts::text(texts, "connectTab"). The # operator makes the string from the spelling in the
// list, so upper and lower case must agree with the language file.
#define KORVEL_READ_TEXT(name) copy.name = AppTexts::text(texts, #name);
    KORVEL_APP_COPY_FIELDS(KORVEL_READ_TEXT)
#undef KORVEL_READ_TEXT
    return copy;
}

// Does a linear search with an exact, case-sensitive comparison. "connectTab" matches at the first
// entry, "favoriteRemoveLabel" at the last, and "ConnectTab" passes through the whole table and
// gives nullopt.
std::optional<std::string_view> AppCopy::text(std::string_view fieldName) const
{
    // One table rather than a test per field: the record has almost three hundred.
    using Field = std::string_view AppCopy::*;
    // Pairs a field's name with a pointer to the member. The pointer names a position in AppCopy
    // rather than a text, so an entry holds nothing that belongs to one language.
    struct Named {
        std::string_view name;
        Field field;
    };
// X(ready) becomes Named{"ready", &AppCopy::ready},. Since the name and the member come from the
// same token, an entry cannot pair a name with the wrong member.
#define KORVEL_FIELD_ENTRY(name) Named{#name, &AppCopy::name},
    // Built at compile time and shared by all calls, so a lookup costs no setup and the table
    // needs no guard for first use from several threads.
    static constexpr Named fields[] = {KORVEL_APP_COPY_FIELDS(KORVEL_FIELD_ENTRY)};
#undef KORVEL_FIELD_ENTRY
    // The first match ends the search, and there can be no second one: a name listed twice would
    // declare the same member twice in AppCopy, which does not compile.
    for (const Named& entry : fields)
        if (entry.name == fieldName)
            return this->*entry.field;
    return std::nullopt;
}

} // namespace korvel
