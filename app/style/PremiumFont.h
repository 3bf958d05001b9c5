#pragma once

#include "platform/ui/TextStyle.h"

#include <QFont>

namespace korvel {

// Fonts for the interface language in force (CJK families for Chinese and Japanese).
platform::FontScript currentFontScript();
QFont premiumFont(platform::TextStyle style);
QFont premiumFont(platform::TextStyle style, platform::FontWeight weight);
QFont premiumMonospacedFont(platform::TextStyle style);

} // namespace korvel
