/*
 * Gives ScrollColumn a total width of 460, 420 + 2 × 20, so the side margins don't narrow the
 * column, then adds the caller's widget.
 */
#include "app/shell/ConnectionCanvas.h"

#include "app/style/PremiumPalette.h"

#include <QVBoxLayout>

namespace korvel {

ConnectionCanvas::ConnectionCanvas(QWidget* content, QWidget* parent)
    : ScrollColumn(columnWidth + 2 * horizontalPadding,
                   QMargins(horizontalPadding, verticalPadding, horizontalPadding, verticalPadding), 0,
                   PremiumPalette::page, parent),
      content_(content)
{
    addWidget(content);
}

} // namespace korvel
