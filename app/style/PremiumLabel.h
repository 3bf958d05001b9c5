#pragma once

#include "platform/ui/Color.h"

#include <QFont>

#include <string>

class QLabel;
class QWidget;

namespace korvel {

// A plain-text label in the given font and colour; wrapping ones grow to as many lines as they need.
QLabel* premiumLabel(const std::string& text, const QFont& font, platform::Color color, QWidget* parent,
                     bool wraps = true);

} // namespace korvel
