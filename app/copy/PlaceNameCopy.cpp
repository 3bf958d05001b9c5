/*
 * Builds the place and status names of a language from its JSON section and looks them up by field
 * name. The field list macro drives both decoding and lookup, so they cover the same fields.
 */
#include "app/copy/PlaceNameCopy.h"

#include "app/copy/AppTexts.h"

namespace korvel {

const PlaceNameCopy& PlaceNameCopy::forLanguage(AppLanguage language)
{
    return AppTexts::recordFor<PlaceNameCopy>(language);
}

PlaceNameCopy PlaceNameCopy::decode(const JsonValue& texts)
{
    PlaceNameCopy copy;
// The member's name is also its JSON key; one missing or empty text makes the whole decode throw.
#define KORVEL_READ_TEXT(name) copy.name = AppTexts::text(texts, #name);
    KORVEL_PLACE_NAME_COPY_FIELDS(KORVEL_READ_TEXT)
#undef KORVEL_READ_TEXT
    return copy;
}

// Matching is exact and case-sensitive: "losAngeles" is found, "LosAngeles" gives nullopt.
std::optional<std::string_view> PlaceNameCopy::text(std::string_view fieldName) const
{
#define KORVEL_FIELD_TEXT(name)                                                                                        \
    if (fieldName == #name)                                                                                            \
        return name;
    KORVEL_PLACE_NAME_COPY_FIELDS(KORVEL_FIELD_TEXT)
#undef KORVEL_FIELD_TEXT
    return std::nullopt;
}

} // namespace korvel
