#pragma once

#include "app/views/common/ScrollColumn.h"

namespace korvel {

// The connection tab's layout: the caller's column at most 420 points wide (plus 20 each side), 28 points from the
// top and bottom, centred, at the top of the area and scrolling vertically when taller.
class ConnectionCanvas : public ScrollColumn {
    Q_OBJECT
public:
    static constexpr int columnWidth = 420;
    static constexpr int horizontalPadding = 20;
    static constexpr int verticalPadding = 28;

    explicit ConnectionCanvas(QWidget* content, QWidget* parent = nullptr);

    QWidget* content() const { return content_; }

private:
    QWidget* content_;
};

} // namespace korvel
