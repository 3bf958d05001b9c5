/*
 * Runs the application's real window inside one test process against a local world of service,
 * exits and tunnel host. launch() builds the world and a first home folder, then hands over to
 * startApplication(), which startOnMac() also uses for later starts over the same world. Those
 * starts share the defaults, client, runtime and app members, and quit() takes the last two down
 * before new ones are made. Tests act through click() and type(), which send Qt events to the
 * widgets, and observe through waitFor() and the small state readers. The keychain, defaults,
 * bundle, workspace handler and motion setting are process-wide, so each start installs them
 * before it creates the runtime.
 */
#include "tests/e2e/WindowJourney.h"

#include "app/copy/AppLanguage.h"
#include "app/shell/RootShell.h"
#include "app/shell/RootView.h"
#include "app/style/PremiumButton.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/views/dashboard/ConnectionHeroView.h"
#include "app/views/sheets/DataUseDisclosureSheetView.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/http/HTTP.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/Keychain.h"
#include "platform/network/NetlinkPathMonitor.h"
#include "platform/testing/ManualClocks.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/Workspace.h"
#include "platform/vpn/RemoteVPNService.h"
#include "shared/api/APIBuildSettings.h"
#include "shared/api/LiveAPIClient.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/app/vpn/RetireTestController.h"
#include "tests/e2e/ExitProbe.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"
#include "tools/world/WorldMounts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>

#include <cstdlib>
#include <ctime>

namespace korvel::e2e {

using namespace std::chrono_literals;

// The application ends before the world it talks to. On a failed test the service's requests and
// the host's log are printed while the world object still exists, since both are read through it.
// The workspace handler and motion override are process-wide and are cleared so that they don't
// reach the next test.
WindowJourneyTest::~WindowJourneyTest()
{
    quit();
    client.reset();
    if (world && HasFailure()) {
        for (const auto& request : world->service().requests())
            std::cerr << "service request: " << request.method << " " << request.path << "\n";
        std::cerr << "tunnel host log:\n" << korvel::testing::readTextFile(world->host().logFile()) << std::endl;
    }
    world.reset();
    platform::Workspace::setHandler({});
    platform::ReduceMotion::shared().setOverride(std::nullopt);
}

// Its assertions return from this function only, so a test wraps the call in
// ASSERT_NO_FATAL_FAILURE to stop with it. The fields described as set before launch() are read
// here while the options are filled, and later changes to them don't reach this world.
void WindowJourneyTest::launch(const std::string& inLanguage)
{
    language = inLanguage;
    // The helper answers with an error text, and an empty one means success; isolateMounts() and
    // start() below follow the same convention.
    const auto run = world::privateRunDirectory();
    ASSERT_TRUE(run.empty()) << run;
    folder = std::make_unique<testing::TemporaryDirectory>("korvel-window");

    world::LocalWorld::Options options;
    options.folder = folder->path() / "world";
    std::filesystem::create_directories(options.folder);
    // The build's application bundle, with the tunnel host inside it; another build's where
    // KORVEL_WINDOW_JOURNEY_BUNDLE names one (the connect benchmark's before and after).
    options.bundle = std::filesystem::path(KORVEL_TEST_BUNDLE_DIR).parent_path();
    // A variable that is set but empty counts as unset and keeps the build's own bundle.
    if (const char* other = std::getenv("KORVEL_WINDOW_JOURNEY_BUNDLE"); other && *other)
        options.bundle = other;
    options.exits = {world::standardExit("tokyo"), world::standardExit("singapore")};
    options.nameExits = true;
    options.accountRoutes = true;
    options.extraBundleInfo = extraBundleInfo;
    options.hostTimingMarks = hostTimingMarks;
    if (withDedicatedExit)
        options.dedicatedExit = world::dedicatedTokyoExit();
    const auto serviceHost = platform::URL::parse(serviceAPIBaseURLText)->host().value_or("");
    if (serviceByName) {
        // The host part of the built-in base URL is used both here and in the hosts file below, so
        // the name the world is given and the name that resolves to loopback are the same.
        options.serviceHostNames = {serviceHost};
        options.service.port = 443;
    }
    world = std::make_unique<world::LocalWorld>(std::move(options));
    if (serviceByName) {
        // The mounts need the authority's certificate, which the world object holds, so this comes
        // after its construction, and it comes before start() so the world starts with the files
        // in place.
        world::WorldFiles files;
        files.hosts = "127.0.0.1 localhost\n127.0.0.1 " + serviceHost + "\n";
        files.resolvConf = "nameserver 192.0.2.53\n";
        files.caCertificatePem = world->certificates().caCertificatePem;
        const auto isolated = world::isolateMounts(folder->path() / "mounts", files);
        ASSERT_TRUE(isolated.empty()) << isolated;
    }
    const auto started = world->start();
    ASSERT_TRUE(started.empty()) << started;
    // The service dates its receipts by the world's time, which a test's jump of virtual time moves too (set before
    // the application's first request).
    world->tunnels().clock = [] { return worldNow(); };

    home = folder->path() / "app";
    prepareHome();
    startApplication();
}

// Leaves the new preferences in the defaults member, where startApplication() finds them and
// doesn't open the file again. The language is written before the runtime exists, so the first
// window already has it.
void WindowJourneyTest::prepareHome()
{
    std::filesystem::create_directories(home / "keychain");
    defaults = std::make_shared<platform::FileDefaults>(home / "defaults.json");
    defaults->set(preferences::appLanguage.key, language);
}

// Passes the current folder's own name: a home ending in "app" gives "app", the folder exists,
// prepareHome() is skipped, and the stored keychain and preferences are used as they were left.
void WindowJourneyTest::relaunch()
{
    startOnMac(home.filename().string());
}

// The old application quits first, because it may still publish states while it ends, and clearing
// the list afterwards keeps them out of the new run's record. Dropping the defaults makes the next
// start read them from the file of the chosen home instead of carrying on with the old object.
void WindowJourneyTest::startOnMac(const std::string& name)
{
    quit();
    client.reset();
    defaults.reset();
    published.clear();
    home = folder->path() / name;
    if (!std::filesystem::exists(home))
        prepareHome();
    startApplication();
}

// The process-wide stores and the bundle are set first, then the parts, then the runtime, then the
// window, since each step uses what came before. A fatal failure while waiting for the host
// returns before the runtime exists, and quit() then has nothing to end.
void WindowJourneyTest::startApplication()
{
    platform::KeychainStores::setDataProtection(std::make_shared<platform::FileKeychain>(home / "keychain"));
    if (!defaults)
        defaults = std::make_shared<platform::FileDefaults>(home / "defaults.json");
    platform::UserDefaults::setStandard(defaults);
    const auto bundle = std::make_shared<platform::Bundle>(world->installedBundle());
    platform::Bundle::setMain(bundle);
    // Requests to open a link are answered as successful without any browser being started.
    platform::Workspace::setHandler([](const QUrl&) { return true; });
    platform::ReduceMotion::shared().setOverride(true);

    AppRuntime::Parts parts;
    parts.defaults = defaults;
    parts.preferredLanguages = {language};
    client = std::make_shared<LiveAPIClient>(
        world->service().baseURL(), std::make_shared<platform::QtHTTPTransport>(world->service().transportOptions()),
        LiveAPIClient::Environment{nullptr, bundle});
    parts.api = client;
    parts.credentials = std::make_shared<KorvelCredentialStore>(KorvelCredentialStore::defaultService,
                                                                KorvelCredentialStore::keychain().accessibility());
    parts.networkPathObserver = std::make_shared<NetworkPathObserver>(std::make_shared<platform::NetlinkPathMonitor>());
    platform::RemoteVPNService::Options vpnOptions;
    vpnOptions.socketPath = world->host().socketPath();
    vpnOptions.reconnectDelayMs = 50;
    auto vpn = platform::RemoteVPNService::create(SharedIdentifiers::applicationBundleIdentifier, vpnOptions);
    ASSERT_TRUE(waitFor([&] { return vpn->isConnected(); }, 20s)) << "the tunnel host never answered";
    parts.vpnService = vpn;
    parts.makeStore = AppRuntime::defaultStoreFactory();
    parts.dataPlaneProbe = probeInsideTheTunnel(innerHost);
    runtime = std::make_unique<AppRuntime>(std::move(parts));
    // The controller is also the connection's context object, so the connection ends with it. The
    // probe count is taken inside the handler, which ties it to the moment of the state change and
    // not to a later look by the test.
    QObject::connect(&runtime->vpn(), &ObservableObject::didChange, &runtime->vpn(), [this](const QString& name) {
        if (name == QStringLiteral("state"))
            published.push_back({runtime->vpn().state().kind, probeRequests()});
    });

    KorvelVPNApplication::Options appOptions;
    appOptions.useTray = false;
    app = std::make_unique<KorvelVPNApplication>(*runtime, appOptions);
    app->launch();
    drainEventLoop();
    ASSERT_NE(app->mainWindow(), nullptr);
    ASSERT_TRUE(app->mainWindow()->isVisible());
}

// waitFor() hands this object to its waiting loop; without this call it hands over null.
void WindowJourneyTest::useManualClocks()
{
    manualClocks = std::make_unique<ScopedManualClocks>();
    setToRealTime(manualClocks->clocks());
}

// Does nothing without a runtime, so the destructor may call it after a test has already quit. The
// window goes first because it was built on a reference to the runtime. The waits use EXPECT, so a
// task that doesn't end is reported and the teardown still goes on.
void WindowJourneyTest::quit()
{
    if (!runtime)
        return;
    app.reset();
    drainEventLoop();
    // The controller's background work ends as a quit would end it, before the services go.
    EXPECT_TRUE(endBackgroundTasks(runtime->vpn()));
    EXPECT_TRUE(waitFor([&] { return TaskHandle::unfinishedCount() == 0; }, 20s))
        << TaskHandle::unfinishedCount() << " background tasks still run";
    runtime.reset();
    drainEventLoop();
}

// Sends the mouse events to the widget found at the control's centre, not to the control itself,
// so a control hidden under something else fails the test instead of being clicked through.
void WindowJourneyTest::click(const std::string& identifier)
{
    QAbstractButton* button = nullptr;
    ASSERT_TRUE(waitFor([&] {
        button = find<QAbstractButton>(identifier);
        return button && button->isEnabled();
    })) << identifier
        << " never showed up enabled";
    // A person scrolls to the control, and the click lands on whatever is on top at its centre.
    for (QWidget* widget = button->parentWidget(); widget; widget = widget->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(widget))
            area->ensureWidgetVisible(button);
    // Lets the scrolling and any pending layout take effect before positions are read.
    drainEventLoop();
    QWidget* top = button->window();
    // A 120 by 40 button at (10, 20) in its window has its own centre at (59, 19), which maps to
    // (69, 39) in the window.
    const QPoint centre = button->mapTo(top, button->rect().center());
    QWidget* target = top->childAt(centre);
    // The control drawn there answers to the same identifier (it may be the one found or a part of it).
    const auto named = [&](QWidget* widget) {
        // Climbs from the widget that was hit towards the window, so a label inside the button
        // counts as the button.
        for (; widget && widget != top; widget = widget->parentWidget())
            if (widget->objectName() == QString::fromStdString(identifier))
                return true;
        return false;
    };
    ASSERT_TRUE(target && named(target)) << identifier << " is covered by "
                                         << (target ? target->metaObject()->className() : "nothing") << " "
                                         << (target ? target->objectName().toStdString() : std::string());
    const QPointF local = target->mapFrom(top, centre);
    const QPointF global = target->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    // A release names the left button as the one that changed and no button as still held, which
    // is how Qt describes the state after it.
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
    drainEventLoop();
}

// Text goes in at the field's cursor and nothing is cleared first. The presses carry key code 0
// and only their text, one press for each UTF-16 unit, so "接続" is two presses and needs no input
// method.
void WindowJourneyTest::type(const std::string& identifier, const std::string& text)
{
    QWidget* field = nullptr;
    ASSERT_TRUE(waitFor([&] {
        field = find(identifier);
        return field && field->isEnabled();
    })) << identifier
        << " never showed up enabled";
    for (QWidget* widget = field->parentWidget(); widget; widget = widget->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(widget))
            area->ensureWidgetVisible(field);
    field->setFocus(Qt::MouseFocusReason);
    drainEventLoop();
    for (const QChar character : QString::fromStdString(text)) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(character));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(character));
        QApplication::sendEvent(field, &release);
    }
    drainEventLoop();
}

// Calls the button's own click(), without the scrolling and covering checks of click() above.
void WindowJourneyTest::clickTab(AppTab tab)
{
    app->rootView()->shell().button(tab)->click();
    drainEventLoop();
}

DataUseDisclosureSheetView* WindowJourneyTest::shownDisclosure() const
{
    for (auto* top : QApplication::topLevelWidgets())
        for (auto* sheet : top->findChildren<DataUseDisclosureSheetView*>())
            if (sheet->isVisible())
                return sheet;
    return nullptr;
}

// The result of the wait is dropped on purpose of the return value: after the limit the pointer
// still holds the last look, which is null, so callers check it.
DataUseDisclosureSheetView* WindowJourneyTest::waitForDisclosure()
{
    DataUseDisclosureSheetView* disclosure = nullptr;
    waitFor([&] { return (disclosure = shownDisclosure()) != nullptr; });
    return disclosure;
}

// Expects the disclosure to appear, so a connect that goes ahead without one fails here. The
// connection has 90 seconds instead of the usual 30, and the hero's status line is printed if it
// runs out.
void WindowJourneyTest::connectFromDashboard()
{
    ASSERT_NO_FATAL_FAILURE(click("connection-primary-action"));
    auto* disclosure = waitForDisclosure();
    ASSERT_NE(disclosure, nullptr) << "no data-use disclosure";
    disclosure->acceptButton()->click();
    ASSERT_TRUE(waitFor([&] { return connectionKind() == ConnectionState::Kind::connected; }, std::chrono::seconds(90)))
        << heroStatus();
}

// An absent button gives an empty string and not a failure, so a waitFor() that compares titles
// keeps polling until the dashboard is there.
std::string WindowJourneyTest::primaryActionTitle() const
{
    auto* button = find<QAbstractButton>("connection-primary-action");
    return button ? button->accessibleName().toStdString() : std::string();
}

std::string WindowJourneyTest::heroStatus() const
{
    auto* dashboard = app->mainWindow()->findChild<ConnectionDashboardView*>();
    return dashboard && dashboard->hero() ? dashboard->hero()->statusLine()->text() : std::string();
}

ConnectionState::Kind WindowJourneyTest::connectionKind() const
{
    return runtime->vpn().state().kind;
}

// The state can be reached while its command is still finishing, so both are asked.
bool WindowJourneyTest::settledIn(ConnectionState::Kind kind) const
{
    return runtime->vpn().state().kind == kind && !runtime->vpn().connectionCommandInFlight();
}

// Adds up running totals and skips exits the world doesn't have: 2 for Tokyo, 1 for Singapore and
// 1 for the dedicated exit give 4. A test compares two readings to see whether a probe was
// answered between them.
int WindowJourneyTest::probeRequests() const
{
    int total = 0;
    for (const char* region : {"tokyo", "singapore"})
        if (auto* exit = world->exit(region))
            total += exit->probeRequests();
    if (auto* dedicated = world->dedicatedExit())
        total += dedicated->probeRequests();
    return total;
}

// Joins everything into one text, so a reading from before a connect can be compared with one from
// after it as plain strings.
std::string WindowJourneyTest::machineState() const
{
    std::string rules;
    korvel::testing::runProgram({"nft", "list", "ruleset"}, &rules);
    return korvel::testing::tunnelHostVisibleState(world->host().resolvConf()) + rules;
}

} // namespace korvel::e2e
