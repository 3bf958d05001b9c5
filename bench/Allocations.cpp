#include "bench/Allocations.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<std::uint64_t> allocationCount{0};
thread_local std::uint64_t copiedBytes = 0;

} // namespace

// The C library's checked entry points copy with its own code; called through a pointer the compiler cannot
// fold them back into memcpy and memmove, which would be these again.
extern "C" void* __memcpy_chk(void* to, const void* from, std::size_t size, std::size_t room) noexcept;
extern "C" void* __memmove_chk(void* to, const void* from, std::size_t size, std::size_t room) noexcept;

namespace {

void* (*volatile libraryMemcpy)(void*, const void*, std::size_t, std::size_t) noexcept = __memcpy_chk;
void* (*volatile libraryMemmove)(void*, const void*, std::size_t, std::size_t) noexcept = __memmove_chk;

} // namespace

extern "C" void* memcpy(void* __restrict to, const void* __restrict from, std::size_t size) noexcept
{
    copiedBytes += size;
    return libraryMemcpy(to, from, size, static_cast<std::size_t>(-1));
}

extern "C" void* memmove(void* to, const void* from, std::size_t size) noexcept
{
    copiedBytes += size;
    return libraryMemmove(to, from, size, static_cast<std::size_t>(-1));
}

void* operator new(std::size_t size)
{
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace korvel::bench {

std::uint64_t allocationsSoFar()
{
    return allocationCount.load(std::memory_order_relaxed);
}

std::uint64_t bytesCopiedOnThisThread()
{
    return copiedBytes;
}

} // namespace korvel::bench
