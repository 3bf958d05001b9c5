#include "platform/ui/TextMeasure.h"

#include <QFontMetrics>
#include <QFontMetricsF>

#include <cstddef>
#include <vector>

namespace korvel::platform {

namespace {

// A few dozen texts are on screen at once; the oldest answer makes room.
constexpr std::size_t rememberedMeasures = 64;

// Fonts are kept by their description: a QFont kept in a static would outlive the font engines at exit.
QString fontKey(const QFont& font)
{
    return font.key() + u'\n' + font.families().join(u',');
}

template <class Rect> struct Measure {
    QString text;
    QString font;
    Rect rect;
    int flags = 0;
    Rect bounds;
};

template <class Rect, class Metrics>
Rect remembered(std::vector<Measure<Rect>>& measures, const QFont& font, const Rect& rect, int flags,
                const QString& text)
{
    const QString key = fontKey(font);
    for (std::size_t i = 0; i < measures.size(); ++i) {
        const auto& m = measures[i];
        if (m.flags == flags && m.rect == rect && m.text == text && m.font == key) {
            const Rect bounds = m.bounds;
            // The newest at the back, so the front is the one to drop.
            if (i + 1 != measures.size()) {
                Measure<Rect> hit = std::move(measures[i]);
                measures.erase(measures.begin() + std::ptrdiff_t(i));
                measures.push_back(std::move(hit));
            }
            return bounds;
        }
    }
    const Rect bounds = Metrics(font).boundingRect(rect, flags, text);
    if (measures.size() == rememberedMeasures)
        measures.erase(measures.begin());
    measures.push_back({text, key, rect, flags, bounds});
    return bounds;
}

} // namespace

QRectF measuredTextRect(const QFont& font, const QRectF& rect, int flags, const QString& text)
{
    static std::vector<Measure<QRectF>> measures;
    return remembered<QRectF, QFontMetricsF>(measures, font, rect, flags, text);
}

QRect measuredTextRect(const QFont& font, const QRect& rect, int flags, const QString& text)
{
    static std::vector<Measure<QRect>> measures;
    return remembered<QRect, QFontMetrics>(measures, font, rect, flags, text);
}

} // namespace korvel::platform
