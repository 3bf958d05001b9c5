#include "platform/ui/TextMeasure.h"

#include <QFontMetrics>
#include <QFontMetricsF>

#include <cstddef>
#include <vector>

namespace korvel::platform {

namespace {

// A few dozen texts are on screen at once; the oldest answer makes room.
constexpr std::size_t rememberedMeasures = 64;

template <class Rect> struct Measure {
    QString text;
    QFont font;
    Rect rect;
    int flags = 0;
    Rect bounds;
};

template <class Rect, class Metrics>
Rect remembered(std::vector<Measure<Rect>>& measures, const QFont& font, const Rect& rect, int flags,
                const QString& text)
{
    for (std::size_t i = 0; i < measures.size(); ++i) {
        const auto& m = measures[i];
        if (m.flags == flags && m.rect == rect && m.text == text && m.font == font) {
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
    measures.push_back({text, font, rect, flags, bounds});
    return bounds;
}

} // namespace

QRectF measuredTextRect(const QFont& font, const QRectF& rect, int flags, const QString& text)
{
    // Never destroyed: fonts kept past the application's end would outlive their engines.
    static auto* measures = new std::vector<Measure<QRectF>>;
    return remembered<QRectF, QFontMetricsF>(*measures, font, rect, flags, text);
}

QRect measuredTextRect(const QFont& font, const QRect& rect, int flags, const QString& text)
{
    static auto* measures = new std::vector<Measure<QRect>>;
    return remembered<QRect, QFontMetrics>(*measures, font, rect, flags, text);
}

} // namespace korvel::platform
