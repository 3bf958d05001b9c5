#pragma once

#include <QLabel>

#include <utility>
#include <vector>

namespace korvel::platform {

// A QLabel that remembers its height for the last few widths: a layout asks a wrapped label for the same widths
// many times while it settles, and QLabel lays its text out anew for each answer. What the height depends on
// (text, font, wrapping, alignment, margins, indent, frame, minimum width, direction) is compared on every call,
// so a change to any of them is measured again. GUI thread.
class MeasuredLabel : public QLabel {
public:
    using QLabel::QLabel;

    int heightForWidth(int width) const override;

private:
    struct Inputs {
        QString text;
        QFont font;
        bool wraps = false;
        Qt::Alignment alignment;
        Qt::TextFormat format = Qt::AutoText;
        int margin = 0;
        int indent = 0;
        int frame = 0;
        int minimumWidth = 0;
        QMargins contents;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        bool operator==(const Inputs&) const = default;
    };
    Inputs inputs() const;

    mutable Inputs measured_;
    // Width and height, the latest last.
    mutable std::vector<std::pair<int, int>> heights_;
};

} // namespace korvel::platform
