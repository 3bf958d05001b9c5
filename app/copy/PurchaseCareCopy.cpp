/*
 * Decodes the purchase guidance texts of a language and finds single ones by field name, with both
 * steps generated from the header's field list.
 */
#include "app/copy/PurchaseCareCopy.h"

#include "app/copy/AppTexts.h"

namespace korvel {

const PurchaseCareCopy& PurchaseCareCopy::forLanguage(AppLanguage language)
{
    return AppTexts::recordFor<PurchaseCareCopy>(language);
}

PurchaseCareCopy PurchaseCareCopy::decode(const JsonValue& texts)
{
    PurchaseCareCopy copy;
// Copies a view, not characters, so texts must outlive the returned record.
#define KORVEL_READ_TEXT(name) copy.name = AppTexts::text(texts, #name);
    KORVEL_PURCHASE_CARE_COPY_FIELDS(KORVEL_READ_TEXT)
#undef KORVEL_READ_TEXT
    return copy;
}

// Compares the name with each field in turn; an unknown name gives nullopt, not an error.
std::optional<std::string_view> PurchaseCareCopy::text(std::string_view fieldName) const
{
#define KORVEL_FIELD_TEXT(name)                                                                                        \
    if (fieldName == #name)                                                                                            \
        return name;
    KORVEL_PURCHASE_CARE_COPY_FIELDS(KORVEL_FIELD_TEXT)
#undef KORVEL_FIELD_TEXT
    return std::nullopt;
}

} // namespace korvel
