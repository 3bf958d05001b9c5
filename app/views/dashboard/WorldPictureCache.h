#pragma once

#include "platform/crypto/Crypto.h"

#include <QImage>

#include <filesystem>

namespace korvel {

// The world map rasterised at one pixel size, kept on disk so that a later launch at the same size skips the
// rasterisation (about 100 ms for a full-width window). The last few sizes saved are kept. A file is used
// only when its size and the digest of what it was drawn from (the map and how it is drawn) both match; anything
// else (another size, a newer map, a damaged or cut-off file) is a miss and the caller draws again.
class WorldPictureCache {
public:
    explicit WorldPictureCache(std::filesystem::path folder);

    // <cache home>/korvelvpn/world-map; empty when no cache home is known.
    static std::filesystem::path defaultFolder();

    QImage load(QSize size, const crypto::Sha256Digest& source) const;
    // Writes the picture of its size atomically; 0 or an errno value.
    int save(const QImage& image, const crypto::Sha256Digest& source) const;

    const std::filesystem::path& folder() const { return folder_; }

    // A window's map takes a size or two while its content settles; a few pictures cover them and a resize back.
    static constexpr std::size_t keptPictures = 4;

private:
    std::filesystem::path folder_;
};

} // namespace korvel
