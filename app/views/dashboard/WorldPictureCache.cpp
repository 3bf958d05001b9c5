#include "app/views/dashboard/WorldPictureCache.h"

#include "platform/process/ProcessInfo.h"
#include "platform/process/SecureFile.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvel {

namespace {

constexpr char pictureMagic[8] = {'K', 'V', 'W', 'M', 'A', 'P', '0', '1'};
constexpr auto pictureFormat = QImage::Format_ARGB32_Premultiplied;

// The magic, width and height, when it was saved (nanoseconds of the wall clock, which orders the kept pictures:
// file times are too coarse for that), source digest, then the rows. Native byte order: the file never leaves
// this machine.
struct PictureHeader {
    char magic[8];
    std::uint32_t width;
    std::uint32_t height;
    std::int64_t savedAt;
    std::uint64_t reserved;
    crypto::Sha256Digest source;
};
static_assert(sizeof(PictureHeader) == 64);

// Largest picture kept: a map strip this wide is far beyond any screen.
constexpr std::uint32_t maximumPictureSide = 16384;

std::size_t picturePixelBytes(std::uint32_t width, std::uint32_t height)
{
    return std::size_t(width) * height * 4;
}

std::string pictureFileName(std::uint32_t width, std::uint32_t height)
{
    return "world-" + std::to_string(width) + "x" + std::to_string(height) + ".raw";
}

bool isPictureName(const std::string& name)
{
    return name.starts_with("world-") && name.ends_with(".raw");
}

// Removes the pictures saved longest ago beyond the few kept, and what interrupted writes left.
void prunePictures(const std::filesystem::path& folder)
{
    platform::SecureFile::removeStaleTemporaries(folder);
    std::vector<std::pair<std::int64_t, std::string>> pictures;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!isPictureName(name))
            continue;
        PictureHeader header{};
        std::ifstream in(entry.path(), std::ios::binary);
        if (!in.read(reinterpret_cast<char*>(&header), sizeof header))
            header.savedAt = 0;
        pictures.emplace_back(header.savedAt, name);
    }
    if (pictures.size() <= WorldPictureCache::keptPictures)
        return;
    std::sort(pictures.begin(), pictures.end(), std::greater<>());
    for (std::size_t i = WorldPictureCache::keptPictures; i < pictures.size(); ++i)
        platform::SecureFile::remove(folder, pictures[i].second);
}

} // namespace

WorldPictureCache::WorldPictureCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path WorldPictureCache::defaultFolder()
{
    const auto base = platform::ProcessInfo::cacheHomeDirectory();
    if (base.empty())
        return {};
    return base / "korvelvpn" / "world-map";
}

QImage WorldPictureCache::load(QSize size, const crypto::Sha256Digest& source) const
{
    if (folder_.empty() || size.isEmpty() || size.width() > int(maximumPictureSide) ||
        size.height() > int(maximumPictureSide))
        return {};
    const auto width = std::uint32_t(size.width());
    const auto height = std::uint32_t(size.height());
    // A full-width window's picture is a few megabytes. Fresh pages faulted in one at a time (as a zero-filled
    // buffer is) cost more than the read itself, so the buffer is a mapping populated in one go, and the rows
    // stay in it: the image unmaps it when it is done.
    const std::size_t expected = sizeof(PictureHeader) + picturePixelBytes(width, height);
    void* mapped = ::mmap(nullptr, expected, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapped == MAP_FAILED)
        return {};
    auto* data = static_cast<char*>(mapped);
    PictureHeader header;
    const bool read =
        platform::SecureFile::readExactly(folder_ / pictureFileName(width, height), data, expected, true) == 0;
    if (read)
        std::memcpy(&header, data, sizeof header);
    if (!read || std::memcmp(header.magic, pictureMagic, sizeof pictureMagic) != 0 || header.width != width ||
        header.height != height || header.source != source) {
        ::munmap(mapped, expected);
        return {};
    }
    // Pages are aligned far beyond what the rows need past the 64-byte header.
    struct Mapping {
        void* address;
        std::size_t length;
    };
    return QImage(
        reinterpret_cast<uchar*>(data + sizeof(PictureHeader)), int(width), int(height), qsizetype(width) * 4,
        pictureFormat,
        [](void* mapping) {
            const auto* m = static_cast<Mapping*>(mapping);
            ::munmap(m->address, m->length);
            delete m;
        },
        new Mapping{mapped, expected});
}

int WorldPictureCache::save(const QImage& picture, const crypto::Sha256Digest& source) const
{
    if (folder_.empty() || picture.isNull() || picture.width() > int(maximumPictureSide) ||
        picture.height() > int(maximumPictureSide))
        return EINVAL;
    const QImage image = picture.format() == pictureFormat ? picture : picture.convertToFormat(pictureFormat);
    const auto width = std::uint32_t(image.width());
    const auto height = std::uint32_t(image.height());
    PictureHeader header{};
    std::memcpy(header.magic, pictureMagic, sizeof pictureMagic);
    header.width = width;
    header.height = height;
    header.savedAt =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    header.source = source;
    std::string data(sizeof header + picturePixelBytes(width, height), '\0');
    std::memcpy(data.data(), &header, sizeof header);
    for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(data.data() + sizeof header + std::size_t(y) * width * 4, image.constScanLine(int(y)),
                    std::size_t(width) * 4);
    if (int error = platform::SecureFile::ensurePrivateDirectory(folder_))
        return error;
    if (int error = platform::SecureFile::writeAtomically(folder_, pictureFileName(width, height), data))
        return error;
    prunePictures(folder_);
    return 0;
}

} // namespace korvel
