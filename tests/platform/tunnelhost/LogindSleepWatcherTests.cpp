#include "platform/power/LogindSleepWatcher.h"
#include "platform/testing/ManualClocks.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/PrivateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <vector>

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::PrivateBus;

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

// Stands in for logind: Inhibit hands out the write end of a pipe as the lock and keeps the read end, which
// reports a hang-up once every holder has closed the lock; PrepareForSleep is sent when the test says.
class FakeLogind : public QDBusVirtualObject {
public:
    explicit FakeLogind(QDBusConnection connection) : connection_(std::move(connection)) {}
    ~FakeLogind() override
    {
        for (const int fd : locks_)
            ::close(fd);
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != kManager || message.member() != QLatin1String("Inhibit"))
            return false;
        requests.push_back(message.arguments());
        if (refuseNext > 0) {
            --refuseNext;
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                                     QStringLiteral("refused")));
            return true;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return false;
        locks_.push_back(ends[0]);
        connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1]))));
        ::close(ends[1]);
        return true;
    }

    void prepareForSleep(bool start)
    {
        auto signal = QDBusMessage::createSignal(kPath, kManager, QStringLiteral("PrepareForSleep"));
        signal << start;
        connection_.send(signal);
    }
    // Whether the lock handed out `index`-th is still held by someone.
    bool held(std::size_t index) const
    {
        pollfd descriptor{locks_.at(index), POLLIN, 0};
        return ::poll(&descriptor, 1, 0) == 0;
    }
    std::size_t locksHandedOut() const { return locks_.size(); }

    std::vector<QList<QVariant>> requests;
    // How many of the next lock requests are refused.
    int refuseNext = 0;

private:
    QDBusConnection connection_;
    std::vector<int> locks_;
};

// Sleep and wake come from logind's signal; the delay lock is held until the tunnels have gone to sleep, and
// taken again after the wake.
TEST(LogindSleepWatcherTest, HoldsTheSleepUntilTheTunnelsSleptAndTellsTheWake)
{
    if (korvel::testing::runProgram({"dbus-daemon", "--version"}) != 0)
        GTEST_SKIP() << "dbus-daemon is missing";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.isRunning());
    auto service = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("fake-logind"));
    ASSERT_TRUE(service.isConnected());
    FakeLogind logind(service);
    ASSERT_TRUE(service.registerVirtualObject(kPath, &logind));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.login1")));

    std::vector<std::string> told;
    std::function<void()> finishSleep;
    LogindSleepWatcher watcher(
        [&](std::function<void()> done) {
            told.push_back("sleep");
            finishSleep = std::move(done);
        },
        [&] { told.push_back("wake"); }, bus.address());
    ASSERT_TRUE(runEventLoopUntil([&] { return watcher.holdsDelayLock(); }));
    ASSERT_EQ(logind.requests.size(), 1u);
    EXPECT_EQ(logind.requests[0],
              (QList<QVariant>{QStringLiteral("sleep"), QStringLiteral("korvelVPN"),
                               QStringLiteral("Pausing the VPN tunnel before sleep"), QStringLiteral("delay")}));
    EXPECT_TRUE(logind.held(0));

    logind.prepareForSleep(true);
    ASSERT_TRUE(runEventLoopUntil([&] { return !told.empty(); }));
    EXPECT_EQ(told, std::vector<std::string>{"sleep"});
    // The machine waits while the tunnels are still going to sleep.
    drainEventLoop();
    EXPECT_TRUE(logind.held(0));
    ASSERT_TRUE(finishSleep);
    finishSleep();
    EXPECT_FALSE(logind.held(0));
    EXPECT_FALSE(watcher.holdsDelayLock());
    finishSleep();

    logind.prepareForSleep(false);
    ASSERT_TRUE(runEventLoopUntil([&] { return told.size() == 2 && watcher.holdsDelayLock(); }));
    EXPECT_EQ(told, (std::vector<std::string>{"sleep", "wake"}));
    ASSERT_EQ(logind.locksHandedOut(), 2u);
    EXPECT_TRUE(logind.held(1));

    // A wake that comes before the tunnels finished their sleep: the late answer keeps the new lock.
    logind.prepareForSleep(true);
    ASSERT_TRUE(runEventLoopUntil([&] { return told.size() == 3; }));
    auto lateDone = std::move(finishSleep);
    logind.prepareForSleep(false);
    ASSERT_TRUE(runEventLoopUntil([&] { return told.size() == 4 && watcher.holdsDelayLock(); }));
    lateDone();
    EXPECT_TRUE(watcher.holdsDelayLock());
    EXPECT_TRUE(logind.held(2));

    service.unregisterService(QStringLiteral("org.freedesktop.login1"));
    service.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
}

// A logind on the private bus, registered under its well-known name on a connection of its own.
struct LogindOnBus {
    LogindOnBus(const PrivateBus& bus, const QString& connectionName)
        : name(connectionName),
          connection(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), connectionName)),
          logind(connection)
    {
        registered = connection.isConnected() && connection.registerVirtualObject(kPath, &logind) &&
                     connection.registerService(QStringLiteral("org.freedesktop.login1"));
    }
    ~LogindOnBus() { stop(); }
    void stop()
    {
        if (!connection.isConnected())
            return;
        connection.unregisterService(QStringLiteral("org.freedesktop.login1"));
        connection.unregisterObject(kPath);
        QDBusConnection::disconnectFromBus(name);
        connection = QDBusConnection(QString());
    }

    QString name;
    QDBusConnection connection;
    FakeLogind logind;
    bool registered = false;
};

// A refused lock is asked for again after a pause that doubles; logind going away takes the lock with it, and
// the logind that comes next is asked for a new one at once.
TEST(LogindSleepWatcherTest, AsksAgainAfterARefusalAndAfterLogindRestarts)
{
    if (korvel::testing::runProgram({"dbus-daemon", "--version"}) != 0)
        GTEST_SKIP() << "dbus-daemon is missing";
    ScopedManualClocks clocks;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.isRunning());
    auto first = std::make_unique<LogindOnBus>(bus, QStringLiteral("fake-logind-1"));
    ASSERT_TRUE(first->registered);
    first->logind.refuseNext = 2;

    int wakes = 0;
    bool asleep = false;
    LogindSleepWatcher watcher(
        [&](std::function<void()> done) {
            asleep = true;
            done();
        },
        [&] { ++wakes; }, bus.address());
    const auto refusedAndWaiting = [&](std::size_t requests) {
        return runEventLoopUntil(
            [&] { return first->logind.requests.size() == requests && clocks.clocks().pendingSleepers() == 1; });
    };
    using std::chrono::milliseconds;
    ASSERT_TRUE(refusedAndWaiting(1));
    EXPECT_FALSE(watcher.holdsDelayLock());
    // One second after the first refusal, two after the second.
    clocks.clocks().advance(milliseconds(900));
    drainEventLoop();
    EXPECT_EQ(first->logind.requests.size(), 1u);
    clocks.clocks().advance(milliseconds(100));
    ASSERT_TRUE(refusedAndWaiting(2));
    clocks.clocks().advance(milliseconds(1900));
    drainEventLoop();
    EXPECT_EQ(first->logind.requests.size(), 2u);
    clocks.clocks().advance(milliseconds(100));
    ASSERT_TRUE(runEventLoopUntil([&] { return watcher.holdsDelayLock(); }));
    EXPECT_EQ(first->logind.requests.size(), 3u);
    EXPECT_TRUE(first->logind.held(0));

    // logind restarts in the middle of a sleep: its wake never comes, the old lock is let go, the new logind
    // hands out the next one and the tunnels are told the machine runs.
    first->logind.prepareForSleep(true);
    ASSERT_TRUE(runEventLoopUntil([&] { return asleep; }));
    first->stop();
    ASSERT_TRUE(runEventLoopUntil([&] { return wakes == 1; }));
    EXPECT_FALSE(watcher.holdsDelayLock());
    LogindOnBus second(bus, QStringLiteral("fake-logind-2"));
    ASSERT_TRUE(second.registered);
    ASSERT_TRUE(runEventLoopUntil([&] { return watcher.holdsDelayLock(); }));
    ASSERT_EQ(second.logind.locksHandedOut(), 1u);
    EXPECT_TRUE(second.logind.held(0));
    EXPECT_EQ(wakes, 1);

    // The watcher lets go of the lock it holds from this logind too when it leaves.
    second.stop();
    ASSERT_TRUE(runEventLoopUntil([&] { return !watcher.holdsDelayLock(); }));
}

} // namespace
