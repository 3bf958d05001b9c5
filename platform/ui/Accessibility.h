#pragma once

#include <QWidget>

#include <string_view>

namespace korvel::platform {

// The accessibility identifier is the object name; the label and hint are the accessible name and description.
void setAccessibility(QWidget* widget, std::string_view identifier, std::string_view label = {},
                      std::string_view hint = {});
// Marks a widget as a header (read as a heading).
void setAccessibilityHeader(QWidget* widget, bool isHeader = true);
bool isAccessibilityHeader(const QWidget* widget);
// Decorative: offers no element to assistive technologies.
void setAccessibilityHidden(QWidget* widget, bool hidden = true);
bool isAccessibilityHidden(const QWidget* widget);
// Moves keyboard and assistive focus to the widget and announces it.
void moveAccessibilityFocus(QWidget* widget);

} // namespace korvel::platform
