#include "app/style/PremiumPageBackdrop.h"

#include "app/style/PremiumPalette.h"
#include "platform/ui/Accessibility.h"

#include <QPainter>

namespace korvel {

PremiumPageBackdrop::PremiumPageBackdrop(QWidget* parent) : QWidget(parent)
{
    platform::setAccessibilityHidden(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // It fills itself with the opaque page colour: what lies behind it is not painted first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PremiumPageBackdrop::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), PremiumPalette::page.qColor());
}

QWidget* premiumPageBackground(QWidget* view)
{
    if (!view)
        return view;
    // Filling the widget's own background covers its whole area, under a title bar or toolbar it hosts too.
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, PremiumPalette::page.qColor());
    view->setPalette(palette);
    view->setAutoFillBackground(true);
    return view;
}

} // namespace korvel
