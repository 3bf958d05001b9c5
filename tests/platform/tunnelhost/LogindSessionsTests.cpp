#include "platform/power/LogindSessions.h"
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

#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::PrivateBus;

namespace {

const QString kLogin1Service = QStringLiteral("org.freedesktop.login1");
const QString kLogin1Path = QStringLiteral("/org/freedesktop/login1");

// Stands in for logind's users: GetUser(u) gives the user's object, or NoSuchUser for one it does not know;
// that object's State property is read through org.freedesktop.DBus.Properties.Get(ss). A call of another
// shape is refused as logind refuses it. `silent`: takes calls and never answers.
class FakeLogindUsers : public QDBusVirtualObject {
public:
    std::map<quint32, QString> states;
    bool silent = false;
    int calls = 0;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        ++calls;
        if (silent)
            return true;
        connection.send(answer(message));
        return true;
    }

private:
    static QString userPath(quint32 uid) { return kLogin1Path + QStringLiteral("/user/_%1").arg(uid); }

    QDBusMessage answer(const QDBusMessage& message) const
    {
        const auto refuse = [&](const char* name, const char* text) {
            return message.createErrorReply(QString::fromLatin1(name), QString::fromLatin1(text));
        };
        if (message.path() == kLogin1Path && message.interface() == QLatin1String("org.freedesktop.login1.Manager") &&
            message.member() == QLatin1String("GetUser")) {
            if (message.signature() != QLatin1String("u"))
                return refuse("org.freedesktop.DBus.Error.InvalidArgs", "GetUser takes a uid (u)");
            const quint32 uid = message.arguments().at(0).toUInt();
            if (!states.count(uid))
                return refuse("org.freedesktop.login1.NoSuchUser", "No user with that uid is logged in");
            return message.createReply(QVariant::fromValue(QDBusObjectPath(userPath(uid))));
        }
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            message.member() == QLatin1String("Get")) {
            for (const auto& [uid, state] : states) {
                if (message.path() != userPath(uid))
                    continue;
                if (message.signature() != QLatin1String("ss") ||
                    message.arguments().at(0).toString() != QLatin1String("org.freedesktop.login1.User"))
                    return refuse("org.freedesktop.DBus.Error.InvalidArgs", "No such interface");
                if (message.arguments().at(1).toString() != QLatin1String("State"))
                    return refuse("org.freedesktop.DBus.Error.UnknownProperty", "No such property");
                return message.createReply(QVariant::fromValue(QDBusVariant(state)));
            }
            return refuse("org.freedesktop.DBus.Error.UnknownObject", "No such object");
        }
        return refuse("org.freedesktop.DBus.Error.UnknownMethod", "No such method");
    }
};

// logind on the private bus under its well-known name, on a connection of its own.
struct LogindUsersOnBus {
    LogindUsersOnBus(const PrivateBus& bus, const QString& connectionName)
        : name(connectionName),
          connection(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), connectionName))
    {
        registered = connection.isConnected() &&
                     connection.registerVirtualObject(kLogin1Path, &users, QDBusConnection::SubPath) &&
                     connection.registerService(kLogin1Service);
    }
    ~LogindUsersOnBus()
    {
        connection.unregisterService(kLogin1Service);
        connection.unregisterObject(kLogin1Path, QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(name);
    }

    QString name;
    QDBusConnection connection;
    FakeLogindUsers users;
    bool registered = false;
};

// The query blocks its thread while the fake answers on this one's event loop: it runs on a thread of its own.
// Empty when it threw.
std::optional<bool> askedOf(const std::string& address, uid_t user, int timeoutMs = 5000)
{
    auto asking = std::async(std::launch::async, [=] { return userHasSession(user, timeoutMs, address); });
    EXPECT_TRUE(runEventLoopUntil([&] { return asking.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                  std::chrono::milliseconds(timeoutMs + 10000)));
    try {
        return asking.get();
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Present while logind says the user is online or active; away when its sessions are closing, it only lingers
// or logind knows no such user; a logind that cannot be asked (missing, refusing, silent, no bus) is an error,
// which the host reads as present.
TEST(LogindSessionsTest, PresentAwayAndUnreachable)
{
    if (korvel::testing::runProgram({"dbus-daemon", "--version"}) != 0)
        GTEST_SKIP() << "dbus-daemon is missing";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.isRunning());

    // Before logind is on the bus: no owner of its name.
    EXPECT_EQ(askedOf(bus.address(), 1000), std::nullopt) << "no logind counted as an answer";

    {
        LogindUsersOnBus logind(bus, QStringLiteral("fake-logind-users"));
        ASSERT_TRUE(logind.registered);
        logind.users.states = {
            {1000, "active"}, {1001, "online"}, {1002, "closing"}, {1003, "lingering"}, {1004, "offline"}};
        const struct {
            uid_t user;
            bool present;
        } cases[] = {{1000, true}, {1001, true}, {1002, false}, {1003, false}, {1004, false}, {4242, false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.user);
            EXPECT_EQ(askedOf(bus.address(), c.user), std::optional(c.present));
        }
        EXPECT_EQ(logind.users.calls, 11) << "two calls per known user, one for the unknown";

        logind.users.silent = true;
        EXPECT_EQ(askedOf(bus.address(), 1000, 100), std::nullopt) << "a logind that never answers";
    }

    EXPECT_EQ(askedOf("unix:path=" + dir.filePath(QStringLiteral("no-bus")).toStdString(), 1000), std::nullopt)
        << "no bus";
}

} // namespace
