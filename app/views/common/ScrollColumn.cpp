#include "app/views/common/ScrollColumn.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace korvel {

ScrollColumn::ScrollColumn(int maxWidth, QMargins padding, int spacing, platform::Color background, QWidget* parent)
    : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // No Tab stop of its own, which would draw nothing: Tab goes to the controls and scrolls each into view.
    setFocusPolicy(Qt::NoFocus);
    auto* page = new QWidget;
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, background.qColor());
    page->setPalette(palette);
    page->setAutoFillBackground(true);
    viewport()->setPalette(palette);
    viewport()->setAutoFillBackground(true);

    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    columnWidget_ = new QWidget(page);
    columnWidget_->setMaximumWidth(maxWidth);
    columnWidget_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column_ = new QVBoxLayout(columnWidget_);
    column_->setContentsMargins(padding);
    column_->setSpacing(spacing);
    // The column itself sits at the top of the page (below); an alignment on its layout would place the layout
    // at its size hint rather than at its height for the width, cutting wrapped texts short.
    row->addStretch(0);
    row->addWidget(columnWidget_, 1, Qt::AlignTop);
    row->addStretch(0);
    setWidget(page);
}

void ScrollColumn::addWidget(QWidget* widget)
{
    column_->addWidget(widget);
}

} // namespace korvel
