/*
 * Drives ResolvedDNS against a fake manager object on a private message bus, so the exact D-Bus
 * messages it sends can be inspected. The one test first checks how the detection answer depends
 * on both the bus name's owner and the resolver file, then applies settings to link 7 and reverts
 * them. Calls under test run on a worker thread while the main thread pumps Qt events, which is
 * where the fake answers. The fake keeps the messages in arrival order, and the final checks read
 * them by index.
 */
#include "platform/tunnelhost/ResolvedDNS.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tests/testsupport/PrivateBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <future>

extern char** environ;

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::PrivateBus;

namespace {

// Stands in for systemd-resolved's manager object and records every call.
class FakeResolvedManager : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Returning false leaves a message for another interface to QtDBus, so such calls never
        // enter the count checked below.
        if (message.interface() != QLatin1String("org.freedesktop.resolve1.Manager"))
            return false;
        calls.push_back(message);
        // An empty reply is still needed: a caller that blocks on the method would otherwise wait
        // until its timeout.
        connection.send(message.createReply());
        return true;
    }
    std::vector<QDBusMessage> calls;
};

// Running the work on the main thread could deadlock, since a blocking call would stop the event
// loop that has to answer it.
template <class F> void runOffMainThread(F work)
{
    // The explicit async policy matters: a deferred task never reports ready, so the loop below
    // would not end.
    auto done = std::async(std::launch::async, work);
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Rethrows on the test's thread whatever the work threw.
    done.get();
}

} // namespace

TEST(ResolvedDNSTest, SetsTheLinkForEveryNameAndRevertsIt)
{
    if (korvel::testing::runProgram({"dbus-daemon", "--version"}) != 0)
        GTEST_SKIP() << "dbus-daemon is missing";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.isRunning());
    const std::filesystem::path stub = dir.filePath("resolv.conf").toStdString();
    // The link may dangle, as creating it does not check the target, so the host need not run
    // systemd-resolved.
    std::filesystem::create_symlink("/run/systemd/resolve/stub-resolv.conf", stub);
    const std::filesystem::path plain = dir.filePath("plain.conf").toStdString();
    FILE* plainFile = std::fopen(plain.c_str(), "w");
    std::fputs("nameserver 192.0.2.53\n", plainFile);
    std::fclose(plainFile);

    // Starts as the opposite of the expected answer, so the check passes only if the call really
    // stored its result.
    bool inUse = true;
    runOffMainThread([&] { inUse = ResolvedDNS::isInUse(stub, bus.address()); });
    EXPECT_FALSE(inUse) << "nobody owns the name yet";

    auto service =
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("fake-resolved"));
    ASSERT_TRUE(service.isConnected());
    FakeResolvedManager manager;
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/resolve1"), &manager));
    // The name comes after the object, so whoever sees it owned also finds the object registered.
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.resolve1")));

    runOffMainThread([&] { inUse = ResolvedDNS::isInUse(stub, bus.address()); });
    EXPECT_TRUE(inUse);
    runOffMainThread([&] { inUse = ResolvedDNS::isInUse(plain, bus.address()); });
    EXPECT_FALSE(inUse) << "a resolver file that does not point at resolved";

    DNSSettings settings;
    settings.servers = {"10.255.0.1"};
    settings.matchDomains = std::vector<std::string>{""};
    {
        ResolvedDNS dns(bus.address());
        runOffMainThread([&] { dns.apply(settings, 7); });
        runOffMainThread([&] { dns.revert(); });
        // A second revert must send nothing: three messages from apply and one from the first
        // revert make the four expected below.
        runOffMainThread([&] { dns.revert(); });
    }
    ASSERT_EQ(manager.calls.size(), 4u);
    EXPECT_EQ(manager.calls[0].member(), QStringLiteral("SetLinkDNS"));
    EXPECT_EQ(manager.calls[0].signature(), QStringLiteral("ia(iay)"));
    EXPECT_EQ(manager.calls[0].arguments().at(0).toInt(), 7);
    EXPECT_EQ(manager.calls[1].member(), QStringLiteral("SetLinkDomains"));
    EXPECT_EQ(manager.calls[1].signature(), QStringLiteral("ia(sb)"));
    EXPECT_EQ(manager.calls[2].member(), QStringLiteral("SetLinkDefaultRoute"));
    EXPECT_EQ(manager.calls[2].arguments().at(1).toBool(), true);
    EXPECT_EQ(manager.calls[3].member(), QStringLiteral("RevertLink"));
    EXPECT_EQ(manager.calls[3].arguments().at(0).toInt(), 7);

    // The address and domain travel as resolved reads them.
    const auto addresses = manager.calls[0].arguments().at(1).value<QDBusArgument>();
    // A QDBusArgument is read as a stream, so the begin and end calls must follow the nesting of
    // a(iay).
    addresses.beginArray();
    addresses.beginStructure();
    qint32 family = 0;
    QByteArray bytes;
    addresses >> family >> bytes;
    addresses.endStructure();
    addresses.endArray();
    EXPECT_EQ(family, AF_INET);
    EXPECT_EQ(bytes, QByteArray("\x0a\xff\x00\x01", 4));
    const auto domains = manager.calls[1].arguments().at(1).value<QDBusArgument>();
    domains.beginArray();
    domains.beginStructure();
    QString domain;
    bool routingOnly = false;
    domains >> domain >> routingOnly;
    domains.endStructure();
    domains.endArray();
    EXPECT_EQ(domain, QStringLiteral("."));
    EXPECT_TRUE(routingOnly);

    service.unregisterObject(QStringLiteral("/org/freedesktop/resolve1"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-resolved"));
}
