#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvel::wg {

// The peer's allowed source addresses for packets coming out of the tunnel.
class AllowedIPs {
public:
    // Adds "a.b.c.d/n" or "x:y::z/n"; false when the text is not such a prefix.
    bool add(std::string_view cidr);
    // Tests the source address of an IP packet whose version and length were already checked.
    bool allowsSourceOf(std::span<const std::uint8_t> packet) const;

private:
    struct Prefix {
        std::array<std::uint8_t, 16> address{};
        int length = 0;
        bool v6 = false;
    };
    static bool matches(const Prefix& prefix, const std::uint8_t* address, bool v6);
    std::vector<Prefix> prefixes_;
};

} // namespace korvel::wg
