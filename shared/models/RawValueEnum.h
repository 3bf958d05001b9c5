#pragma once

#include "platform/json/Json.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korvel {

// Enumerations backed by raw texts. A type opts in by defining RawValues<E> with a static constexpr array
// `cases` of {case, raw text} pairs in declaration order; it then gets rawValue(), fromRawValue<E>(), the list
// of its cases, and strict JSON coding (a text outside the raw values fails the decoding).
template <class E> struct RawValues;

template <class E, class = void> inline constexpr bool isRawValueEnum = false;
template <class E> inline constexpr bool isRawValueEnum<E, std::void_t<decltype(RawValues<E>::cases)>> = true;

template <class E>
requires isRawValueEnum<E>
constexpr std::string_view rawValue(E value)
{
    for (const auto& [c, text] : RawValues<E>::cases)
        if (c == value)
            return text;
    return {};
}

// Exact, case-sensitive match; any other text gives none.
template <class E>
requires isRawValueEnum<E>
constexpr std::optional<E> fromRawValue(std::string_view text)
{
    for (const auto& [c, raw] : RawValues<E>::cases)
        if (raw == text)
            return c;
    return std::nullopt;
}

template <class E>
requires isRawValueEnum<E>
constexpr auto allCases()
{
    std::array<E, std::size(RawValues<E>::cases)> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = RawValues<E>::cases[i].first;
    return out;
}

template <class E> struct JsonCoder<E, std::enable_if_t<isRawValueEnum<E>>> {
    static E decode(const JsonValue& v)
    {
        if (!v.is_string())
            jsondetail::typeMismatch("string", v);
        const auto& text = v.get_ref<const std::string&>();
        if (auto value = fromRawValue<E>(text))
            return *value;
        throw DecodingError(DecodingError::Case::dataCorrupted, "",
                            "Cannot initialize " + std::string(RawValues<E>::typeName) + " from invalid String value " +
                                text);
    }
    static JsonValue encode(E value) { return JsonValue(std::string(rawValue(value))); }
};

} // namespace korvel
