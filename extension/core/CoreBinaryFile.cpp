/*
 * Owns one descriptor and, once the contents are asked for, one read-only mapping of it. open()
 * gets the descriptor, bytes() checks and maps the file on its first call and reuses the mapping
 * afterwards, and sha256Hex() hashes that view. Moves hand both resources over, and release()
 * gives them back.
 */
#include "extension/core/CoreBinaryFile.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace korvel {

CoreBinaryFile CoreBinaryFile::open(const std::filesystem::path& path)
{
    int fd;
    do {
        // Non-blocking, so a FIFO put in the core's place cannot stall the check; only regular files are read.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    return CoreBinaryFile(path, fd);
}

CoreBinaryFile::CoreBinaryFile(CoreBinaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), map_(other.map_), mapSize_(other.mapSize_), mapped_(other.mapped_)
{
    // The source gives up descriptor and mapping, so its destructor does not close or unmap what
    // this object now owns. Spans from bytes() stay valid, as the mapping keeps its address.
    other.fd_ = -1;
    other.map_ = nullptr;
    other.mapSize_ = 0;
    other.mapped_ = false;
}

CoreBinaryFile& CoreBinaryFile::operator=(CoreBinaryFile&& other) noexcept
{
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        map_ = other.map_;
        mapSize_ = other.mapSize_;
        mapped_ = other.mapped_;
        other.fd_ = -1;
        other.map_ = nullptr;
        other.mapSize_ = 0;
        other.mapped_ = false;
    }
    return *this;
}

CoreBinaryFile::~CoreBinaryFile()
{
    release();
}

void CoreBinaryFile::release() noexcept
{
    if (map_)
        ::munmap(map_, mapSize_);
    map_ = nullptr;
    mapSize_ = 0;
    mapped_ = false;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::string CoreBinaryFile::loadPath() const
{
    // The name works only inside this process and while the descriptor is open.
    return "/proc/self/fd/" + std::to_string(fd_);
}

std::span<const std::uint8_t> CoreBinaryFile::bytes() const
{
    // mapped_ rather than map_ marks the work as done, since an empty file leaves map_ null.
    if (!mapped_) {
        struct stat info {};
        if (::fstat(fd_, &info) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot examine " + path_.string());
        // open() also succeeds on a directory or FIFO, so the type is checked here before any
        // content is used.
        if (!S_ISREG(info.st_mode))
            throw std::system_error(EISDIR, std::generic_category(), "not a regular file: " + path_.string());
        // mmap rejects a length of zero, so an empty file skips it and yields an empty span.
        if (info.st_size > 0) {
            void* map = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
            if (map == MAP_FAILED)
                throw std::system_error(errno, std::generic_category(), "cannot read " + path_.string());
            map_ = map;
            mapSize_ = static_cast<std::size_t>(info.st_size);
        }
        mapped_ = true;
    }
    return {static_cast<const std::uint8_t*>(map_), mapSize_};
}

std::string CoreBinaryFile::sha256Hex() const
{
    const auto data = bytes();
    crypto::Sha256 hash;
    hash.update(data.data(), data.size());
    const auto digest = hash.finalize();
    return text::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

} // namespace korvel
