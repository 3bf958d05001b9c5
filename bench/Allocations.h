#pragma once

#include <cstdint>

namespace korvel::bench {

// Heap allocations (operator new) the whole process has made so far: the benchmark binary replaces the global
// operator new to count them, so a steady packet path can be shown to make none.
std::uint64_t allocationsSoFar();

// Bytes this thread has copied with memcpy and memmove so far (the binary puts its own in front of the C
// library's), so a packet path can be shown not to copy what the kernel put in its buffers. Copies the compiler
// writes inline, of a few bytes known when compiling, are not seen.
std::uint64_t bytesCopiedOnThisThread();

} // namespace korvel::bench
