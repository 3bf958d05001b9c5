/*
 * Drives the dashboard's widgets in real windows: the map, the radar, the primary button, the
 * first layout, the sheets and the optional notices. The first fixture gives a window and a few
 * event passes; DashboardFlowTest adds a fake backend that records the calls made to it and a list
 * of the calls made to the host. Most flow tests change the fake's state, publish it, drain the
 * loop and look at which widgets show and which calls were recorded. Animations make the choice of
 * pump matter: settle is for a view in motion, drainEventLoop for one that comes to rest.
 */
#include "app/copy/AppCopy.h"
#include "app/style/PremiumButton.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "app/views/dashboard/ConnectionPrimaryActionView.h"
#include "app/views/dashboard/ConnectionReleaseBanner.h"
#include "app/views/dashboard/ConnectionWorldMap.h"
#include "app/views/dashboard/ForeignBlockingNoticeView.h"
#include "app/views/sheets/DataUseDisclosureSheetView.h"
#include "platform/power/LowPowerMode.h"
#include "platform/testing/ManualClocks.h"
#include "platform/ui/FrameTicker.h"
#include "platform/ui/IncreasedContrast.h"
#include "platform/ui/QtText.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/Sheet.h"
#include "tests/app/views/dashboard/DashboardTestSupport.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace korvel {
namespace {

class DashboardViewTest : public AppViewTest {
protected:
    void SetUp() override
    {
        AppViewTest::SetUp();
        useLanguage(AppLanguage::english);
        // The radar stands still in low-power mode, so the tests start from a fixed "off" whatever
        // the machine reports.
        platform::LowPowerMode::setSystem(std::make_shared<platform::FixedLowPowerMode>(false));
    }
    void TearDown() override
    {
        platform::LowPowerMode::setSystem(nullptr);
        AppViewTest::TearDown();
    }

    // A shown window holding one view.
    std::unique_ptr<QWidget> windowWith(QWidget* view)
    {
        // Adding the view to the layout makes it a child of the window. The caller creates it with
        // new and keeps a plain pointer, valid as long as the returned window lives.
        auto window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->addWidget(view);
        window->resize(460, 700);
        window->show();
        // Lets the show and layout events through, so callers can ask at once for visibility,
        // sizes and running animations.
        settle();
        return window;
    }

    // A few passes, not a drain: a running animation keeps queueing frames, and a slow (sanitized) paint would
    // keep a drain busy for minutes.
    static void settle()
    {
        // Five passes are a fixed amount of work, so this returns even when each pass queues the
        // next frame.
        for (int pass = 0; pass < 5; ++pass)
            QCoreApplication::processEvents();
    }
};

TEST_F(DashboardViewTest, TheMapGlidesOnlyWhileVisibleAndMotionIsAllowed)
{
    auto* map = new ConnectionWorldMap({VPNRegionCode::tokyo, "Tokyo, Japan", false, false});
    EXPECT_FALSE(map->allowsMotion()); // nothing moves before the first appearance
    auto window = windowWith(map);
    ASSERT_TRUE(map->allowsMotion());
    // Only the region changes, which is what starts the camera's glide; the two flags stay off so
    // the marker does not tick as well.
    map->setInputs({VPNRegionCode::losAngeles, "Los Angeles", false, false});
    ASSERT_TRUE(map->cameraMotion());
    EXPECT_TRUE(map->isGliding());
    // The value runs past 1 instead of wrapping: 1.17156 is 0.17156 plus one full turn of the map.
    // Going on eastwards from Tokyo is the short way; a wrapped value would send the camera back
    // across the whole map.
    EXPECT_NEAR(map->camera().x(), 1.17156, 1e-5); // east across the Pacific

    // Hidden: the glide ends at its destination and nothing ticks.
    window->hide();
    // A full drain is fine here because a hidden map must have stopped queueing frames.
    drainEventLoop();
    EXPECT_FALSE(map->cameraMotion());
    EXPECT_FALSE(map->isGliding());
    // The count covers every ticker in the process, so it also catches one left running by a part
    // that the map does not report.
    EXPECT_EQ(platform::FrameTicker::runningCount(), 0);

    // With reduce motion a region change jumps.
    platform::ReduceMotion::shared().setOverride(true);
    window->show();
    drainEventLoop();
    // The third input is on this time, which makes the marker animate when motion is allowed. With
    // reduce motion neither camera nor marker may start.
    map->setInputs({VPNRegionCode::london, "London", true, false});
    EXPECT_FALSE(map->cameraMotion());
    EXPECT_FALSE(map->isMarkerAnimating());
    // The turn gained before is kept: from 1.17156 the nearest London is 1.49964, a step of 0.328,
    // and not 0.49964, which lies 0.672 away.
    EXPECT_NEAR(map->camera().x(), 1.49964, 1e-5);
    EXPECT_EQ(platform::FrameTicker::runningCount(), 0);
}

TEST_F(DashboardViewTest, TheMarkerTicksOnlyWhileItHasSomethingToShow)
{
    auto* map = new ConnectionWorldMap({VPNRegionCode::tokyo, "Tokyo", false, false});
    auto window = windowWith(map);
    EXPECT_FALSE(map->isMarkerAnimating());
    // Same place and label, with only the third input switched on: the marker's animation hangs on
    // that flag and needs no change of region.
    map->setInputs({VPNRegionCode::tokyo, "Tokyo", true, false});
    EXPECT_TRUE(map->isMarkerAnimating());
    map->setInputs({VPNRegionCode::tokyo, "Tokyo", false, false});
    EXPECT_FALSE(map->isMarkerAnimating());
    // The map is still on screen; at rest it must not hold a ticker.
    EXPECT_EQ(platform::FrameTicker::runningCount(), 0);
}

TEST_F(DashboardViewTest, TheRadarSweepsWhileChangingAndStopsWhenHiddenOrInLowPowerMode)
{
    // The values are given by position; the last of the four flags is the transition, which is
    // what sets both the rings and the arc going.
    ConnectionPrimaryActionInputs connecting{"Securing", "power", false, false, false, true, ""};
    auto* view = new ConnectionPrimaryActionView(connecting, [] {});
    auto window = windowWith(view);
    EXPECT_TRUE(view->radar()->isSweeping());
    EXPECT_TRUE(view->button()->isArcTurning());

    // Hiding must stop the animations by itself, since the inputs still say that a change is under
    // way.
    window->hide();
    drainEventLoop();
    EXPECT_FALSE(view->radar()->isSweeping());
    EXPECT_EQ(platform::FrameTicker::runningCount(), 0);

    // Low-power mode, read again when the view appears: the rings stand still, the arc keeps turning.
    platform::LowPowerMode::setSystem(std::make_shared<platform::FixedLowPowerMode>(true));
    window->show();
    // Settled and not drained, because the turning arc keeps queueing frames.
    settle();
    EXPECT_FALSE(view->radar()->isSweeping());
    EXPECT_TRUE(view->button()->isArcTurning());

    // The end of the change stops the arc while the window stays open, so with the rings already
    // still no ticker is left.
    connecting.isTransitioning = false;
    connecting.isProtected = true;
    view->setInputs(connecting);
    EXPECT_FALSE(view->button()->isArcTurning());
    EXPECT_EQ(platform::FrameTicker::runningCount(), 0);
}

TEST_F(DashboardViewTest, ADisabledPrimaryActionIgnoresPresses)
{
    int presses = 0;
    auto* view =
        new ConnectionPrimaryActionView({"Connect", "power", false, true, false, false, "hint"}, [&] { ++presses; });
    auto window = windowWith(view);
    // A disabled button swallows the click, so the callback must not run and the count stays 0.
    view->button()->click();
    EXPECT_EQ(presses, 0);
    // The face shows an hourglass although the inputs name "power": a disabled action has its own
    // symbol.
    EXPECT_EQ(view->button()->face().symbol, "hourglass");
    EXPECT_EQ(view->button()->objectName(), "connection-primary-action");
    EXPECT_EQ(view->button()->accessibleDescription(), "hint");
    // The same button is enabled in place. The click below has to reach the callback given at
    // construction, since setInputs passes no new one.
    view->setInputs({"Connect", "power", true, true, false, false, ""});
    EXPECT_EQ(view->button()->accessibleDescription(), "") << "an empty hint clears the one before";
    view->button()->click();
    EXPECT_EQ(presses, 1);
    view->setInputs({"Disconnect", "power", true, true, true, false, ""});
    EXPECT_EQ(view->button()->accessibleName(), "Disconnect");
}

// Return and Enter click like Space; a focused control looks other than an unfocused one.
TEST_F(DashboardViewTest, ThePowerButtonAndTheLocationCardTakeEnterAndShowTheirFocus)
{
    int power = 0;
    int location = 0;
    // Both controls share one window, so the focus can really move from one to the other.
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    auto* primary =
        new ConnectionPrimaryActionView({"Connect", "power", true, true, false, false, "hint"}, [&] { ++power; });
    auto* card = new ConnectionLocationButton("Locations", "Tokyo, Japan", "JP", [&] { ++location; });
    layout->addWidget(primary);
    layout->addWidget(card);
    auto window = windowWith(panel);
    // A widget only reports hasFocus in the active window, which the check further down relies on.
    window->activateWindow();
    struct Control {
        QAbstractButton* button;
        int* presses;
    };
    for (const Control& control : {Control{primary->button(), &power}, Control{card, &location}}) {
        SCOPED_TRACE(control.button->objectName().toStdString());
        // The control may already hold the focus from being shown, and the first picture must be
        // the unfocused one.
        control.button->clearFocus();
        settle();
        const QImage unfocused = control.button->grab().toImage();
        control.button->setFocus(Qt::TabFocusReason);
        settle();
        // Stops here if the focus did not arrive, as comparing the pictures would then prove
        // nothing.
        ASSERT_TRUE(control.button->hasFocus());
        EXPECT_NE(control.button->grab().toImage(), unfocused) << "the focus is drawn";
        for (const auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            const int before = *control.presses;
            // The events look like real keys: Enter comes from the keypad and carries its
            // modifier, and Space carries its text.
            QKeyEvent press(QEvent::KeyPress, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier,
                            key == Qt::Key_Space ? QStringLiteral(" ") : QString());
            QKeyEvent release(QEvent::KeyRelease, key, press.modifiers(), press.text());
            // sendEvent delivers before it returns, so the count can be read right after the pair.
            QCoreApplication::sendEvent(control.button, &press);
            QCoreApplication::sendEvent(control.button, &release);
            // Exactly one press for the pair of events. A control that reacted to both the key
            // going down and the key coming up would count two.
            EXPECT_EQ(*control.presses, before + 1) << key;
        }
    }
}

TEST_F(DashboardViewTest, TheConnectButtonFollowsTheDesktopsIncreasedContrast)
{
    auto& contrast = platform::IncreasedContrast::shared();
    // An explicit "off" gives a known start even on a desktop that has increased contrast turned
    // on.
    contrast.setOverride(false);
    auto* view = new ConnectionPrimaryActionView({"Connect", "power", true, true, false, false, ""}, [] {});
    auto window = windowWith(view);
    EXPECT_FALSE(view->button()->increasedContrast());
    const QImage plain = view->button()->grab().toImage();
    contrast.setOverride(true);
    settle();
    EXPECT_TRUE(view->button()->increasedContrast()) << "followed while shown";
    // The flag alone could be right while the paint ignores it, so the pictures are compared as
    // well.
    EXPECT_NE(view->button()->grab().toImage(), plain);
    view->setInputs({"Disconnect", "power", true, true, true, false, ""});
    EXPECT_TRUE(view->button()->increasedContrast()) << "kept across a change of state";
    // The override sits on a shared instance and is removed so that later tests see the desktop's
    // own setting.
    contrast.setOverride(std::nullopt);
}

TEST_F(DashboardViewTest, TheScrollAreaTakesNoTabStopOfItsOwn)
{
    auto backend = std::make_shared<FakeDashboardBackend>();
    auto* dashboard = new ConnectionDashboardView(backend, {});
    auto window = windowWith(dashboard);
    // The search goes through all descendants, so a scroll area nested deeper in the dashboard is
    // held to the same rule.
    for (auto* area : dashboard->findChildren<QAbstractScrollArea*>())
        EXPECT_FALSE(area->focusPolicy() & Qt::TabFocus) << area->metaObject()->className();
}

// The sizes the page and its column are given until the window's first paint, and the canvas's size then.
class SizesBeforeTheFirstPaint : public QObject {
public:
    // The canvas must already have its page widget, which is taken from it here. The window is
    // watched only for its paint event; its own resizes are not recorded.
    SizesBeforeTheFirstPaint(QWidget& window, QScrollArea& canvas, QWidget& pageColumn)
        : window_(window), canvas_(canvas), page_(*canvas.widget()), column_(pageColumn)
    {
        for (QObject* watched :
             {static_cast<QObject*>(&window), static_cast<QObject*>(&page_), static_cast<QObject*>(&column_)})
            watched->installEventFilter(this);
    }

    // One entry for each resize, in order, so the length of the list tells how often the widget
    // was laid out.
    std::vector<QSize> page;
    std::vector<QSize> column;
    // Empty until the first paint and then never changed again, so it also serves as the mark that
    // recording is over.
    QSize canvasAtFirstPaint;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // After the first paint nothing more is recorded; the later growth of the page to its full
        // height must not end up in the lists.
        if (!canvasAtFirstPaint.isEmpty())
            return false;
        if (event->type() == QEvent::Paint)
            canvasAtFirstPaint = canvas_.size();
        else if (event->type() == QEvent::Resize && watched != &window_)
            (watched == &page_ ? page : column).push_back(static_cast<QResizeEvent*>(event)->size());
        // Never consumes an event: the watched widgets behave as they would without the filter.
        return false;
    }

private:
    // Plain references, so the widgets must outlive this object. The test declares it after the
    // window, and it is therefore destroyed first.
    QWidget& window_;
    QScrollArea& canvas_;
    QWidget& page_;
    QWidget& column_;
};

TEST_F(DashboardViewTest, TheFirstFrameLaysThePageOutOnceAtTheViewportsSizeAndItsFullHeightFollows)
{
    struct Case {
        const char* name;
        QSize window;
        bool noticeShown;
    };
    // Three windows are too low for the page and one has room to spare. The narrow one also takes
    // the column below its full width.
    const Case cases[] = {{"taller than the window", {623, 520}, true},
                          {"taller than the window, no notice", {623, 520}, false},
                          {"a narrow window", {360, 560}, true},
                          {"room to spare", {623, 1400}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<FakeDashboardBackend>();
        backend->state.hasAcceptedDataUseDisclosure = !c.noticeShown;
        auto* dashboard = new ConnectionDashboardView(backend, {});
        const auto canvases = dashboard->findChildren<QScrollArea*>();
        // The canvas is found by type, so a second scroll area would make the choice arbitrary;
        // the same goes for the page's single column below.
        ASSERT_EQ(canvases.size(), 1);
        QScrollArea& canvas = *canvases.front();
        QWidget& page = *canvas.widget();
        const auto columns = page.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        ASSERT_EQ(columns.size(), 1);
        QWidget& column = *columns.front();
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        // Without margins the dashboard gets the window's whole area, so the sizes in the table
        // are the ones it is laid out in.
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(dashboard);
        window.resize(c.window);
        // Installed before show, since the layout under test happens between show and the first
        // paint.
        SizesBeforeTheFirstPaint sizes(window, canvas, column);
        window.show();
        settle();

        // One layout before the first frame: the page at the viewport's size, its column at its own width.
        ASSERT_FALSE(sizes.canvasAtFirstPaint.isEmpty());
        // A list of one: the page was sized once, and to the canvas's size. A second layout would
        // add an entry and fail here even if it ended at the same size.
        EXPECT_EQ(sizes.page, std::vector<QSize>{sizes.canvasAtFirstPaint});
        ASSERT_EQ(sizes.column.size(), 1u);
        // The column takes the canvas width less 40, capped at 420: a canvas 360 wide gives 320,
        // while 623 would give 583 and is cut to 420.
        EXPECT_EQ(sizes.column.front().width(), std::min(420, sizes.canvasAtFirstPaint.width() - 40));

        // Then the page takes the height its width needs, and the scroll bar shows where that is more than the
        // window has.
        const int needed = page.heightForWidth(page.width());
        const int viewport = canvas.viewport()->height();
        EXPECT_EQ(page.width(), canvas.viewport()->width());
        // The page is never smaller than the viewport: with room to spare it fills it, otherwise
        // it takes the height its width needs and scrolls.
        EXPECT_EQ(page.height(), std::max(needed, viewport));
        EXPECT_EQ(canvas.verticalScrollBar()->isVisible(), needed > viewport);
        // Ties the result to the table: the windows 520 and 560 high have to scroll and the one
        // 1400 high must not. The line before would also hold if the page needed no height at all.
        EXPECT_EQ(canvas.verticalScrollBar()->isVisible(), c.window.height() < 1000);
    }
}

// Splits what the dashboard sets off into two records: calls on the fake backend and calls to the
// host. A test can thus show both that the right side was asked and that the other was not.
class DashboardFlowTest : public DashboardViewTest {
protected:
    void SetUp() override
    {
        DashboardViewTest::SetUp();
        backend = std::make_shared<FakeDashboardBackend>();
        // Each callback only adds its name, so the list also keeps the order in which the host was
        // called.
        host.onConnectionCatalogRetry = [this] { hostCalls.push_back("catalogRetry"); };
        host.onLocationRequested = [this] { hostCalls.push_back("locations"); };
        host.onSupportRequested = [this] { hostCalls.push_back("support"); };
        host.onBootstrapRetry = [this] { hostCalls.push_back("bootstrap"); };
    }

    // A state that shows every optional item: another user's blocking profile, the support button (an error), the
    // exit notice (a dedicated exit that cannot be used) and the release banner with its link (a required update).
    void showEveryOptionalItem()
    {
        backend->state.foreignBlocking.profiles = {"another-users-profile"};
        // The error brings up the support button and leaves the tunnel idle, which the exit notice
        // can show beside.
        backend->state.state = ConnectionState::error("Couldn't");
        backend->state.selectedEgressMode = DedicatedIPEgressMode::dedicated;
        backend->state.isSelectedEgressUsable = false;
        ClientRelease release;
        release.platform = "macos";
        release.version = "2.0.0";
        release.updateRequired = true;
        release.urls.macAppStore = "https://apps.example/mac";
        backend->state.clientRelease = release;
    }

    std::shared_ptr<FakeDashboardBackend> backend;
    ConnectionDashboardHostActions host;
    std::vector<std::string> hostCalls;
};

TEST_F(DashboardFlowTest, TheFirstConnectAsksForTheDisclosureAndAcceptingConnects)
{
    backend->state.hasAcceptedDataUseDisclosure = false;
    auto* dashboard = new ConnectionDashboardView(backend, host);
    auto window = windowWith(dashboard);
    EXPECT_FALSE(dashboard->showingDataUseDisclosure());
    ASSERT_NE(dashboard->privacyNotice(), nullptr);

    // The press presents the sheet and nothing else: the backend has no call recorded until the
    // user accepts.
    dashboard->performPrimaryAction(false);
    drainEventLoop();
    EXPECT_TRUE(dashboard->showingDataUseDisclosure());
    ASSERT_NE(dashboard->dataUseSheet(), nullptr);
    EXPECT_TRUE(backend->calls.empty());

    // A second press while the sheet is open presents nothing more.
    dashboard->performPrimaryAction(false);
    auto* sheetView = qobject_cast<DataUseDisclosureSheetView*>(dashboard->dataUseSheet()->content());
    ASSERT_NE(sheetView, nullptr);
    sheetView->acceptButton()->click();
    drainEventLoop();
    EXPECT_FALSE(dashboard->showingDataUseDisclosure());
    // The acceptance is stored before the connect starts, and there is a single connect although
    // the button was pressed twice.
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"accept", "connect tokyo acct shared"}));
    // The fake's connect stays pending until it is resolved; this lets the task finish before the
    // state is published.
    backend->connectResult.resolve(true);
    drainEventLoop();

    backend->publish();
    drainEventLoop();
    // The test never sets the accepted flag itself, so the notice can only go because the
    // acceptance reached the backend's state.
    EXPECT_EQ(dashboard->privacyNotice(), nullptr);
}

TEST_F(DashboardFlowTest, LeavingTheSheetStoresNothingAndTheNextPressAsksAgain)
{
    backend->state.hasAcceptedDataUseDisclosure = false;
    auto* dashboard = new ConnectionDashboardView(backend, host);
    auto window = windowWith(dashboard);
    dashboard->performPrimaryAction(false);
    auto* sheetView = qobject_cast<DataUseDisclosureSheetView*>(dashboard->dataUseSheet()->content());
    // Declining closes the sheet without a call, so neither an acceptance nor a connect may be
    // recorded.
    sheetView->notNowButton()->click();
    drainEventLoop();
    EXPECT_FALSE(dashboard->showingDataUseDisclosure());
    EXPECT_TRUE(backend->calls.empty());
    // The flag is still unset, so the same press leads to the sheet again and not to a connect.
    dashboard->performPrimaryAction(false);
    EXPECT_TRUE(dashboard->showingDataUseDisclosure());
}

TEST_F(DashboardFlowTest, AcceptingAfterTheTunnelCameUpLeavesItAlone)
{
    backend->state.hasAcceptedDataUseDisclosure = false;
    auto* dashboard = new ConnectionDashboardView(backend, host);
    auto window = windowWith(dashboard);
    dashboard->performPrimaryAction(false);
    // The tunnel comes up while the sheet is open, and nothing is published, so the decision has
    // to read the state at the moment of acceptance.
    backend->state.state = ConnectionState::connected();
    dashboard->acceptDataUseDisclosure();
    drainEventLoop();
    // The acceptance is stored, but no connect follows, and no disconnect either: a user who
    // agrees to the sheet did not ask to stop a tunnel.
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"accept"}));
}

TEST_F(DashboardFlowTest, ControlsReachTheHostAndTheController)
{
    auto* dashboard = new ConnectionDashboardView(backend, host);
    auto window = windowWith(dashboard);
    // Changed without a publish: the press reads the backend's current state and not what the view
    // last drew.
    backend->state.state = ConnectionState::connected();
    dashboard->performPrimaryAction(false);
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"disconnect"}));

    backend->state.state = ConnectionState::error("Couldn't");
    backend->state.selectedEgressMode = DedicatedIPEgressMode::dedicated;
    backend->state.isSelectedEgressUsable = false;
    // With an unusable exit the recovery flag turns the press into a catalogue retry, which goes
    // to the host and not to the backend.
    backend->state.needsRegionCatalogRecovery = true;
    backend->publish();
    drainEventLoop();
    ASSERT_NE(dashboard->supportButton(), nullptr);
    ASSERT_NE(dashboard->egressNotice(), nullptr);
    dashboard->supportButton()->click();
    // The exit notice is a button as a whole, and pressing it asks the host for the locations.
    qobject_cast<QAbstractButton*>(dashboard->egressNotice())->click();
    dashboard->performPrimaryAction(false);
    // Without a region picker the location control offers the locations tab.
    dashboard->presentRegionPicker();
    // The second "locations" comes from presentRegionPicker, which has no factory here and hands
    // over to the host.
    EXPECT_EQ(hostCalls, (std::vector<std::string>{"support", "locations", "catalogRetry", "locations"}));

    backend->state.state = ConnectionState::disconnected();
    backend->publish();
    drainEventLoop();
    // The state left the error, so the accessor gives null again; it answers for what is showing.
    EXPECT_EQ(dashboard->supportButton(), nullptr);
}

// Another user's blocking profile: the notice offers the stop while any blocks, shows the stop running, says the
// host's refusal in the language in force, and goes with the last profile.
TEST_F(DashboardFlowTest, AnotherUsersBlockingProfileIsToldWithItsStopAndTheStopsRefusal)
{
    auto* dashboard = new ConnectionDashboardView(backend, host);
    auto window = windowWith(dashboard);
    EXPECT_EQ(dashboard->foreignBlockingNotice(), nullptr);
    // A reference into the fake's state; each change below becomes visible only with the publish
    // that follows it.
    auto& blocking = backend->state.foreignBlocking;
    blocking.profiles = {"another-users-profile"};
    backend->publish();
    drainEventLoop();
    // Kept for the rest of the test. The notice has to stay the same widget through all the
    // changes, which is checked again in the loop.
    ForeignBlockingNoticeView* notice = dashboard->foreignBlockingNotice();
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->refusal(), nullptr);
    notice->stopButton()->click();
    EXPECT_EQ(backend->calls, std::vector<std::string>{"stop foreign"});

    blocking.stopping = true;
    backend->publish();
    drainEventLoop();
    // A running stop shows on the button itself, and there is no refusal as long as the outcome is
    // open.
    EXPECT_TRUE(notice->stopButton()->showsProgress());
    EXPECT_EQ(notice->refusal(), nullptr);

    const struct {
        ForeignStopRefusal refusal;
        std::string_view AppCopy::*text;
    } refusals[] = {{ForeignStopRefusal::ownerSignedIn, &AppCopy::foreignBlockingOwnerSignedIn},
                    {ForeignStopRefusal::failed, &AppCopy::foreignBlockingStopFailed}};
    // Each refusal is told in every language on the same notice, so the second round also shows
    // that one refusal's text replaces the other's.
    for (const auto& [refusal, text] : refusals) {
        for (AppLanguage language : allCases<AppLanguage>()) {
            useLanguage(language);
            // The host's answer ends the stop: the progress has to go as the refusal appears.
            blocking.stopping = false;
            blocking.refusal = refusal;
            backend->publish();
            drainEventLoop();
            ASSERT_EQ(dashboard->foreignBlockingNotice(), notice);
            EXPECT_FALSE(notice->stopButton()->showsProgress());
            ASSERT_NE(notice->refusal(), nullptr) << rawValue(language);
            EXPECT_EQ(notice->refusal()->textLabel()->text(), platform::qs(AppCopy::forLanguage(language).*text))
                << rawValue(language);
            // A label with the right text could still be hidden; this asks whether the user sees
            // it.
            EXPECT_TRUE(notice->refusal()->isVisible());
        }
    }

    // The refusal and the notice end separately: without a refusal the notice stays, and it goes
    // only when the list of profiles is empty.
    blocking.refusal.reset();
    backend->publish();
    drainEventLoop();
    EXPECT_EQ(notice->refusal(), nullptr);
    blocking.profiles.clear();
    backend->publish();
    drainEventLoop();
    EXPECT_EQ(dashboard->foreignBlockingNotice(), nullptr);
}

TEST_F(DashboardFlowTest, TheRegionPickerIsAFixedSheetThatOnlyClosesItself)
{
    auto* dashboard = new ConnectionDashboardView(backend, host);
    auto window = windowWith(dashboard);
    // Keeps the dismiss function that the dashboard hands to the factory, so the test can close
    // the sheet as the picker would.
    std::function<void()> close;
    dashboard->setRegionPickerFactory([&](std::function<void()> dismiss) {
        close = dismiss;
        return new QWidget;
    });
    dashboard->presentRegionPicker();
    ASSERT_TRUE(dashboard->showingRegionPicker());
    EXPECT_EQ(dashboard->regionPickerSheet()->size(), QSize(460, 560));
    close();
    drainEventLoop();
    EXPECT_FALSE(dashboard->showingRegionPicker());
    // Closing without a choice must not reach the backend or the host; in particular it may not
    // fall back to the locations tab.
    EXPECT_TRUE(backend->calls.empty());
    EXPECT_TRUE(hostCalls.empty());
}

// A refresh makes anew only what its change touches: the window refreshes several times while it starts, and
// every item made again is laid out and painted again.
TEST_F(DashboardFlowTest, ARefreshRemakesOnlyWhatChanged)
{
    // The privacy notice shows only while the disclosure is not accepted, and this test needs it
    // in place throughout.
    backend->state.hasAcceptedDataUseDisclosure = false;
    int noticesMade = 0;
    auto* dashboard = new ConnectionDashboardView(backend, host, [&](const AppCopy&, bool) -> QWidget* {
        ++noticesMade;
        return new QWidget;
    });
    auto window = windowWith(dashboard);
    // The host's notice is the first one made; no default card comes before it.
    EXPECT_EQ(noticesMade, 1);
    // Replaced items are deleted later, so an item is kept while it is still the one in place.
    struct Shown {
        QPointer<QWidget> notice, stage, details;
    };
    // Takes a snapshot of the widgets now in place, to be compared after each change.
    auto shown = [&] {
        return Shown{dashboard->privacyNotice(), dashboard->lowerStage(), dashboard->hero()->bootstrapStatus()};
    };
    // Needs the old widget to be alive and to be the current one. A QPointer turns null on
    // deletion, so a new widget that happens to get the same address does not pass as kept.
    auto kept = [](const QPointer<QWidget>& before, QWidget* now) { return before && before.data() == now; };
    Shown before = shown();
    ASSERT_TRUE(before.notice && before.stage && before.details);

    // Published with no change at all: nothing may be made again, and the factory is not asked.
    backend->publish();
    drainEventLoop();
    EXPECT_TRUE(kept(before.notice, dashboard->privacyNotice()));
    EXPECT_TRUE(kept(before.stage, dashboard->lowerStage()));
    EXPECT_TRUE(kept(before.details, dashboard->hero()->bootstrapStatus()));
    EXPECT_EQ(noticesMade, 1);

    // The start-up status changes: only the details are made anew.
    backend->state.isLoading = !backend->state.isLoading;
    backend->publish();
    drainEventLoop();
    EXPECT_FALSE(kept(before.details, dashboard->hero()->bootstrapStatus()));
    EXPECT_TRUE(kept(before.notice, dashboard->privacyNotice()));
    EXPECT_TRUE(kept(before.stage, dashboard->lowerStage()));

    // A language is followed in place; only the notice's read-only content is made again in it.
    before = shown();
    useLanguage(AppLanguage::japanese);
    dashboard->refresh();
    // The details are replaced for a new language, while notice and stage stay and rewrite their
    // texts. The factory's count goes from 1 to 2 because the content inside the kept notice is
    // made anew.
    EXPECT_FALSE(kept(before.details, dashboard->hero()->bootstrapStatus()));
    EXPECT_TRUE(kept(before.notice, dashboard->privacyNotice()));
    EXPECT_TRUE(kept(before.stage, dashboard->lowerStage()));
    EXPECT_EQ(noticesMade, 2);

    // A new factory makes the notice's content anew, and nothing else.
    before = shown();
    dashboard->setPrivacyNoticeFactory([&](const AppCopy&, bool) -> QWidget* {
        ++noticesMade;
        return new QWidget;
    });
    // Checked without draining the loop: the new factory is used at once, which makes this the
    // third content.
    EXPECT_EQ(noticesMade, 3);
    EXPECT_TRUE(kept(before.notice, dashboard->privacyNotice()));
    EXPECT_TRUE(kept(before.stage, dashboard->lowerStage()));
    EXPECT_TRUE(kept(before.details, dashboard->hero()->bootstrapStatus()));
}

// The notices, the support button and the update link keep their widgets, and so the keyboard focus, while
// the controller's state changes and while the language changes; their texts follow.
TEST_F(DashboardFlowTest, FocusedItemsKeepTheFocusAcrossChanges)
{
    showEveryOptionalItem();
    auto* dashboard = new ConnectionDashboardView(backend, host);
    auto window = windowWith(dashboard);
    struct Case {
        const char* name;
        // A getter and not a stored pointer, so that each comparison asks for the item in place at
        // that moment.
        std::function<QWidget*()> item;
        std::function<QString()> text;
    } cases[] = {
        {"support button", [&] { return static_cast<QWidget*>(dashboard->supportButton()); },
         [&] { return dashboard->supportButton()->text(); }},
        {"foreign stop", [&] { return static_cast<QWidget*>(dashboard->foreignBlockingNotice()->stopButton()); },
         [&] { return dashboard->foreignBlockingNotice()->stopButton()->text(); }},
        {"exit notice", [&] { return dashboard->egressNotice(); },
         [&] { return dashboard->egressNotice()->accessibleName(); }},
        {"update link", [&] { return static_cast<QWidget*>(dashboard->lowerStage()->banner()->updateLink()); },
         [&] { return dashboard->lowerStage()->banner()->updateLink()->text(); }},
    };
    for (const auto& c : cases) {
        // The round before ended in Japanese; going back to English gives every item the same
        // start.
        useLanguage(AppLanguage::english);
        dashboard->refresh();
        QPointer<QWidget> item = c.item();
        ASSERT_TRUE(item) << c.name;
        ASSERT_TRUE(item->isVisible()) << c.name;
        item->setFocus();
        const QString english = c.text();
        // The status moves on (another error text), then the language changes.
        backend->state.state = ConnectionState::error(std::string("Still not ") + c.name);
        backend->publish();
        drainEventLoop();
        EXPECT_TRUE(item && item.data() == c.item()) << c.name;
        // The window's own focus widget is asked for, which does not depend on the window being
        // active on the desktop.
        EXPECT_EQ(window->focusWidget(), item.data()) << c.name;
        useLanguage(AppLanguage::japanese);
        backend->publish();
        drainEventLoop();
        ASSERT_TRUE(item && item.data() == c.item()) << c.name;
        EXPECT_EQ(window->focusWidget(), item.data()) << c.name;
        // Keeping the widget is only half of it: its text must have changed with the language, and
        // the next line makes sure that it was not just cleared.
        EXPECT_NE(c.text(), english) << c.name;
        EXPECT_FALSE(c.text().isEmpty()) << c.name;
    }

    // Hidden when its state ends, and the same widget when it comes back.
    QPointer<QWidget> support = dashboard->supportButton();
    backend->state.state = ConnectionState::disconnected();
    backend->publish();
    drainEventLoop();
    EXPECT_EQ(dashboard->supportButton(), nullptr);
    // The accessor says null, yet the widget still exists and is only hidden. That is why it can
    // come back as the same object below.
    EXPECT_TRUE(support && support->isHidden());
    backend->state.state = ConnectionState::error("Again");
    backend->publish();
    drainEventLoop();
    EXPECT_EQ(dashboard->supportButton(), support.data());
}

// The items that start hidden are written only when they show: shown after a change of language, each reads
// in the language then in force, not empty and not in the one of the start.
TEST_F(DashboardFlowTest, ItemsHiddenAtTheStartShowInTheLanguageOfTheirShowing)
{
    auto* dashboard = new ConnectionDashboardView(backend, host);
    auto window = windowWith(dashboard);
    // All four start hidden, so their first texts are written after the switch to Japanese.
    ASSERT_EQ(dashboard->supportButton(), nullptr);
    ASSERT_EQ(dashboard->egressNotice(), nullptr);
    ASSERT_EQ(dashboard->foreignBlockingNotice(), nullptr);
    ASSERT_FALSE(dashboard->lowerStage()->banner()->isVisible());

    useLanguage(AppLanguage::japanese);
    const AppCopy& copy = AppCopy::forLanguage(AppLanguage::japanese);
    showEveryOptionalItem();
    backend->publish();
    drainEventLoop();

    ASSERT_NE(dashboard->supportButton(), nullptr);
    EXPECT_EQ(dashboard->supportButton()->text(), platform::qs(copy.supportTab));
    ASSERT_NE(dashboard->egressNotice(), nullptr);
    EXPECT_EQ(dashboard->egressNotice()->accessibleName(),
              platform::qs(ConnectionDashboardView::egressUnavailableText(AppLanguage::japanese)));
    // Collects the texts a user would read in an item: labels that are empty or hidden within it
    // are left out, whether or not the window itself is on screen.
    const auto texts = [](QWidget* item) {
        QStringList out;
        for (QLabel* label : item->findChildren<QLabel*>())
            if (label->isVisibleTo(item) && !label->text().isEmpty())
                out.append(label->text());
        return out;
    };
    // The whole list is compared, so a leftover English label beside the right one would fail too.
    EXPECT_EQ(texts(dashboard->egressNotice()),
              QStringList{platform::qs(ConnectionDashboardView::egressUnavailableText(AppLanguage::japanese))});
    ASSERT_NE(dashboard->foreignBlockingNotice(), nullptr);
    EXPECT_EQ(texts(dashboard->foreignBlockingNotice()), QStringList{platform::qs(copy.foreignBlockingNotice)});
    EXPECT_EQ(dashboard->foreignBlockingNotice()->stopButton()->text(), platform::qs(copy.foreignBlockingStopAction));
    ConnectionReleaseBanner* banner = dashboard->lowerStage()->banner();
    EXPECT_TRUE(banner->isVisible());
    ASSERT_NE(banner->updateLink(), nullptr);
    EXPECT_EQ(banner->updateLink()->text(), platform::qs(copy.openUpdate));
    // The order counts as well: the update heading comes before its body.
    EXPECT_EQ(texts(banner), (QStringList{platform::qs(copy.updatePath), platform::qs(copy.updateBody)}));
}

// The details keep the preparing hint's height, wrapped to their width, whether or not a hint is shown: the map
// below stays where it is as the hint comes and goes, at any width.
TEST_F(DashboardFlowTest, TheDetailsKeepTheirPlaceAsTheHintComesAndGoes)
{
    // The hero is tested by itself with inputs derived from the fake's state, so only the hint can
    // move the map.
    auto inputs = ConnectionDashboardView::heroInputs(backend->state);
    inputs.statusHintVisible = false;
    auto* hero = new ConnectionHeroView(inputs, {});
    // The hero at its own height, as in the dashboard's column.
    auto window = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(window.get());
    column->addWidget(hero);
    // The stretch takes the spare height, so the hero keeps its own and a change in the details
    // would move the map.
    column->addStretch(1);
    window->show();
    // At 260 the hint has less room to wrap in than at 460; the space kept for it must be worked
    // out anew for each width.
    for (int width : {460, 260}) {
        window->resize(width, 700);
        settle();
        SCOPED_TRACE(width);
        // The round before left the hint showing, so it is taken away before the empty height is
        // measured.
        inputs.statusHintVisible = false;
        hero->setInputs(inputs);
        settle();
        ASSERT_EQ(hero->hintLabel(), nullptr);
        // The details are the parent of the start-up status, so their height covers both the
        // status and the hint.
        QWidget* details = hero->bootstrapStatus()->parentWidget();
        const int empty = details->height();
        const int mapTop = hero->worldMap()->y();
        EXPECT_GE(empty, 16);

        inputs.statusHintVisible = true;
        // This is the text whose height is reserved, so showing it must not change the height of
        // the details nor the map's top edge.
        inputs.hint = std::string(AppCopy::current().connectionPreparingHint);
        hero->setInputs(inputs);
        settle();
        ASSERT_NE(hero->hintLabel(), nullptr);
        EXPECT_EQ(details->height(), empty);
        EXPECT_EQ(hero->worldMap()->y(), mapTop);
    }
}

TEST_F(DashboardFlowTest, TheHeroFollowsTheActiveRegion)
{
    backend->state.activeRegion = region(VPNRegionCode::london, "GB");
    // heroInputs works on the state alone, so no view or window is needed to check what the hero
    // is given.
    const auto hero = ConnectionDashboardView::heroInputs(backend->state);
    EXPECT_EQ(hero.regionCode, VPNRegionCode::london);
    EXPECT_EQ(hero.countryCode, "GB");
    EXPECT_EQ(hero.location, "London, United Kingdom");
    EXPECT_EQ(hero.routeLabel, "Locations");
    EXPECT_FALSE(hero.dataUseNotice);

    backend->state.state = ConnectionState::connected();
    // A command in flight takes away the press and not the wording: the title still follows the
    // connected state.
    backend->state.connectionCommandInFlight = true;
    const auto busy = ConnectionDashboardView::heroInputs(backend->state);
    EXPECT_EQ(busy.buttonTitle, "Disconnect");
    EXPECT_FALSE(busy.primaryActionEnabled);
}

} // namespace
} // namespace korvel
