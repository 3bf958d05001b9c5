#pragma once

#include <QWidget>

class QAbstractButton;
class QKeyEvent;

#include <functional>
#include <string_view>

namespace korvel::platform {

// The accessibility identifier is the object name.
void setAccessibility(QWidget* widget, std::string_view identifier);
// Also the accessible name and description; an empty one is cleared (a button then reads its own text), so a call
// for each state leaves nothing of the state before.
void setAccessibility(QWidget* widget, std::string_view identifier, std::string_view label, std::string_view hint = {});
// The accessible name or description alone, told to assistive technologies only when it changes: Qt tells them of
// every call, views set these at each refresh, and a reader flooded with changes drops events, announcements among
// them. The application sets every name and description through these.
void setAccessibleName(QWidget* widget, const QString& name);
void setAccessibleDescription(QWidget* widget, const QString& description);
// Marks a widget as a header: offered as a heading, named by its text.
void setAccessibilityHeader(QWidget* widget, bool isHeader = true);
bool isAccessibilityHeader(const QWidget* widget);
// Decorative: offered to assistive technologies without a name, and as invisible (readers skip it) unless it holds
// widgets, which stay reachable.
void setAccessibilityHidden(QWidget* widget, bool hidden = true);
bool isAccessibilityHidden(const QWidget* widget);
// What a widget is where Qt's own guess is wrong: a button that selects a page is a page tab (pressed to select),
// a plain rule a separator, a stack that shows one page at a time a plain container (Qt offers it as a layered
// pane, which readers say aloud). Set before the widget is first shown.
enum class AccessibleKind { pageTab, separator, container };
void setAccessibleKind(QWidget* widget, AccessibleKind kind);
// A page tab's selection, told to assistive technologies as it changes. The tab is kept out of Qt's checkable
// state: Qt reports every change of that as "checked", which readers speak.
void setPageTabSelected(QWidget* tab, bool selected);
bool isPageTabSelected(const QWidget* tab);
// Return or Enter (without Ctrl, Alt or Meta) clicks an enabled button drawn by the application, as Space does;
// true when the key was taken. Called from the button's keyPressEvent before its base class.
bool clickOnEnter(QAbstractButton* button, QKeyEvent* event);
// The same for the focused button of every window of the application, Qt's own buttons included (check boxes and
// radio buttons keep Return for the window and take Space). Installed once on the application object.
void clickFocusedButtonsOnEnter();

// Moves the assistive focus to the widget and announces it; the keyboard focus follows only to a widget that
// takes focus (a control), not to a heading or a line of text.
void moveAccessibilityFocus(QWidget* widget);

// A status that changes while the person looks elsewhere: offered as a status bar, and assistive technologies are
// told when it reads something new, without the focus moving. Set before the widget is first shown.
void setAccessibilityLiveStatus(QWidget* widget, bool live = true);
bool isAccessibilityLiveStatus(const QWidget* widget);
// Gives a live status its new accessible name and announces it, also when the name is the same (the status came
// back). Readers drop a name change of anything but the focus, so the words are also given to a notification
// inside the status (an element of no size) that appears anew: readers speak a notification as it appears.
void announceLiveStatus(QWidget* widget, const QString& text);
// The notification of a live status, or null.
QWidget* liveStatusAnnouncement(const QWidget* widget);
// Announces a confirmation that shows no status of its own ("Copied"): through a live status of no size inside
// the widget, made at the first announcement.
void announce(QWidget* within, const QString& text);
// Sees every announcement as it is made. Qt forwards them only while an assistive technology is active, which the
// offscreen platform never is, so tests watch here.
using LiveStatusObserver = std::function<void(QWidget* widget, const QString& text)>;
void setLiveStatusObserver(LiveStatusObserver observer);

} // namespace korvel::platform
