/*
 * Breaks a run of actions into rows, in two free functions that need no widgets and a QLayout that
 * applies them. sizeThatFits() measures and place() yields the frames, each walking the ideal
 * sizes in order with its own running position. The layout feeds both from ideals(), so the
 * measured height and the placed rows come from the same list. A change to the wrapping rule has
 * to be made in both functions.
 */
#include "app/views/support/SupportActionFlowLayout.h"

#include <QWidget>

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvel {

namespace supportActionFlow {

// Widths 60, 50 and 40, all 20 high, with spacing 8 and a limit of 120: the second brings the row
// to 118 and stays, the third would bring it to 166 and wraps. The height is 20 + 8 + 20 = 48.
QSizeF sizeThatFits(std::optional<double> proposedWidth, const std::vector<QSizeF>& ideals, double spacing)
{
    const double limit = proposedWidth.value_or(std::numeric_limits<double>::max());
    double rowWidth = 0;
    double rowHeight = 0;
    double finishedHeight = 0;
    double widestRow = 0;
    for (const QSizeF& ideal : ideals) {
        const double candidate = rowWidth == 0 ? ideal.width() : rowWidth + spacing + ideal.width();
        // The test for a started row keeps an action wider than the limit from leaving a blank row
        // above itself.
        if (rowWidth > 0 && candidate > limit) {
            widestRow = std::max(widestRow, rowWidth);
            finishedHeight += rowHeight + spacing;
            rowWidth = ideal.width();
            rowHeight = ideal.height();
        } else {
            rowWidth = candidate;
            rowHeight = std::max(rowHeight, ideal.height());
        }
    }
    // The last row is never closed inside the loop, so its width and height are added here. An
    // empty list gives height 0.
    const double width = proposedWidth ? *proposedWidth : std::max(widestRow, rowWidth);
    return {width, finishedHeight + rowHeight};
}

std::vector<QRectF> place(const QRectF& bounds, const std::vector<QSizeF>& ideals, double spacing)
{
    std::vector<QRectF> frames;
    frames.reserve(ideals.size());
    double x = bounds.left();
    double y = bounds.top();
    double rowHeight = 0;
    // With the sizes above and bounds 120 wide at the origin, the frames start at (0, 0), (68, 0)
    // and (0, 28).
    for (const QSizeF& ideal : ideals) {
        // x already carries one spacing after the previous action, so this is the measuring test.
        if (x > bounds.left() && x + ideal.width() > bounds.left() + bounds.width()) {
            x = bounds.left();
            y += rowHeight + spacing;
            rowHeight = 0;
        }
        frames.emplace_back(QPointF(x, y), ideal);
        x += ideal.width() + spacing;
        rowHeight = std::max(rowHeight, ideal.height());
    }
    return frames;
}

} // namespace supportActionFlow

SupportActionFlowLayout::SupportActionFlowLayout(double spacing, QWidget* parent) : QLayout(parent), spacing_(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

// A QLayout subclass owns its items and must delete them itself. Deleting a widget's item leaves
// the widget alone.
SupportActionFlowLayout::~SupportActionFlowLayout()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void SupportActionFlowLayout::addItem(QLayoutItem* item)
{
    items_.append(item);
}

int SupportActionFlowLayout::count() const
{
    return int(items_.size());
}

QLayoutItem* SupportActionFlowLayout::itemAt(int index) const
{
    // Qt walks a layout by raising the index until it gets null, so an index out of range must not
    // assert.
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* SupportActionFlowLayout::takeAt(int index)
{
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

std::vector<QSizeF> SupportActionFlowLayout::ideals() const
{
    std::vector<QSizeF> out;
    // Items that report themselves empty, such as those of hidden widgets, take neither room nor
    // spacing.
    for (QLayoutItem* item : items_)
        if (!item->isEmpty())
            out.emplace_back(item->sizeHint());
    return out;
}

int SupportActionFlowLayout::heightForWidth(int width) const
{
    return int(std::ceil(supportActionFlow::sizeThatFits(double(width), ideals(), spacing_).height()));
}

QSize SupportActionFlowLayout::sizeHint() const
{
    return supportActionFlow::sizeThatFits(std::nullopt, ideals(), spacing_).toSize();
}

QSize SupportActionFlowLayout::minimumSize() const
{
    // Never narrower than the widest action, so no action is clipped by its container.
    double widest = 0;
    for (const QSizeF& ideal : ideals())
        widest = std::max(widest, ideal.width());
    // Widths 60 and 50 give a minimum width of 60, where they need two rows, and the height is
    // measured for that.
    return {int(std::ceil(widest)), heightForWidth(int(std::ceil(widest)))};
}

void SupportActionFlowLayout::setGeometry(const QRect& rect)
{
    // The base class stores the rectangle that geometry() returns.
    QLayout::setGeometry(rect);
    const auto frames = supportActionFlow::place(QRectF(rect), ideals(), spacing_);
    std::size_t next = 0;
    for (QLayoutItem* item : items_) {
        // Must skip the same items as ideals(), or `next` would run out of step with the frames.
        if (item->isEmpty())
            continue;
        item->setGeometry(frames[next++].toRect());
    }
}

} // namespace korvel
