// The application's start, memory and idle cost beside a bare Qt Widgets window started the same way
// (scripts/bench app).
//
// The parent runs the loopback service (FakeService with its account routes) and starts children of this
// executable in turn, alternating:
//   app    the application's runtime and window as main() builds them, over a file keychain and preferences
//          in the bench's folder and the loopback service; the first child signs in and fills the keychain, the
//          later ones restore the store from it, as a relaunch does
//   bare   a QApplication with one plain QWidget of the same size
//   text   the bare window with one line in the interface's font, its fonts read as main() reads them: what any
//          window that shows text pays before our own views (a reference, not the baseline)
//   absent the application as in "app", but its VPN service is the tunnel host's control socket and no host
//          listens there: what the application costs while the tunnel service is not installed or not running
// Each child reports when its first frame is painted (monotonic clock, so the parent's start time compares),
// then waits until it is settled, reports its resident memory, hides its window and idles. The parent counts the
// child's context switches over all its threads while it idles: each one is a wake-up (a timer, a poll return).
//
// Then the application connected, each run in a folder of its own: its tunnel runs in this process (the
// in-process tunnel hosting with the host's real provider, lease watchdog and renewals) over a core that carries
// no packets, against the loopback service's tunnel routes. The application and the provider name the built-in
// service host, and every request goes to the loopback service instead. Under the bundle both share (the host's
// kind, which the provider's stores need) the application finds no account of the runs above and signs up first.
//   connected       on the real clocks: connects, hides its window and idles (wake-ups while connected)
//   connected-hour  on virtual clocks (ManualClocks): connects, then an hour of virtual time passes in one-second
//                   steps, with the event loop running in between, so the watchdog's passes, the renewals and every
//                   other schedule come due as in a real hour; then its resident memory. The service's clock
//                   follows the child's virtual wall clock, which the child reports after each step.
//
// KORVEL_APP_BENCH_RUNS (default 7), KORVEL_APP_BENCH_IDLE_SECONDS (default 10),
// KORVEL_APP_BENCH_CONNECTED_RUNS (default 3) and KORVEL_APP_BENCH_CONNECTED_IDLE_SECONDS (default 120: the lease
// watchdog passes once a minute, so a shorter window could miss it) set the size; KORVEL_APP_BENCH_PERF=<folder>
// records a perf profile of each application child (start, first frame, idle) into the folder; with
// KORVEL_APP_BENCH_PERF_SCHED=1 the profile is the scheduler's switches and wake-ups instead of samples, so each
// thread's time splits into running, waiting for a processor and blocked (`perf sched timehist`).
// KORVEL_APP_BENCH_FRAMES=<folder> keeps each application child's first frame there as a PNG (<kind>-<round>.png).
// KORVEL_APP_BENCH_LAYOUTS=1 counts the connect page's layouts before the first frame (the sizes given to the page
// and the widgets in it); the count watches every event, so it stays out of timed runs.
// KORVEL_APP_BENCH_COMPARE=<another korvel_app_bench> adds that build's application to each round, right after this
// build's (warm relaunches over the same folder, service and cache), and prints the two side by side: a change is
// measured against the build before it in one run, alternating.
#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/shell/AppRuntime.h"
#include "app/shell/KorvelVPNApplication.h"
#include "app/store/KorvelVPNStore.h"
#include "app/style/PremiumFont.h"
#include "app/views/dashboard/ConnectionDashboardView.h"
#include "app/vpn/ConnectionState.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "bench/support/BenchSupport.h"
#include "extension/core/TunnelCoreProtocol.h"
#include "extension/provider/PacketTunnelProvider.h"
#include "platform/bundle/Bundle.h"
#include "platform/crypto/Crypto.h"
#include "platform/defaults/FileDefaults.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/http/HTTP.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/Keychain.h"
#include "platform/network/NetlinkPathMonitor.h"
#include "platform/testing/MemoryPacketFlow.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/text/Text.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "platform/ui/FontWarmup.h"
#include "platform/ui/TextStyle.h"
#include "platform/vpn/RemoteVPNService.h"
#include "shared/api/APIBuildSettings.h"
#include "shared/api/LiveAPIClient.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/testsupport/FakeAccountService.h"
#include "tests/testsupport/FakeService.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"
#include "tests/testsupport/VPNControllerTestAccess.h"
#include "tools/world/LocalWorld.h"
#include "tools/world/TunnelService.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace korvel;
using korvel::bench::ContextSwitchWindow;
using korvel::bench::environmentNumber;
using korvel::bench::median;
using korvel::bench::residentKilobytes;
using namespace std::chrono_literals;

constexpr int windowWidth = 560;
constexpr int windowHeight = 640;

std::int64_t monotonicNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void report(const std::string& line);

// Reports the end of the first frame painted into `window`: the first paint event of a widget in it schedules a
// zero timer, which runs once the whole frame (one synchronous repaint) is done.
class FirstFrameWatch : public QObject {
public:
    explicit FirstFrameWatch(std::function<QWidget*()> window, std::function<void()> painted)
        : window_(std::move(window)), painted_(std::move(painted))
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !scheduled_ && watched->isWidgetType()) {
            QWidget* window = window_();
            if (window && static_cast<QWidget*>(watched)->window() == window) {
                scheduled_ = true;
                report("phase paint " + std::to_string(monotonicNanoseconds()));
                qApp->removeEventFilter(this);
                QTimer::singleShot(0, this, [this] { painted_(); });
            }
        }
        return false;
    }

private:
    std::function<QWidget*()> window_;
    std::function<void()> painted_;
    bool scheduled_ = false;
};

// Counts the layouts of the connect page before the first paint event: every size given to its scrolled content or to
// a widget in it (a resize runs that widget's layout), and the sizes of the content and of its column in turn.
// Reported as "layouts <resizes> <page or column>:<width>x<height>..." when the first frame is painted.
class DashboardLayouts : public QObject {
public:
    explicit DashboardLayouts(std::function<QWidget*()> window) : window_(std::move(window))
    {
        qApp->installEventFilter(this);
    }

    void tell() const
    {
        std::ostringstream line;
        line << "layouts " << resizes_;
        for (const auto& [what, size] : sizes_)
            line << ' ' << what << ':' << size.width() << 'x' << size.height();
        report(line.str());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (painted_ || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        // What the first paint event shows was laid out before it.
        if (event->type() == QEvent::Paint && widget->window() == window_()) {
            painted_ = true;
            return false;
        }
        if (event->type() != QEvent::Resize)
            return false;
        for (QWidget* up = widget; up; up = up->parentWidget()) {
            QWidget* viewport = up->parentWidget();
            auto* area = viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
            if (!area || area->widget() != up)
                continue;
            bool onDashboard = false;
            for (QWidget* owner = area; owner && !onDashboard; owner = owner->parentWidget())
                onDashboard = qobject_cast<ConnectionDashboardView*>(owner) != nullptr;
            if (!onDashboard)
                continue;
            ++resizes_;
            if (widget == up || widget->parentWidget() == up)
                sizes_.emplace_back(widget == up ? "page" : "column", static_cast<QResizeEvent*>(event)->size());
            break;
        }
        return false;
    }

private:
    std::function<QWidget*()> window_;
    bool painted_ = false;
    int resizes_ = 0;
    std::vector<std::pair<const char*, QSize>> sizes_;
};

// What a child tells the parent, one line each: "painted <ns>", "rss <kB>", "idle".
void report(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// After the first frame: settle, memory, then hide and idle until the parent ends the process.
void afterFirstFrame(QWidget* window, std::chrono::milliseconds settle)
{
    report("painted " + std::to_string(monotonicNanoseconds()));
    // KORVEL_APP_BENCH_FRAMES=<folder>: the frame as painted (the window's backing store), for comparing builds.
    if (const char* frames = std::getenv("KORVEL_APP_BENCH_FRAMES")) {
        const auto file = std::filesystem::path(frames) / ("frame-" + std::to_string(::getpid()) + ".png");
        if (window->screen()->grabWindow(window->winId()).save(QString::fromStdString(file.string()), "PNG"))
            report("frame " + file.string());
    }
    QTimer::singleShot(settle, window, [window] {
        report("rss " + std::to_string(residentKilobytes()));
        window->hide();
        QTimer::singleShot(1000, window, [] { report("idle"); });
    });
}

int runTextChild(int argc, char** argv)
{
    platform::FontWarmup fonts;
    QApplication application(argc, argv);
    fonts.applicationReady();
    fonts.waitForConfiguration();
    QWidget window;
    window.resize(windowWidth, windowHeight);
    auto* line = new QLabel(QStringLiteral("Ready to connect"), &window);
    line->setFont(platform::font(platform::TextStyle::title3, platform::FontScript::latin));
    line->move(24, 24);
    FirstFrameWatch watch([&] { return &window; }, [&] { afterFirstFrame(&window, 2s); });
    window.show();
    fonts.finish();
    return application.exec();
}

int runBareChild(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.resize(windowWidth, windowHeight);
    FirstFrameWatch watch([&] { return &window; }, [&] { afterFirstFrame(&window, 2s); });
    window.show();
    return application.exec();
}

// A packet core that carries nothing and reports a running, authenticated data plane: the provider's schedules
// run over it as over a real core, and no packet leaves the machine.
class IdleCore : public TunnelCoreProtocol {
public:
    TunnelRuntimeStatus status() override
    {
        return running_ ? TunnelRuntimeStatus::running : TunnelRuntimeStatus::idle;
    }
    TunnelByteCounters byteCounters() override { return {}; }
    bool authenticatedDataPlane() override { return running_; }
    std::uint64_t authenticatedCanaryAttempts() override { return running_ ? 1 : 0; }
    std::uint64_t authenticatedCanarySuccesses() override { return running_ ? 1 : 0; }
    void preflight() override {}
    void start() override { running_ = true; }
    void writePackets(const std::vector<Bytes>&, const std::vector<std::int32_t>&) override {}
    void prepareForSleep() override {}
    void resumeAfterWake() override {}
    void stop() override { running_ = false; }
    void reconnectIfNeeded() override { running_ = true; }
    DiagnosticFields diagnosticFields() override { return {{"core", "idle"}}; }
    DiagnosticFields memoryDiagnosticFields() override { return {}; }

private:
    std::atomic<bool> running_{false};
};

// Sends what names the built-in service host to the loopback service instead, and refuses every other host, so
// the provider's renewals reach the bench's service and nothing else.
class LoopbackServiceTransport : public platform::HTTPTransport {
public:
    LoopbackServiceTransport(std::string serviceURL, platform::QtHTTPTransportOptions options)
        : serviceURL_(std::move(serviceURL)), transport_(std::move(options))
    {
        while (!serviceURL_.empty() && serviceURL_.back() == '/')
            serviceURL_.pop_back();
    }

    Task<platform::HTTPResponse> send(platform::HTTPRequest request, CancellationToken token) override
    {
        std::string builtIn = serviceAPIBaseURLText;
        while (!builtIn.empty() && builtIn.back() == '/')
            builtIn.pop_back();
        const std::string asked = request.url.absoluteString();
        if (!asked.starts_with(builtIn))
            throw platform::URLError(platform::URLError::cannotConnectToHost, "only the loopback service answers");
        const platform::URL original = request.url;
        request.url = *platform::URL::parse(serviceURL_ + asked.substr(builtIn.size()));
        platform::HTTPResponse response = co_await transport_.send(std::move(request), std::move(token));
        // As the built-in host would have answered it.
        response.url = original;
        co_return response;
    }

private:
    std::string serviceURL_;
    platform::QtHTTPTransport transport_;
};

// How a child is set up: the bare application, or connected with the tunnel in this process.
struct AppChildSetup {
    std::filesystem::path folder;
    std::string serviceURL;
    // The bundle with the configuration key trusted; the build's when empty.
    std::filesystem::path bundle;
    bool tunnel = false;
    // The VPN service is a tunnel host that is not there.
    bool hostAbsent = false;
};

// The application's runtime as main() builds it, over the files in the folder and the loopback service.
std::unique_ptr<AppRuntime> makeRuntime(const AppChildSetup& setup)
{
    const auto& folder = setup.folder;
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(
        setup.bundle.empty() ? std::filesystem::path(KORVEL_BENCH_BUNDLE_DIR).parent_path() : setup.bundle));
    auto defaults = std::make_shared<platform::FileDefaults>(folder / "defaults.json");
    platform::UserDefaults::setStandard(defaults);
    std::filesystem::create_directories(folder / "keychain");
    platform::KeychainStores::setDataProtection(std::make_shared<platform::FileKeychain>(folder / "keychain"));
    defaults->set(preferences::appLanguage.key, std::string(rawValue(AppLanguage::english)));
    // The bare application starts without connecting; the connected one is asked to by its button.
    defaults->set(preferences::autoConnect.key, false);
    if (setup.tunnel) {
        // The tunnel host's own store, in the folder too: its provider runs in this process.
        std::filesystem::create_directories(folder / "system-keychain");
        platform::KeychainStores::setSystem(std::make_shared<platform::FileKeychain>(folder / "system-keychain"));
        // The standard network: the service issues the WireGuard lane.
        defaults->set(preferences::restrictedNetworkBoost.key, false);
        defaults->set(preferences::dataUseDisclosureAccepted.key, true);
    }

    std::stringstream ca;
    ca << std::ifstream(folder / "service-ca.pem").rdbuf();
    platform::QtHTTPTransportOptions transport;
    transport.extraCaCertificatesPem.push_back(ca.str());
    // The product trusts the system's store, which Qt reads on demand at the first handshake, after the first
    // frame; reading it up front (what extra certificates otherwise cost) is the harness's cost, not the product's.
    transport.includeSystemCaCertificates = false;

    AppRuntime::Parts parts;
    parts.defaults = defaults;
    parts.preferredLanguages = {"en-US"};
    if (setup.tunnel) {
        // The application names the built-in host, as the lease records it hands the provider do, and every
        // request goes to the loopback service.
        parts.api =
            std::make_shared<LiveAPIClient>(*platform::URL::parse(serviceAPIBaseURLText),
                                            std::make_shared<LoopbackServiceTransport>(setup.serviceURL, transport));
    } else {
        parts.api = std::make_shared<LiveAPIClient>(*platform::URL::parse(setup.serviceURL),
                                                    std::make_shared<platform::QtHTTPTransport>(transport));
    }
    parts.credentials = std::make_shared<KorvelCredentialStore>(KorvelCredentialStore::defaultService,
                                                                KorvelCredentialStore::keychain().accessibility());
    parts.networkPathObserver = std::make_shared<NetworkPathObserver>(std::make_shared<platform::NetlinkPathMonitor>());
    platform::InProcessTunnelHosting::Options hosting;
    hosting.providerBundleIdentifier = SharedIdentifiers::tunnelExtensionBundleIdentifier;
    if (setup.tunnel) {
        hosting.makeProvider = [url = setup.serviceURL, transport](std::shared_ptr<platform::TunnelProviderHost> host) {
            PacketTunnelProvider::Dependencies dependencies;
            dependencies.makeCore = [](const TunnelConfiguration&, std::shared_ptr<platform::PacketTunnelFlow>,
                                       const std::string&) { return std::make_shared<IdleCore>(); };
            dependencies.makeRenewalTransport = [url, transport] {
                return std::make_shared<LoopbackServiceTransport>(url, transport);
            };
            return std::shared_ptr<platform::PacketTunnelProvider>(
                PacketTunnelProvider::create(std::move(host), std::move(dependencies)));
        };
        // A virtual interface nobody sends through: the window is hidden and the machine idle.
        hosting.makeFlow = [] { return std::make_shared<platform::MemoryPacketFlow>(); };
    } else {
        hosting.makeProvider = [](std::shared_ptr<platform::TunnelProviderHost>) {
            return std::shared_ptr<platform::PacketTunnelProvider>();
        };
    }
    if (setup.hostAbsent) {
        platform::RemoteVPNService::Options remote;
        remote.socketPath = (folder / "no-tunnel-host.sock").string();
        parts.vpnService = platform::RemoteVPNService::create(SharedIdentifiers::applicationBundleIdentifier, remote);
    } else {
        parts.vpnService = platform::LocalVPNService::create(
            std::make_shared<platform::MemoryVPNPreferencesStore>(), SharedIdentifiers::applicationBundleIdentifier,
            std::make_shared<platform::InProcessTunnelHosting>(hosting));
    }
    parts.makeStore = AppRuntime::defaultStoreFactory();
    report("phase parts " + std::to_string(monotonicNanoseconds()));
    auto runtime = std::make_unique<AppRuntime>(std::move(parts));
    if (setup.tunnel) {
        // The connectivity probe asks the loopback service, which answers 204.
        std::string base = setup.serviceURL;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        testAccess(runtime->vpn()).tunnelAttempt().dataPlaneProbe().url = *platform::URL::parse(base + "/generate_204");
        testAccess(runtime->vpn()).tunnelAttempt().dataPlaneProbe().makeTransport = [transport] {
            return std::make_unique<platform::QtHTTPTransport>(transport);
        };
    }
    return runtime;
}

int runAppChild(int argc, char** argv, const AppChildSetup& setup)
{
    report("phase main " + std::to_string(monotonicNanoseconds()));
    platform::FontWarmup fonts;
    QApplication application(argc, argv);
    // The fonts of the interface's script are resolved beside the runtime's construction.
    fonts.applicationReady([script = currentFontScript()] { platform::prepareFonts(script); });
    report("phase application " + std::to_string(monotonicNanoseconds()));
    QApplication::setApplicationName(QStringLiteral("korvelVPN"));
    QApplication::setQuitOnLastWindowClosed(false);

    // Built as main() builds it, from here on.
    auto runtime = makeRuntime(setup);
    report("phase runtime " + std::to_string(monotonicNanoseconds()));
    KorvelVPNApplication::Options options;
    options.useTray = false;
    // The interface's texts need no fonts: they are read while the warm-up may still be reading the configuration.
    (void)AppCopy::current();
    fonts.waitForConfiguration();
    report("phase fonts " + std::to_string(monotonicNanoseconds()));
    // KORVEL_APP_BENCH_LAYOUTS=1: the connect page's layouts before the first frame (not in timed runs: the
    // count watches every event).
    std::unique_ptr<DashboardLayouts> layouts;
    KorvelVPNApplication* built = nullptr;
    if (std::getenv("KORVEL_APP_BENCH_LAYOUTS"))
        layouts = std::make_unique<DashboardLayouts>(
            [&built]() -> QWidget* { return built ? static_cast<QWidget*>(built->mainWindow()) : nullptr; });
    KorvelVPNApplication shell(*runtime, std::move(options));
    built = &shell;
    report("phase built " + std::to_string(monotonicNanoseconds()));
    FirstFrameWatch watch([&] { return static_cast<QWidget*>(shell.mainWindow()); },
                          [&] {
                              if (layouts) {
                                  layouts->tell();
                                  layouts.reset();
                              }
                              afterFirstFrame(shell.mainWindow(), 2s);
                          });
    shell.launch();
    fonts.finish();
    report("phase launch " + std::to_string(monotonicNanoseconds()));
    return application.exec();
}

// Runs the event loop until done() holds or the real-time limit passes; with virtual clocks, virtual time moves
// on with real time meanwhile, so time-outs and polls keep working.
bool waitFor(ManualClocks* clocks, const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (runEventLoopUntil(done, 10ms))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (clocks)
            clocks->advance(10ms);
    }
}

// The connected application: signs up, connects with the dashboard's button as a person
// would, hides its window; then idles (real clocks), or lets an hour of virtual time pass and reports its memory.
int runConnectedChild(int argc, char** argv, const AppChildSetup& setup, bool virtualHour)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("korvelVPN"));
    QApplication::setQuitOnLastWindowClosed(false);
    std::unique_ptr<ScopedManualClocks> manual;
    if (virtualHour) {
        manual = std::make_unique<ScopedManualClocks>();
        manual->clocks().setWallNow(Date::fromUnixSeconds(static_cast<double>(std::time(nullptr))));
    }
    ManualClocks* clocks = manual ? &manual->clocks() : nullptr;
    const auto reportClock = [&] {
        if (clocks)
            report("clock " + std::to_string(clocks->wallNow().timeIntervalSince1970()));
    };
    reportClock();

    auto runtime = makeRuntime(setup);
    KorvelVPNApplication::Options options;
    options.useTray = false;
    auto shell = std::make_unique<KorvelVPNApplication>(*runtime, std::move(options));
    shell->launch();
    QAbstractButton* button = nullptr;
    const bool ready = waitFor(
        clocks,
        [&] {
            reportClock();
            button = shell->mainWindow()->findChild<QAbstractButton*>(QStringLiteral("connection-primary-action"));
            return button && button->isEnabled() && button->accessibleName() == QStringLiteral("Connect");
        },
        60s);
    if (!ready) {
        report("failed the dashboard never offered to connect");
        return 1;
    }
    button->click();
    auto& vpn = runtime->vpn();
    const auto connected = [&] {
        return vpn.state().kind == ConnectionState::Kind::connected && !vpn.connectionCommandInFlight();
    };
    if (!waitFor(
            clocks,
            [&] {
                reportClock();
                return connected();
            },
            60s)) {
        report("failed the tunnel did not connect (state " + std::to_string(static_cast<int>(vpn.state().kind)) + ": " +
               vpn.state().message + ")");
        return 1;
    }
    report("connected");
    shell->mainWindow()->hide();
    if (!virtualHour) {
        // What follows the connect (probes, status) settles before the parent counts.
        QTimer::singleShot(3000, shell->mainWindow(), [] { report("idle"); });
        return application.exec();
    }
    // An hour in one-second steps; between steps the loop runs for a few real milliseconds, so answers of the
    // loopback service arrive well inside any time-out.
    for (int second = 0; second < 3600; ++second) {
        clocks->advance(1s);
        reportClock();
        runEventLoopUntil([] { return false; }, 5ms);
    }
    report(std::string("still-connected ") + (connected() ? "1" : "0"));
    report("rss " + std::to_string(residentKilobytes()));
    report("idle");
    return application.exec();
}

// The parent's side of one child.
struct ChildFigures {
    double startMs = 0;
    double residentMB = 0;
    double wakeupsPerSecond = 0;
    bool ok = false;
    // The connected children: the tunnel came up, and was still up after the virtual hour.
    bool connected = false;
    bool stillConnected = false;
    std::string failure;
    // The first frame's picture (KORVEL_APP_BENCH_FRAMES), when it was saved.
    std::filesystem::path frame;
    // The connect page's layouts before the first frame (KORVEL_APP_BENCH_LAYOUTS): resizes, the page's and
    // its column's sizes.
    std::string layouts;
    // The app's milestones before its first frame, in ms from the start: main, QApplication, parts, runtime, the
    // font configuration read, the window built, launched (shown), and its first paint event.
    std::vector<std::pair<std::string, double>> phases;
};

struct ChildRequest {
    std::string kind;
    std::filesystem::path folder;
    std::string serviceURL;
    std::filesystem::path bundle;
    int idleSeconds = 1;
    // Each "clock" line: the child's wall clock.
    std::function<void(double)> onClock;
};

ChildFigures runChild(const std::string& self, const ChildRequest& request)
{
    ChildFigures figures;
    int channel[2];
    if (::pipe(channel) != 0)
        return figures;
    std::vector<std::string> argv{
        self, "--child", request.kind, request.folder.string(), request.serviceURL, request.bundle.string()};
    // KORVEL_APP_BENCH_PERF=<folder>: each application child runs under perf record, its profile kept there.
    // Its samples are stamped on the monotonic clock and its milestones written beside the profile
    // (app-N.milestones, "<name> <ns>"), so `perf report --time <launch>,<painted>` keeps the first frame's work.
    std::string program = self;
    std::ofstream milestones;
    if (const char* perf = std::getenv("KORVEL_APP_BENCH_PERF"); perf && request.kind == "app") {
        static int profiled = 0;
        const auto output = std::filesystem::path(perf) / ("app-" + std::to_string(++profiled));
        // Switches and wake-ups cost the child far less than call graphs, so its times stay near a plain run's.
        if (std::getenv("KORVEL_APP_BENCH_PERF_SCHED"))
            argv.insert(argv.begin(), {"perf", "record", "-q", "-e", "sched:sched_switch", "-e", "sched:sched_wakeup",
                                       "-k", "CLOCK_MONOTONIC", "-o", output.string() + ".data", "--"});
        else
            argv.insert(argv.begin(), {"perf", "record", "-q", "-F", "4000", "-k", "CLOCK_MONOTONIC", "--call-graph",
                                       "dwarf,32768", "-o", output.string() + ".data", "--"});
        program = "/usr/bin/perf";
        milestones.open(output.string() + ".milestones");
    }
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], 1);
    posix_spawn_file_actions_addclose(&actions, channel[0]);
    pid_t pid = -1;
    const std::int64_t started = monotonicNanoseconds();
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(channel[1]);
    if (spawned != 0) {
        ::close(channel[0]);
        return figures;
    }
    FILE* lines = ::fdopen(channel[0], "r");
    char buffer[256];
    bool idle = false;
    while (!idle && std::fgets(buffer, sizeof buffer, lines)) {
        const std::string line(buffer);
        if (milestones.is_open() && (line.rfind("phase ", 0) == 0 || line.rfind("painted ", 0) == 0))
            milestones << (line.rfind("phase ", 0) == 0 ? line.substr(6) : line) << std::flush;
        if (line.rfind("phase ", 0) == 0) {
            std::istringstream fields(line.substr(6));
            std::string name;
            long long at = 0;
            fields >> name >> at;
            figures.phases.emplace_back(name, static_cast<double>(at - started) / 1e6);
        } else if (line.rfind("painted ", 0) == 0)
            figures.startMs = static_cast<double>(std::stoll(line.substr(8)) - started) / 1e6;
        else if (line.rfind("rss ", 0) == 0)
            figures.residentMB = static_cast<double>(std::stol(line.substr(4))) / 1024.0;
        else if (line.rfind("clock ", 0) == 0) {
            if (request.onClock)
                request.onClock(std::stod(line.substr(6)));
        } else if (line.rfind("connected", 0) == 0)
            figures.connected = true;
        else if (line.rfind("still-connected ", 0) == 0)
            figures.stillConnected = line.substr(16, 1) == "1";
        else if (line.rfind("failed ", 0) == 0)
            figures.failure = line.substr(7, line.size() - 8);
        else if (line.rfind("layouts ", 0) == 0)
            figures.layouts = line.substr(8, line.size() - 9);
        else if (line.rfind("frame ", 0) == 0)
            figures.frame = line.substr(6, line.size() - 7);
        else if (line.rfind("idle", 0) == 0)
            idle = true;
        else if (std::getenv("KORVEL_APP_BENCH_VERBOSE"))
            std::cerr << request.kind << ": " << line;
    }
    if (idle) {
        ContextSwitchWindow window(pid);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(request.idleSeconds);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
            window.sample();
        }
        figures.wakeupsPerSecond = static_cast<double>(window.total()) / request.idleSeconds;
        figures.ok =
            request.kind == "app" || request.kind == "absent" || request.kind == "bare" || request.kind == "text"
                ? figures.startMs > 0
                : figures.connected;
    }
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::fclose(lines);
    return figures;
}

double realUnixSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A connected child's own folder, with the service's authority and the preferences of the runs above.
std::filesystem::path connectedFolder(const std::filesystem::path& folder, int run)
{
    const auto own = folder / ("connected-" + std::to_string(run));
    std::filesystem::create_directories(own);
    std::filesystem::copy_file(folder / "defaults.json", own / "defaults.json");
    std::filesystem::copy_file(folder / "service-ca.pem", own / "service-ca.pem");
    return own;
}

int runParent(const std::string& self)
{
    const int runs = environmentNumber("KORVEL_APP_BENCH_RUNS", 7);
    const int idleSeconds = environmentNumber("KORVEL_APP_BENCH_IDLE_SECONDS", 10);
    const int connectedRuns = environmentNumber("KORVEL_APP_BENCH_CONNECTED_RUNS", 3);
    const int connectedIdleSeconds = environmentNumber("KORVEL_APP_BENCH_CONNECTED_IDLE_SECONDS", 120);
    korvel::testing::TemporaryDirectory folder("korvel-appbench");
    test::FakeService service;
    test::FakeAccountService accounts(service);
    test::FakeAnswer noContent;
    noContent.status = 204;
    service.on("GET", "/generate_204", noContent);
    // The build's bundle, trusting the key the service signs configurations with.
    const auto appBundle = world::LocalWorld::installBundle(
        std::filesystem::path(KORVEL_BENCH_BUNDLE_DIR).parent_path(), folder.path() / "install", JsonValue::object());
    std::filesystem::path hostBundle = appBundle;
    const auto extensions = appBundle / "Contents" / "Library" / "SystemExtensions";
    if (std::filesystem::is_directory(extensions))
        for (const auto& entry : std::filesystem::directory_iterator(extensions))
            if (entry.path().extension() == ".systemextension")
                hostBundle = entry.path();
    world::TunnelService tunnels(service, world::CoreRelease::fromBundle(hostBundle));
    // The connected children run the host's provider in their own process, which takes the host's paths and
    // stores (the direct material's key goes to the system store) only under a system extension's bundle: the
    // application's bundle once more, under that extension, serves both.
    const auto bundle = folder.path() / "install" / "korvelVPN.systemextension";
    std::filesystem::rename(
        world::LocalWorld::installBundle(std::filesystem::path(KORVEL_BENCH_BUNDLE_DIR).parent_path(),
                                         folder.path() / "install" / "both", JsonValue::object()),
        bundle);
    // The service's clock follows the connected child's virtual wall clock (the real time otherwise).
    std::atomic<double> clockOffset{0};
    tunnels.clock = [&clockOffset] { return Date::fromUnixSeconds(realUnixSeconds() + clockOffset.load()); };
    const crypto::X25519PrivateKey peer;
    world::TunnelService::Region tokyo;
    tokyo.code = "tokyo";
    tokyo.nodeId = "n-tokyo";
    tokyo.peerPublicKey = text::base64Encode(peer.publicKey().rawRepresentation());
    tunnels.addRegion(tokyo);
    // A lease of 45 minutes as issued, renewed for four hours (the renewal's own bounds): it enters the 30-minute
    // renewal window a quarter of an hour in, so the hour sees the renewal and the watchdog's passes after it.
    tunnels.leaseSeconds = 2700;
    tunnels.renewalSeconds = 4 * 3600;
    std::ofstream(folder.path() / "service-ca.pem") << service.caCertificatePem();
    const std::string url = service.baseURL().absoluteString();

    // The children's cache (the drawn world map a relaunch reads back) is the bench's own.
    const auto cache = folder.path() / "cache";
    std::filesystem::create_directories(cache);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

    // The first launch signs in and fills the keychain; only relaunches are measured.
    const ChildFigures first = runChild(self, {"app", folder.path(), url, {}, 1, {}});
    if (!first.ok || accounts.accountCount() != 1) {
        std::cerr << "the first launch did not come up with an account (" << accounts.accountCount() << ")\n";
        return 1;
    }
    std::vector<double> appStart, coldStart, bareStart, textStart, appRss, bareRss, appWake, bareWake, absentWake;
    std::vector<std::pair<std::string, std::vector<double>>> phases;
    const char* compared = std::getenv("KORVEL_APP_BENCH_COMPARE");
    // Each first frame's picture as <kind>-<round>.png beside the others.
    const auto keepFrame = [](const ChildFigures& figures, const std::string& kind, int run) {
        if (!figures.frame.empty())
            std::filesystem::rename(figures.frame,
                                    figures.frame.parent_path() / (kind + "-" + std::to_string(run) + ".png"));
    };
    // The last round's layouts of the connect page, nothing cached and warm (KORVEL_APP_BENCH_LAYOUTS).
    std::pair<std::string, std::string> layouts;
    std::vector<double> otherStart, otherColdStart;
    std::vector<std::pair<std::string, std::vector<double>>> otherPhases;
    const auto addPhases = [](std::vector<std::pair<std::string, std::vector<double>>>& into,
                              const ChildFigures& figures) {
        for (std::size_t i = 0; i < figures.phases.size(); ++i) {
            if (into.size() <= i)
                into.emplace_back(figures.phases[i].first, std::vector<double>());
            into[i].second.push_back(figures.phases[i].second);
        }
    };
    for (int run = 0; run < runs; ++run) {
        // A relaunch with nothing cached, as after an update or at a new window size; it saves the map again.
        const auto compare = [&] {
            // The other build, cold (nothing cached) and warm, in the same places of the round.
            std::filesystem::remove_all(cache / "korvelvpn");
            const ChildFigures otherCold = runChild(compared, {"app", folder.path(), url, {}, 1, {}});
            const ChildFigures other = runChild(compared, {"app", folder.path(), url, {}, 1, {}});
            keepFrame(otherCold, "compared-cold", run);
            keepFrame(other, "compared", run);
            otherColdStart.push_back(otherCold.startMs);
            otherStart.push_back(other.startMs);
            addPhases(otherPhases, other);
            return otherCold.ok && other.ok;
        };
        // The two builds take turns going first.
        if (compared && run % 2 == 1 && !compare()) {
            std::cerr << "the compared build's application did not report its figures\n";
            return 1;
        }
        std::filesystem::remove_all(cache / "korvelvpn");
        const ChildFigures cold = runChild(self, {"app", folder.path(), url, {}, 1, {}});
        const ChildFigures app = runChild(self, {"app", folder.path(), url, {}, idleSeconds, {}});
        keepFrame(cold, "app-cold", run);
        keepFrame(app, "app", run);
        if (!app.layouts.empty())
            layouts = {cold.layouts, app.layouts};
        if (compared && run % 2 == 0 && !compare()) {
            std::cerr << "the compared build's application did not report its figures\n";
            return 1;
        }
        const ChildFigures bare = runChild(self, {"bare", folder.path(), url, {}, idleSeconds, {}});
        const ChildFigures text = runChild(self, {"text", folder.path(), url, {}, 1, {}});
        const ChildFigures absent = runChild(self, {"absent", folder.path(), url, {}, idleSeconds, {}});
        if (!cold.ok || !app.ok || !bare.ok || !text.ok || !absent.ok) {
            std::cerr << "a child did not report its figures\n";
            return 1;
        }
        appStart.push_back(app.startMs);
        coldStart.push_back(cold.startMs);
        addPhases(phases, app);
        bareStart.push_back(bare.startMs);
        textStart.push_back(text.startMs);
        appRss.push_back(app.residentMB);
        bareRss.push_back(bare.residentMB);
        appWake.push_back(app.wakeupsPerSecond);
        bareWake.push_back(bare.wakeupsPerSecond);
        absentWake.push_back(absent.wakeupsPerSecond);
    }
    if (accounts.accountCount() != 1)
        std::cerr << "warning: a relaunch made another account; the keychain was not restored\n";

    // Connected: wake-ups on the real clocks, then memory after a virtual hour. A failure is reported beside the
    // figures and the ones above still print.
    std::vector<double> connectedWake;
    std::string connectedFailure;
    for (int run = 0; run < connectedRuns && connectedFailure.empty(); ++run) {
        const ChildFigures connected =
            runChild(self, {"connected", connectedFolder(folder.path(), run), url, bundle, connectedIdleSeconds, {}});
        if (connected.ok)
            connectedWake.push_back(connected.wakeupsPerSecond);
        else
            connectedFailure = "the connected application did not come up: " + connected.failure;
    }
    ChildFigures hour;
    std::size_t renewals = 0;
    if (connectedFailure.empty()) {
        const std::size_t renewalsBefore = tunnels.renewals().size();
        hour = runChild(self, {"connected-hour", connectedFolder(folder.path(), connectedRuns), url, bundle, 1,
                               [&](double childWall) { clockOffset = childWall - realUnixSeconds(); }});
        clockOffset = 0;
        renewals = tunnels.renewals().size() - renewalsBefore;
        if (!hour.ok)
            connectedFailure = "the connected application did not come up for the hour: " + hour.failure;
    }
    if (!connectedFailure.empty() && std::getenv("KORVEL_APP_BENCH_VERBOSE"))
        for (const auto& asked : service.requests())
            std::cerr << "service request: " << asked.method << " " << asked.path << "\n";

    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nApplication benchmark: median of %d relaunches each, alternating; idle window %d s\n", runs,
                idleSeconds);
    std::printf("The bare window is a QApplication with one plain QWidget of the same size, started the same way.\n");
    std::printf("%-44s %12s %12s %8s  %s\n", "", "application", "bare window", "ratio", "aim");
    std::printf("%-44s %12.1f %12.1f %8.2f  %s\n", "start to first painted frame (ms)", median(appStart),
                median(bareStart), ratio(median(appStart), median(bareStart)), "<= 1.5 x bare");
    std::printf("%-44s %12.1f %12.1f %8.2f  %s\n", "  the same with nothing cached (ms)", median(coldStart),
                median(bareStart), ratio(median(coldStart), median(bareStart)), "");
    std::printf("%-44s %12.1f %12.1f %8.2f  %s\n", "  reference: one line of text in a bare window", median(textStart),
                median(bareStart), ratio(median(textStart), median(bareStart)), "");
    std::printf("%-44s %12.1f %12.1f %8.2f  %s\n", "  application against that reference (ms)", median(appStart),
                median(textStart), ratio(median(appStart), median(textStart)), "<= 1.25 x the reference");
    std::printf("%-44s %12.1f %12.1f %8.2f  %s\n", "resident memory 2 s after the first frame (MB)", median(appRss),
                median(bareRss), ratio(median(appRss), median(bareRss)), "application <= 80 MB");
    std::printf("%-44s %12.2f %12.2f %8s  %s\n", "wake-ups/s, window hidden, not connected", median(appWake),
                median(bareWake), "", "schedules only, no polling");
    std::printf("%-44s %12.2f %12.2f %8s  %s\n", "  the same, tunnel service absent", median(absentWake),
                median(bareWake), "", "retries back off to one a minute");
    if (!connectedFailure.empty()) {
        std::printf("connected figures not measured: %s\n", connectedFailure.c_str());
    } else {
        std::printf("%-44s %12.2f %12.2f %8s  %s\n", "wake-ups/s, window hidden, connected, idle",
                    median(connectedWake), median(bareWake), "", "keepalive, lease watchdog, on-demand only");
        std::printf("%-44s %12.1f %12.1f %8.2f  %s\n", "resident memory after 1 h virtual, connected", hour.residentMB,
                    median(bareRss), ratio(hour.residentMB, median(bareRss)), "application <= 80 MB");
        std::printf("  the virtual hour: %zu lease renewal(s) (a 45-minute lease, renewed for 4 h once 30 minutes are "
                    "left, watchdog passes each minute); tunnel %s at its end\n",
                    renewals, hour.stillConnected ? "still connected" : "NOT connected");
        std::printf("  connected: the tunnel hosted in the application's process over a core that carries no packets "
                    "(median of %d runs for the wake-ups, each over an idle window of %d s)\n",
                    connectedRuns, connectedIdleSeconds);
    }
    std::printf(
        "What the figures are:\n"
        "  first frame: from posix_spawn to the end of the first frame painted into the main window, the store\n"
        "    restored from the keychain over the loopback service; the bare window is the baseline; a relaunch\n"
        "    reads the world map drawn by the launch before, \"nothing cached\" draws it; the reference is the bare\n"
        "    window with one label in the interface's font, its font configuration read as the application reads it\n"
        "  resident memory: VmRSS of the process (its own memory and the library pages it maps)\n"
        "  wake-ups/s: context switches of all the process's threads per second, window hidden, counted\n"
        "    from outside (timers, poll returns); connected: the tunnel up and carrying nothing; tunnel service\n"
        "    absent: the application over a control socket nobody listens on, counted from 3 s after its first\n"
        "    frame, when its retries are a few seconds apart and still growing\n");
    std::printf("application milestones (ms from start):");
    for (const auto& [name, at] : phases)
        std::printf(" %s %.1f", name.c_str(), median(at));
    std::printf(", first frame %.1f\n", median(appStart));
    if (!layouts.second.empty()) {
        // "<resizes> <page or column>:<size>..."
        const auto describe = [](const std::string& figures) {
            std::istringstream fields(figures);
            std::string resizes, sizes, size;
            fields >> resizes;
            while (fields >> size)
                sizes += (sizes.empty() ? "" : ", ") + size;
            return resizes + " sizes given to the page or a widget in it; the page and its column in turn " +
                   (sizes.empty() ? std::string("(none)") : sizes);
        };
        std::printf("connect page before the first frame: %s; nothing cached: %s\n", describe(layouts.second).c_str(),
                    describe(layouts.first).c_str());
    }
    if (compared) {
        std::printf("\nThis build against %s, the same rounds (this build / that build):\n", compared);
        std::printf("  first frame %.1f / %.1f ms (%.2f); nothing cached %.1f / %.1f ms (%.2f)\n", median(appStart),
                    median(otherStart), ratio(median(appStart), median(otherStart)), median(coldStart),
                    median(otherColdStart), ratio(median(coldStart), median(otherColdStart)));
        std::printf("  that build against the bare window %.2f, against the text reference %.2f\n",
                    ratio(median(otherStart), median(bareStart)), ratio(median(otherStart), median(textStart)));
        std::printf("  that build's milestones (ms from start):");
        for (const auto& [name, at] : otherPhases)
            std::printf(" %s %.1f", name.c_str(), median(at));
        std::printf(", first frame %.1f\n", median(otherStart));
    }
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--child") {
        const std::string kind = argv[2];
        if (kind == "bare")
            return runBareChild(argc, argv);
        if (kind == "text")
            return runTextChild(argc, argv);
        if (argc < 6)
            return 2;
        const AppChildSetup setup{argv[3], argv[4], argv[5], kind != "app" && kind != "absent", kind == "absent"};
        if (kind == "app" || kind == "absent")
            return runAppChild(argc, argv, setup);
        if (kind == "connected" || kind == "connected-hour")
            return runConnectedChild(argc, argv, setup, kind == "connected-hour");
        return 2;
    }
    return runParent(std::filesystem::canonical("/proc/self/exe").string());
}
