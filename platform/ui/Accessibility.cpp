#include "platform/ui/Accessibility.h"

#include "platform/ui/QtText.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QRadioButton>

#include <utility>

namespace korvel::platform {

void setAccessibility(QWidget* widget, std::string_view identifier, std::string_view label, std::string_view hint)
{
    if (!widget)
        return;
    widget->setObjectName(qs(identifier));
    if (!label.empty())
        widget->setAccessibleName(qs(label));
    if (!hint.empty())
        widget->setAccessibleDescription(qs(hint));
}

bool clickOnEnter(QAbstractButton* button, QKeyEvent* event)
{
    if (!button || !event || (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter))
        return false;
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    event->accept();
    if (button->isEnabled() && !event->isAutoRepeat())
        button->click();
    return true;
}

namespace {

class FocusedButtonsClickOnEnter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || !button->hasFocus() || qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button))
            return false;
        return clickOnEnter(button, static_cast<QKeyEvent*>(event));
    }
};

} // namespace

void clickFocusedButtonsOnEnter()
{
    static QPointer<QObject> installed;
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || (installed && installed->parent() == application))
        return;
    installed = new FocusedButtonsClickOnEnter(application);
    application->installEventFilter(installed);
}

void setAccessibilityHeader(QWidget* widget, bool isHeader)
{
    if (widget)
        widget->setProperty("accessibilityHeader", isHeader);
}

bool isAccessibilityHeader(const QWidget* widget)
{
    return widget && widget->property("accessibilityHeader").toBool();
}

void setAccessibilityHidden(QWidget* widget, bool hidden)
{
    if (!widget)
        return;
    widget->setProperty("accessibilityHidden", hidden);
    if (hidden) {
        widget->setAccessibleName(QString());
        widget->setAccessibleDescription(QString());
        widget->setFocusPolicy(Qt::NoFocus);
    }
}

bool isAccessibilityHidden(const QWidget* widget)
{
    return widget && widget->property("accessibilityHidden").toBool();
}

void moveAccessibilityFocus(QWidget* widget)
{
    if (!widget)
        return;
    // A heading or a line of text takes no keyboard focus: it would draw none and take no key.
    if (widget->focusPolicy() != Qt::NoFocus)
        widget->setFocus(Qt::OtherFocusReason);
    if (QAccessible::isActive()) {
        QAccessibleEvent event(widget, QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }
}

namespace {

constexpr const char* liveStatusProperty = "accessibilityLiveStatus";

LiveStatusObserver& liveStatusObserver()
{
    static LiveStatusObserver observer;
    return observer;
}

QAccessibleInterface* liveStatusAccessible(const QString&, QObject* object)
{
    if (!object || !object->isWidgetType() || !object->property(liveStatusProperty).toBool())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StatusBar);
}

} // namespace

void setAccessibilityLiveStatus(QWidget* widget, bool live)
{
    [[maybe_unused]] static const bool installed = [] {
        QAccessible::installFactory(liveStatusAccessible);
        return true;
    }();
    if (!widget)
        return;
    widget->setProperty(liveStatusProperty, live);
    // An element made earlier (a name set while the widget was built makes one) keeps its role: it goes, and the
    // next question makes one with the new role.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

bool isAccessibilityLiveStatus(const QWidget* widget)
{
    return widget && widget->property(liveStatusProperty).toBool();
}

void announceLiveStatus(QWidget* widget, const QString& text)
{
    if (!widget)
        return;
    if (widget->accessibleName() != text) {
        // Sends the name change itself.
        widget->setAccessibleName(text);
    } else if (QAccessible::isActive()) {
        QAccessibleEvent event(widget, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
    if (const auto& observer = liveStatusObserver())
        observer(widget, text);
}

void setLiveStatusObserver(LiveStatusObserver observer)
{
    liveStatusObserver() = std::move(observer);
}

} // namespace korvel::platform
