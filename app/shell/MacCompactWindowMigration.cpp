#include "app/shell/MacCompactWindowMigration.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Accessibility.h"

#include <QEvent>
#include <QLayout>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace korvel {
namespace {

bool migrated()
{
    return platform::UserDefaults::standard().boolValue(MacCompactWindowMigration::defaultsKey);
}

bool contains(const QRectF& outer, const QRectF& inner)
{
    return inner.left() >= outer.left() && inner.top() >= outer.top() && inner.right() <= outer.right() &&
           inner.bottom() <= outer.bottom();
}

} // namespace

std::optional<MacCompactWindowMigration::Plan> MacCompactWindowMigration::plan(const Geometry& g)
{
    if (!g.canBecomeMain || g.minimised || g.fullScreen || !g.onScreen)
        return std::nullopt;
    const double titleHeight = g.frame.height() - g.content.height();
    const double sideWidth = g.frame.width() - g.content.width();
    const double availableWidth = std::min(g.visible.right() - g.frame.left(), g.visible.width());
    const double availableHeight = std::min(g.visible.bottom() - g.frame.top(), g.visible.height()) - titleHeight;
    const double targetHeight = std::min({preferredHeight, availableHeight, g.maximumContent.height()});
    if (availableWidth < compactWidth || g.minimumContent.width() > compactWidth ||
        g.maximumContent.width() < compactWidth || targetHeight < smallestHeight ||
        targetHeight < g.minimumContent.height())
        return std::nullopt;
    const QRectF candidate(g.frame.left(), g.frame.top(), compactWidth + sideWidth, targetHeight + titleHeight);
    if (!contains(g.visible, candidate))
        return std::nullopt;
    return Plan{QSizeF(compactWidth, targetHeight), candidate};
}

bool MacCompactWindowMigration::verified(const Geometry& after, const QSizeF& target)
{
    return contains(after.visible, after.frame) && std::abs(after.content.width() - target.width()) <= 1 &&
           std::abs(after.content.height() - target.height()) <= 1;
}

MacCompactWindowMigration::MacCompactWindowMigration(QWidget* parent) : QWidget(parent)
{
    platform::setAccessibilityHidden(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(0, 0);
}

void MacCompactWindowMigration::setConnectionTab(bool isConnectionTab)
{
    isConnectionTab_ = isConnectionTab;
    scheduleMigrationIfNeeded();
}

bool MacCompactWindowMigration::event(QEvent* e)
{
    const bool handled = QWidget::event(e);
    // Entering a window (or the window being shown) is another chance.
    if (e->type() == QEvent::ParentChange || e->type() == QEvent::Show)
        scheduleMigrationIfNeeded();
    return handled;
}

void MacCompactWindowMigration::scheduleMigrationIfNeeded()
{
    if (!isConnectionTab_ || requestScheduled_)
        return;
    if (migrated())
        return;
    QWidget* top = window();
    if (!top || top == this || !top->isWindow())
        return;
    requestScheduled_ = true;
    QTimer::singleShot(0, this, [self = QPointer<MacCompactWindowMigration>(this), target = QPointer<QWidget>(top)] {
        if (!self)
            return;
        self->requestScheduled_ = false;
        if (!target)
            return;
        if (self->window() == target.data())
            self->migrateWindowIfNeeded(*target);
    });
}

MacCompactWindowMigration::Geometry MacCompactWindowMigration::measure(QWidget& w)
{
    Geometry g;
    g.frame = w.frameGeometry();
    g.content = w.geometry();
    QScreen* screen = w.screen();
    g.onScreen = screen != nullptr && w.isVisible();
    if (screen)
        g.visible = screen->availableGeometry();
    g.minimumContent = w.minimumSize();
    g.maximumContent = w.maximumSize();
    g.canBecomeMain = w.isWindow() && w.isVisible() && !(w.windowFlags() & Qt::Popup);
    g.minimised = w.isMinimized();
    g.fullScreen = w.isFullScreen();
    return g;
}

void MacCompactWindowMigration::migrateWindowIfNeeded(QWidget& w)
{
    if (!isConnectionTab_ || migrated())
        return;
    // The shell's minimum width follows the tab; let the layout catch up first.
    if (w.layout())
        w.layout()->activate();
    const auto planned = plan(measure(w));
    if (!planned)
        return;
    const QPoint topLeft = w.frameGeometry().topLeft();
    w.resize(planned->contentSize.toSize());
    w.move(topLeft);
    if (verified(measure(w), planned->contentSize))
        platform::UserDefaults::standard().set(defaultsKey, true);
}

} // namespace korvel
