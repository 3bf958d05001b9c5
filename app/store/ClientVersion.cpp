#include "app/store/ClientVersion.h"

#include "app/copy/AppLanguage.h"
#include "platform/bundle/Bundle.h"
#include "platform/text/Text.h"

#include <string_view>

namespace korvel {

namespace {

// ICU's number categories: decimal digit, letter number, other number.
bool isNumericCharacter(char32_t c)
{
    int category = text::generalCategory(c);
    return category == 9 || category == 10 || category == 11;
}

} // namespace

std::optional<std::string> currentClientVersion()
{
    return normalizedClientVersion(platform::Bundle::main().stringValue("CFBundleShortVersionString"));
}

std::optional<std::string> normalizedClientVersion(const std::optional<std::string>& version)
{
    if (!version)
        return std::nullopt;
    std::string trimmed = text::trimmingWhitespaceAndNewlines(*version);
    if (trimmed.empty())
        return std::nullopt;
    std::size_t start = 0;
    while (true) {
        std::size_t end = trimmed.find('.', start);
        std::string_view part(trimmed.data() + start, (end == std::string::npos ? trimmed.size() : end) - start);
        if (part.empty())
            return std::nullopt;
        for (char32_t c : text::codePoints(part)) {
            if (!isNumericCharacter(c))
                return std::nullopt;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return trimmed;
}

LocaleCode contentLanguage(AppLanguage language)
{
    switch (language) {
    case AppLanguage::simplifiedChinese:
        return LocaleCode::zh;
    case AppLanguage::english:
        return LocaleCode::en;
    case AppLanguage::japanese:
        return LocaleCode::ja;
    }
    return LocaleCode::en;
}

LocaleCode currentContentLanguage()
{
    return contentLanguage(appLanguage::current());
}

} // namespace korvel
