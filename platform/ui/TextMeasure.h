#pragma once

#include <QFont>
#include <QRect>
#include <QRectF>
#include <QString>

namespace korvel::platform {

// What QFontMetricsF(font).boundingRect(rect, flags, text) and QFontMetrics(font).boundingRect(...) give,
// remembered for the last few texts: a layout asks for the same wrapped text's height many times while it
// settles, and each answer lays the text out anew. GUI thread only.
QRectF measuredTextRect(const QFont& font, const QRectF& rect, int flags, const QString& text);
QRect measuredTextRect(const QFont& font, const QRect& rect, int flags, const QString& text);

} // namespace korvel::platform
