#pragma once

#include "platform/ui/Color.h"

#include <QMargins>
#include <QScrollArea>

class QVBoxLayout;

namespace korvel {

// A vertical scroll view around one column of at most maxWidth points (padding included), centred in the
// full width and kept at the top when it is shorter than the view.
class ScrollColumn : public QScrollArea {
    Q_OBJECT
public:
    ScrollColumn(int maxWidth, QMargins padding, int spacing, platform::Color background, QWidget* parent = nullptr);

    QVBoxLayout* column() const { return column_; }
    QWidget* columnWidget() const { return columnWidget_; }
    void addWidget(QWidget* widget);

private:
    QVBoxLayout* column_ = nullptr;
    QWidget* columnWidget_ = nullptr;
};

} // namespace korvel
