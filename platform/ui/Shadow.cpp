/*
 * Draws blurred drop shadows and keeps the blurred images for later paints. drawShadow looks in
 * the shared cache, then among the blurs under way on workers, and as a last resort blurs on the
 * calling thread; prepareShadow starts a worker's blur ahead of time. Both build the same key and
 * render through blurredShadow, so a prepared image is the one drawShadow would have made. One
 * mutex guards the kept images and the pending futures, and the blurring itself happens outside
 * it.
 */
#include "platform/ui/Shadow.h"

#include <QCache>
#include <QImage>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvel::platform {

namespace {

// x / divisor by a multiply and a shift, exact for every x below 2^16 while divisor² < 2^32 / 255 (the sums of a
// window of bytes).
struct BlurDivision {
    // 2^32 / divisor rounded down, plus 1 so that whole quotients do not fall one short. For
    // divisor 3 it is 1431655766, and x = 9 gives 3; with 1431655765 it would give 2.
    std::uint64_t multiplier;
    explicit BlurDivision(int divisor) : multiplier((std::uint64_t(1) << 32) / std::uint64_t(divisor) + 1) {}
    std::uint64_t operator()(std::uint64_t x) const { return (x * multiplier) >> 32; }
};

// Puts blue in bits 0 to 15, green in 16 to 31, red in 32 to 47 and alpha in 48 to 63, which
// leaves each byte eight spare bits for sums.
constexpr std::uint64_t spreadLanes(QRgb p)
{
    return std::uint64_t(qBlue(p)) | std::uint64_t(qGreen(p)) << 16 | std::uint64_t(qRed(p)) << 32 |
           std::uint64_t(qAlpha(p)) << 48;
}

// One horizontal or vertical box-blur pass over a premultiplied ARGB image, on its pixels in place. The four
// channels are summed side by side in 16-bit lanes of one integer (a window of at most 257 bytes fits), and the
// averages are truncated as integer division would.
void boxBlur(QImage& image, int radius, bool horizontal)
{
    if (radius <= 0)
        return;
    const int w = image.width(), h = image.height();
    const int outer = horizontal ? h : w;
    const int inner = horizontal ? w : h;
    auto* pixels = reinterpret_cast<QRgb*>(image.bits());
    // Counted in pixels; a vertical pass moves by this much to reach the same column in the next
    // row.
    const qsizetype stride = image.bytesPerLine() / qsizetype(sizeof(QRgb));
    const qsizetype step = horizontal ? 1 : stride;
    const int window = 2 * radius + 1;
    const BlurDivision divide(window);
    // 257 values of 255 add up to 65535, the most a 16-bit lane holds; a wider window could carry
    // into the next channel.
    const bool packed = window <= 257;
    std::vector<std::uint64_t> line(static_cast<std::size_t>(inner));
    for (int o = 0; o < outer; ++o) {
        QRgb* first = horizontal ? pixels + o * stride : pixels + o;
        // The line is copied first, because pixels are overwritten while later windows still need
        // their old values.
        for (int i = 0; i < inner; ++i)
            line[std::size_t(i)] = spreadLanes(first[i * step]);
        if (packed) {
            std::uint64_t sum = 0;
            // The first window reaches radius pixels ahead, cut at the line's end. The divisor
            // stays the full window, so whatever lies outside counts as transparent: with radius
            // 1, a line of 30, 60, 90 becomes 30, 60, 50.
            for (int i = 0; i <= std::min(radius, inner - 1); ++i)
                sum += line[std::size_t(i)];
            for (int i = 0; i < inner; ++i) {
                first[i * step] = qRgba(int(divide((sum >> 32) & 0xffff)), int(divide((sum >> 16) & 0xffff)),
                                        int(divide(sum & 0xffff)), int(divide(sum >> 48)));
                // Slides the window on to pixel i + 1. The value taken off was added earlier in
                // the same lane, so no lane borrows from its neighbour.
                if (i - radius >= 0)
                    sum -= line[std::size_t(i - radius)];
                if (i + radius + 1 < inner)
                    sum += line[std::size_t(i + radius + 1)];
            }
            continue;
        }
        // Wider windows get a full 64-bit sum per channel, in the lane order blue, green, red,
        // alpha, and slide in the same way.
        std::uint64_t sums[4] = {0, 0, 0, 0};
        auto add = [&](int index, bool adding) {
            const std::uint64_t v = line[std::size_t(index)];
            for (int lane = 0; lane < 4; ++lane) {
                const std::uint64_t part = (v >> (16 * lane)) & 0xffff;
                sums[lane] = adding ? sums[lane] + part : sums[lane] - part;
            }
        };
        for (int i = 0; i <= std::min(radius, inner - 1); ++i)
            add(i, true);
        for (int i = 0; i < inner; ++i) {
            const auto average = [&](int lane) { return int(sums[lane] / std::uint64_t(window)); };
            first[i * step] = qRgba(average(2), average(1), average(0), average(3));
            if (i - radius >= 0)
                add(i - radius, false);
            if (i + radius + 1 < inner)
                add(i + radius + 1, true);
        }
    }
}

QImage blurredShadow(const QPainterPath& path, const QRectF& bounds, const Shadow& shadow, qreal dpr)
{
    QImage image((bounds.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    // Set before painting, so the painter takes the path in logical units and scales it to the
    // image's pixels.
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before boxBlur writes to the image's memory directly.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(-bounds.topLeft());
        p.fillPath(path, shadow.color);
    }
    // Three box passes approximate a Gaussian blur of the given radius.
    const int box = std::max(0, int(std::lround(shadow.radius * dpr / 2)));
    // box is half the radius in device pixels: radius 10 at ratio 2 gives 10, a window of 21
    // pixels. The passes together spread the shape by 3 * box on each side.
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(image, box, true);
        boxBlur(image, box, false);
    }
    return image;
}

// The blurred shadows last drawn, by everything that decides their pixels: the path, the colour, the radius and
// the device pixel ratio. Views repaint the same shadow on every frame.
class ShadowImageCache {
public:
    static ShadowImageCache& shared()
    {
        static ShadowImageCache cache;
        return cache;
    }

    // Made of the values' raw bytes, so only exactly equal input matches, and the same shape at
    // another position is another entry. The offset is left out, as it only decides where the
    // finished image is drawn.
    static QByteArray key(const QPainterPath& path, const Shadow& shadow, qreal dpr)
    {
        QByteArray key;
        key.reserve(64 + path.elementCount() * 20);
        auto put = [&key](const auto& value) { key.append(reinterpret_cast<const char*>(&value), sizeof value); };
        put(dpr);
        put(shadow.radius);
        put(shadow.color.rgba64());
        put(int(path.fillRule()));
        for (int i = 0; i < path.elementCount(); ++i) {
            const QPainterPath::Element e = path.elementAt(i);
            put(int(e.type));
            put(e.x);
            put(e.y);
        }
        return key;
    }

    std::optional<QImage> find(const QByteArray& key)
    {
        // A lookup also updates QCache's order of use, so even reading needs the lock. The
        // returned copy shares the pixels and stays valid if the entry is evicted.
        std::lock_guard lock(mutex_);
        if (const QImage* image = images_.object(key))
            return *image;
        return std::nullopt;
    }

    // A blur being drawn ahead on a worker: the image once it is done.
    std::optional<std::shared_future<QImage>> pending(const QByteArray& key)
    {
        std::lock_guard lock(mutex_);
        if (const auto it = pending_.find(key); it != pending_.end())
            return it->second;
        return std::nullopt;
    }

    // False when the shadow is kept or already being drawn.
    bool startPending(const QByteArray& key, std::shared_future<QImage> image)
    {
        // The check and the insertion share one lock, so of two callers with the same key only one
        // starts a worker.
        std::lock_guard lock(mutex_);
        if (images_.contains(key) || pending_.contains(key))
            return false;
        pending_.emplace(key, std::move(image));
        return true;
    }

    void finishPending(const QByteArray& key, const QImage& image)
    {
        std::lock_guard lock(mutex_);
        // The cost is in KiB and at least 1: an image of 200 by 100 pixels has 80000 bytes and
        // costs 78. QCache deletes an image at once if its cost alone exceeds the limit.
        images_.insert(key, new QImage(image), std::max<qsizetype>(image.sizeInBytes() / 1024, 1));
        pending_.erase(key);
    }

    void insert(const QByteArray& key, const QImage& image)
    {
        std::lock_guard lock(mutex_);
        images_.insert(key, new QImage(image), std::max<qsizetype>(image.sizeInBytes() / 1024, 1));
    }

private:
    std::mutex mutex_;
    QCache<QByteArray, QImage> images_{8 * 1024}; // KiB
    std::map<QByteArray, std::shared_future<QImage>> pending_;
};

QRectF shadowBounds(const QPainterPath& path, const Shadow& shadow)
{
    // Leaves room for the blur, which reaches about 1.5 times the radius: radius 10 at ratio 1
    // spreads 15 pixels into a margin of 22.
    const int margin = int(std::ceil(shadow.radius * 2)) + 2;
    return path.boundingRect().adjusted(-margin, -margin, margin, margin);
}

} // namespace

void drawShadow(QPainter& painter, const QPainterPath& path, const Shadow& shadow)
{
    if (shadow.color.alpha() == 0)
        return;
    const QRectF bounds = shadowBounds(path, shadow);
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    auto& cache = ShadowImageCache::shared();
    const QByteArray key = ShadowImageCache::key(path, shadow, dpr);
    QImage image;
    if (auto cached = cache.find(key)) {
        image = *cached;
    } else if (auto ahead = cache.pending(key)) {
        // Blocks until the worker is done. The copied future stays valid although finishPending
        // erases the map's entry.
        image = ahead->get();
    } else {
        image = blurredShadow(path, bounds, shadow, dpr);
        cache.insert(key, image);
    }
    painter.drawImage(bounds.topLeft() + shadow.offset, image);
}

void prepareShadow(const QPainterPath& path, const Shadow& shadow, qreal dpr)
{
    if (shadow.color.alpha() == 0)
        return;
    auto& cache = ShadowImageCache::shared();
    QByteArray key = ShadowImageCache::key(path, shadow, dpr);
    auto promise = std::make_shared<std::promise<QImage>>();
    if (!cache.startPending(key, promise->get_future().share()))
        return;
    QThreadPool::globalInstance()->start([promise, key = std::move(key), path, shadow, dpr] {
        const QImage image = blurredShadow(path, shadowBounds(path, shadow), shadow, dpr);
        // Handed to the cache before the promise is fulfilled, so the key is no longer pending
        // when a waiting drawShadow wakes.
        ShadowImageCache::shared().finishPending(key, image);
        promise->set_value(image);
    });
}

} // namespace korvel::platform
