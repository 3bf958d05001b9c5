/*
 * Hosts one content widget in a modal dialog that either the content or the user can close.
 * setVisible decides on the border and the position whenever a hidden sheet is shown. dismiss
 * closes with the accepted result even while interactive dismissal is disabled, whereas reject and
 * closeEvent then refuse.
 */
#include "platform/ui/Sheet.h"

#include "platform/ui/Accessibility.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace korvel::platform {

// The sheet's own border, drawn over the content's outermost pixels so the sizes stay the content's.
class Sheet::Frame final : public QWidget {
public:
    explicit Frame(QWidget* parent) : QWidget(parent)
    {
        // The frame covers the whole sheet above the content, so without this it would take the
        // content's clicks.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAccessibilityHidden(this);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The desktop's mid tone: the frame reads on light and dark windows alike.
        painter.setPen(QPen(palette().color(QPalette::Mid), 0));
        painter.setBrush(Qt::NoBrush);
        // drawRect's outline takes one pixel more than the rectangle's size, hence the extra -1: a
        // 100 by 50 frame draws a 99 by 49 rectangle.
        for (int inset = 0; inset < ownFrameWidth; ++inset)
            painter.drawRect(rect().adjusted(inset, inset, -1 - inset, -1 - inset));
    }
};

Sheet::Sheet(QWidget* parent, QWidget* content, QSize minimumSize, QSize idealSize)
    : QDialog(parent, Qt::Sheet), content_(content), idealSize_(idealSize)
{
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    setMinimumSize(minimumSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (content_)
        layout->addWidget(content_);
    frame_ = new Frame(this);
    frame_->hide();
    resize(idealSize_);
}

void Sheet::setVisible(bool visible)
{
    // Showing a sheet that is already visible leaves it where the user has moved it.
    if (visible && !isVisible()) {
        QWidget* over = parentWidget() ? parentWidget()->window() : nullptr;
        // A window manager's frame on the parent means the sheet gets one too.
        const bool framed = over && over->frameGeometry() != over->geometry();
        drawsOwnFrame_ = over && !framed;
        frame_->setVisible(drawsOwnFrame_);
        frame_->setGeometry(rect());
        frame_->raise();
        if (over && over->isVisible()) {
            // Centred on the parent's content, whatever a window manager does or does not do for dialogs.
            const QSize size = this->size().expandedTo(minimumSize());
            QRect placed(QPoint(), size);
            placed.moveCenter(over->geometry().center());
            if (QScreen* screen = over->screen()) {
                const QRect area = screen->availableGeometry();
                // In an area from 0 to 1919, a sheet 600 wide starts at 1320 at most. The inner
                // max keeps clamp's bounds in order and pins a sheet wider than the area to its
                // left edge.
                placed.moveLeft(
                    std::clamp(placed.left(), area.left(), std::max(area.left(), area.right() - size.width() + 1)));
                placed.moveTop(
                    std::clamp(placed.top(), area.top(), std::max(area.top(), area.bottom() - size.height() + 1)));
            }
            move(placed.topLeft());
        }
    }
    QDialog::setVisible(visible);
}

void Sheet::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // The frame is not in the layout, so it has to follow the size by hand.
    frame_->setGeometry(rect());
}

void Sheet::dismiss()
{
    if (dismissed_)
        return;
    dismissed_ = true;
    // Lets closeEvent accept a close event that arrives while done runs, even with interactive
    // dismissal disabled.
    closingByDismiss_ = true;
    done(QDialog::Accepted);
    closingByDismiss_ = false;
    emit dismissed();
}

void Sheet::reject()
{
    if (interactiveDismissDisabled_)
        return;
    dismissed_ = true;
    QDialog::reject();
    emit dismissed();
}

void Sheet::closeEvent(QCloseEvent* event)
{
    if (interactiveDismissDisabled_ && !closingByDismiss_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace korvel::platform
