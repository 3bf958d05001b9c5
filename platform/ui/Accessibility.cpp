/*
 * Gives widgets the names, roles, states and events that screen readers need where Qt's own
 * accessible elements fall short. The setters store marks as dynamic properties on the widget; a
 * factory installed with the first mark reads them when Qt asks for an element and answers with
 * one that has the fitting role. Changing a mark drops the element made before, so the next
 * question sees the new role. Spoken messages go through live status widgets, which get a hidden
 * child for each announcement. Keyboard helpers let Enter press the focused button and move focus
 * together with the reader.
 */
#include "platform/ui/Accessibility.h"

#include "platform/ui/QtText.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QRadioButton>

#include <algorithm>
#include <utility>
#include <vector>

namespace korvel::platform {

void setAccessibility(QWidget* widget, std::string_view identifier)
{
    if (widget)
        widget->setObjectName(qs(identifier));
}

// Replaces all three texts, so an empty label or hint clears what was set before.
void setAccessibility(QWidget* widget, std::string_view identifier, std::string_view label, std::string_view hint)
{
    if (!widget)
        return;
    widget->setObjectName(qs(identifier));
    setAccessibleName(widget, qs(label));
    setAccessibleDescription(widget, qs(hint));
}

// Qt sends a name change event on every set, so an equal name is skipped to keep readers from
// hearing it twice.
void setAccessibleName(QWidget* widget, const QString& name)
{
    if (widget && widget->accessibleName() != name)
        widget->setAccessibleName(name);
}

void setAccessibleDescription(QWidget* widget, const QString& description)
{
    if (widget && widget->accessibleDescription() != description)
        widget->setAccessibleDescription(description);
}

// True means the key is used up, which includes a disabled button and a held key: neither clicks,
// but the key goes no further. Shift does not prevent the click; Ctrl, Alt and Meta do.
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

// Installed on the application, so it sees the events of every object in it and sorts out key
// presses first.
class FocusedButtonsClickOnEnter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        // A key its focused widget ignores travels up to the parents, so a button that merely
        // contains the focus must not be clicked. Check boxes and radio buttons keep their own
        // handling of Enter.
        if (!button || !button->hasFocus() || qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button))
            return false;
        return clickOnEnter(button, static_cast<QKeyEvent*>(event));
    }
};

} // namespace

void clickFocusedButtonsOnEnter()
{
    // The filter is a child of the application and dies with it; the pointer then turns null, and
    // a call under a new application installs another.
    static QPointer<QObject> installed;
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || (installed && installed->parent() == application))
        return;
    installed = new FocusedButtonsClickOnEnter(application);
    application->installEventFilter(installed);
}

void moveAccessibilityFocus(QWidget* widget)
{
    if (!widget)
        return;
    // A heading or a line of text takes no keyboard focus: it would draw none and take no key.
    if (widget->focusPolicy() != Qt::NoFocus)
        widget->setFocus(Qt::OtherFocusReason);
    // Sent for widgets without keyboard focus too, since this event is what takes a reader to a
    // heading or a line of text.
    if (QAccessible::isActive()) {
        QAccessibleEvent event(widget, QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }
}

namespace {

// The marks live on the widget itself, so the factory can find them again whenever Qt asks for a
// new element.
constexpr const char* hiddenProperty = "accessibilityHidden";
constexpr const char* headerProperty = "accessibilityHeader";
constexpr const char* liveStatusProperty = "accessibilityLiveStatus";
constexpr const char* kindProperty = "accessibleKind";
constexpr const char* announcementProperty = "accessibilityAnnouncement";
constexpr const char* selectedProperty = "accessibilitySelected";

// Made on first use, so it is ready whatever the order in which other static objects are built.
LiveStatusObserver& liveStatusObserver()
{
    static LiveStatusObserver observer;
    return observer;
}

// The element of a widget whose role, states or actions Qt's own element gets wrong for it.
class OwnAccessible final : public QAccessibleWidget {
public:
    OwnAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // A decoration that holds content (a backdrop) stays a plain container, so its content is reached.
        if (isAccessibilityHidden(widget()) && !holdsWidgets()) {
            state.invisible = true;
            state.focusable = false;
        }
        // A tab is reported as selected or not, so checked states are cleared lest a reader hear
        // both.
        if (role() == QAccessible::PageTab) {
            state.selectable = true;
            state.selected = isPageTabSelected(widget());
            state.checkable = false;
            state.checked = false;
        }
        return state;
    }

    QString text(QAccessible::Text kind) const override
    {
        // Applies even when the hidden widget holds others: it has no words of its own, while its
        // children keep theirs.
        if (isAccessibilityHidden(widget()))
            return {};
        QString text = QAccessibleWidget::text(kind);
        // A name set on the widget wins; the visible text of a button or label stands in when
        // there is none.
        if (kind == QAccessible::Name && text.isEmpty()) {
            if (auto* button = qobject_cast<QAbstractButton*>(widget()))
                text = button->text();
            else if (auto* label = qobject_cast<QLabel*>(widget()))
                text = label->text();
        }
        return text;
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        // Offers the press action whatever role the button was given, for example a page tab.
        if (qobject_cast<QAbstractButton*>(widget()) && widget()->isEnabled())
            names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& name) override
    {
        if (name != pressAction())
            return QAccessibleWidget::doAction(name);
        // Checked again because the button may have been disabled since the reader asked for the
        // action names.
        if (auto* button = qobject_cast<QAbstractButton*>(widget()); button && button->isEnabled())
            button->click();
    }

private:
    bool holdsWidgets() const
    {
        // Looks at direct children that are widgets; layouts and other plain objects do not count.
        const QObjectList& children = widget()->children();
        return std::any_of(children.begin(), children.end(), [](QObject* child) { return child->isWidgetType(); });
    }
};

// The order of the tests is the precedence: a page tab that is also marked hidden becomes a plain
// container, and gets its tab role back once the hidden mark is false. Null leaves the widget to
// Qt's other factories. Qt keeps and deletes the returned element.
QAccessibleInterface* ownAccessible(const QString&, QObject* object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (widget->property(hiddenProperty).toBool())
        return new OwnAccessible(widget, QAccessible::Client);
    if (widget->property(announcementProperty).toBool())
        return new OwnAccessible(widget, QAccessible::Notification);
    if (widget->property(liveStatusProperty).toBool())
        return new OwnAccessible(widget, QAccessible::StatusBar);
    if (widget->property(headerProperty).toBool())
        return new OwnAccessible(widget, QAccessible::Heading);
    const QVariant kind = widget->property(kindProperty);
    if (!kind.isValid())
        return nullptr;
    switch (AccessibleKind(kind.toInt())) {
    case AccessibleKind::pageTab:
        return new OwnAccessible(widget, QAccessible::PageTab);
    case AccessibleKind::separator:
        return new OwnAccessible(widget, QAccessible::Separator);
    case AccessibleKind::container:
        return new OwnAccessible(widget, QAccessible::Client);
    }
    return nullptr;
}

// Marks the widget, and drops an element made earlier (a name set while the widget was built makes one): it keeps
// its role, and the next question makes one with the new.
void markForOwnAccessible(QWidget* widget, const char* property, const QVariant& value)
{
    // The first mark installs the factory, once per process; until then no widget needs it.
    [[maybe_unused]] static const bool installed = [] {
        QAccessible::installFactory(ownAccessible);
        return true;
    }();
    // The property is set before the query: if no element existed, the query makes one, and it
    // must already see the new value.
    widget->setProperty(property, value);
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

} // namespace

void setAccessibilityHidden(QWidget* widget, bool hidden)
{
    if (!widget)
        return;
    markForOwnAccessible(widget, hiddenProperty, hidden);
    // Showing the widget again does not bring back its name, description or focus policy; the
    // caller has to set them anew.
    if (hidden) {
        setAccessibleName(widget, QString());
        setAccessibleDescription(widget, QString());
        widget->setFocusPolicy(Qt::NoFocus);
    }
}

bool isAccessibilityHidden(const QWidget* widget)
{
    return widget && widget->property(hiddenProperty).toBool();
}

void setAccessibilityHeader(QWidget* widget, bool isHeader)
{
    if (widget)
        markForOwnAccessible(widget, headerProperty, isHeader);
}

bool isAccessibilityHeader(const QWidget* widget)
{
    return widget && widget->property(headerProperty).toBool();
}

void setAccessibleKind(QWidget* widget, AccessibleKind kind)
{
    if (widget)
        markForOwnAccessible(widget, kindProperty, int(kind));
}

void setPageTabSelected(QWidget* tab, bool selected)
{
    // A tab never set counts as unselected, so setting it to false sends no event.
    if (!tab || isPageTabSelected(tab) == selected)
        return;
    // Stored before the event, because a reader may ask for the state while handling it.
    tab->setProperty(selectedProperty, selected);
    // Qt's bridge to readers reports "selected" for a selection event; a state change of it never reaches them.
    if (QAccessible::isActive()) {
        QAccessibleEvent event(tab, selected ? QAccessible::SelectionAdd : QAccessible::SelectionRemove);
        QAccessible::updateAccessibility(&event);
    }
}

bool isPageTabSelected(const QWidget* tab)
{
    return tab && tab->property(selectedProperty).toBool();
}

namespace {

// Returns a copy, oldest first as children are added, so callers may delete the widgets while
// going through it.
std::vector<QWidget*> announcementsOf(const QWidget* widget)
{
    std::vector<QWidget*> found;
    for (QObject* child : widget->children())
        if (child->isWidgetType() && child->property(announcementProperty).toBool())
            found.push_back(static_cast<QWidget*>(child));
    return found;
}

} // namespace

void setAccessibilityLiveStatus(QWidget* widget, bool live)
{
    if (!widget)
        return;
    markForOwnAccessible(widget, liveStatusProperty, live);
    // Without the live mark the announcements have no use, so they go at once instead of waiting
    // for the event loop.
    if (!live)
        for (QWidget* announcement : announcementsOf(widget))
            delete announcement;
}

bool isAccessibilityLiveStatus(const QWidget* widget)
{
    return widget && widget->property(liveStatusProperty).toBool();
}

// The latest announcement, or null when there has been none.
QWidget* liveStatusAnnouncement(const QWidget* widget)
{
    if (!widget)
        return nullptr;
    const auto found = announcementsOf(widget);
    return found.empty() ? nullptr : found.back();
}

void announceLiveStatus(QWidget* widget, const QString& text)
{
    if (!widget)
        return;
    if (widget->accessibleName() != text) {
        // Sends the name change itself.
        widget->setAccessibleName(text);
    } else if (QAccessible::isActive()) {
        // The same words again change no name, so the event is sent by hand to have them read once
        // more.
        QAccessibleEvent event(widget, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
    if (isAccessibilityLiveStatus(widget)) {
        // A notification of its own for each announcement: a reader asks for the words after the event, when a
        // later announcement may have come. It stays hidden, so showing its status again repeats nothing; the
        // event alone tells it appeared. The last few stay for readers that ask late.
        auto* announcement = new QWidget(widget);
        announcement->setObjectName(QStringLiteral("accessibility-announcement"));
        announcement->setGeometry(0, 0, 0, 0);
        announcement->setAttribute(Qt::WA_TransparentForMouseEvents);
        announcement->setFocusPolicy(Qt::NoFocus);
        announcement->hide();
        // Marked before it is named, since naming sends an event that may create the element,
        // which needs the notification role by then.
        markForOwnAccessible(announcement, announcementProperty, true);
        announcement->setAccessibleName(text);
        auto made = announcementsOf(widget);
        constexpr std::size_t kept = 4;
        // With five present, only index 0 satisfies i + 4 < 5 and goes. Adding to i rather than
        // subtracting from the size avoids unsigned wraparound below four. Deletion waits for the
        // event loop, so several calls in one turn may meet the same widget again, which
        // deleteLater allows.
        for (std::size_t i = 0; i + kept < made.size(); ++i)
            made[i]->deleteLater();
        // An announcement under a status that is not visible is kept but raises no event.
        if (QAccessible::isActive() && widget->isVisible()) {
            QAccessibleEvent shown(announcement, QAccessible::ObjectShow);
            QAccessible::updateAccessibility(&shown);
        }
    }
    // Told of every call, even when no reader is active or the widget is not a live status.
    if (const auto& observer = liveStatusObserver())
        observer(widget, text);
}

void announce(QWidget* within, const QString& text)
{
    if (!within)
        return;
    const QString name = QStringLiteral("accessibility-announcer");
    // One announcer serves each container and is found by name among its direct children, so one
    // nested deeper is not taken by mistake.
    auto* announcer = within->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
    if (!announcer) {
        announcer = new QWidget(within);
        announcer->setObjectName(name);
        announcer->setGeometry(0, 0, 0, 0);
        announcer->setAttribute(Qt::WA_TransparentForMouseEvents);
        announcer->setFocusPolicy(Qt::NoFocus);
        // Must come before the announcement below, which creates its notification only for a live
        // status.
        setAccessibilityLiveStatus(announcer);
        // Has no size and draws nothing, but must count as visible or its announcements would
        // raise no event. It does so once the container itself is shown.
        announcer->show();
    }
    announceLiveStatus(announcer, text);
}

// Replaces the earlier observer; an empty one ends the reports.
void setLiveStatusObserver(LiveStatusObserver observer)
{
    liveStatusObserver() = std::move(observer);
}

} // namespace korvel::platform
