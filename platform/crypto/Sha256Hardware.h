#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvel::crypto::detail {

// SHA-256 with the processor's SHA instructions, when it has them: several times the speed of the portable code
// on the digests the tunnel host computes at every start. Returns false (digest untouched) where they are missing.
bool sha256WithHardware(const std::uint8_t* data, std::size_t size, std::array<std::uint8_t, 32>& digest);

} // namespace korvel::crypto::detail
