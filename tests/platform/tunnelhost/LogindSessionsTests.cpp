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
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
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
    // The unique names the calls came from.
    std::set<QString> senders;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        ++calls;
        senders.insert(message.service());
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

// A private bus in a temporary folder of its own.
class LogindSessionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (korvel::testing::runProgram({"dbus-daemon", "--version"}) != 0)
            GTEST_SKIP() << "dbus-daemon is missing";
        ASSERT_TRUE(dir_.isValid());
        bus_ = std::make_unique<PrivateBus>(dir_.path());
        ASSERT_TRUE(bus_->isRunning());
    }

    QTemporaryDir dir_;
    std::unique_ptr<PrivateBus> bus_;
};

// Empty when the question threw.
std::optional<bool> askedOf(LogindSessions& sessions, uid_t user)
{
    try {
        return runUntilDone(sessions.hasSession(user));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Present while logind says the user is online or active; away when its sessions are closing, it only lingers
// or logind knows no such user; a logind that cannot be asked (missing, refusing, no bus) is an error, which the
// host reads as present. Every question goes out on the one connection.
TEST_F(LogindSessionsTest, PresentAwayAndUnreachable)
{
    PrivateBus& bus = *bus_;
    LogindSessions sessions(LogindSessions::Options{bus.address()});

    // Before logind is on the bus: no owner of its name.
    EXPECT_EQ(askedOf(sessions, 1000), std::nullopt) << "no logind counted as an answer";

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
            EXPECT_EQ(askedOf(sessions, c.user), std::optional(c.present));
        }
        EXPECT_EQ(logind.users.calls, 11) << "two calls per known user, one for the unknown";
        EXPECT_EQ(logind.users.senders.size(), 1u) << "a connection of its own for a question";
    }

    EXPECT_EQ(askedOf(*std::make_unique<LogindSessions>(LogindSessions::Options{
                          "unix:path=" + dir_.filePath(QStringLiteral("no-bus")).toStdString()}),
                      1000),
              std::nullopt)
        << "no bus";
}

// A logind that never answers holds its question alone: the call returns at once, the main loop goes on, and the
// question fails once its time is up (on the clocks), so the host counts the owner present.
TEST_F(LogindSessionsTest, ALogindThatHangsHoldsOnlyItsQuestion)
{
    ScopedManualClocks clocks;
    PrivateBus& bus = *bus_;
    LogindUsersOnBus logind(bus, QStringLiteral("fake-logind-users"));
    ASSERT_TRUE(logind.registered);
    logind.users.states = {{1000, "active"}};
    logind.users.silent = true;
    LogindSessions sessions(LogindSessions::Options{bus.address(), std::chrono::minutes(10)});

    auto asking = sessions.hasSession(1000);
    EXPECT_FALSE(asking.isReady()) << "the question held its caller";
    bool served = false;
    QTimer::singleShot(0, [&] { served = true; });
    ASSERT_TRUE(runEventLoopUntil([&] { return served && logind.users.calls == 1; }));
    EXPECT_FALSE(asking.isReady());

    clocks.clocks().advance(std::chrono::minutes(10));
    try {
        runUntilDone(asking);
        ADD_FAILURE() << "a logind that never answered gave an answer";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "logind: no answer in time");
    }
    // logind answers again: the same object asks on.
    logind.users.silent = false;
    EXPECT_EQ(askedOf(sessions, 1000), std::optional(true));
}

} // namespace
