/*
 * Runs the accessibility helpers on real Qt widgets and reads the outcome back through Qt's
 * accessible interface, the way a screen reader would. A test sets a name, kind or live status
 * with a platform call, then asks for the interface again and compares what it tells. Widgets have
 * to be shown before their visible state means anything, and old announcements leave through
 * deferred deletion, which is triggered by hand because no event loop runs. The announcement
 * observer belongs to no single widget, so the test that sets it also clears it.
 */
#include "platform/ui/Accessibility.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

// Qt's accessibility cache owns the returned interface, so nothing here deletes it. Callers ask
// again for each check instead of keeping the pointer across a change of kind or name, and the
// widget has to be alive when asked.
QAccessibleInterface* element(QWidget* widget)
{
    return QAccessible::queryAccessibleInterface(widget);
}

class AccessibilityTest : public AppViewTest {};

// Each state's call leaves nothing of the state before: an empty name or description is cleared, and a button
// without a name of its own reads its text.
TEST_F(AccessibilityTest, EachCallGivesTheNameAndDescriptionOfItsState)
{
    // The first two fields go into the call, the last two are what the interface must then tell.
    // They differ only in the last row, where an empty label makes the name fall back to the
    // button's text.
    struct Step {
        const char* label;
        const char* hint;
        const char* name;
        const char* description;
    };
    const std::vector<Step> steps = {
        {"Connect", "We're setting up your account…", "Connect", "We're setting up your account…"},
        {"Disconnect", "", "Disconnect", ""},
        {"接続", "アカウントを準備しています", "接続", "アカウントを準備しています"},
        {"", "", "the button's text", ""},
    };
    QPushButton button(QStringLiteral("the button's text"));
    // One button goes through all the rows, so a leftover would show: the first row sets a hint,
    // the second passes an empty one, and the description must then be empty again.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        platform::setAccessibility(&button, "connection-primary-action", step.label, step.hint);
        EXPECT_EQ(button.objectName(), "connection-primary-action");
        EXPECT_EQ(element(&button)->text(QAccessible::Name), QString::fromUtf8(step.name));
        EXPECT_EQ(element(&button)->text(QAccessible::Description), QString::fromUtf8(step.description));
    }
    // The identifier alone keeps what the widget is called.
    platform::setAccessibility(&button, "connection-primary-action", "Pause", "For a while");
    platform::setAccessibility(&button, "renamed");
    EXPECT_EQ(button.accessibleName(), "Pause");
    EXPECT_EQ(button.accessibleDescription(), "For a while");
}

TEST_F(AccessibilityTest, KindsGiveTheRoleStatesAndActionsOfWhatTheWidgetIs)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* tab = new QPushButton(QStringLiteral("Locations"));
    // Nothing else selects this tab before the check below, so finding it selected after the press
    // action proves that the action arrives as an ordinary click.
    QObject::connect(tab, &QPushButton::clicked, tab, [tab] { platform::setPageTabSelected(tab, true); });
    auto* rule = new QFrame;
    rule->setFrameShape(QFrame::HLine);
    auto* picture = new QLabel(QStringLiteral("decoration"));
    // Hiding has to win over this name as well as over the label's own text, so both are present
    // to be dropped.
    picture->setAccessibleName(QStringLiteral("named before"));
    auto* inside = new QLabel(QStringLiteral("inside"), picture);
    auto* heading = new QLabel(QStringLiteral("Support"));
    auto* pages = new QStackedWidget;
    auto* page = new QLabel(QStringLiteral("the page"));
    pages->addWidget(page);
    layout->addWidget(pages);
    layout->addWidget(heading);
    platform::setAccessibilityHeader(heading);
    for (QWidget* w : {static_cast<QWidget*>(tab), static_cast<QWidget*>(rule), static_cast<QWidget*>(picture)})
        layout->addWidget(w);
    // Asked before the kind is set, as a name set while building asks.
    EXPECT_EQ(element(tab)->role(), QAccessible::Button);
    EXPECT_EQ(element(pages)->role(), QAccessible::LayeredPane);
    platform::setAccessibleKind(tab, platform::AccessibleKind::pageTab);
    platform::setAccessibleKind(pages, platform::AccessibleKind::container);
    platform::setAccessibleKind(rule, platform::AccessibleKind::separator);
    platform::setAccessibilityHidden(picture);
    // An unshown widget reports itself invisible, so the check that the decoration with content is
    // not invisible needs the window shown.
    window.show();

    EXPECT_EQ(element(tab)->role(), QAccessible::PageTab);
    EXPECT_EQ(element(tab)->text(QAccessible::Name), "Locations");
    EXPECT_FALSE(element(tab)->state().selected);
    EXPECT_FALSE(element(tab)->state().checkable);
    ASSERT_NE(element(tab)->actionInterface(), nullptr);
    EXPECT_TRUE(element(tab)->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    element(tab)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(platform::isPageTabSelected(tab)) << "pressed, the tab is selected";
    EXPECT_TRUE(element(tab)->state().selected);
    // The choice of a tab is told through the selected state; the checked state stays false even
    // now that the tab is selected.
    EXPECT_FALSE(element(tab)->state().checked);
    platform::setPageTabSelected(tab, false);
    EXPECT_FALSE(element(tab)->state().selected);

    EXPECT_EQ(element(rule)->role(), QAccessible::Separator);
    // The stack's page is what a reader reaches; the stack itself is a plain container it passes through.
    EXPECT_EQ(element(pages)->role(), QAccessible::Client);
    // Asserted rather than expected, because the next check uses the first child.
    ASSERT_EQ(element(pages)->childCount(), 1);
    EXPECT_EQ(element(pages)->child(0)->text(QAccessible::Name), "the page");
    EXPECT_EQ(element(heading)->role(), QAccessible::Heading);
    EXPECT_EQ(element(heading)->text(QAccessible::Name), "Support");

    // A decoration holding content stays a container: the content is reached. A bare one is skipped.
    EXPECT_FALSE(element(picture)->state().invisible);
    EXPECT_EQ(element(picture)->text(QAccessible::Name), QString());
    ASSERT_EQ(element(picture)->childCount(), 1);
    EXPECT_EQ(element(picture)->child(0)->text(QAccessible::Name), "inside");
    platform::setAccessibilityHidden(inside);
    EXPECT_TRUE(element(inside)->state().invisible);
    EXPECT_FALSE(element(inside)->state().focusable);
    EXPECT_EQ(element(inside)->text(QAccessible::Name), QString());
}

// A live status is a status bar with a notification inside; an announcement names the notification, which a reader
// speaks as it appears, and the status itself.
TEST_F(AccessibilityTest, ALiveStatusAnnouncesThroughItsNotification)
{
    QWidget window;
    auto* status = new QWidget(&window);
    platform::setAccessibilityLiveStatus(status);
    std::vector<std::string> heard;
    // The observer holds a reference to a local vector, so it must be replaced by an empty one
    // before this test returns.
    platform::setLiveStatusObserver([&](QWidget*, const QString& text) { heard.push_back(text.toStdString()); });
    window.show();

    EXPECT_EQ(element(status)->role(), QAccessible::StatusBar);
    EXPECT_EQ(platform::liveStatusAnnouncement(status), nullptr);
    QWidget* before = nullptr;
    // The same word comes twice in a row: an unchanged text must still make a new notification and
    // be heard again.
    for (const char* words : {"Connecting…", "Protected", "Protected"}) {
        platform::announceLiveStatus(status, QString::fromUtf8(words));
        EXPECT_EQ(element(status)->text(QAccessible::Name), QString::fromUtf8(words));
        // Each its own, so a reader asking late for the one before still gets its words.
        QWidget* notification = platform::liveStatusAnnouncement(status);
        ASSERT_NE(notification, nullptr);
        EXPECT_NE(notification, before);
        EXPECT_EQ(element(notification)->role(), QAccessible::Notification);
        EXPECT_EQ(element(notification)->text(QAccessible::Name), QString::fromUtf8(words));
        EXPECT_TRUE(notification->isHidden()) << "shown with its status, it would say it again";
        EXPECT_EQ(notification->focusPolicy(), Qt::NoFocus);
        // The earlier notification has to outlive the announcement that follows it, since its
        // interface is read here once more.
        if (before) {
            EXPECT_EQ(element(before)->text(QAccessible::Name), before->accessibleName());
        }
        before = notification;
    }
    for (int i = 0; i < 10; ++i)
        platform::announceLiveStatus(status, QString::number(i));
    // With these ten, thirteen announcements were made. Widgets waiting for deferred deletion
    // still count as children until that event is delivered, so it is sent explicitly before at
    // most four may remain.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_LE(status->findChildren<QWidget*>(QStringLiteral("accessibility-announcement")).size(), 4);
    // The ten numbers were heard too, so only the first three entries are compared. Had fewer
    // arrived, this would pad with empty strings and the comparison would still fail.
    heard.resize(3);
    EXPECT_EQ(heard, (std::vector<std::string>{"Connecting…", "Protected", "Protected"}));

    // A confirmation with no status of its own gets one of no size.
    platform::announce(&window, QStringLiteral("Copied"));
    auto* made = window.findChild<QWidget*>(QStringLiteral("accessibility-announcer"));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->isVisible());
    EXPECT_EQ(made->size(), QSize(0, 0));
    EXPECT_EQ(made->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(element(platform::liveStatusAnnouncement(made))->text(QAccessible::Name), "Copied");
    platform::announce(&window, QStringLiteral("Copied again"));
    // The second announcement reuses the announcer made by the first, so repeated confirmations do
    // not pile up widgets in the window.
    EXPECT_EQ(window.findChildren<QWidget*>(QStringLiteral("accessibility-announcer")).size(), 1);
    platform::setLiveStatusObserver({});

    // Switching the status off undoes both halves: the notification is gone and the role is no
    // longer a status bar.
    platform::setAccessibilityLiveStatus(status, false);
    EXPECT_EQ(platform::liveStatusAnnouncement(status), nullptr);
    EXPECT_NE(element(status)->role(), QAccessible::StatusBar);
}

} // namespace
} // namespace korvel
