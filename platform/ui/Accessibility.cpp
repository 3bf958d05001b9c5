#include "platform/ui/Accessibility.h"

#include "platform/ui/QtText.h"

#include <QAccessible>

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
    if (widget->focusPolicy() == Qt::NoFocus)
        widget->setFocusPolicy(Qt::TabFocus);
    widget->setFocus(Qt::OtherFocusReason);
    if (QAccessible::isActive()) {
        QAccessibleEvent event(widget, QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }
}

} // namespace korvel::platform
