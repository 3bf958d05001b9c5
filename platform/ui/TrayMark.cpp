/*
 * Renders the mark's SVG at a given pixel size, either in one flat ink or as a light shape with a
 * dark rim. The rim comes from growing the light shape's alpha in the dark ink and drawing the
 * light shape over it; trayIcon() collects that outlined picture at several sizes.
 */
#include "platform/ui/TrayMark.h"

#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>

namespace korvel::platform {

TrayMarkVariant trayMarkVariant(const QPalette& panel)
{
    return panel.color(QPalette::Window).lightnessF() < 0.5 ? TrayMarkVariant::light : TrayMarkVariant::dark;
}

namespace {

const QColor lightInk(0xF2, 0xF2, 0xF2);
const QColor darkInk(0x1E, 0x1E, 0x1E);

// The shape in one colour: the mark's own colour gives way to the ink; its alpha stays.
QImage tinted(QSvgRenderer& renderer, int side, const QRectF& area, const QColor& ink)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, area);
    // SourceIn keeps the ink only where the image already has alpha, so the shape must be rendered
    // first: a half-covered edge pixel becomes half-opaque ink.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), ink);
    painter.end();
    return image;
}

// The shape grown by radius pixels on every side (the largest alpha within the disc).
QImage grown(const QImage& shape, int radius, const QColor& ink)
{
    QImage out(shape.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    for (int y = 0; y < shape.height(); ++y)
        for (int x = 0; x < shape.width(); ++x) {
            int alpha = 0;
            for (int dy = -radius; dy <= radius; ++dy)
                for (int dx = -radius; dx <= radius; ++dx) {
                    const int sx = x + dx;
                    const int sy = y + dy;
                    if (dx * dx + dy * dy > radius * radius || sx < 0 || sy < 0 || sx >= shape.width() ||
                        sy >= shape.height())
                        continue;
                    // Taking the largest alpha keeps soft edges soft. Radius 1 looks at 5 pixels,
                    // radius 2 at 13; neighbours outside the image are skipped.
                    alpha = std::max(alpha, qAlpha(shape.pixel(sx, sy)));
                }
            QColor pixel = ink;
            pixel.setAlpha(alpha);
            out.setPixelColor(x, y, pixel);
        }
    return out;
}

} // namespace

QImage trayMarkImage(const QString& markSvg, TrayMarkVariant variant, int side)
{
    QSvgRenderer renderer(markSvg);
    if (!renderer.isValid() || side <= 0)
        return {};
    if (variant != TrayMarkVariant::outlined)
        return tinted(renderer, side, QRectF(0, 0, side, side), variant == TrayMarkVariant::light ? lightInk : darkInk);
    // The light shape inset by the rim's width, over itself grown dark by that width.
    const int rim = std::max(1, side / 24);
    // The inset leaves room for the growth: side 48 has a rim of 2, so the body fills 44 by 44
    // pixels at (2, 2) and its grown copy can just reach the image's edges.
    const QImage body = tinted(renderer, side, QRectF(rim, rim, side - 2 * rim, side - 2 * rim), lightInk);
    QImage image = grown(body, rim, darkInk);
    QPainter painter(&image);
    // The grown copy is dark under the body too, so the body is drawn last and only the rim stays
    // dark.
    painter.drawImage(0, 0, body);
    painter.end();
    return image;
}

QIcon trayIcon(const QString& markSvg)
{
    QIcon icon;
    const auto variant = TrayMarkVariant::outlined;
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        const QImage image = trayMarkImage(markSvg, variant, side);
        if (!image.isNull())
            icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

} // namespace korvel::platform
