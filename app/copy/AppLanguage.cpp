/*
 * Settles which interface language applies by trying a stored raw value first, then the first
 * preferred system tag, then English. The current language is worked out again on each call and
 * nothing is cached here, so a changed stored value takes effect at the next call.
 */
#include "app/copy/AppLanguage.h"

#include "app/copy/AppCopy.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/text/Text.h"

#include <QLocale>

namespace korvel::appLanguage {

std::string_view displayName(AppLanguage language)
{
    return AppCopy::forLanguage(language).languageName;
}

AppLanguage resolve(const std::optional<std::string>& stored, const std::vector<std::string>& preferredLanguages)
{
    if (stored) {
        // An unrecognised stored value is not an error: it falls through to the preferred tags.
        if (auto language = fromRawValue<AppLanguage>(*stored))
            return *language;
    }
    if (preferredLanguages.empty())
        return AppLanguage::english;
    // Lowercasing makes the prefix test ignore case, so "ZH-Hant-TW" becomes "zh-hant-tw" and
    // gives simplifiedChinese.
    const std::string first = text::lowercased(preferredLanguages.front());
    if (first.starts_with("zh"))
        return AppLanguage::simplifiedChinese;
    if (first.starts_with("ja"))
        return AppLanguage::japanese;
    return AppLanguage::english;
}

std::vector<std::string> preferredSystemLanguages()
{
    std::vector<std::string> tags;
    for (const auto& language : QLocale::system().uiLanguages()) {
        QString tag = language;
        tag.replace(u'_', u'-');
        tags.push_back(tag.toStdString());
    }
    return tags;
}

AppLanguage current()
{
    // Asked for by every font and text of the window: the system's languages are read only when no language is
    // stored.
    const auto stored = platform::UserDefaults::standard().string(preferences::appLanguage.key);
    // Checked before calling resolve because its argument, the system language list, would be
    // built first even when unused.
    if (stored)
        if (auto language = fromRawValue<AppLanguage>(*stored))
            return *language;
    return resolve(stored, preferredSystemLanguages());
}

} // namespace korvel::appLanguage
