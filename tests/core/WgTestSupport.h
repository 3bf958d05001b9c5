/*
 * Turns hex text into bytes and keys, bytes back into lowercase hex, and literals into byte views
 * without their terminator.
 */
#pragma once

#include "core/wireguard/Crypto.h"

#include <string>
#include <string_view>
#include <vector>

namespace korvel::wg::test {

inline std::vector<std::uint8_t> fromHex(std::string_view hex)
{
    std::vector<std::uint8_t> out;
    // Takes two digits at a time; a trailing odd digit is dropped, so "abc" gives the single byte
    // 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

inline Key keyFromHex(std::string_view hex)
{
    // Starts zeroed, so shorter text leaves a zero tail; longer text than a key must not be
    // passed.
    Key k{};
    const auto bytes = fromHex(hex);
    std::copy(bytes.begin(), bytes.end(), k.begin());
    return k;
}

template <typename C> std::string toHex(const C& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes text(std::string_view s)
{
    return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

} // namespace korvel::wg::test
