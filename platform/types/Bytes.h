/*
 * A byte buffer and its conversions to and from text, which copy every char unchanged, zeros
 * included, without checking any encoding.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesFromString(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}
inline std::string stringFromBytes(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace korvel
