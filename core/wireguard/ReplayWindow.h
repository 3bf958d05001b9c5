#pragma once

#include <array>
#include <cstdint>

namespace korvel::wg {

// Sliding window over received transport counters: accepts each counter once, and none that has fallen
// more than the window behind the greatest one seen.
class ReplayWindow {
public:
    static constexpr std::uint64_t bits = 2048;
    static constexpr std::uint64_t window = bits - 64;

    // Cheap test before decryption; `accept` decides after it.
    bool mayAccept(std::uint64_t counter) const;
    bool accept(std::uint64_t counter);

private:
    static constexpr std::uint64_t words = bits / 64;
    std::array<std::uint64_t, words> bitmap_{};
    std::uint64_t greatest_ = 0;
};

} // namespace korvel::wg
