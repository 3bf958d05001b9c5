#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace korvel::wg {

// Bytes mapped straight from the kernel, not taken from the allocator: a page is resident only once it has
// been written, and every page goes back when the buffer does. (The allocator keeps large blocks it freed in
// a thread's arena, so the buffers of each tunnel a long-lived host has run would stay resident.)
class PageBuffer {
public:
    // Throws std::bad_alloc when the kernel refuses the mapping.
    explicit PageBuffer(std::size_t size) : size_(size)
    {
        if (size_ == 0)
            return;
        void* mapped = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(mapped);
    }
    ~PageBuffer()
    {
        if (data_)
            ::munmap(data_, size_);
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::uint8_t& operator[](std::size_t index) const { return data_[index]; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
};

} // namespace korvel::wg
