#include "app/style/PremiumSurfaceCard.h"

#include "app/style/PremiumPalette.h"
#include "platform/ui/Shapes.h"

#include <QPainter>

#include <cmath>

namespace korvel {

PremiumSurfaceCard::PremiumSurfaceCard(double cornerRadius, double padding, QWidget* parent)
    : QWidget(parent), cornerRadius_(cornerRadius), padding_(padding), stack_(new QVBoxLayout(this))
{
    const int margin = int(std::lround(padding));
    stack_->setContentsMargins(margin, margin, margin, margin);
    stack_->setSpacing(14);
    // Extra height goes below the items (they go in before this stretch). An alignment on the layout would give
    // the items their size hint rather than their height for the width, cutting wrapped texts short.
    stack_->addStretch();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QPalette palette = this->palette();
    const QColor ink = PremiumPalette::ink.qColor();
    palette.setColor(QPalette::WindowText, ink);
    palette.setColor(QPalette::Text, ink);
    palette.setColor(QPalette::ButtonText, ink);
    setPalette(palette);
}

void PremiumSurfaceCard::addItem(QWidget* item, Qt::Alignment alignment)
{
    stack_->insertWidget(stack_->count() - 1, item, 0, alignment);
}

void PremiumSurfaceCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(platform::continuousRoundedRect(QRectF(rect()), cornerRadius_), PremiumPalette::surface.qColor());
}

} // namespace korvel
