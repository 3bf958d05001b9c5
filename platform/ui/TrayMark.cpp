#include "platform/ui/TrayMark.h"

#include <QPainter>
#include <QSvgRenderer>

namespace korvel::platform {

TrayMarkVariant trayMarkVariant(const QPalette& panel)
{
    return panel.color(QPalette::Window).lightnessF() < 0.5 ? TrayMarkVariant::light : TrayMarkVariant::dark;
}

QImage trayMarkImage(const QString& markSvg, TrayMarkVariant variant, int side)
{
    QSvgRenderer renderer(markSvg);
    if (!renderer.isValid() || side <= 0)
        return {};
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, side, side));
    // The mark's own colour gives way to the variant's; its shape (alpha) stays.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(),
                     variant == TrayMarkVariant::light ? QColor(0xF2, 0xF2, 0xF2) : QColor(0x1E, 0x1E, 0x1E));
    painter.end();
    return image;
}

QIcon trayIcon(const QString& markSvg, const QPalette& panel)
{
    if (QIcon::hasThemeIcon(kTraySymbolicIconName))
        return QIcon::fromTheme(kTraySymbolicIconName);
    QIcon icon;
    const auto variant = trayMarkVariant(panel);
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        const QImage image = trayMarkImage(markSvg, variant, side);
        if (!image.isNull())
            icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

} // namespace korvel::platform
