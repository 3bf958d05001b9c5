/*
 * On X11, watches for the removal of a window's _NET_WM_STATE property and then takes the window
 * out of its maximized or full-screen state. One object records the window's size when it is shown
 * or hidden in its normal state; a native event filter spots the removal and, one event loop turn
 * later, clears the state and restores that size. On other platforms nothing is installed.
 */
#include "platform/ui/WindowManagerState.h"

#include <QAbstractNativeEventFilter>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvel::platform {

namespace {

constexpr Qt::WindowStates sizedByTheManager = Qt::WindowMaximized | Qt::WindowFullScreen;

// The window's size while it is neither maximized nor full screen, as it was last shown or hidden.
class NormalSize final : public QObject {
public:
    explicit NormalSize(QWidget& window) : QObject(&window) { window.installEventFilter(this); }

    // Invalid until the first show or hide in the normal state, which is why the filter tests
    // isValid() before resizing.
    QSize size;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* window = static_cast<QWidget*>(watched);
        if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) &&
            !(window->windowState() & sizedByTheManager))
            size = window->size();
        return false;
    }
};

class StateDeletionFilter final : public QAbstractNativeEventFilter {
public:
    StateDeletionFilter(QWidget& window, xcb_atom_t state)
        : window_(&window), normal_(new NormalSize(window)), state_(state)
    {
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t" || !window_)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks an event sent by another client rather than the server; masking it
        // lets both kinds match.
        if ((event->response_type & ~0x80) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto* property = static_cast<const xcb_property_notify_event_t*>(message);
        // The order matters: winId() would create a native window if there were none, so
        // WA_WState_Created is tested before it.
        if (property->state != XCB_PROPERTY_DELETE || property->atom != state_ || !window_->isWindow() ||
            !window_->testAttribute(Qt::WA_WState_Created) || property->window != xcb_window_t(window_->winId()))
            return false;
        // After Qt has seen the event too, outside its event handling. A manager that maps a window maximized
        // keeps no size to restore it to (fluxbox restores it in place): it gets the one it had before.
        QTimer::singleShot(0, window_, [window = window_, normal = normal_] {
            // Checked again because things may have changed since the event: a window hidden by
            // now keeps its state for the next show, and one that is already normal needs nothing.
            if (!window || !window->isVisible() || !(window->windowState() & sizedByTheManager))
                return;
            // Only these two bits are cleared, so a minimized window stays so. The size is
            // compared afterwards: a window last hidden at 900 by 600 and still 1920 by 1080 here
            // goes back to 900 by 600.
            window->setWindowState(window->windowState() & ~sizedByTheManager);
            if (normal && normal->size.isValid() && normal->size != window->size())
                window->resize(normal->size);
        });
        return false;
    }

private:
    QPointer<QWidget> window_;
    QPointer<NormalSize> normal_;
    xcb_atom_t state_;
};

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
    // xcb allocates the reply with malloc, hence free as the deleter. A failed request gives a
    // null reply and so XCB_ATOM_NONE, on which the caller installs nothing.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

void followWindowManagerState(QWidget& window)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    const xcb_atom_t state = internAtom(x11->connection(), "_NET_WM_STATE");
    if (state == XCB_ATOM_NONE)
        return;
    auto* filter = new StateDeletionFilter(window, state);
    qGuiApp->installNativeEventFilter(filter);
    // The filter is no QObject and has no parent, so the window's end releases it. It is removed
    // before the delete, or the application would go on calling a deleted object.
    QObject::connect(&window, &QObject::destroyed, qGuiApp, [filter] {
        qGuiApp->removeNativeEventFilter(filter);
        delete filter;
    });
}

} // namespace korvel::platform
