/*
 * Builds the line saying when a trial or access ends. The lowercased language tag selects prefix
 * and date locale together, so both are in one language; tags starting with neither "ja" nor "zh"
 * get English.
 */
#include "app/views/AccessEndDateText.h"

#include "app/copy/AppLanguage.h"
#include "platform/text/Text.h"

namespace korvel {

std::string accessEndDateText(Date end, bool isTrial, std::string_view timeZoneId)
{
    const std::string code = text::lowercased(rawValue(appLanguage::current()));
    const char* locale = "en";
    const char* prefix = isTrial ? "Trial ends " : "Access until ";
    if (text::hasPrefix(code, "ja")) {
        locale = "ja";
        prefix = isTrial ? "体験期限：" : "利用期限：";
    } else if (text::hasPrefix(code, "zh")) {
        locale = "zh-Hans";
        prefix = isTrial ? "体验至 " : "有效期至 ";
    }
    return prefix + text::abbreviatedDate(end, locale, isTrial, timeZoneId);
}

} // namespace korvel
