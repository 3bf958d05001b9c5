#pragma once

#include <QFont>

#include <string_view>

namespace korvel::platform {

// The platform's dynamic text styles, with their default sizes and weights.
enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    subheadline,
    body,
    callout,
    footnote,
    caption,
    caption2
};
enum class FontWeight { regular, medium, semibold, bold };

// Which script the interface is written in: Chinese and Japanese use the Noto CJK families (so that shared
// ideographs take their own regional forms), Latin the desktop's font.
enum class FontScript { latin, simplifiedChinese, japanese };

// "zh..." gives Chinese, "ja..." Japanese, anything else Latin.
FontScript fontScriptForLanguageTag(std::string_view tag);

// Size in device-independent pixels.
int pixelSize(TextStyle style);
FontWeight defaultWeight(TextStyle style);
QFont font(TextStyle style, FontScript script);
QFont font(TextStyle style, FontWeight weight, FontScript script);
// A variant whose digits and letters all take the same width (reference numbers).
QFont monospacedFont(TextStyle style, FontScript script);

// Resolves what every font of the script needs first (the desktop family behind its alias, the fallback lists of
// the families for the script's letters), so that the first text on another thread finds them. Any thread.
void prepareFonts(FontScript script);

} // namespace korvel::platform
