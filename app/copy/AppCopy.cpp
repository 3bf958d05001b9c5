#include "app/copy/AppCopy.h"

#include "app/copy/AppTexts.h"

namespace korvel {

const AppCopy& AppCopy::forLanguage(AppLanguage language)
{
    return AppTexts::recordFor<AppCopy>(language);
}

const AppCopy& AppCopy::current()
{
    return forLanguage(appLanguage::current());
}

AppCopy AppCopy::decode(const JsonValue& texts)
{
    AppCopy copy;
#define KORVEL_READ_TEXT(name) copy.name = AppTexts::text(texts, #name);
    KORVEL_APP_COPY_FIELDS(KORVEL_READ_TEXT)
#undef KORVEL_READ_TEXT
    return copy;
}

std::optional<std::string_view> AppCopy::text(std::string_view fieldName) const
{
#define KORVEL_FIELD_TEXT(name)                                                                                        \
    if (fieldName == #name)                                                                                            \
        return name;
    KORVEL_APP_COPY_FIELDS(KORVEL_FIELD_TEXT)
#undef KORVEL_FIELD_TEXT
    return std::nullopt;
}

} // namespace korvel
