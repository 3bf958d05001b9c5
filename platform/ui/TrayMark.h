#pragma once

#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QString>

namespace korvel::platform {

// The tray's mark. A tray host recolours a symbolic icon it finds in the icon theme by name; where the theme
// has none, the mark is drawn light with a dark rim (outlined), which reads on dark and light panels alike: the
// panel's colour is not known to the application (the window palette is not the panel's, e.g. GNOME's dark top
// bar over a light theme). light and dark are the mark in one colour.
enum class TrayMarkVariant { light, dark, outlined };

inline const QString kTraySymbolicIconName = QStringLiteral("korvelvpn-symbolic");

TrayMarkVariant trayMarkVariant(const QPalette& panel);
// The mark from markSvg in the variant's colour, side by side device pixels; a null image when the file
// cannot be read.
QImage trayMarkImage(const QString& markSvg, TrayMarkVariant variant, int side);
// The theme's symbolic icon, else the outlined mark.
QIcon trayIcon(const QString& markSvg);

} // namespace korvel::platform
