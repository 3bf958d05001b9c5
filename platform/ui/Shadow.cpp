#include "platform/ui/Shadow.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvel::platform {

namespace {

// One horizontal or vertical box-blur pass over a premultiplied ARGB image, on its pixels in place (pixel()
// and setPixel() per pixel made the shadows most of the first frame's drawing).
void boxBlur(QImage& image, int radius, bool horizontal)
{
    if (radius <= 0)
        return;
    const int w = image.width(), h = image.height();
    const int outer = horizontal ? h : w;
    const int inner = horizontal ? w : h;
    auto* pixels = reinterpret_cast<QRgb*>(image.bits());
    const qsizetype stride = image.bytesPerLine() / qsizetype(sizeof(QRgb));
    const qsizetype step = horizontal ? 1 : stride;
    std::vector<QRgb> line(static_cast<std::size_t>(inner));
    for (int o = 0; o < outer; ++o) {
        QRgb* first = horizontal ? pixels + o * stride : pixels + o;
        for (int i = 0; i < inner; ++i)
            line[std::size_t(i)] = first[i * step];
        int sums[4] = {0, 0, 0, 0};
        const int window = 2 * radius + 1;
        auto add = [&](int index, int sign) {
            if (index < 0 || index >= inner)
                return;
            const QRgb p = line[std::size_t(index)];
            sums[0] += sign * qAlpha(p);
            sums[1] += sign * qRed(p);
            sums[2] += sign * qGreen(p);
            sums[3] += sign * qBlue(p);
        };
        for (int i = -radius; i <= radius; ++i)
            add(i, 1);
        for (int i = 0; i < inner; ++i) {
            first[i * step] = qRgba(sums[1] / window, sums[2] / window, sums[3] / window, sums[0] / window);
            add(i - radius, -1);
            add(i + radius + 1, 1);
        }
    }
}

} // namespace

void drawShadow(QPainter& painter, const QPainterPath& path, const Shadow& shadow)
{
    if (shadow.color.alpha() == 0)
        return;
    const int margin = int(std::ceil(shadow.radius * 2)) + 2;
    const QRectF bounds = path.boundingRect().adjusted(-margin, -margin, margin, margin);
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    QImage image((bounds.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(-bounds.topLeft());
        p.fillPath(path, shadow.color);
    }
    // Three box passes approximate a Gaussian blur of the given radius.
    const int box = std::max(0, int(std::lround(shadow.radius * dpr / 2)));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(image, box, true);
        boxBlur(image, box, false);
    }
    painter.drawImage(bounds.topLeft() + shadow.offset, image);
}

} // namespace korvel::platform
