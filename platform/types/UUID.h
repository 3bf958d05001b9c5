#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// A 128-bit identifier. uuidString() is the canonical upper-case text form the original platform writes.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // Version 4, from the secure random source.
    static UUID random();
    // Accepts the 8-4-4-4-12 hexadecimal form in either case; anything else gives nullopt.
    static std::optional<UUID> fromString(std::string_view text);

    std::string uuidString() const;      // upper case
    std::string lowercaseString() const; // lower case

    auto operator<=>(const UUID&) const = default;
    bool operator==(const UUID&) const = default;
};

} // namespace korvel
