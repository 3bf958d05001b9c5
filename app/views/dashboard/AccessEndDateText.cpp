#include "app/views/dashboard/AccessEndDateText.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "platform/text/Text.h"

namespace korvel {

std::string accessEndDateText(Date end, bool isTrial, std::string_view timeZoneId)
{
    const AppLanguage language = appLanguage::current();
    const std::string code = text::lowercased(rawValue(language));
    const char* locale = "en";
    if (text::hasPrefix(code, "ja"))
        locale = "ja";
    else if (text::hasPrefix(code, "zh"))
        locale = "zh-Hans";
    const AppCopy& copy = AppCopy::forLanguage(language);
    return std::string(isTrial ? copy.trialEndsPrefix : copy.accessUntilPrefix) +
           text::abbreviatedDate(end, locale, isTrial, timeZoneId);
}

} // namespace korvel
