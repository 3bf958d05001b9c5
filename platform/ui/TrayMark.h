#pragma once

#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QString>

namespace korvel::platform {

// The tray's mark. The panel's colour is not known to the application (the window palette is not the panel's,
// e.g. GNOME's dark top bar over a light theme) and an X tray host does not recolour a symbolic icon of the theme,
// so the tray shows the mark drawn light with a dark rim (outlined), which reads on dark and light panels alike.
// light and dark are the mark in one colour.
enum class TrayMarkVariant { light, dark, outlined };

TrayMarkVariant trayMarkVariant(const QPalette& panel);
// The mark from markSvg in the variant's colour, side by side device pixels; a null image when the file
// cannot be read.
QImage trayMarkImage(const QString& markSvg, TrayMarkVariant variant, int side);
// The outlined mark at the tray sizes; a theme's icon of the same name is not used.
QIcon trayIcon(const QString& markSvg);

} // namespace korvel::platform
