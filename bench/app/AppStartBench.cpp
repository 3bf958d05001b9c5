// The application's start, memory and idle cost beside a bare Qt Widgets window started the same way
// (scripts/bench app).
//
// The parent runs the loopback service (FakeService with its account routes) and starts children of this
// executable in turn, alternating:
//   app    the application's runtime and window as main() builds them, over a file keychain and preferences
//          in the bench's folder and the loopback service; the first child signs in and fills the keychain, the
//          later ones restore the store from it, as a relaunch does
//   bare   a QApplication with one plain QWidget of the same size
// Each child reports when its first frame is painted (monotonic clock, so the parent's start time compares),
// then waits until it is settled, reports its resident memory, hides its window and idles. The parent counts the
// child's context switches over all its threads while it idles: each one is a wake-up (a timer, a poll return).
//
// KORVEL_APP_BENCH_RUNS (default 7) and KORVEL_APP_BENCH_IDLE_SECONDS (default 10) set the size.
#include "app/copy/AppLanguage.h"
#include "app/shell/KorvelVPNMacApp.h"
#include "app/shell/MacAppRuntime.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "bench/support/BenchSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/FileDefaults.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/http/HTTP.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/keychain/Keychain.h"
#include "platform/network/NetlinkPathMonitor.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "shared/api/LiveAPIClient.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/support/FakeAccountService.h"
#include "tests/support/FakeService.h"
#include "tests/support/TemporaryDirectory.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace korvel;
using korvel::bench::contextSwitches;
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
    QTimer::singleShot(settle, window, [window] {
        report("rss " + std::to_string(residentKilobytes()));
        window->hide();
        QTimer::singleShot(1000, window, [] { report("idle"); });
    });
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

int runAppChild(int argc, char** argv, const std::filesystem::path& folder, const std::string& serviceURL)
{
    report("phase main " + std::to_string(monotonicNanoseconds()));
    QApplication application(argc, argv);
    report("phase application " + std::to_string(monotonicNanoseconds()));
    QApplication::setApplicationName(QStringLiteral("korvelVPN"));
    QApplication::setQuitOnLastWindowClosed(false);

    platform::Bundle::setMain(
        std::make_shared<platform::Bundle>(std::filesystem::path(KORVEL_BENCH_BUNDLE_DIR).parent_path()));
    auto defaults = std::make_shared<platform::FileDefaults>(folder / "defaults.json");
    platform::UserDefaults::setStandard(defaults);
    std::filesystem::create_directories(folder / "keychain");
    platform::KeychainStores::setDataProtection(std::make_shared<platform::FileKeychain>(folder / "keychain"));
    defaults->set(appLanguage::storageKey, std::string(rawValue(AppLanguage::english)));
    // No tunnel host in this benchmark: the window starts without connecting.
    defaults->set(VPNController::autoConnectKey, false);

    std::stringstream ca;
    ca << std::ifstream(folder / "service-ca.pem").rdbuf();
    platform::QtHTTPTransportOptions transport;
    transport.extraCaCertificatesPem.push_back(ca.str());
    // The product trusts the system's store, which Qt reads on demand at the first handshake, after the first
    // frame; reading it up front (what extra certificates otherwise cost) is the harness's cost, not the product's.
    transport.includeSystemCaCertificates = false;

    MacAppRuntime::Parts parts;
    parts.defaults = defaults;
    parts.preferredLanguages = {"en-US"};
    parts.api = std::make_shared<LiveAPIClient>(*platform::URL::parse(serviceURL),
                                                std::make_shared<platform::QtHTTPTransport>(transport));
    parts.credentials = std::make_shared<KorvelCredentialStore>(KorvelCredentialStore::defaultService,
                                                                KorvelCredentialStore::keychain().accessibility());
    parts.networkPathObserver = std::make_shared<NetworkPathObserver>(std::make_shared<platform::NetlinkPathMonitor>());
    platform::InProcessTunnelHosting::Options hosting;
    hosting.providerBundleIdentifier = SharedIdentifiers::tunnelExtensionBundleIdentifier;
    hosting.makeProvider = [](std::shared_ptr<platform::TunnelProviderHost>) {
        return std::shared_ptr<platform::PacketTunnelProvider>();
    };
    parts.vpnService = platform::LocalVPNService::create(std::make_shared<platform::MemoryVPNPreferencesStore>(),
                                                         SharedIdentifiers::applicationBundleIdentifier,
                                                         std::make_shared<platform::InProcessTunnelHosting>(hosting));
    parts.makeStore = MacAppRuntime::defaultStoreFactory();

    // Built as main() builds it, from here on.
    report("phase parts " + std::to_string(monotonicNanoseconds()));
    MacAppRuntime runtime(std::move(parts));
    report("phase runtime " + std::to_string(monotonicNanoseconds()));
    KorvelVPNMacApp::Options options;
    options.useTray = false;
    KorvelVPNMacApp shell(runtime, std::move(options));
    FirstFrameWatch watch([&] { return static_cast<QWidget*>(shell.mainWindow()); },
                          [&] { afterFirstFrame(shell.mainWindow(), 2s); });
    shell.launch();
    report("phase launch " + std::to_string(monotonicNanoseconds()));
    return application.exec();
}

// The parent's side of one child.
struct ChildFigures {
    double startMs = 0;
    double residentMB = 0;
    double wakeupsPerSecond = 0;
    bool ok = false;
    // The app's milestones before its first frame, in ms from the start: main, QApplication, parts, runtime,
    // launch.
    std::vector<std::pair<std::string, double>> phases;
};

ChildFigures runChild(const std::string& self, const std::string& kind, const std::filesystem::path& folder,
                      const std::string& serviceURL, int idleSeconds)
{
    ChildFigures figures;
    int channel[2];
    if (::pipe(channel) != 0)
        return figures;
    std::vector<std::string> argv{self, "--child", kind, folder.string(), serviceURL};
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
    const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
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
        else if (line.rfind("idle", 0) == 0)
            idle = true;
    }
    if (idle) {
        const long before = contextSwitches(pid);
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const long after = contextSwitches(pid);
        figures.wakeupsPerSecond = static_cast<double>(after - before) / idleSeconds;
        figures.ok = figures.startMs > 0;
    }
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::fclose(lines);
    return figures;
}

int runParent(const std::string& self)
{
    const int runs = environmentNumber("KORVEL_APP_BENCH_RUNS", 7);
    const int idleSeconds = environmentNumber("KORVEL_APP_BENCH_IDLE_SECONDS", 10);
    korvel::testing::TemporaryDirectory folder("korvel-appbench");
    test::FakeService service;
    test::FakeAccountService accounts(service);
    std::ofstream(folder.path() / "service-ca.pem") << service.caCertificatePem();
    const std::string url = service.baseURL().absoluteString();

    // The first launch signs in and fills the keychain; only relaunches are measured.
    const ChildFigures first = runChild(self, "app", folder.path(), url, 1);
    if (!first.ok || accounts.accountCount() != 1) {
        std::cerr << "the first launch did not come up with an account (" << accounts.accountCount() << ")\n";
        return 1;
    }
    std::vector<double> appStart, bareStart, appRss, bareRss, appWake, bareWake;
    std::vector<std::pair<std::string, std::vector<double>>> phases;
    for (int run = 0; run < runs; ++run) {
        const ChildFigures app = runChild(self, "app", folder.path(), url, idleSeconds);
        const ChildFigures bare = runChild(self, "bare", folder.path(), url, idleSeconds);
        if (!app.ok || !bare.ok) {
            std::cerr << "a child did not report its figures\n";
            return 1;
        }
        appStart.push_back(app.startMs);
        for (std::size_t i = 0; i < app.phases.size(); ++i) {
            if (phases.size() <= i)
                phases.emplace_back(app.phases[i].first, std::vector<double>());
            phases[i].second.push_back(app.phases[i].second);
        }
        bareStart.push_back(bare.startMs);
        appRss.push_back(app.residentMB);
        bareRss.push_back(bare.residentMB);
        appWake.push_back(app.wakeupsPerSecond);
        bareWake.push_back(bare.wakeupsPerSecond);
    }
    if (accounts.accountCount() != 1)
        std::cerr << "warning: a relaunch made another account; the keychain was not restored\n";
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nApplication benchmark: median of %d relaunches each, alternating; idle window %d s\n", runs,
                idleSeconds);
    std::printf("%-38s %12s %12s %8s  %s\n", "", "application", "bare window", "ratio", "aim");
    std::printf("%-38s %12.1f %12.1f %8.2f  %s\n", "start to first painted frame (ms)", median(appStart),
                median(bareStart), ratio(median(appStart), median(bareStart)), "<= 1.5 x bare");
    std::printf("%-38s %12.1f %12.1f %8.2f  %s\n", "resident memory after start (MB)", median(appRss), median(bareRss),
                ratio(median(appRss), median(bareRss)), "application <= 80 MB");
    std::printf("%-38s %12.2f %12.2f %8s  %s\n", "wake-ups/s, window hidden, idle", median(appWake), median(bareWake),
                "", "schedules only, no polling");
    std::printf("application milestones (ms from start):");
    for (const auto& [name, at] : phases)
        std::printf(" %s %.1f", name.c_str(), median(at));
    std::printf(", first frame %.1f\n", median(appStart));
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
        if (kind == "app" && argc >= 5)
            return runAppChild(argc, argv, argv[3], argv[4]);
        return 2;
    }
    return runParent(std::filesystem::canonical("/proc/self/exe").string());
}
