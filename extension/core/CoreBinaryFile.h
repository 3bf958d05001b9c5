#pragma once

#include "platform/types/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace korvel {

// A core executable opened once: it is hashed, checked and loaded through the same descriptor, so the file
// cannot be swapped between the check and the load. Move-only; closes the descriptor when destroyed.
class CoreBinaryFile {
public:
    // Opens path read-only. Throws std::system_error when it cannot be opened.
    static CoreBinaryFile open(const std::filesystem::path& path);

    CoreBinaryFile(CoreBinaryFile&& other) noexcept;
    CoreBinaryFile& operator=(CoreBinaryFile&& other) noexcept;
    CoreBinaryFile(const CoreBinaryFile&) = delete;
    CoreBinaryFile& operator=(const CoreBinaryFile&) = delete;
    ~CoreBinaryFile();

    // The location it was opened from.
    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return fd_; }
    // "/proc/self/fd/N": the name under which the loader opens exactly this file.
    std::string loadPath() const;

    // The whole file as read from the descriptor (memory-mapped; empty for an empty file). Valid while this
    // object lives. Throws std::system_error on a read failure.
    std::span<const std::uint8_t> bytes() const;
    // Lowercase hexadecimal SHA-256 of bytes().
    std::string sha256Hex() const;

private:
    CoreBinaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    void release() noexcept;

    std::filesystem::path path_;
    int fd_ = -1;
    mutable void* map_ = nullptr;
    mutable std::size_t mapSize_ = 0;
    mutable bool mapped_ = false;
};

} // namespace korvel
