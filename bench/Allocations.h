#pragma once

#include <cstdint>

namespace korvel::bench {

// Heap allocations (operator new) the whole process has made so far: the benchmark binary replaces the global
// operator new to count them, so a steady packet path can be shown to make none.
std::uint64_t allocationsSoFar();

} // namespace korvel::bench
