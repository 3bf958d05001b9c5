/*
 * Ties each content language to the exact text it travels as, so the raw-value JSON coder reads
 * "ja" but fails "JA", "ja-JP" or a number.
 */
#pragma once

#include "platform/json/Json.h"
#include "shared/models/RawValueEnum.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Language of the service's content.
enum class LocaleCode { zh, en, ja };
template <> struct RawValues<LocaleCode> {
    static constexpr std::string_view typeName = "LocaleCode";
    static constexpr std::pair<LocaleCode, std::string_view> cases[] = {
        {LocaleCode::zh, "zh"},
        {LocaleCode::en, "en"},
        {LocaleCode::ja, "ja"},
    };
};

} // namespace korvel
