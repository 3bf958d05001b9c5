#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguageStore.h"
#include "app/copy/AppTexts.h"
#include "app/referral/ReferralTexts.h"
#include "app/shell/AppRuntime.h"
#include "app/shell/KorvelVPNApplication.h"
#include "app/shell/RootShell.h"
#include "app/shell/RootView.h"
#include "app/shell/TrayPanelView.h"
#include "app/store/KorvelVPNStore.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumText.h"
#include "app/views/common/AppSheet.h"
#include "app/views/common/CustomerSectionNavigation.h"
#include "app/views/continuity/AccountContinuityView.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "app/views/dashboard/ConnectionPrimaryActionView.h"
#include "app/views/locations/LocationsView.h"
#include "app/views/referral/ReferralCenterView.h"
#include "app/views/settings/SettingsContent.h"
#include "app/views/settings/SettingsView.h"
#include "app/views/sheets/PremiumConfirmationSheetView.h"
#include "app/views/support/SupportMessageText.h"
#include "app/views/support/SupportTicketPresentation.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "platform/http/HTTP.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Sheet.h"
#include "shared/api/LiveAPIClient.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/testsupport/AppViewTestSupport.h"
#include "tests/testsupport/FakeAccountService.h"
#include "tests/testsupport/FakeReferralService.h"
#include "tests/testsupport/FakeService.h"
#include "tests/testsupport/LoopbackApplicationParts.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/PremiumConfirmationSheetModelTestAccess.h"
#include "tests/testsupport/ScreenshotHarness.h"
#include "tests/testsupport/TemporaryDirectory.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QRadioButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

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

// The tray item's place on the screen once the tray host shows all of it, else nothing. A host docks the item
// into its panel first and grows and moves the panel to fit it afterwards (trayer: the item lands at the screen's
// edge in a 2 px wide panel, which then widens leftwards), so the item's place is final only when the item is
// mapped inside the host and lies wholly within every window around it and within the screen. The place Qt reports
// before is where a click misses the item.
std::optional<QRect> trayItemShownWhole(const QSystemTrayIcon& tray)
{
    // Qt's own X11 tray item is a top-level widget of its own.
    QWidget* item = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->inherits("QSystemTrayIconSys") && widget->internalWinId())
            item = widget;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!item || !x11 || !tray.isVisible())
        return std::nullopt;
    xcb_connection_t* connection = x11->connection();
    const auto reply = [](auto* raw) {
        return std::unique_ptr<std::remove_pointer_t<decltype(raw)>, void (*)(void*)>(raw, free);
    };
    const auto window = xcb_window_t(item->internalWinId());
    const auto attributes =
        reply(xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return std::nullopt;
    const auto placeOf = [&](xcb_window_t w, xcb_window_t root) -> std::optional<QRect> {
        const auto geometry = reply(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, w), nullptr));
        const auto at = reply(
            xcb_translate_coordinates_reply(connection, xcb_translate_coordinates(connection, w, root, 0, 0), nullptr));
        if (!geometry || !at)
            return std::nullopt;
        return QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
    };
    std::optional<QRect> place;
    bool docked = false;
    for (xcb_window_t w = window;;) {
        const auto tree = reply(xcb_query_tree_reply(connection, xcb_query_tree(connection, w), nullptr));
        if (!tree)
            return std::nullopt;
        if (!place)
            place = placeOf(window, tree->root);
        if (!place || tree->parent == tree->root)
            break;
        docked = true;
        const auto around = placeOf(tree->parent, tree->root);
        if (!around || !around->contains(*place))
            return std::nullopt;
        w = tree->parent;
    }
    if (!docked || !place || !QGuiApplication::primaryScreen()->geometry().contains(*place))
        return std::nullopt;
    return place;
}

// The X tray host's panel around the tray item: the item's outermost window below the screen's.
std::optional<QRect> xembedHostPanel(const QSystemTrayIcon& tray)
{
    const auto item = trayItemShownWhole(tray);
    if (!item)
        return std::nullopt;
    QWidget* widget = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QSystemTrayIconSys") && w->internalWinId())
            widget = w;
    xcb_connection_t* connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    const auto reply = [](auto* raw) {
        return std::unique_ptr<std::remove_pointer_t<decltype(raw)>, void (*)(void*)>(raw, free);
    };
    xcb_window_t w = xcb_window_t(widget->internalWinId());
    for (;;) {
        const auto tree = reply(xcb_query_tree_reply(connection, xcb_query_tree(connection, w), nullptr));
        if (!tree)
            return std::nullopt;
        if (tree->parent == tree->root)
            break;
        w = tree->parent;
    }
    const auto geometry = reply(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, w), nullptr));
    if (!geometry)
        return std::nullopt;
    return QRect(geometry->x, geometry->y, geometry->width, geometry->height);
}

// The tray host on-a-desktop.sh started: trayer's X tray, or lxqt-panel showing status-notifier items.
bool statusNotifierHost()
{
    return qEnvironmentVariable("KORVEL_TRAY_HOST") == QLatin1String("status-notifier");
}

QString xdotoolOutput(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(10000))
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The status-notifier host's panel on the screen, if it shows.
std::optional<QRect> hostPanel()
{
    const QStringList windows = xdotoolOutput({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                               QStringLiteral("--class"), QStringLiteral("lxqt-panel")})
                                    .split('\n', Qt::SkipEmptyParts);
    for (const QString& window : windows) {
        QRect place;
        for (const QString& line :
             xdotoolOutput({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window})
                 .split('\n', Qt::SkipEmptyParts)) {
            const auto value = [&] { return line.section('=', 1).toInt(); };
            if (line.startsWith(QLatin1String("X=")))
                place.moveLeft(value());
            else if (line.startsWith(QLatin1String("Y=")))
                place.moveTop(value());
            else if (line.startsWith(QLatin1String("WIDTH=")))
                place.setWidth(value());
            else if (line.startsWith(QLatin1String("HEIGHT=")))
                place.setHeight(value());
        }
        if (place.width() > 1 && place.height() > 1)
            return place;
    }
    return std::nullopt;
}

QImage screenArea(const QRect& area)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// The colour most pixels of the picture have: the panel's, around the items.
QColor commonColour(const QImage& picture)
{
    std::map<QRgb, int> counts;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            ++counts[picture.pixel(x, y) | 0xFF000000u];
    return QColor(
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
}

bool differs(QRgb pixel, const QColor& background)
{
    return std::max({std::abs(qRed(pixel) - background.red()), std::abs(qGreen(pixel) - background.green()),
                     std::abs(qBlue(pixel) - background.blue())}) > 24;
}

// Where the status-notifier host draws the tray item: the pixels of its panel that are not the panel's colour
// (the panel holds nothing else), once they stay where they are.
std::optional<QRect> statusNotifierItemShown()
{
    const auto panel = hostPanel();
    if (!panel)
        return std::nullopt;
    const QImage picture = screenArea(*panel);
    const QColor background = commonColour(picture);
    QRect mark;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (differs(picture.pixel(x, y), background))
                mark |= QRect(x, y, 1, 1);
    if (mark.width() < 8 || mark.height() < 8)
        return std::nullopt;
    return mark.translated(panel->topLeft());
}

// The WCAG contrast ratio of two colours, from their relative luminance.
double contrastRatio(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How the mark reads on the panel in a picture of it: along its silhouette (its pixels beside the panel's), the
// best contrast to the panel within two pixels inwards, a rim or the body just inside it; the value that all but
// a tenth of the silhouette reach (its anti-aliased corners aside).
double silhouetteContrast(const QImage& picture, const QColor& background)
{
    const auto isMark = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < picture.width() && y < picture.height() &&
               differs(picture.pixel(x, y), background);
    };
    std::vector<double> edge;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            if (!isMark(x, y) || (isMark(x - 1, y) && isMark(x + 1, y) && isMark(x, y - 1) && isMark(x, y + 1)))
                continue;
            double best = 1;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    if (isMark(x + dx, y + dy))
                        best = std::max(best, contrastRatio(QColor(picture.pixel(x + dx, y + dy)), background));
            edge.push_back(best);
        }
    if (edge.size() < 20)
        return 0;
    std::sort(edge.begin(), edge.end());
    return edge[edge.size() / 10];
}

// The whole screen, tray and window manager included, for people to look at (<build>/screenshots), with the
// application's animations ended and drawn.
void grabScreen(const std::string& name)
{
    testing::finishAnimations();
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible())
            window->repaint();
    test::drain();
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    ASSERT_FALSE(screen.isNull());
    const auto path = testing::screenshotDirectory() / ("desktop-" + name + ".png");
    EXPECT_TRUE(screen.save(QString::fromStdString(path.string())));
}

class DesktopJourneyTest : public DesktopTest {
protected:
    void SetUp() override
    {
        DesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!windowManager)
            return;
        // The tray host may still be coming up for the first test.
        ASSERT_TRUE(runEventLoopUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
            << "no tray host on the display";
    }

    void launch(bool tray = true)
    {
        make(tray);
        if (HasFatalFailure())
            return;
        // The tray host lays its panel out before the window appears: the window manager places a new window
        // around the panel, so the window would land elsewhere while the panel still grows.
        if (tray) {
            ASSERT_TRUE(trayItem()) << "the tray host did not show the tray item";
        }
        app->launch();
        // The window is up with the window manager's frame.
        if (windowManager)
            ASSERT_TRUE(runEventLoopUntil([&] {
                return app->mainWindow()->isActiveWindow() &&
                       app->mainWindow()->frameGeometry() != app->mainWindow()->geometry();
            })) << "the window manager did not frame and focus the window";
        else
            ASSERT_TRUE(runEventLoopUntil([&] {
                return app->mainWindow()->windowHandle() && app->mainWindow()->windowHandle()->isExposed();
            })) << "the window was not shown";
        waitForTheAccount();
    }

    // The application made, not yet launched: its tray item, if any, as far as the tray host has got.
    void make(bool tray)
    {
        KorvelVPNApplication::Options options;
        options.useTray = tray;
        options.terminate = terminate;
        DesktopTest::make(options);
        if (tray) {
            ASSERT_NE(app->trayIcon(), nullptr);
        }
    }

public:
    // The person's steps, for the quit paths.

    // The tray item's centre, once the tray host shows the whole item; nothing after the limit.
    std::optional<QPoint> trayItem() const
    {
        const auto place = trayItemPlace();
        if (!place)
            return std::nullopt;
        return place->center();
    }

    // The tray item's place, once the tray host shows all of it where it stays.
    std::optional<QRect> trayItemPlace() const
    {
        std::optional<QRect> place;
        if (statusNotifierHost()) {
            std::optional<QRect> before;
            if (!runEventLoopUntil([&] {
                    before = std::exchange(place, statusNotifierItemShown());
                    return place && place == before;
                }))
                return std::nullopt;
            return place;
        }
        if (!runEventLoopUntil([&] { return (place = trayItemShownWhole(*app->trayIcon())).has_value(); }))
            return std::nullopt;
        return place;
    }

    // Hides the window beside the tray item and waits until the window manager has taken the focus from it. Qt
    // closes every popup when the application goes inactive, so a menu or panel opened before the focus has moved
    // closes again as soon as it does (the window manager and Qt's delayed focus-out report arrive late under load).
    void hideMainWindow()
    {
        app->mainWindow()->hide();
        ASSERT_TRUE(runEventLoopUntil([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }))
            << "the window manager left the focus on the hidden window";
        test::drain();
    }

    // A click on the tray item as a person makes it, apart from the one before: a second click within the
    // double-click interval is the X tray's double click, which opens the window instead.
    void clickTrayItem(QPoint item, int button = 1)
    {
        const qint64 interval = QApplication::doubleClickInterval();
        if (lastTrayClick_.isValid())
            runEventLoopUntil([&] { return lastTrayClick_.elapsed() > interval; });
        clickAt(item, button);
        lastTrayClick_.start();
    }

    // The tray's context menu, opened by a right click on the tray item.
    QMenu* openTrayMenu()
    {
        const auto item = trayItem();
        if (!item)
            return nullptr;
        clickTrayItem(*item, 3);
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
        const auto item = trayItem();
        if (!item)
            return nullptr;
        clickTrayItem(*item);
        if (!runEventLoopUntil([&] { return app->panel()->isVisible() && app->panel()->view(); }))
            return nullptr;
        test::drain();
        return app->panel()->view();
    }

protected:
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
    // How the application ends; the event loop's exit when empty.
    std::function<void()> terminate;
    QElapsedTimer lastTrayClick_;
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
    ASSERT_NO_FATAL_FAILURE(hideMainWindow());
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
    ASSERT_NO_FATAL_FAILURE(hideMainWindow());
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
    ASSERT_NO_FATAL_FAILURE(hideMainWindow());
    QMenu* menu = openTrayMenu();
    ASSERT_NE(menu, nullptr);
    clickMenuItem(*menu, "Quick Connect");
    EXPECT_TRUE(runEventLoopUntil([&] {
        return runtime->vpn().connectionCommandInFlight() || runtime->vpn().state() != ConnectionState::disconnected();
    })) << "no connect";
    EXPECT_FALSE(dashboard() && dashboard()->showingDataUseDisclosure());
}

// The window comes back the size it was left at: closed to the tray maximized, it opens maximized; restored to
// normal by the window manager and closed again, it opens normal, at the size it had.
TEST_F(DesktopJourneyTest, TheWindowComesBackAtTheSizeItWasLeft)
{
    launch();
    QMainWindow* window = app->mainWindow();
    const QSize normal = window->size();
    const auto titleBar = [&] {
        const QRect frame = window->frameGeometry();
        return QPoint(frame.center().x(), frame.top() + (window->geometry().top() - frame.top()) / 2);
    };
    // The title bar's double click, or fluxbox's own key for it (Alt+F10), which it restores with by deleting
    // the window's state.
    const auto toggleMaximized = [&] {
        if (qgetenv("KORVEL_DESKTOP") == "fluxbox") {
            press(QStringLiteral("alt+F10"));
            return;
        }
        const QPoint point = titleBar();
        xdotool({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
                 QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("1")});
    };
    // Closed by the window manager, as its close button does, and opened from the tray's panel.
    const auto closeAndReopen = [&] {
        press(QStringLiteral("alt+F4"));
        ASSERT_TRUE(runEventLoopUntil([&] { return !window->isVisible(); })) << "Alt+F4 left the window open";
        ASSERT_TRUE(runEventLoopUntil([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }));
        test::drain();
        TrayPanelView* panel = openTrayPanel();
        ASSERT_NE(panel, nullptr);
        clickWidget(*panel->openWindowButton());
        ASSERT_TRUE(runEventLoopUntil([&] {
            return window->isActiveWindow() && window->frameGeometry() != window->geometry();
        })) << "the window did not come back";
        test::drain();
    };
    toggleMaximized();
    ASSERT_TRUE(runEventLoopUntil([&] { return window->isMaximized() && window->size() != normal; }))
        << "the title bar's double click did not maximize the window";
    const QSize maximized = window->size();
    ASSERT_NO_FATAL_FAILURE(closeAndReopen());
    EXPECT_TRUE(runEventLoopUntil([&] { return window->isMaximized() && window->size() == maximized; }))
        << "left maximized, it comes back maximized";

    toggleMaximized();
    ASSERT_TRUE(runEventLoopUntil([&] { return window->size() == normal; }))
        << "the second double click did not restore the window to its size";
    EXPECT_TRUE(runEventLoopUntil([&] { return !window->isMaximized(); }))
        << "restored, the window still takes itself for maximized";
    test::drain();
    ASSERT_NO_FATAL_FAILURE(closeAndReopen());
    EXPECT_TRUE(runEventLoopUntil([&] { return window->isMaximized() || window->size() == normal; }));
    test::drain();
    EXPECT_FALSE(window->isMaximized());
    EXPECT_EQ(window->size(), normal);
    grabScreen("window-back-at-its-size");
}

// The tray item on the panel of either kind of tray host, trayer's X tray and a status-notifier host's (the
// ctest entries desktop_tray_*), light and dark.
class DesktopTrayTest : public DesktopJourneyTest {
protected:
    std::string hostName() const
    {
        const QString colour = qEnvironmentVariable("KORVEL_PANEL_COLOUR");
        return std::string(statusNotifierHost() ? "status-notifier" : "xembed") + "-" +
               (colour.isEmpty() ? "default" : colour.mid(1).toStdString());
    }

    // What a host does when its item is chosen with the keyboard: the item's Activate over the session bus, sent
    // by another process while this one's loop answers it.
    void activateByBus()
    {
        QProcess items;
        items.start(QStringLiteral("dbus-send"),
                    {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                     QStringLiteral("--dest=org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                     QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                     QStringLiteral("string:org.kde.StatusNotifierWatcher"),
                     QStringLiteral("string:RegisteredStatusNotifierItems")});
        ASSERT_TRUE(items.waitForFinished(10000));
        // The host's list of items, "<bus name>/<path>"; this test's is the newest.
        QString item;
        for (const QString& line : QString::fromUtf8(items.readAllStandardOutput()).split('\n'))
            if (line.trimmed().startsWith(QLatin1String("string \"")))
                item = line.trimmed().section('"', 1, 1);
        const int slash = item.indexOf('/');
        ASSERT_GT(slash, 0) << "the host lists no tray item";
        activate_ = std::make_unique<QProcess>();
        activate_->start(QStringLiteral("dbus-send"),
                         {QStringLiteral("--session"), QStringLiteral("--type=method_call"),
                          QStringLiteral("--dest=") + item.left(slash), item.mid(slash),
                          QStringLiteral("org.kde.StatusNotifierItem.Activate"), QStringLiteral("int32:0"),
                          QStringLiteral("int32:0")});
    }

    // The panel open, active and with the focus on one of its controls; Tab moves it to another of them.
    void expectTheKeyboardInThePanel()
    {
        ASSERT_TRUE(runEventLoopUntil([&] { return app->panel()->isVisible() && app->panel()->isActiveWindow(); }))
            << "the panel did not take the focus";
        QWidget* first = QApplication::focusWidget();
        ASSERT_TRUE(first && app->panel()->isAncestorOf(first)) << describeFocus();
        press(QStringLiteral("Tab"));
        ASSERT_TRUE(runEventLoopUntil([&] { return QApplication::focusWidget() != first; }));
        EXPECT_TRUE(app->panel()->isAncestorOf(QApplication::focusWidget())) << describeFocus();
    }

    static std::string describeFocus()
    {
        QWidget* focus = QApplication::focusWidget();
        return focus ? focus->metaObject()->className() : "no focus";
    }

    std::unique_ptr<QProcess> activate_;
};

TEST_F(DesktopTrayTest, AClickOpensThePanelWithTheKeyboardInIt)
{
    launch();
    ASSERT_NO_FATAL_FAILURE(hideMainWindow());
    TrayPanelView* panel = openTrayPanel();
    ASSERT_NE(panel, nullptr) << "a click on the tray item opened no panel";
    ASSERT_NO_FATAL_FAILURE(expectTheKeyboardInThePanel());
    grabScreen("tray-panel-" + hostName());
    press(QStringLiteral("Escape"));
    EXPECT_TRUE(runEventLoopUntil([&] { return !app->panel()->isVisible(); })) << "Escape left the panel open";
}

TEST_F(DesktopTrayTest, TheKeyboardsActivationOpensThePanelWithTheKeyboardInIt)
{
    if (!statusNotifierHost())
        GTEST_SKIP() << "an X tray item takes no keyboard; a status-notifier host's does";
    launch();
    ASSERT_NO_FATAL_FAILURE(hideMainWindow());
    ASSERT_NO_FATAL_FAILURE(activateByBus());
    ASSERT_NO_FATAL_FAILURE(expectTheKeyboardInThePanel());
    // Return runs the focused control: Quick Connect before the consent opens the window with its sheet.
    ASSERT_EQ(QApplication::focusWidget(), app->panel()->view()->primaryButton()) << describeFocus();
    press(QStringLiteral("Return"));
    EXPECT_TRUE(runEventLoopUntil([&] { return disclosureShown(); })) << "Return on Quick Connect did nothing";
    EXPECT_FALSE(app->panel()->isVisible());
}

TEST_F(DesktopTrayTest, ADoubleClickOpensTheHiddenWindow)
{
    launch();
    ASSERT_NO_FATAL_FAILURE(hideMainWindow());
    const auto item = trayItem();
    ASSERT_TRUE(item);
    xdotool({QStringLiteral("mousemove"), QString::number(item->x()), QString::number(item->y()),
             QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
             QStringLiteral("60"), QStringLiteral("1")});
    EXPECT_TRUE(runEventLoopUntil([&] {
        return app->mainWindow()->isVisible() && app->mainWindow()->isActiveWindow();
    })) << "the double click did not bring up the window";
    test::drain();
    EXPECT_FALSE(app->panel()->isVisible());
}

// Measured on a picture of the panel, with a grey symbolic icon of the product's name in the theme (as a package
// may bring): the silhouette stands at 3:1 or more against the panel.
TEST_F(DesktopTrayTest, TheMarkReadsOnThePanel)
{
    testing::TemporaryDirectory directory;
    const auto theme = directory.path() / "hicolor";
    std::filesystem::create_directories(theme / "symbolic/apps");
    std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=Hicolor\nDirectories=symbolic/apps\n\n"
                                            "[symbolic/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n";
    std::filesystem::copy_file(KORVEL_TRAY_SYMBOLIC_ICON, theme / "symbolic/apps/korvelvpn-symbolic.svg");
    // The theme stays for the whole test: an icon of the theme's is looked up when it is drawn.
    struct Theme {
        QStringList paths = QIcon::themeSearchPaths();
        QString name = QIcon::themeName();
        ~Theme()
        {
            QIcon::setThemeSearchPaths(paths);
            QIcon::setThemeName(name);
        }
    } restore;
    QIcon::setThemeSearchPaths({QString::fromStdString(directory.path().string())});
    QIcon::setThemeName(QStringLiteral("hicolor"));
    make(true);
    ASSERT_FALSE(HasFatalFailure());
    // No hover highlight around the item.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("0"), QStringLiteral("400")});
    const auto item = trayItemPlace();
    ASSERT_TRUE(item) << "the tray host did not show the tray item";
    test::drain();
    const auto host = statusNotifierHost() ? hostPanel() : xembedHostPanel(*app->trayIcon());
    ASSERT_TRUE(host);
    const QRect around = item->adjusted(-6, -6, 6, 6) & *host;
    const QImage picture = screenArea(around);
    const QColor panel = commonColour(screenArea(*host));
    if (const QString asked = qEnvironmentVariable("KORVEL_PANEL_COLOUR"); !asked.isEmpty()) {
        EXPECT_FALSE(differs(QColor(asked).rgb(), panel)) << "the panel is " << panel.name().toStdString();
    }
    const double contrast = silhouetteContrast(picture, panel);
    EXPECT_GE(contrast, 3.0) << "on " << panel.name().toStdString();
    std::cout << "the tray mark on " << hostName() << " (" << panel.name().toStdString() << "): " << contrast << ":1\n";
    picture.scaled(picture.size() * 6, Qt::KeepAspectRatio, Qt::FastTransformation)
        .save(QString::fromStdString(
            (testing::screenshotDirectory() / ("desktop-tray-mark-" + hostName() + ".png")).string()));
}

// The open panel keeps its size while the tunnel goes through its states, a reconnect among them, in each
// language: a panel that grows moves its rows under the pointer.
TEST_F(DesktopTrayTest, TheOpenPanelKeepsItsSizeThroughStateChanges)
{
    launch();
    ASSERT_NO_FATAL_FAILURE(hideMainWindow());
    ASSERT_NE(openTrayPanel(), nullptr);
    const ConnectionState states[] = {ConnectionState::connecting(),    ConnectionState::connected(),
                                      ConnectionState::disconnecting(), ConnectionState::connecting(),
                                      ConnectionState::connected(),     ConnectionState::error("failed"),
                                      ConnectionState::disconnected()};
    for (AppLanguage language : {AppLanguage::english, AppLanguage::simplifiedChinese, AppLanguage::japanese}) {
        runtime->language().setSelection(language);
        test::drain();
        const QSize opened = app->panel()->size();
        EXPECT_EQ(app->panel()->sizeHint(), opened) << "the panel is not its content's size after the language change";
        for (const auto& state : states) {
            testAccess(runtime->vpn()).arrangeShownState(state);
            runtime->vpn().notifyDidChange("state");
            test::drain();
            SCOPED_TRACE(app->panel()->view()->statusText().toStdString());
            EXPECT_EQ(app->panel()->size(), opened);
            EXPECT_EQ(app->panel()->sizeHint(), opened);
        }
    }
}

// A tray host slow to take the tray item in (stopped here) has not placed it, though Qt already reports a place
// for it, where a click meets the desktop instead; the journeys click the item once the host shows it whole.
TEST_F(DesktopJourneyTest, TheTrayItemIsClickedOnceTheTrayHostShowsItWhole)
{
    const pid_t host = qEnvironmentVariableIntValue("KORVEL_TRAY_HOST_PID");
    if (!windowManager || host <= 0)
        GTEST_SKIP() << "needs the tray host of on-a-desktop.sh";
    ASSERT_EQ(kill(host, SIGSTOP), 0);
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> resume(&host,
                                                                      [](const pid_t* pid) { kill(*pid, SIGCONT); });
    make(true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(app->trayIcon()->geometry().isValid());
    EXPECT_FALSE(trayItemShownWhole(*app->trayIcon())) << "the stopped host shows the item";
    ASSERT_EQ(kill(host, SIGCONT), 0);
    QMenu* menu = openTrayMenu();
    ASSERT_NE(menu, nullptr) << "a right click on the tray item opened no menu";
    press(QStringLiteral("Escape"));
    EXPECT_TRUE(runEventLoopUntil([&] { return !menu->isVisible(); }));
}

// Keyboard alone: Tab goes round every control that takes focus, each draws its focus, and each button takes
// Return as it takes Space. The buttons are tried with their signals held back, so the walk changes nothing.

std::string describe(const QWidget* widget)
{
    if (!widget)
        return "nothing";
    std::string out = widget->metaObject()->className();
    if (!widget->objectName().isEmpty())
        out += " " + widget->objectName().toStdString();
    QString label = widget->accessibleName();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget); button && label.isEmpty())
        label = button->text();
    if (!label.isEmpty())
        out += " \"" + label.toStdString() + "\"";
    return out;
}

// The widget with what its parent draws around it (a field's frame draws the field's focus).
QImage lookOf(QWidget& widget)
{
    QWidget* parent = widget.parentWidget();
    if (!parent)
        return widget.grab().toImage();
    const QRect around = widget.geometry().adjusted(-4, -4, 4, 4).intersected(parent->rect());
    return parent->grab(around).toImage();
}

// The pixels that differ enough to be seen (a ring in a shade of the fill it is drawn on does not count).
int visiblyDifferentPixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return a.width() * a.height();
    const QImage left = a.convertToFormat(QImage::Format_RGB32);
    const QImage right = b.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < left.height(); ++y)
        for (int x = 0; x < left.width(); ++x) {
            const QRgb p = left.pixel(x, y);
            const QRgb q = right.pixel(x, y);
            const int delta =
                std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
            count += delta >= 48;
        }
    return count;
}

// Whether what the focus adds is a dotted line, as Qt's default focus rectangle is: most changed pixels are dots,
// with no changed neighbour along one axis and at most one across it (a dot smoothed over two pixels), where each
// pixel of a solid line has changed neighbours on both sides along it.
bool focusLooksDotted(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return false;
    const QImage left = a.convertToFormat(QImage::Format_RGB32);
    const QImage right = b.convertToFormat(QImage::Format_RGB32);
    const auto differs = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= left.width() || y >= left.height())
            return false;
        const QRgb p = left.pixel(x, y);
        const QRgb q = right.pixel(x, y);
        return std::max(
                   {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))}) >= 48;
    };
    int changed = 0;
    int alone = 0;
    for (int y = 0; y < left.height(); ++y)
        for (int x = 0; x < left.width(); ++x)
            if (differs(x, y)) {
                ++changed;
                const int along = int(differs(x - 1, y)) + int(differs(x + 1, y));
                const int across = int(differs(x, y - 1)) + int(differs(x, y + 1));
                alone += (along == 0 && across <= 1) || (across == 0 && along <= 1);
            }
    return changed > 0 && alone * 2 > changed;
}

// Notes the keys that reach a widget, and eats those that it passed on to the widgets around it. On the
// application, so it sees them before the application's own filters do.
class KeyWatch : public QObject {
public:
    explicit KeyWatch(QWidget& widget) : widget_(&widget) { QCoreApplication::instance()->installEventFilter(this); }
    ~KeyWatch() override { QCoreApplication::instance()->removeEventFilter(this); }
    int pressed = 0;
    int released = 0;
    int passedOn = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if ((event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) || !widget_)
            return false;
        if (watched == widget_) {
            (event->type() == QEvent::KeyPress ? pressed : released) += 1;
            return false;
        }
        auto* around = qobject_cast<QWidget*>(watched);
        if (!around || !around->isAncestorOf(widget_))
            return false;
        if (event->type() == QEvent::KeyPress)
            ++passedOn;
        event->accept();
        return true;
    }

private:
    QPointer<QWidget> widget_;
};

bool takesTab(const QWidget& widget, const QWidget& window)
{
    return widget.window() == &window && widget.isVisible() && widget.isEnabled() &&
           (widget.focusPolicy() & Qt::TabFocus) && !widget.focusProxy();
}

// Return and Space on the focused button; empty when both act.
std::string keyFaults(QAbstractButton& button)
{
    std::string faults;
    const bool toggle = qobject_cast<QCheckBox*>(&button) || qobject_cast<QRadioButton*>(&button);
    const bool wasChecked = button.isChecked();
    const bool wereBlocked = button.blockSignals(true);
    {
        KeyWatch watch(button);
        if (!toggle) {
            press(QStringLiteral("Return"));
            if (!runEventLoopUntil([&] { return watch.pressed > 0; }, std::chrono::milliseconds(3000)))
                faults += " Return never arrived;";
            else if (watch.passedOn > 0)
                faults += " Return does nothing;";
        }
        xdotool({QStringLiteral("keydown"), QStringLiteral("space")});
        const bool arrived =
            runEventLoopUntil([&] { return watch.pressed > (toggle ? 0 : 1); }, std::chrono::milliseconds(3000));
        const bool down = button.isDown();
        xdotool({QStringLiteral("keyup"), QStringLiteral("space")});
        runEventLoopUntil([&] { return watch.released > (toggle ? 0 : 1); }, std::chrono::milliseconds(3000));
        if (!arrived || !down)
            faults += " Space does nothing;";
    }
    if (button.isChecked() != wasChecked)
        button.setChecked(wasChecked);
    button.blockSignals(wereBlocked);
    return faults;
}

// Tabs round the window from the focused control until it comes back; every control of area that takes focus
// must be met, each must look different with and without the focus, and each button must take Return and Space.
// The faults found, one a line.
std::vector<std::string> walkByKeyboard(QWidget& window, QWidget& area)
{
    std::vector<std::string> faults;
    std::vector<QPointer<QWidget>> met;
    for (int step = 0; step < 120; ++step) {
        QPointer<QWidget> focused = QApplication::focusWidget();
        if (!focused || focused->window() != &window) {
            faults.push_back("the focus left the window after " + describe(met.empty() ? nullptr : met.back()));
            break;
        }
        if (std::find(met.begin(), met.end(), focused) != met.end())
            break;
        met.push_back(focused);
        if (auto* button = qobject_cast<QAbstractButton*>(focused.data()))
            if (const std::string keys = keyFaults(*button); !keys.empty())
                faults.push_back(describe(button) + ":" + keys);
        // The same place with and without the focus, nothing else moved (Tab may scroll the page).
        const QImage withFocus = lookOf(*focused);
        focused->clearFocus();
        const QImage withoutFocus = lookOf(*focused);
        focused->setFocus(Qt::TabFocusReason);
        if (visiblyDifferentPixels(withFocus, withoutFocus) < 12)
            faults.push_back(describe(focused) + ": no visible focus");
        else if (focusLooksDotted(withFocus, withoutFocus))
            faults.push_back(describe(focused) + ": focus drawn as a dotted rectangle");
        if (platform::isAccessibilityHeader(focused))
            faults.push_back(describe(focused) + ": a heading takes the keyboard");
        press(QStringLiteral("Tab"));
        if (!runEventLoopUntil([&] { return QApplication::focusWidget() != focused; },
                               std::chrono::milliseconds(3000))) {
            faults.push_back("Tab stays on " + describe(focused));
            break;
        }
    }
    if (getenv("KORVEL_WALK_TRACE")) {
        std::string trace;
        for (const auto& widget : met)
            trace += "\n    " + describe(widget);
        std::cout << "walk:" << trace << std::endl;
    }
    for (QWidget* widget : area.findChildren<QWidget*>())
        if (takesTab(*widget, window) && std::find(met.begin(), met.end(), widget) == met.end())
            faults.push_back(describe(widget) + ": never reached by Tab");
    return faults;
}

// Every text of a language's file, whatever its record.
const std::set<QString>& textsOf(AppLanguage language)
{
    static std::map<AppLanguage, std::set<QString>> cache;
    auto [at, added] = cache.try_emplace(language);
    if (added) {
        std::vector<const JsonValue*> open{&AppTexts::file(language)};
        while (!open.empty()) {
            const JsonValue& value = *open.back();
            open.pop_back();
            if (value.is_string())
                at->second.insert(QString::fromStdString(value.get<std::string>()));
            else if (value.is_structured())
                for (const JsonValue& each : value)
                    open.push_back(&each);
        }
    }
    return at->second;
}

// The texts shown in the window that are another language's and not this one's: a screen left in the language
// it was drawn in before.
std::vector<std::string> textsOfAnotherLanguage(const QWidget& window, AppLanguage language)
{
    std::vector<QString> shown;
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window))
            continue;
        if (const auto* label = qobject_cast<const QLabel*>(widget))
            shown.push_back(label->text());
        else if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
            shown.push_back(button->text());
        else if (const auto* text = qobject_cast<const QTextEdit*>(widget))
            shown.push_back(text->toPlainText());
        else if (const auto* field = qobject_cast<const QLineEdit*>(widget); field && field->text().isEmpty())
            shown.push_back(field->placeholderText());
    }
    std::vector<std::string> faults;
    const std::set<QString>& current = textsOf(language);
    for (const QString& text : shown) {
        if (text.isEmpty() || current.count(text))
            continue;
        for (AppLanguage other : allCases<AppLanguage>())
            if (other != language && textsOf(other).count(text)) {
                faults.push_back("\"" + text.toStdString() + "\" is " + std::string(rawValue(other)));
                break;
            }
    }
    return faults;
}

std::string lines(const std::vector<std::string>& faults)
{
    std::string out;
    for (const auto& fault : faults)
        out += "\n  " + fault;
    return out;
}

class DesktopKeyboardTest : public DesktopJourneyTest {
protected:
    void launchForKeys()
    {
        launch();
        // The pointer off the window: a hovered control would look the same with and without the focus.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QRect frame = app->mainWindow()->frameGeometry();
        const QPoint corner =
            frame.left() > 2 ? QPoint(1, screen.bottom() - 1) : QPoint(screen.right() - 1, screen.bottom() - 1);
        xdotool({QStringLiteral("mousemove"), QString::number(corner.x()), QString::number(corner.y())});
        test::drain();
    }

    // Return on the rail's button selects its tab.
    void openTabByKeyboard(AppTab tab)
    {
        QWidget* button = app->rootView()->shell().button(tab);
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(runEventLoopUntil([&] { return button->hasFocus(); }));
        press(QStringLiteral("Return"));
        ASSERT_TRUE(runEventLoopUntil([&] { return app->rootView()->selectedTab() == tab; }))
            << "Return on the rail's " << rawValue(tab) << " button did not open it";
        test::drain();
    }

    void expectWalkable(QWidget& area, const std::string& name, QWidget* window = nullptr)
    {
        const auto faults = walkByKeyboard(window ? *window : *app->mainWindow(), area);
        EXPECT_TRUE(faults.empty()) << name << ":" << lines(faults);
    }

    // The key on the control shows the widget named shown, and the window is walked again.
    void pressToShow(QAbstractButton& control, const QString& key, QWidget& screen, const QString& shown,
                     const std::string& name)
    {
        control.setFocus(Qt::TabFocusReason);
        press(key);
        ASSERT_TRUE(runEventLoopUntil([&] {
            auto* widget = screen.findChild<QWidget*>(shown);
            return widget && widget->isVisible();
        })) << key.toStdString()
            << " on " << describe(&control) << " showed no " << shown.toStdString();
        test::drain();
        app->rootView()->shell().button(app->rootView()->selectedTab())->setFocus(Qt::TabFocusReason);
        expectWalkable(screen, name);
    }

    // Return on the row opens its page, which is walked (then more, if any), and Return on Back leaves it.
    void walkPushedPage(QWidget& screen, AppTab tab, const std::string& rowName, const std::string& pageName,
                        const std::function<void(QWidget&)>& more)
    {
        auto* row = screen.findChild<QAbstractButton*>(QString::fromStdString(rowName));
        ASSERT_NE(row, nullptr) << rowName;
        row->setFocus(Qt::TabFocusReason);
        press(QStringLiteral("Return"));
        QPointer<QWidget> page;
        ASSERT_TRUE(runEventLoopUntil([&] {
            page = screen.findChild<QWidget*>(QString::fromStdString(pageName));
            return page && page->isVisible();
        })) << "Return on "
            << rowName << " did not open " << pageName;
        // A page that loads (the referral centre) walks what it shows once loaded.
        runEventLoopUntil([] { return TaskHandle::unfinishedCount() == 0; }, std::chrono::milliseconds(3000));
        test::drain();
        app->rootView()->shell().button(tab)->setFocus(Qt::TabFocusReason);
        expectWalkable(screen, pageName);
        if (more)
            more(*page);
        ASSERT_TRUE(page);
        auto* back = page->findChild<QAbstractButton*>(QStringLiteral("navigation-back"));
        ASSERT_NE(back, nullptr) << pageName;
        back->setFocus(Qt::TabFocusReason);
        press(QStringLiteral("Return"));
        ASSERT_TRUE(runEventLoopUntil([&] { return !page || !page->isVisible(); }))
            << "Return on Back did not leave " << pageName;
        test::drain();
    }

    // Return on the power button before the consent; the button once the data-use sheet shows, else null.
    ConnectionPrimaryButton* powerOpensTheDataUseSheet()
    {
        auto* power = dashboard()->findChild<ConnectionPrimaryButton*>();
        if (!power)
            return nullptr;
        power->setFocus(Qt::TabFocusReason);
        press(QStringLiteral("Return"));
        if (!runEventLoopUntil([&] { return disclosureShown(); })) {
            ADD_FAILURE() << "Return on the power button opened no sheet";
            return nullptr;
        }
        test::drain();
        return power;
    }

    test::FakeReferralService referrals{service, {.accountId = ""}};
};

TEST_F(DesktopKeyboardTest, EveryTabCanBeUsedByKeyboardAlone)
{
    launchForKeys();
    for (AppTab tab : {AppTab::connect, AppTab::locations, AppTab::support, AppTab::settings}) {
        openTabByKeyboard(tab);
        QWidget* page = app->rootView()->page(tab);
        ASSERT_NE(page, nullptr) << rawValue(tab);
        expectWalkable(*page, std::string(rawValue(tab)));
    }

    // Each page of the help centre, opened with Return on its row and left with Return on Back.
    openTabByKeyboard(AppTab::support);
    QWidget* support = app->rootView()->page(AppTab::support);
    for (const char* name : {"tickets", "purchases", "diagnostics", "serviceStatus"})
        walkPushedPage(*support, AppTab::support, std::string("support-section-") + name,
                       std::string("support-page-") + name, {});

    // Each page of the settings; on some, what the page opens as well.
    openTabByKeyboard(AppTab::settings);
    auto* settings = qobject_cast<SettingsView*>(app->rootView()->page(AppTab::settings));
    ASSERT_NE(settings, nullptr);
    if (auto* first = settings->findChild<QWidget*>(QStringLiteral("settings-section-account"))) {
        first->setFocus(Qt::TabFocusReason);
        test::drain();
        grabScreen("settings-row-focused-en");
    }
    for (SettingsDetailDestination destination : allCases<SettingsDetailDestination>()) {
        const std::string name(rawValue(destination));
        std::function<void(QWidget&)> more;
        if (destination == SettingsDetailDestination::protection) {
            // The trusted Wi-Fi editor, shown once its switch is turned on with Space.
            more = [&](QWidget& page) {
                auto switches = page.findChildren<QAbstractButton*>();
                const auto wifi = std::find_if(switches.begin(), switches.end(), [](QAbstractButton* button) {
                    return button->accessibleName() == platform::qs(AppCopy::current().trustedWiFi);
                });
                ASSERT_NE(wifi, switches.end());
                pressToShow(**wifi, QStringLiteral("space"), *settings, QStringLiteral("trusted-wifi-card"),
                            "settings protection with trusted Wi-Fi");
            };
        } else if (destination == SettingsDetailDestination::referrals) {
            // Once loaded, each of its two pages; the partner page is opened with Return.
            more = [&](QWidget&) {
                auto* partner = settings->findChild<QAbstractButton*>(QStringLiteral("referral-partner-mode"));
                ASSERT_NE(partner, nullptr);
                pressToShow(*partner, QStringLiteral("Return"), *settings, QStringLiteral("partner-name"),
                            "settings partner page");
            };
        } else if (destination == SettingsDetailDestination::account) {
            // The deletion's confirmation sheet, opened with Return and closed with Escape.
            more = [&](QWidget& page) {
                auto* remove = page.findChild<QAbstractButton*>(QStringLiteral("accountPrivacy.deleteAccount"));
                ASSERT_NE(remove, nullptr);
                remove->setFocus(Qt::TabFocusReason);
                press(QStringLiteral("Return"));
                QPointer<QWidget> sheet;
                ASSERT_TRUE(runEventLoopUntil([&] {
                    sheet = QApplication::activeWindow();
                    return sheet && sheet != app->mainWindow();
                })) << "Return on Delete account opened no sheet";
                test::drain();
                expectWalkable(*sheet, "deletion sheet", sheet);
                press(QStringLiteral("Escape"));
                EXPECT_TRUE(runEventLoopUntil([&] { return !sheet || !sheet->isVisible(); }))
                    << "Escape left the deletion sheet open";
                EXPECT_TRUE(runEventLoopUntil([&] { return app->mainWindow()->isActiveWindow(); }));
            };
        }
        walkPushedPage(*settings, AppTab::settings, "settings-section-" + name, "settings-page-" + name, more);
    }
}

// The region picker opens with Return on the location card, is walked by Tab and closes with Escape.
TEST_F(DesktopKeyboardTest, TheRegionPickerOpensWithReturnAndClosesWithEscape)
{
    launchForKeys();
    auto* card = dashboard()->findChild<ConnectionLocationButton*>();
    ASSERT_NE(card, nullptr);
    card->setFocus(Qt::TabFocusReason);
    press(QStringLiteral("Return"));
    ASSERT_TRUE(runEventLoopUntil([&] {
        return dashboard()->regionPickerSheet() && dashboard()->regionPickerSheet()->isActiveWindow();
    })) << "Return on the location card opened no picker";
    test::drain();
    QPointer<platform::Sheet> picker = dashboard()->regionPickerSheet();
    grabScreen("region-picker-close-focused-en");
    expectWalkable(*picker, "region picker", picker);
    press(QStringLiteral("Escape"));
    EXPECT_TRUE(runEventLoopUntil([&] { return !picker || !picker->isVisible(); })) << "Escape left the picker open";
}

// The data-use sheet from the power button by keyboard: walked by Tab, closed with Escape, and answered with Tab
// and Return.
TEST_F(DesktopKeyboardTest, TheDataUseSheetCanBeAnsweredByKeyboardAlone)
{
    launchForKeys();
    ConnectionPrimaryButton* power = powerOpensTheDataUseSheet();
    ASSERT_NE(power, nullptr);
    QPointer<platform::Sheet> sheet = dashboard()->dataUseSheet();
    expectWalkable(*sheet, "data-use sheet", sheet);
    press(QStringLiteral("Escape"));
    ASSERT_TRUE(runEventLoopUntil([&] { return !dashboard()->showingDataUseDisclosure(); }))
        << "Escape left the sheet open";
    EXPECT_FALSE(store->hasAcceptedDataUseDisclosure.get());

    power->setFocus(Qt::TabFocusReason);
    press(QStringLiteral("space"));
    ASSERT_TRUE(runEventLoopUntil([&] { return disclosureShown(); })) << "Space on the power button opened no sheet";
    test::drain();
    // From the first control the sheet focuses, one Tab reaches the answer.
    press(QStringLiteral("Tab"));
    ASSERT_TRUE(runEventLoopUntil([&] {
        auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        return focused && focused->text() == platform::qs(AppCopy::current().dataUseConnectAction);
    })) << "Tab reached "
        << describe(QApplication::focusWidget()) << ", not the answer";
    grabScreen("data-use-answer-focused-en");
    press(QStringLiteral("Return"));
    EXPECT_TRUE(runEventLoopUntil([&] { return store->hasAcceptedDataUseDisclosure.get(); }))
        << "Return on the answer did not agree";
}

// A new language while the account or the referral page is open redraws it in place: the same widgets, the
// typed values, the ticks and the focus stay.
class DesktopLanguageTest : public DesktopJourneyTest {
protected:
    void typeInto(QWidget& field, const QString& text)
    {
        clickWidget(field);
        ASSERT_TRUE(runEventLoopUntil([&] { return field.hasFocus(); })) << describe(&field);
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("2"), QStringLiteral("--"), text});
        test::drain();
    }

    void tick(QAbstractButton& box)
    {
        clickWidget(box);
        ASSERT_TRUE(runEventLoopUntil([&] { return box.isChecked(); })) << describe(&box);
    }

    void focusByClick(QWidget& field)
    {
        clickWidget(field);
        ASSERT_TRUE(runEventLoopUntil([&] { return field.hasFocus(); })) << describe(&field);
    }

    void changeLanguage(AppLanguage language)
    {
        runtime->language().setSelection(language);
        test::drain();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        test::drain();
    }

    SettingsView* openSettingsPage(SettingsDetailDestination destination)
    {
        app->rootView()->selectTab(AppTab::settings);
        test::drain();
        auto* settings = qobject_cast<SettingsView*>(app->rootView()->page(AppTab::settings));
        if (settings) {
            settings->content().setSelectedDetail(destination);
            test::drain();
        }
        return settings;
    }

    test::FakeReferralService referrals{service, {.accountId = ""}};
};

TEST_F(DesktopLanguageTest, TheAccountPanelFollowsALanguageChangeInPlace)
{
    launch();
    ASSERT_TRUE(store->pendingRecoveryKit()) << "the new account leaves its recovery kit";
    SettingsView* settings = openSettingsPage(SettingsDetailDestination::account);
    ASSERT_NE(settings, nullptr);
    QPointer<AccountContinuityView> panel = settings->findChild<AccountContinuityView*>();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(panel->savedCheckbox()->isVisible()) << "no recovery card";
    typeInto(*panel->recoveryKeyField(), QStringLiteral("typed-key"));
    typeInto(*panel->supportCodeField(), QStringLiteral("ACCT-TYPED"));
    tick(*panel->savedCheckbox());
    focusByClick(*panel->supportCodeField());
    const QString englishTick = panel->savedCheckbox()->text();
    const QString englishSignIn = panel->signInButton()->text();

    changeLanguage(AppLanguage::japanese);
    ASSERT_TRUE(panel) << "the panel was made anew";
    EXPECT_EQ(settings->findChild<AccountContinuityView*>(), panel.data());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->supportCodeField()->text(), "ACCT-TYPED");
    EXPECT_EQ(panel->recoveryKeyField()->text(), "typed-key");
    EXPECT_TRUE(panel->savedCheckbox()->isChecked());
    EXPECT_EQ(QApplication::focusWidget(), panel->supportCodeField()) << describe(QApplication::focusWidget());
    EXPECT_EQ(panel->savedCheckbox()->text(), platform::qs(AppCopy::current().recoverySavedConfirmation));
    EXPECT_NE(panel->savedCheckbox()->text(), englishTick);
    EXPECT_NE(panel->signInButton()->text(), englishSignIn);

    // With the focus elsewhere, too.
    app->rootView()->shell().button(AppTab::settings)->setFocus(Qt::TabFocusReason);
    test::drain();
    changeLanguage(AppLanguage::simplifiedChinese);
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->savedCheckbox()->text(), platform::qs(AppCopy::current().recoverySavedConfirmation));
    EXPECT_EQ(panel->supportCodeField()->text(), "ACCT-TYPED");
}

TEST_F(DesktopLanguageTest, TheReferralPanelFollowsALanguageChangeInPlace)
{
    launch();
    SettingsView* settings = openSettingsPage(SettingsDetailDestination::referrals);
    ASSERT_NE(settings, nullptr);
    QPointer<ReferralCenterView> panel = settings->findChild<ReferralCenterView*>();
    ASSERT_TRUE(panel);
    auto* code = panel->findChild<QLineEdit*>(QStringLiteral("referral-code-input"));
    ASSERT_NE(code, nullptr);
    ASSERT_TRUE(runEventLoopUntil([&] { return code->isVisible(); })) << "no claim card";
    typeInto(*code, QStringLiteral("FRIEND7"));

    // The partner page: a typed name, the ticked terms and the focus in the website field.
    auto* partnerMode = panel->findChild<QAbstractButton*>(QStringLiteral("referral-partner-mode"));
    ASSERT_NE(partnerMode, nullptr);
    EXPECT_EQ(partnerMode->text(), platform::qs(referralText("partner", AppLanguage::english)));
    clickWidget(*partnerMode);
    auto* name = panel->findChild<QLineEdit*>(QStringLiteral("partner-name"));
    auto* website = panel->findChild<QLineEdit*>(QStringLiteral("partner-website"));
    auto* accept = panel->findChild<QAbstractButton*>(QStringLiteral("partner-accept-terms"));
    ASSERT_TRUE(name && website && accept);
    ASSERT_TRUE(runEventLoopUntil([&] { return name->isVisible(); })) << "no application form";
    typeInto(*name, QStringLiteral("Mika"));
    tick(*accept);
    focusByClick(*website);

    changeLanguage(AppLanguage::simplifiedChinese);
    ASSERT_TRUE(panel) << "the panel was made anew";
    EXPECT_EQ(settings->findChild<ReferralCenterView*>(), panel.data());
    EXPECT_TRUE(name->isVisible());
    EXPECT_EQ(code->text(), "FRIEND7");
    EXPECT_EQ(name->text(), "Mika");
    EXPECT_TRUE(accept->isChecked());
    EXPECT_EQ(QApplication::focusWidget(), website) << describe(QApplication::focusWidget());
    EXPECT_EQ(partnerMode->text(), platform::qs(referralText("partner", AppLanguage::simplifiedChinese)));
}

// The sweeps: what a person can have open is found from what the application shows (each tab of the rail, each
// page that a tab's rows push), with the sheets and the tray panel, so a new tab or page is swept without a new
// test. Each sweep prints its counts.

struct Surface {
    std::string name;
    // Opens it from wherever the sweep left the window.
    std::function<void()> open;
    // The window it shows in, while it is open.
    std::function<QWidget*()> window;
    // The part to walk by keyboard (the whole window when null).
    std::function<QWidget*()> area;
    std::function<void()> close;
    bool pushedPage = false;
    bool ownWindow = false;
    // Walked with Tab, Return and Space (the tray panel's keyboard use is the tray's own journey).
    bool keyboardWalk = true;
    // A pushed page's tab and the row that pushes it.
    AppTab tab = AppTab::connect;
    std::string row;
};

class DesktopSweepTest : public DesktopKeyboardTest {
protected:
    void SetUp() override
    {
        terminate = [this] { ++terminations; };
        DesktopKeyboardTest::SetUp();
    }

    void changeLanguage(AppLanguage language)
    {
        runtime->language().setSelection(language);
        test::drain();
        // What the change asks of the service (the texts it serves in each language) is answered first.
        runEventLoopUntil([] { return TaskHandle::unfinishedCount() == 0; }, std::chrono::milliseconds(3000));
        test::drain();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        test::drain();
    }

    // The tab at its first level: a page left pushed goes back.
    void showTab(AppTab tab)
    {
        app->rootView()->selectTab(tab);
        test::drain();
        if (CustomerDetailPage* page = shownPage(*app->rootView()->page(tab))) {
            page->backButton()->click();
            EXPECT_TRUE(runEventLoopUntil([&] { return shownPage(*app->rootView()->page(tab)) == nullptr; }));
            test::drain();
        }
    }

    static CustomerDetailPage* shownPage(QWidget& screen)
    {
        for (auto* page : screen.findChildren<CustomerDetailPage*>())
            if (page->isVisible())
                return page;
        return nullptr;
    }

    static std::vector<std::string> rowsOf(QWidget& screen)
    {
        std::vector<std::string> names;
        for (auto* row : screen.findChildren<CustomerSectionRow*>())
            if (row->isVisible() && !row->objectName().isEmpty())
                names.push_back(row->objectName().toStdString());
        return names;
    }

    // Every tab, every page its rows push, the sheets and the tray panel.
    std::vector<Surface> surfaces()
    {
        std::vector<Surface> all;
        for (AppTab tab : allCases<AppTab>()) {
            showTab(tab);
            QWidget* screen = app->rootView()->page(tab);
            if (!screen) {
                ADD_FAILURE() << "no page for the tab " << rawValue(tab);
                continue;
            }
            all.push_back({std::string(rawValue(tab)), [this, tab] { showTab(tab); },
                           [this] { return static_cast<QWidget*>(app->mainWindow()); },
                           [this, tab] { return app->rootView()->page(tab); }, [] {}});
            for (const std::string& row : rowsOf(*screen)) {
                const auto page = [this, tab] { return shownPage(*app->rootView()->page(tab)); };
                Surface surface{std::string(rawValue(tab)) + "/" + row,
                                [this, tab, row, page] {
                                    showTab(tab);
                                    auto* button = app->rootView()->page(tab)->findChild<QAbstractButton*>(
                                        QString::fromStdString(row));
                                    ASSERT_NE(button, nullptr) << row;
                                    button->click();
                                    ASSERT_TRUE(runEventLoopUntil([&] { return page() != nullptr; }))
                                        << row << " pushed no page";
                                    runEventLoopUntil([] { return TaskHandle::unfinishedCount() == 0; },
                                                      std::chrono::milliseconds(3000));
                                    test::drain();
                                },
                                [this] { return static_cast<QWidget*>(app->mainWindow()); },
                                [page]() -> QWidget* { return page(); },
                                [page] {
                                    if (CustomerDetailPage* shown = page()) {
                                        shown->backButton()->click();
                                        EXPECT_TRUE(runEventLoopUntil([&] { return page() == nullptr; }));
                                        test::drain();
                                    }
                                }};
                surface.pushedPage = true;
                surface.tab = tab;
                surface.row = row;
                all.push_back(std::move(surface));
            }
        }
        // The connect tab while another user's profile blocks the machine, its owner still logged in: the
        // keyboard's press on the stop shows the refusal.
        all.push_back({"connect-foreign-blocking",
                       [this] {
                           foreignService->answerStop = [](const std::string&) {
                               return std::make_exception_ptr(platform::VPNConnectionError(
                                   platform::VPNConnectionError::Case::notPermitted, "its owner is logged in"));
                           };
                           foreignService->setBlocking({"another-users-profile"});
                           showTab(AppTab::connect);
                           ASSERT_TRUE(
                               runEventLoopUntil([&] { return dashboard()->foreignBlockingNotice() != nullptr; }));
                           test::drain();
                       },
                       [this] { return static_cast<QWidget*>(app->mainWindow()); },
                       [this] { return app->rootView()->page(AppTab::connect); },
                       [this] {
                           foreignService->setBlocking({});
                           test::drain();
                       }});
        // The states a screen has beside the one it opens in, each swept as a screen of its own: the connection's
        // on the Connect tab, a search with matches (its clear button shown) and one without on Locations.
        const auto connection = [this](std::string name, ConnectionState state) {
            const auto show = [this](ConnectionState shown) {
                testAccess(runtime->vpn()).arrangeShownState(shown);
                runtime->vpn().notifyDidChange("state");
                test::drain();
            };
            Surface surface{"connect " + name,
                            [this, show, state] {
                                showTab(AppTab::connect);
                                show(state);
                            },
                            [this] { return static_cast<QWidget*>(app->mainWindow()); },
                            [this] { return app->rootView()->page(AppTab::connect); },
                            [show] { show(ConnectionState::disconnected()); }};
            return surface;
        };
        all.push_back(connection("connected", ConnectionState::connected()));
        all.push_back(connection("failed", ConnectionState::error("failed")));
        Surface connecting = connection("connecting", ConnectionState::connecting());
        // Its power button takes no presses until the connect ends, by design.
        connecting.keyboardWalk = false;
        all.push_back(std::move(connecting));
        const auto search = [this](std::string name, QString text) {
            const auto type = [this](const QString& typed) {
                QWidget* page = app->rootView()->page(AppTab::locations);
                auto* view = qobject_cast<LocationsView*>(page);
                if (!view)
                    view = page->findChild<LocationsView*>();
                ASSERT_NE(view, nullptr);
                view->searchField()->setText(typed);
                test::drain();
            };
            return Surface{"locations " + name,
                           [this, type, text] {
                               showTab(AppTab::locations);
                               type(text);
                           },
                           [this] { return static_cast<QWidget*>(app->mainWindow()); },
                           [this] { return app->rootView()->page(AppTab::locations); }, [type] { type(QString()); }};
        };
        all.push_back(search("searched", QStringLiteral("o")));
        all.push_back(search("without a match", QStringLiteral("nowhere at all")));
        // Every sheet the application has, in each state its content is drawn in: each is opened once to find
        // its states.
        for (AppSheet which : allCases<AppSheet>()) {
            QPointer<platform::Sheet> sheet = openSheet(which);
            if (!sheet)
                continue;
            const std::vector<SheetState> states = statesOf(*sheet);
            closeSheet(sheet);
            for (const SheetState& state : states)
                all.push_back(sheetSurface(which, state));
        }
        Surface panel{"tray panel",
                      [this] {
                          ASSERT_NO_FATAL_FAILURE(hideMainWindow());
                          ASSERT_NE(openTrayPanel(), nullptr) << "no tray panel";
                      },
                      [this]() -> QWidget* { return app->panel(); }, [this]() -> QWidget* { return app->panel(); },
                      [this] {
                          if (app->panel()->isVisible()) {
                              press(QStringLiteral("Escape"));
                              EXPECT_TRUE(runEventLoopUntil([&] { return !app->panel()->isVisible(); }));
                          }
                          app->reopen();
                          runEventLoopUntil([&] { return app->mainWindow()->isActiveWindow(); });
                          test::drain();
                      }};
        panel.ownWindow = true;
        panel.keyboardWalk = false;
        all.push_back(std::move(panel));
        showTab(AppTab::connect);
        return all;
    }

    // A state of an open sheet: arranged once it is open, left before it closes.
    struct SheetState {
        std::string name;
        std::function<void(platform::Sheet&)> arrange;
        std::function<void(platform::Sheet&)> leave;
        bool keyboardWalk = true;
    };

    // The states beside the one a sheet opens in, from what its content is.
    static std::vector<SheetState> statesOf(platform::Sheet& sheet)
    {
        const auto nothing = [](platform::Sheet&) {};
        std::vector<SheetState> states{{"", nothing, nothing}};
        if (qobject_cast<PremiumConfirmationSheetView*>(sheet.content())) {
            using Phase = PremiumConfirmationSheetModel::Phase;
            const auto phase = [](Phase shown) {
                return [shown](platform::Sheet& open) {
                    auto* view = qobject_cast<PremiumConfirmationSheetView*>(open.content());
                    PremiumConfirmationSheetModelTestAccess(view->model()).arrangePhase(shown);
                    test::drain();
                };
            };
            // Nothing takes a press while the step runs.
            states.push_back({"submitting", phase(Phase::submitting), phase(Phase::ready), false});
            states.push_back({"failed", phase(Phase::failed), phase(Phase::ready)});
        }
        if (sheet.content()->findChild<LocationsView*>() || qobject_cast<LocationsView*>(sheet.content())) {
            const auto search = [](QString text) {
                return [text](platform::Sheet& open) {
                    auto* view = qobject_cast<LocationsView*>(open.content());
                    if (!view)
                        view = open.content()->findChild<LocationsView*>();
                    view->searchField()->setText(text);
                    test::drain();
                };
            };
            states.push_back({"searched", search(QStringLiteral("o")), search(QString())});
            states.push_back({"without a match", search(QStringLiteral("nowhere at all")), search(QString())});
        }
        return states;
    }

    // Opens the sheet the way a person does, where one can; a sheet added to the application needs its way here.
    QPointer<platform::Sheet> openSheet(AppSheet which)
    {
        switch (which) {
        case AppSheet::dataUse:
            showTab(AppTab::connect);
            app->rootView()->presentDataUseDisclosure();
            break;
        case AppSheet::regionPicker:
            showTab(AppTab::connect);
            dashboard()->findChild<ConnectionLocationButton*>()->click();
            break;
        case AppSheet::accountDeletion: {
            showTab(AppTab::settings);
            auto* settings = qobject_cast<SettingsView*>(app->rootView()->page(AppTab::settings));
            settings->content().setSelectedDetail(SettingsDetailDestination::account);
            test::drain();
            settings->findChild<QAbstractButton*>(QStringLiteral("accountPrivacy.deleteAccount"))->click();
            break;
        }
        case AppSheet::activationFailure:
            showTab(AppTab::connect);
            // The reason is the service's own words and stays as given.
            app->presentActivationFailure("pkexec: exit status 127");
            break;
        case AppSheet::referral:
            showTab(AppTab::connect);
            app->handleArguments({QStringLiteral("https://korvelvpn.com/r/friend7")});
            break;
        }
        QPointer<platform::Sheet> sheet;
        if (!runEventLoopUntil([&] {
                sheet = qobject_cast<platform::Sheet*>(QApplication::activeWindow());
                return sheet && appSheetOf(sheet) == which;
            })) {
            ADD_FAILURE() << "no " << rawValue(which)
                          << " sheet (the active window: " << describe(QApplication::activeWindow()) << ")";
            return nullptr;
        }
        test::drain();
        return sheet;
    }

    void closeSheet(const QPointer<platform::Sheet>& sheet)
    {
        if (sheet && sheet->isVisible()) {
            sheet->activateWindow();
            runEventLoopUntil([&] { return sheet->isActiveWindow(); });
            press(QStringLiteral("Escape"));
            EXPECT_TRUE(runEventLoopUntil([&] { return !sheet || !sheet->isVisible(); }))
                << "Escape left the sheet open";
        }
        runEventLoopUntil([&] { return app->mainWindow()->isActiveWindow(); });
        test::drain();
    }

    Surface sheetSurface(AppSheet which, SheetState state)
    {
        auto sheet = std::make_shared<QPointer<platform::Sheet>>();
        std::string name = std::string(rawValue(which)) + " sheet" + (state.name.empty() ? "" : " " + state.name);
        Surface surface{std::move(name),
                        [this, which, state, sheet] {
                            *sheet = openSheet(which);
                            ASSERT_FALSE(sheet->isNull());
                            state.arrange(**sheet);
                        },
                        [sheet]() -> QWidget* { return sheet->data(); },
                        [sheet]() -> QWidget* { return sheet->data(); },
                        [this, state, sheet] {
                            if (*sheet)
                                state.leave(**sheet);
                            closeSheet(*sheet);
                        }};
        surface.ownWindow = true;
        surface.keyboardWalk = state.keyboardWalk;
        return surface;
    }

    // The main window at a height, the width its tabs give it.
    void sizeWindow(int contentHeight)
    {
        QWidget* window = app->mainWindow();
        const int bar = window->height() - app->rootView()->parentWidget()->height();
        const int height = contentHeight + std::max(0, bar);
        window->resize(window->width(), height);
        runEventLoopUntil([&] { return window->height() == std::max(height, window->minimumHeight()); });
        test::drain();
    }

    int terminations = 0;
};

TEST_F(DesktopSweepTest, EveryScreenIsDrawnWholeAfterALanguageChangeWhileOpen)
{
    launch();
    const std::vector<Surface> all = surfaces();
    const std::pair<const char*, int> heights[] = {{"default", MainWindow::defaultContentSize.height()},
                                                   {"smallest", MainWindow::minimumContentHeight}};
    const std::pair<AppLanguage, const char*> languages[] = {
        {AppLanguage::simplifiedChinese, "zh-Hans"}, {AppLanguage::japanese, "ja"}, {AppLanguage::english, "en"}};
    std::vector<std::string> faults;
    int drawn = 0;
    for (const auto& [sizeName, height] : heights) {
        sizeWindow(height);
        for (const Surface& surface : all) {
            SCOPED_TRACE(surface.name + " " + sizeName);
            changeLanguage(AppLanguage::english);
            surface.open();
            if (HasFatalFailure())
                return;
            for (const auto& [language, tag] : languages) {
                changeLanguage(language);
                QWidget* window = surface.window();
                if (!window || !window->isVisible()) {
                    faults.push_back(surface.name + " " + tag + ": closed by the language change");
                    break;
                }
                testing::finishAnimations();
                test::drain();
                for (const std::string& fault : testing::layoutFaults(*window))
                    faults.push_back(surface.name + " " + sizeName + " " + tag + ": " + fault);
                for (const std::string& fault : textsOfAnotherLanguage(*window, language))
                    faults.push_back(surface.name + " " + sizeName + " " + tag + ": " + fault);
                std::string file = "desktop-sweep-" + surface.name + "-" + sizeName + "-" + tag + ".png";
                std::replace(file.begin(), file.end(), '/', '-');
                std::replace(file.begin(), file.end(), ' ', '-');
                EXPECT_TRUE(
                    window->grab().save(QString::fromStdString((testing::screenshotDirectory() / file).string())));
                ++drawn;
            }
            surface.close();
        }
    }
    std::cout << "screen sweep: " << all.size() << " screens x 3 languages x 2 sizes, " << drawn
              << " drawn after a language change while open" << std::endl;
    EXPECT_EQ(drawn, int(all.size()) * 3 * 2);
    EXPECT_TRUE(faults.empty()) << lines(faults);
}

TEST_F(DesktopSweepTest, EveryScreenIsUsableByKeyboardAndEveryWindowQuitsWithCtrlQ)
{
    launchForKeys();
    const std::vector<Surface> all = surfaces();
    int controls = 0;
    int keys = 0;
    for (const Surface& surface : all) {
        SCOPED_TRACE(surface.name);
        surface.open();
        if (HasFatalFailure())
            return;
        QWidget* window = surface.window();
        ASSERT_NE(window, nullptr);
        if (surface.keyboardWalk && surface.ownWindow) {
            QWidget* focused = QApplication::focusWidget();
            if (!focused || focused->window() != window)
                ADD_FAILURE() << surface.name + ": opened without the focus in it (" + describe(focused) + ")";
        } else {
            app->rootView()->shell().button(app->rootView()->selectedTab())->setFocus(Qt::TabFocusReason);
        }
        QWidget* area = surface.area ? surface.area() : window;
        if (surface.keyboardWalk) {
            for (const std::string& fault : walkByKeyboard(*window, area ? *area : *window))
                ADD_FAILURE() << surface.name + ": " + fault;
            for (QWidget* widget : (area ? area : window)->findChildren<QWidget*>())
                controls += takesTab(*widget, *window);
        }
        // Ctrl+Q from the focused control of the window.
        const int before = terminations;
        window->activateWindow();
        runEventLoopUntil([&] { return window->isActiveWindow(); });
        press(QStringLiteral("ctrl+q"));
        ++keys;
        if (!runEventLoopUntil([&] { return terminations > before; }, std::chrono::milliseconds(3000)))
            ADD_FAILURE() << surface.name + ": Ctrl+Q did not quit";
        surface.close();
        if (HasFatalFailure())
            return;
    }

    // Each pushed page opens with Return and with Space on its row, with the focus in the page, and goes back
    // with Escape and with Alt+Left, with the focus on the row again.
    for (const Surface& surface : all) {
        if (!surface.pushedPage)
            continue;
        const std::string& row = surface.row;
        const AppTab tab = surface.tab;
        for (const char* opening : {"Return", "space"})
            for (const char* back : {"Escape", "alt+Left"}) {
                SCOPED_TRACE(surface.name + " " + opening + " " + back);
                showTab(tab);
                QWidget* screen = app->rootView()->page(tab);
                auto* button = screen->findChild<QAbstractButton*>(QString::fromStdString(row));
                ASSERT_NE(button, nullptr);
                button->setFocus(Qt::TabFocusReason);
                ASSERT_TRUE(runEventLoopUntil([&] { return button->hasFocus(); }));
                press(QString::fromLatin1(opening));
                ++keys;
                QPointer<CustomerDetailPage> page;
                if (!runEventLoopUntil([&] { return (page = shownPage(*screen)) != nullptr; })) {
                    ADD_FAILURE() << surface.name + ": " + opening + " on the row pushed no page";
                    continue;
                }
                test::drain();
                if (QWidget* focused = QApplication::focusWidget(); !focused || !page->isAncestorOf(focused))
                    ADD_FAILURE() << surface.name + ": " + opening + " left the focus on " + describe(focused);
                press(QString::fromLatin1(back));
                ++keys;
                if (!runEventLoopUntil([&] { return !page || !page->isVisible(); })) {
                    ADD_FAILURE() << surface.name + ": " + back + " did not go back";
                    page->backButton()->click();
                    runEventLoopUntil([&] { return !page || !page->isVisible(); });
                    continue;
                }
                test::drain();
                QWidget* focused = QApplication::focusWidget();
                if (!focused || focused->objectName().toStdString() != row)
                    ADD_FAILURE() << surface.name + ": back left the focus on " + describe(focused);
            }
    }
    std::cout << "keyboard sweep: " << all.size() << " screens, " << controls << " controls walked with Tab, Return "
              << "and Space, " << keys << " more keys pressed" << std::endl;
}

// The power button keeps the keyboard through a connect (it takes no presses meanwhile), so the next Return acts on
// it again; after Space on the data-use sheet's answer the focus is back on it.
TEST_F(DesktopSweepTest, ThePowerButtonKeepsTheKeyboardThroughAConnect)
{
    launchForKeys();
    ConnectionPrimaryButton* power = powerOpensTheDataUseSheet();
    ASSERT_NE(power, nullptr);
    press(QStringLiteral("Tab"));
    ASSERT_TRUE(runEventLoopUntil([&] {
        auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        return focused && focused->text() == platform::qs(AppCopy::current().dataUseConnectAction);
    })) << describe(QApplication::focusWidget());
    // Each press runs one command; every turn until it has ended, the focus stays on the button once the window
    // is back.
    std::vector<std::string> elsewhere;
    const auto pressAndWatch = [&](const QString& key) {
        bool ran = false;
        const ConnectionState before = runtime->vpn().state();
        press(key);
        const bool ended = runEventLoopUntil([&] {
            ran = ran || runtime->vpn().connectionCommandInFlight() || !power->face().acceptsPresses ||
                  runtime->vpn().state() != before;
            const bool active = app->mainWindow()->isActiveWindow() && !disclosureShown();
            if (active && QApplication::focusWidget() != power &&
                (elsewhere.empty() || elsewhere.back() != describe(QApplication::focusWidget())))
                elsewhere.push_back(describe(QApplication::focusWidget()));
            return active && ran && !runtime->vpn().connectionCommandInFlight() && power->face().acceptsPresses;
        });
        test::drain();
        return ended;
    };
    ASSERT_TRUE(pressAndWatch(QStringLiteral("space"))) << "Space on the answer ran no connect";
    EXPECT_TRUE(store->hasAcceptedDataUseDisclosure.get());
    EXPECT_EQ(QApplication::focusWidget(), power) << describe(QApplication::focusWidget());
    EXPECT_TRUE(elsewhere.empty()) << "the focus went to" << lines(elsewhere);
    elsewhere.clear();
    ASSERT_TRUE(pressAndWatch(QStringLiteral("Return"))) << "the second Return ran no command on the power button";
    EXPECT_EQ(QApplication::focusWidget(), power) << describe(QApplication::focusWidget());
    EXPECT_TRUE(elsewhere.empty()) << "the focus went to" << lines(elsewhere);
    EXPECT_FALSE(dashboard()->regionPickerSheet() && dashboard()->regionPickerSheet()->isVisible())
        << "the second Return opened the region picker";
}

// Every way to quit ends the application's loop (main() then returns); closing the window only hides it beside a
// tray item, and ends the application without one.
struct QuitPath {
    const char* name;
    bool tray;
    // The person's steps; the application must end after the last.
    std::function<void(DesktopJourneyTest&)> steps;
    // The windows the steps themselves close.
    std::vector<std::string> closedByTheSteps = {};
};

// The windows asked to close (menus and the tray panel aside, which close as popups do), while it lives.
class WindowCloses : public QObject {
public:
    WindowCloses() { QCoreApplication::instance()->installEventFilter(this); }
    ~WindowCloses() override { QCoreApplication::instance()->removeEventFilter(this); }
    std::vector<std::string> windows;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Close)
            if (auto* widget = qobject_cast<QWidget*>(watched);
                widget && widget->isWindow() && widget->windowType() != Qt::Popup)
                windows.push_back(widget->metaObject()->className());
        return false;
    }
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
    WindowCloses closes;
    const int status = runUntilTheApplicationEnds([&] {
        GetParam().steps(*this);
        stepsDone = true;
    });
    EXPECT_EQ(status, 0) << "the application did not end";
    EXPECT_TRUE(stepsDone);
    // The windows asked to close are the person's own closing, if any, and none by the quit: the window beside
    // a tray item hides instead, and a quit through closing would end or not by the order of asking (the tray
    // item's window first, closed; or the main window first, whose refusal leaves the tray item's shown).
    EXPECT_EQ(closes.windows, GetParam().closedByTheSteps);
}

INSTANTIATE_TEST_SUITE_P(Paths, DesktopQuitTest,
                         ::testing::Values(QuitPath{"TrayPanel", true,
                                                    [](DesktopJourneyTest& journey) {
                                                        TrayPanelView* panel = journey.openTrayPanel();
                                                        ASSERT_NE(panel, nullptr);
                                                        clickWidget(*panel->rows().back());
                                                    }},
                                           QuitPath{"TrayMenu", true,
                                                    [](DesktopJourneyTest& journey) {
                                                        QMenu* menu = journey.openTrayMenu();
                                                        ASSERT_NE(menu, nullptr);
                                                        journey.clickMenuItem(*menu, "Quit korvelVPN");
                                                    }},
                                           QuitPath{"CtrlQ", true,
                                                    [](DesktopJourneyTest&) { press(QStringLiteral("ctrl+q")); }},
                                           QuitPath{"CtrlQWithoutATray", false,
                                                    [](DesktopJourneyTest&) { press(QStringLiteral("ctrl+q")); }},
                                           QuitPath{"ClosingTheWindowWithoutATray",
                                                    false,
                                                    [](DesktopJourneyTest&) { press(QStringLiteral("alt+F4")); },
                                                    {"korvel::MainWindow"}}),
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

// A person's double click on a message's text takes the word under it at the first try, though the text makes its
// selectable editor only on that first press.
TEST_F(DesktopJourneyTest, AFirstDoubleClickOnAMessageTakesTheWordUnderIt)
{
    xdotool({QStringLiteral("mousemove"), QStringLiteral("0"), QStringLiteral("0")});
    SupportMessageText text("Thanks for the details", QApplication::font(), supportticket::ink);
    text.resize(400, 40);
    text.show();
    text.raise();
    text.activateWindow();
    // Placed by the window manager and on top before its place is read.
    ASSERT_TRUE(runEventLoopUntil([&] { return text.isActiveWindow(); }));
    ASSERT_EQ(text.editor(), nullptr);
    const QFontMetrics metrics(text.font());
    const QPoint word = text.mapToGlobal(QPoint(metrics.horizontalAdvance(QStringLiteral("Tha")), 10));
    xdotool({QStringLiteral("mousemove"), QString::number(word.x()), QString::number(word.y()), QStringLiteral("click"),
             QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"), QStringLiteral("80"),
             QStringLiteral("1")});
    ASSERT_TRUE(runEventLoopUntil([&] { return text.editor() && text.editor()->textCursor().hasSelection(); }))
        << "the double click took no word";
    EXPECT_EQ(text.editor()->textCursor().selectedText(), QStringLiteral("Thanks"));
}

} // namespace
} // namespace korvel
