#include "platform/ui/MeasuredLabel.h"

#include <algorithm>
#include <cstddef>

namespace korvel::platform {

namespace {

// A layout settles in a handful of widths.
constexpr std::size_t rememberedWidths = 8;

} // namespace

MeasuredLabel::Inputs MeasuredLabel::inputs() const
{
    return {text(),   font(),       wordWrap(),     alignment(),       textFormat(),     margin(),
            indent(), frameWidth(), minimumWidth(), contentsMargins(), layoutDirection()};
}

int MeasuredLabel::heightForWidth(int width) const
{
    // Pictures and movies measure as QLabel does; they are not laid out text.
    if (!pixmap().isNull() || movie())
        return QLabel::heightForWidth(width);
    Inputs now = inputs();
    if (!(now == measured_)) {
        measured_ = std::move(now);
        heights_.clear();
    }
    const auto it = std::find_if(heights_.begin(), heights_.end(), [width](const auto& h) { return h.first == width; });
    if (it != heights_.end())
        return it->second;
    const int height = QLabel::heightForWidth(width);
    if (heights_.size() == rememberedWidths)
        heights_.erase(heights_.begin());
    heights_.emplace_back(width, height);
    return height;
}

} // namespace korvel::platform
