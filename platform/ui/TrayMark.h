#pragma once

#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QString>

namespace korvel::platform {

// The tray's mark. A tray host recolours a symbolic icon it finds in the icon theme by name; where the theme
// has none, the mark is drawn in one colour chosen for the panel: light on a dark panel, dark on a light one.
enum class TrayMarkVariant { light, dark };

inline const QString kTraySymbolicIconName = QStringLiteral("korvelvpn-symbolic");

TrayMarkVariant trayMarkVariant(const QPalette& panel);
// The mark from markSvg in the variant's colour, side by side device pixels; a null image when the file
// cannot be read.
QImage trayMarkImage(const QString& markSvg, TrayMarkVariant variant, int side);
QIcon trayIcon(const QString& markSvg, const QPalette& panel);

} // namespace korvel::platform
