#include "app/copy/AppCopy.h"
#include "app/shell/AppRuntime.h"
#include "app/shell/KorvelVPNApplication.h"
#include "app/shell/RootView.h"
#include "app/shell/TrayPanelView.h"
#include "app/store/KorvelVPNStore.h"
#include "app/style/PremiumButton.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "platform/http/HTTP.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "platform/ui/Sheet.h"
#include "shared/api/LiveAPIClient.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/testsupport/AppViewTestSupport.h"
#include "tests/testsupport/FakeAccountService.h"
#include "tests/testsupport/FakeService.h"
#include "tests/testsupport/LoopbackApplicationParts.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/ScreenshotHarness.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <string>

// The window and the tray on a desktop: an X display with a window manager and a tray host (on-a-desktop.sh),
// driven by real input events (xdotool's XTest), the way a person uses them. One display serves every test.

namespace korvel {
namespace {

// Real input: the X server's test extension, through xdotool.
void xdotool(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    ASSERT_TRUE(process.waitForFinished(10000)) << "xdotool " << arguments.join(' ').toStdString();
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

void clickAt(QPoint point, int button = 1)
{
    xdotool({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
             QStringLiteral("click"), QString::number(button)});
}

void press(const QString& keys)
{
    xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys});
}

void clickWidget(const QWidget& widget)
{
    clickAt(widget.mapToGlobal(widget.rect().center()));
}

// The whole screen, tray and window manager included, for people to look at (<build>/screenshots).
void grabScreen(const std::string& name)
{
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    ASSERT_FALSE(screen.isNull());
    const auto path = testing::screenshotDirectory() / ("desktop-" + name + ".png");
    EXPECT_TRUE(screen.save(QString::fromStdString(path.string())));
}

class DesktopJourneyTest : public AppViewTest {
protected:
    void SetUp() override
    {
        AppViewTest::SetUp();
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs an X display (tests/desktop/on-a-desktop.sh)";
        useLanguage(AppLanguage::english);
        defaults->set(preferences::autoConnect.key, false);
        // The keychain folder is the process's: each test starts without the account of the one before.
        KorvelCredentialStore::keychain().deleteItem(PersistedCredentialBundle::storageKey);
        if (!windowManager)
            return;
        // The tray host may still be coming up for the first test.
        ASSERT_TRUE(runEventLoopUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
            << "no tray host on the display";
    }

    void launch(bool tray = true)
    {
        AppRuntime::Parts parts = test::loopbackApplicationParts(defaults, service, pathMonitor);
        parts.makeStore = AppRuntime::defaultStoreFactory();
        runtime = std::make_unique<AppRuntime>(std::move(parts));
        KorvelVPNApplication::Options options;
        options.useTray = tray;
        app = std::make_unique<KorvelVPNApplication>(*runtime, options);
        app->launch();
        store = runtime->store().applicationStore();
        ASSERT_NE(store, nullptr);
        // The window is up with the window manager's frame, and the tray item is embedded.
        if (windowManager)
            ASSERT_TRUE(runEventLoopUntil([&] {
                return app->mainWindow()->isActiveWindow() &&
                       app->mainWindow()->frameGeometry() != app->mainWindow()->geometry();
            })) << "the window manager did not frame and focus the window";
        else
            ASSERT_TRUE(runEventLoopUntil([&] {
                return app->mainWindow()->windowHandle() && app->mainWindow()->windowHandle()->isExposed();
            })) << "the window was not shown";
        if (tray) {
            ASSERT_NE(app->trayIcon(), nullptr);
            ASSERT_TRUE(runEventLoopUntil([&] { return app->trayIcon()->geometry().isValid(); }))
                << "the tray host did not embed the tray item";
        }
        ASSERT_TRUE(runEventLoopUntil([&] {
            return store->currentCredentialSnapshot().sessionToken && !store->isLoading.get() &&
                   store->regionCatalogState.get() == RegionCatalogState::available;
        })) << "no account or catalogue";
        test::drain();
    }

    void TearDown() override
    {
        app.reset();
        test::drain();
        if (runtime) {
            EXPECT_TRUE(runEventLoopUntil([] { return TaskHandle::unfinishedCount() == 0; }));
        }
        runtime.reset();
        service.stop(); // before the routes' owners go
        AppViewTest::TearDown();
    }

public:
    // The person's steps, for the quit paths.
    QPoint trayItem() const { return app->trayIcon()->geometry().center(); }

    // The tray's context menu, opened by a right click on the tray item.
    QMenu* openTrayMenu()
    {
        clickAt(trayItem(), 3);
        if (!runEventLoopUntil([&] { return app->trayMenu()->isVisible(); }))
            return nullptr;
        return app->trayMenu();
    }

    void clickMenuItem(QMenu& menu, const std::string& title)
    {
        for (QAction* action : menu.actions())
            if (action->text() == QString::fromStdString(title)) {
                clickAt(menu.mapToGlobal(menu.actionGeometry(action).center()));
                return;
            }
        ADD_FAILURE() << "no menu item " << title;
    }

    // The tray panel, opened by a click on the tray item.
    TrayPanelView* openTrayPanel()
    {
        clickAt(trayItem());
        if (!runEventLoopUntil([&] { return app->panel()->isVisible() && app->panel()->view(); }))
            return nullptr;
        test::drain();
        return app->panel()->view();
    }

protected:
    ConnectionDashboardView* dashboard() const
    {
        return qobject_cast<ConnectionDashboardView*>(app->rootView()->page(AppTab::connect));
    }
    bool disclosureShown() const
    {
        return dashboard() && dashboard()->dataUseSheet() && dashboard()->dataUseSheet()->isVisible() &&
               dashboard()->dataUseSheet()->isActiveWindow();
    }

    // Runs the application's event loop as main() does, with the step given inside it; the exit status, or -1
    // when the loop was still running after the limit.
    int runUntilTheApplicationEnds(const std::function<void()>& step)
    {
        QTimer::singleShot(0, app.get(), step);
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
        limit.start(20000);
        return QApplication::exec();
    }

    // False on a display without a window manager and a tray (on-a-desktop.sh --without-window-manager).
    bool windowManager = true;
    test::FakeService service;
    test::FakeAccountService accounts{service};
    std::shared_ptr<platform::FakePathMonitor> pathMonitor = std::make_shared<platform::FakePathMonitor>();
    std::unique_ptr<AppRuntime> runtime;
    std::unique_ptr<KorvelVPNApplication> app;
    KorvelVPNStore* store = nullptr;
};

TEST_F(DesktopJourneyTest, TheTraysMenuAndPanelOfferTheCommandsAndCloseWithEscape)
{
    launch();
    QMenu* menu = openTrayMenu();
    ASSERT_NE(menu, nullptr) << "a right click on the tray item opened no menu";
    std::vector<std::string> items;
    for (QAction* action : menu->actions())
        if (!action->isSeparator())
            items.push_back(action->text().toStdString());
    EXPECT_EQ(items,
              (std::vector<std::string>{"Ready to connect", "Open korvelVPN", "Quick Connect", "Help", "Settings",
                                        "Pause 5 min", "Pause 30 min", "Connection details", "Quit korvelVPN"}));
    grabScreen("tray-menu-en");
    press(QStringLiteral("Escape"));
    EXPECT_TRUE(runEventLoopUntil([&] { return !menu->isVisible(); }));

    TrayPanelView* panel = openTrayPanel();
    ASSERT_NE(panel, nullptr) << "a click on the tray item opened no panel";
    EXPECT_EQ(panel->statusText(), "Ready to connect");
    EXPECT_EQ(panel->primaryButton()->text(), "Quick Connect");
    EXPECT_TRUE(testing::layoutFaults(*app->panel()).empty());
    grabScreen("tray-panel-en");
    press(QStringLiteral("Escape"));
    EXPECT_TRUE(runEventLoopUntil([&] { return !app->panel()->isVisible(); }));
    // The panel's own command opens the window at its tab.
    app->mainWindow()->hide();
    panel = openTrayPanel();
    ASSERT_NE(panel, nullptr);
    clickWidget(*panel->rows()[1]);
    EXPECT_TRUE(runEventLoopUntil([&] { return app->mainWindow()->isVisible(); }));
    EXPECT_EQ(app->rootView()->selectedTab(), AppTab::settings);
}

// Quick Connect before the data-use consent opens the sheet, as the power button does; Escape closes it; after
// the consent the same Quick Connect connects.
TEST_F(DesktopJourneyTest, QuickConnectFromTheTrayAsksForTheConsentFirst)
{
    launch();
    app->rootView()->selectTab(AppTab::settings);
    app->mainWindow()->hide();
    test::drain();
    QMenu* menu = openTrayMenu();
    ASSERT_NE(menu, nullptr);
    clickMenuItem(*menu, "Quick Connect");
    ASSERT_TRUE(runEventLoopUntil([&] { return disclosureShown(); })) << "no data-use sheet";
    EXPECT_TRUE(app->mainWindow()->isVisible());
    EXPECT_EQ(app->rootView()->selectedTab(), AppTab::connect);
    EXPECT_EQ(runtime->vpn().state(), ConnectionState::disconnected());
    grabScreen("quick-connect-consent-en");
    press(QStringLiteral("Escape"));
    ASSERT_TRUE(runEventLoopUntil([&] { return !dashboard()->showingDataUseDisclosure(); }))
        << "Escape left the sheet open";
    EXPECT_EQ(runtime->vpn().state(), ConnectionState::disconnected());

    // The panel's Quick Connect asks the same.
    TrayPanelView* panel = openTrayPanel();
    ASSERT_NE(panel, nullptr);
    clickWidget(*panel->primaryButton());
    ASSERT_TRUE(runEventLoopUntil([&] { return disclosureShown(); })) << "no data-use sheet from the panel";
    press(QStringLiteral("Escape"));
    ASSERT_TRUE(runEventLoopUntil([&] { return !dashboard()->showingDataUseDisclosure(); }));
    EXPECT_FALSE(store->hasAcceptedDataUseDisclosure.get());
}

TEST_F(DesktopJourneyTest, QuickConnectFromTheTrayAfterTheConsentConnects)
{
    launch();
    store->acceptDataUseDisclosure();
    app->mainWindow()->hide();
    test::drain();
    QMenu* menu = openTrayMenu();
    ASSERT_NE(menu, nullptr);
    clickMenuItem(*menu, "Quick Connect");
    EXPECT_TRUE(runEventLoopUntil([&] {
        return runtime->vpn().connectionCommandInFlight() || runtime->vpn().state() != ConnectionState::disconnected();
    })) << "no connect";
    EXPECT_FALSE(dashboard() && dashboard()->showingDataUseDisclosure());
}

// Every way to quit ends the application's loop (main() then returns); closing the window only hides it beside a
// tray item, and ends the application without one.
struct QuitPath {
    const char* name;
    bool tray;
    // The person's steps; the application must end after the last.
    std::function<void(DesktopJourneyTest&)> steps;
};

void PrintTo(const QuitPath& path, std::ostream* out)
{
    *out << path.name;
}

class DesktopQuitTest : public DesktopJourneyTest, public ::testing::WithParamInterface<QuitPath> {};

TEST_P(DesktopQuitTest, EndsTheApplication)
{
    launch(GetParam().tray);
    // Ctrl+Q goes to the window the launch focused; the window manager need not focus one shown again.
    if (GetParam().tray && std::string(GetParam().name) != "CtrlQ") {
        // Closing the window through the window manager hides it; the application stays.
        press(QStringLiteral("alt+F4"));
        ASSERT_TRUE(runEventLoopUntil([&] { return !app->mainWindow()->isVisible(); }));
        test::drain();
        app->reopen();
        ASSERT_TRUE(runEventLoopUntil([&] { return app->mainWindow()->isVisible(); }));
    }
    bool stepsDone = false;
    const int status = runUntilTheApplicationEnds([&] {
        GetParam().steps(*this);
        stepsDone = true;
    });
    EXPECT_EQ(status, 0) << "the application did not end";
    EXPECT_TRUE(stepsDone);
}

INSTANTIATE_TEST_SUITE_P(Paths, DesktopQuitTest,
                         ::testing::Values(QuitPath{"TrayPanel", true,
                                                    [](DesktopJourneyTest& t) {
                                                        TrayPanelView* panel = t.openTrayPanel();
                                                        ASSERT_NE(panel, nullptr);
                                                        clickWidget(*panel->rows().back());
                                                    }},
                                           QuitPath{"TrayMenu", true,
                                                    [](DesktopJourneyTest& t) {
                                                        QMenu* menu = t.openTrayMenu();
                                                        ASSERT_NE(menu, nullptr);
                                                        t.clickMenuItem(*menu, "Quit korvelVPN");
                                                    }},
                                           QuitPath{"CtrlQ", true,
                                                    [](DesktopJourneyTest&) { press(QStringLiteral("ctrl+q")); }},
                                           QuitPath{"CtrlQWithoutATray", false,
                                                    [](DesktopJourneyTest&) { press(QStringLiteral("ctrl+q")); }},
                                           QuitPath{"ClosingTheWindowWithoutATray", false,
                                                    [](DesktopJourneyTest&) { press(QStringLiteral("alt+F4")); }}),
                         [](const auto& param) { return std::string(param.param.name); });

// The X server alone (on-a-desktop.sh --without-window-manager): nobody places or frames a sheet, so it does both
// itself.
class DesktopWithoutAWindowManagerTest : public DesktopJourneyTest {
protected:
    void SetUp() override
    {
        windowManager = false;
        DesktopJourneyTest::SetUp();
        if (IsSkipped())
            return;
        if (qgetenv("KORVEL_DESKTOP") != "bare")
            GTEST_SKIP() << "needs a display without a window manager (on-a-desktop.sh --without-window-manager)";
    }
};

TEST_F(DesktopWithoutAWindowManagerTest, ASheetOpensCentredOverTheWindowWithAFrameOfItsOwn)
{
    launch(false);
    QWidget* window = app->mainWindow();
    // Away from the screen's corner, where a sheet nobody placed lands too.
    window->move(180, 40);
    ASSERT_TRUE(runEventLoopUntil([&] { return window->geometry().topLeft() == QPoint(180, 40); }));
    ASSERT_EQ(window->frameGeometry(), window->geometry()) << "a window manager framed the window";
    app->rootView()->presentDataUseDisclosure();
    ASSERT_TRUE(runEventLoopUntil([&] {
        const platform::Sheet* sheet = dashboard() ? dashboard()->dataUseSheet() : nullptr;
        return sheet && sheet->isVisible() && sheet->windowHandle() && sheet->windowHandle()->isExposed();
    })) << "no data-use sheet";
    test::drain();
    const platform::Sheet& sheet = *dashboard()->dataUseSheet();
    const QRect placed = sheet.geometry();
    const QPoint offset = placed.center() - window->geometry().center();
    EXPECT_LE(offset.manhattanLength(), 2)
        << "the sheet's centre is " << offset.x() << ", " << offset.y() << " off the window's";
    // The sheet's outermost pixels, on each side, are its frame's colour.
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const std::string frame = sheet.palette().color(QPalette::Mid).name().toStdString();
    const std::pair<const char*, QPoint> edges[] = {{"left", {placed.left(), placed.center().y()}},
                                                    {"right", {placed.right(), placed.center().y()}},
                                                    {"top", {placed.center().x(), placed.top()}},
                                                    {"bottom", {placed.center().x(), placed.bottom()}}};
    for (const auto& [side, point] : edges)
        EXPECT_EQ(screen.pixelColor(point).name().toStdString(), frame) << "no frame on the " << side;
    grabScreen("without-a-window-manager-sheet-en");
    dashboard()->dataUseSheet()->reject();
    EXPECT_TRUE(runEventLoopUntil([&] { return !dashboard()->showingDataUseDisclosure(); }));
}

} // namespace
} // namespace korvel
