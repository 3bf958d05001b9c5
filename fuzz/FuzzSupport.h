#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/json/Json.h"

#include <array>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Decodes a record; when it decodes and can be encoded, its encoding must decode to an equal record.
template <class T> void decodeAndRoundTrip(const JsonValue& value)
{
    std::optional<T> decoded;
    try {
        decoded = T::decode(value);
    } catch (const KorvelError&) {
        return;
    }
    if constexpr (requires(const T& t) { t.encode(); }) {
        JsonValue encoded;
        try {
            encoded = decoded->encode();
        } catch (const KorvelError&) {
            return;
        }
        std::optional<T> again;
        try {
            again = T::decode(encoded);
        } catch (const KorvelError&) {
            finding("a decoded record's own encoding does not decode");
        }
        if constexpr (std::equality_comparable<T>) {
            if (!(*again == *decoded))
                finding("a decoded record changes through encode and decode");
        }
    }
}

using RecordDecoder = void (*)(const JsonValue&);

// Parses the input once and hands the document to every decoder.
template <std::size_t N>
int decodeWithEach(const std::uint8_t* data, std::size_t size, const std::array<RecordDecoder, N>& decoders)
{
    const auto value = parsed(textOf(data, size));
    if (!value)
        return 0;
    for (const RecordDecoder decoder : decoders)
        decoder(*value);
    return 0;
}

} // namespace korvel::fuzz
