#pragma once

#include <QSize>
#include <QWidget>

#include <filesystem>
#include <string>

namespace korvel::testing {

// Renders a widget offscreen into <build>/screenshots/<name>.png for people to look at; never compared by
// pixels. The widget is shown offscreen (so its layout runs) at the given size, or its size hint when empty,
// grown to fit the height its layout needs.
std::filesystem::path renderScreenshot(QWidget& widget, const std::string& name, QSize size = {});

// <build>/screenshots, created on first use.
std::filesystem::path screenshotDirectory();

} // namespace korvel::testing
