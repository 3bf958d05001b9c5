/*
 * Runs a NetworkManagerObserver against a fake NetworkManager on a private D-Bus daemon and checks
 * which networks it reports, and in what order. The fake answers property reads from a table, and
 * its change signals carry no values, so the observer learns a new value only by reading it again.
 * Each step therefore changes the table first, announces second and then runs the event loop until
 * the observer's current network matches. The observer's own change signal fills a list that is
 * compared at the end, which catches repeated or extra reports that the waits alone would miss.
 */
#include "platform/tunnelhost/NetworkManagerObserver.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/PrivateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::PrivateBus;

namespace {

const QString kRoot = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kActive = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString kWireless = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString kAccessPoint = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Stands in for NetworkManager's objects: answers Properties.Get from a table and announces changes.
class FakeNetworkManager : public QDBusVirtualObject {
public:
    explicit FakeNetworkManager(QDBusConnection connection) : connection_(std::move(connection)) {}

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Returning false tells Qt the message was not handled, and Qt then sends the caller an
        // error itself. Only Get with an interface and a property name is served here, so GetAll
        // ends that way too.
        if (message.interface() != kProperties || message.member() != QLatin1String("Get") ||
            message.arguments().size() != 2)
            return false;
        // The key is the object path plus interface and property joined by a dot, for example
        // "/org/freedesktop/NetworkManager" with
        // "org.freedesktop.NetworkManager.PrimaryConnection". set() must build it the same way.
        const auto it = properties_.find(
            {message.path(), message.arguments()[0].toString() + "." + message.arguments()[1].toString()});
        if (it == properties_.end()) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                                     QStringLiteral("no such property")));
        } else {
            // Properties.Get is declared to return a variant, so the value is wrapped once more.
            // Sent bare, an object path would go out with signature "o" instead of "v".
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(it->second))));
        }
        return true;
    }

    // Changes the table silently. Until a signal follows, the observer has no reason to look, so
    // tests call this before announcing.
    void set(const QString& path, const QString& interface, const QString& name, QVariant value)
    {
        properties_[{path, interface + "." + name}] = std::move(value);
    }
    // PropertiesChanged, as NetworkManager sends it for the object.
    void announce(const QString& path, const QString& interface)
    {
        auto signal = QDBusMessage::createSignal(path, kProperties, QStringLiteral("PropertiesChanged"));
        // The arguments are the interface, the changed values and the invalidated names. Both
        // collections stay empty, which forces the receiver to ask for the current values.
        signal << interface << QVariantMap{} << QStringList{};
        connection_.send(signal);
    }

private:
    QDBusConnection connection_;
    std::map<std::pair<QString, QString>, QVariant> properties_;
};

QVariant path(const QString& text)
{
    // The wrapper makes the value travel as a D-Bus object path rather than a string. "/" is the
    // path that stands for no object.
    return QVariant::fromValue(QDBusObjectPath(text));
}

} // namespace

TEST(NetworkManagerObserverTest, FollowsThePrimaryConnectionAndFallsBackWithoutNetworkManager)
{
    if (korvel::testing::runProgram({"dbus-daemon", "--version"}) != 0)
        GTEST_SKIP() << "dbus-daemon is missing";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.isRunning());

    NetworkManagerObserver observer(bus.address());
    std::vector<CurrentNetwork> seen;
    // Connected before the event loop first runs, because the expected list begins with the
    // ethernet fallback reported while no NetworkManager is on the bus.
    QObject::connect(&observer, &NetworkObserver::networkDidChange, &observer,
                     [&] { seen.push_back(observer.currentNetwork()); });
    // Waits for a state, not for a signal, so it passes at once if the state already holds. A
    // timeout is a non-fatal failure and the later steps still run.
    const auto waitFor = [&](const CurrentNetwork& expected) {
        EXPECT_TRUE(runEventLoopUntil([&] { return observer.currentNetwork() == expected; }))
            << "still " << currentNetworkTypeName(observer.currentNetwork().type);
    };
    const auto ethernet = CurrentNetwork::ofType(CurrentNetwork::Type::ethernet);
    waitFor(ethernet);

    const QString connectionName = QStringLiteral("fake-network-manager");
    auto service = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), connectionName);
    ASSERT_TRUE(service.isConnected());
    FakeNetworkManager manager(service);
    const QString active = kRoot + "/ActiveConnection/1";
    const QString device = kRoot + "/Devices/2";
    const QString home = kRoot + "/AccessPoint/3";
    const QString office = kRoot + "/AccessPoint/4";
    // These entries form the chain that leads to a network name: primary connection, its type and
    // devices, the device's active access point, and that access point's SSID.
    manager.set(kRoot, kManager, "PrimaryConnection", path(active));
    manager.set(active, kActive, "Type", QStringLiteral("802-11-wireless"));
    manager.set(active, kActive, "Devices", QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(device)}));
    manager.set(device, kWireless, "ActiveAccessPoint", path(home));
    // SSIDs are bytes, not always UTF-8.
    const QByteArray homeSSID("Caf\xc3\xa9 \xff", 7);
    // The length of 7 counts three letters, two bytes for the accented one, a space and 0xff. That
    // last byte never occurs in UTF-8, so decoding the name to text on the way would alter it and
    // fail the comparison.
    manager.set(home, kAccessPoint, "Ssid", homeSSID);
    manager.set(office, kAccessPoint, "Ssid", QByteArray("Office"));
    // SubPath lets this one object answer for the paths below kRoot as well. It is registered
    // before the service name is claimed, so a client that reacts to the name finds the table
    // ready.
    ASSERT_TRUE(service.registerVirtualObject(kRoot, &manager, QDBusConnection::SubPath));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.NetworkManager")));
    waitFor(CurrentNetwork::wiFi(homeSSID.toStdString()));

    struct Case {
        const char* what;
        std::function<void()> change;
        CurrentNetwork expected;
    };
    // The cases run in order on one shared table, and each starts from what the one before left
    // there.
    const Case cases[] = {
        {"the device roams to another access point",
         [&] {
             manager.set(device, kWireless, "ActiveAccessPoint", path(office));
             manager.announce(device, kWireless);
         },
         CurrentNetwork::wiFi("Office")},
        {"the access point's SSID changes",
         [&] {
             manager.set(office, kAccessPoint, "Ssid", QByteArray("Office 2"));
             manager.announce(office, kAccessPoint);
         },
         CurrentNetwork::wiFi("Office 2")},
        {"no access point yet",
         [&] {
             manager.set(device, kWireless, "ActiveAccessPoint", path("/"));
             manager.announce(device, kWireless);
         },
         CurrentNetwork::ofType(CurrentNetwork::Type::wiFi)},
        {"a wired primary connection",
         [&] {
             manager.set(active, kActive, "Type", QStringLiteral("802-3-ethernet"));
             // The type belongs to the active connection, but the signal comes from the manager
             // object. The next case announces the same property on the active connection itself,
             // so either source has to lead to a fresh read.
             manager.announce(kRoot, kManager);
         },
         ethernet},
        {"mobile broadband",
         [&] {
             manager.set(active, kActive, "Type", QStringLiteral("gsm"));
             manager.announce(active, kActive);
         },
         CurrentNetwork::ofType(CurrentNetwork::Type::cellular)},
        {"no primary connection",
         [&] {
             manager.set(kRoot, kManager, "PrimaryConnection", path("/"));
             // This case sends StateChanged and no PropertiesChanged, so the observer has to
             // follow that signal as well.
             auto signal = QDBusMessage::createSignal(kRoot, kManager, QStringLiteral("StateChanged"));
             // The unsigned suffix matters: it gives the argument the D-Bus type uint32, where a
             // plain int would go out as int32.
             signal << 20u;
             service.send(signal);
         },
         CurrentNetwork::ofType(CurrentNetwork::Type::none)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        waitFor(c.expected);
    }

    // A change announced that changes nothing is not passed on; the next real one is.
    manager.announce(kRoot, kManager);
    // The active connection still has the type "gsm" from the mobile broadband case, so pointing
    // back to it gives cellular.
    manager.set(kRoot, kManager, "PrimaryConnection", path(active));
    manager.announce(kRoot, kManager);
    waitFor(CurrentNetwork::ofType(CurrentNetwork::Type::cellular));

    // NetworkManager leaves the bus.
    service.unregisterService(QStringLiteral("org.freedesktop.NetworkManager"));
    waitFor(ethernet);

    // Ten entries: the fallback, the service appearing, six cases, the return to cellular and the
    // fallback again. The two announcements above account for a single cellular entry.
    const std::vector<CurrentNetwork> expected{ethernet,
                                               CurrentNetwork::wiFi(homeSSID.toStdString()),
                                               CurrentNetwork::wiFi("Office"),
                                               CurrentNetwork::wiFi("Office 2"),
                                               CurrentNetwork::ofType(CurrentNetwork::Type::wiFi),
                                               ethernet,
                                               CurrentNetwork::ofType(CurrentNetwork::Type::cellular),
                                               CurrentNetwork::ofType(CurrentNetwork::Type::none),
                                               CurrentNetwork::ofType(CurrentNetwork::Type::cellular),
                                               ethernet};
    EXPECT_EQ(seen, expected);

    // The fake lives on this stack frame, so it is taken off the connection before it is
    // destroyed. The connection's name is then released from Qt's global list.
    service.unregisterObject(kRoot, QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus(connectionName);
}
