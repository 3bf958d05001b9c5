#pragma once

#include "shared/credentials/PreferenceList.h"
#include "shared/models/RawValueEnum.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The interface language. Declaration order is the order of the picker's rows.
enum class AppLanguage { simplifiedChinese, english, japanese };

template <> struct RawValues<AppLanguage> {
    static constexpr std::string_view typeName = "AppLanguage";
    static constexpr std::pair<AppLanguage, std::string_view> cases[] = {
        {AppLanguage::simplifiedChinese, "zh-Hans"},
        {AppLanguage::english, "en"},
        {AppLanguage::japanese, "ja"},
    };
};

namespace appLanguage {

// The language's name in itself; the same in every interface language.
std::string_view displayName(AppLanguage language);

// The identity used in lists: the raw value.
inline std::string_view id(AppLanguage language)
{
    return rawValue(language);
}

// A stored exact raw value wins; otherwise only the first preferred tag counts ("zh..." Chinese, "ja..." Japanese,
// anything else or nothing English).
AppLanguage resolve(const std::optional<std::string>& stored, const std::vector<std::string>& preferredLanguages);

// The operating system's preferred language tags, most preferred first ("en-US", "zh-Hans-CN").
std::vector<std::string> preferredSystemLanguages();

// The language in force: read anew from the standard defaults and the system languages on every call.
AppLanguage current();

} // namespace appLanguage
} // namespace korvel
