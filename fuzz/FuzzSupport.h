#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/json/Json.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string_view>

// Helpers shared by the fuzz targets. A target returns quietly when the input is refused with one of our own
// errors; anything else that escapes (another exception type, a crash, a sanitizer report) is a finding.
namespace korvel::fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void finding(const char* what)
{
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

inline std::optional<JsonValue> parsed(std::string_view text)
{
    try {
        return parseJson(text);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

} // namespace korvel::fuzz
