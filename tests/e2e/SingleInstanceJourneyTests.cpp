// Two launches of the built application at the same moment, as a double click or autostart beside a click makes
// them, in the local world with the service under its built-in name.
#include "platform/url/URL.h"
#include "shared/api/APIBuildSettings.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"
#include "tools/world/FarSide.h"
#include "tools/world/LocalWorld.h"
#include "tools/world/WorldMounts.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > limit.count())
            return false;
        QThread::msleep(50);
    }
    return true;
}

// Both launches share one keychain and one runtime folder: one becomes the application, the other hands its
// arguments over and ends, and the service ends with exactly one account.
TEST(SingleInstanceJourneyTest, TwoLaunchesAtOnceMakeOneAccount)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    const auto run = world::privateRunDirectory();
    ASSERT_TRUE(run.empty()) << run;
    testing::TemporaryDirectory folder("korvel-two-launches");

    world::LocalWorld::Options options;
    options.folder = folder.path() / "world";
    std::filesystem::create_directories(options.folder);
    options.bundle = std::filesystem::path(KORVEL_TEST_BUNDLE_DIR).parent_path();
    options.exits = {world::standardExit("tokyo")};
    options.accountRoutes = true;
    const auto serviceHost = platform::URL::parse(serviceAPIBaseURLText)->host().value_or("");
    options.serviceHostNames = {serviceHost};
    options.service.port = 443;
    // Where the application looks for the tunnel host.
    options.controlSocket = "/run/korvelvpn/control.sock";
    world::LocalWorld localWorld(options);
    world::WorldFiles files;
    files.hosts = "127.0.0.1 localhost\n127.0.0.1 " + serviceHost + "\n";
    files.resolvConf = "nameserver 192.0.2.53\n";
    files.caCertificatePem = localWorld.certificates().caCertificatePem;
    const auto isolated = world::isolateMounts(folder.path() / "mounts", files);
    ASSERT_TRUE(isolated.empty()) << isolated;
    const auto started = localWorld.start();
    ASSERT_TRUE(started.empty()) << started;
    auto* accounts = localWorld.accounts();
    ASSERT_NE(accounts, nullptr);
    // The installed host is up before a person launches the application; a launch that found no host would try
    // to activate it through systemd, which this world has not.
    ASSERT_TRUE(waitUntil(
        [&] {
            QLocalSocket probe;
            probe.connectToServer(QString::fromStdString(options.controlSocket.string()));
            return probe.waitForConnected(200);
        },
        30s))
        << "the tunnel host does not listen on " << options.controlSocket;

    // One user's session: the same home folders and the same private runtime folder for both launches.
    const auto home = folder.path() / "home";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [variable, name] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                         std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_STATE_HOME", "state"},
                                         std::pair{"TMPDIR", "tmp"}, std::pair{"XDG_RUNTIME_DIR", "runtime"}}) {
        std::filesystem::create_directories(home / name);
        environment.insert(QString::fromLatin1(variable), QString::fromStdString((home / name).string()));
    }
    ASSERT_EQ(::chmod((home / "runtime").c_str(), 0700), 0);
    environment.insert(QStringLiteral("SSL_CERT_FILE"), QStringLiteral("/etc/ssl/certs/ca-certificates.crt"));
    environment.insert(QStringLiteral("SSL_CERT_DIR"), QStringLiteral("/etc/ssl/certs"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    const auto executable = localWorld.installedBundle() / "Contents" / "MacOS" / "korvelvpn";
    ASSERT_TRUE(std::filesystem::exists(executable)) << executable;
    std::vector<std::unique_ptr<QProcess>> launches;
    for (int i = 0; i < 2; ++i) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->setProgram(QString::fromStdString(executable.string()));
        launches.push_back(std::move(process));
    }
    for (auto& process : launches)
        process->start();
    for (auto& process : launches)
        ASSERT_TRUE(process->waitForStarted(10000));

    const auto running = [&] {
        return std::count_if(launches.begin(), launches.end(),
                             [](const auto& process) { return process->state() != QProcess::NotRunning; });
    };
    // The application's start-up has run to its end (the last document it loads), and the other launch is gone.
    const bool settled = waitUntil(
        [&] {
            for (auto& process : launches)
                process->waitForFinished(0);
            return !localWorld.service().requests("GET", "/v1/client/experience").empty() && running() <= 1;
        },
        90s);
    // Long enough for a second application's start-up, had one been started, to make its account too.
    QThread::sleep(2);
    for (auto& process : launches)
        process->waitForFinished(0);
    EXPECT_TRUE(settled) << running() << " launches running";
    EXPECT_EQ(running(), 1);
    EXPECT_EQ(accounts->accountCount(), 1u);
    std::set<std::string> keys;
    for (const auto& request : localWorld.service().requests("POST", "/v1/accounts"))
        keys.insert(request.header("Idempotency-Key").value_or(""));
    EXPECT_EQ(keys.size(), 1u) << "one account was asked for";
    for (auto& process : launches) {
        if (process->state() == QProcess::NotRunning) {
            EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(process->exitCode(), 0) << "the second launch hands over";
        }
    }

    for (auto& process : launches) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(15000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

} // namespace
} // namespace korvel::e2e
