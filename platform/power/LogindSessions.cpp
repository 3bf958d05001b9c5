#include "platform/power/LogindSessions.h"

#include "platform/concurrency/ReplyGate.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include <atomic>
#include <stdexcept>

namespace korvel::platform {
namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kNoSuchUser = QStringLiteral("org.freedesktop.login1.NoSuchUser");

} // namespace

struct LogindSessions::Bus {
    QString name;
    std::optional<QDBusConnection> connection;
    ~Bus()
    {
        if (connection)
            QDBusConnection::disconnectFromBus(name);
    }
};

LogindSessions::LogindSessions(Options options) : options_(std::move(options)), bus_(std::make_shared<Bus>())
{
    static std::atomic<unsigned> connections{0};
    bus_->name = QStringLiteral("korvel-logind-sessions-%1").arg(++connections);
}

LogindSessions::~LogindSessions() = default;

Task<QDBusMessage> LogindSessions::call(std::shared_ptr<Bus> bus, Options options, QDBusMessage message)
{
    if (!bus->connection || !bus->connection->isConnected()) {
        if (bus->connection)
            QDBusConnection::disconnectFromBus(bus->name);
        bus->connection = options.busAddress
                              ? QDBusConnection::connectToBus(QString::fromStdString(*options.busAddress), bus->name)
                              : QDBusConnection::connectToBus(QDBusConnection::SystemBus, bus->name);
    }
    if (!bus->connection->isConnected())
        throw std::runtime_error("logind: the system bus cannot be reached");
    const int timeoutMs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count());
    ReplyGate<QDBusMessage> gate;
    // The bus gives up on its own as well, so an unanswered call does not stay with it.
    auto* watcher = new QDBusPendingCallWatcher(bus->connection->asyncCall(message, timeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [gate](QDBusPendingCallWatcher* done) {
        gate.deliver(done->reply());
        done->deleteLater();
    });
    QDBusMessage reply;
    try {
        reply = co_await gate.wait(options.timeout);
    } catch (const ReplyTimeoutError&) {
        throw std::runtime_error("logind: no answer in time");
    }
    if (reply.type() == QDBusMessage::ErrorMessage && reply.errorName() != kNoSuchUser)
        throw std::runtime_error("logind: " + reply.errorMessage().toStdString());
    co_return reply;
}

Task<bool> LogindSessions::hasSession(uid_t user)
{
    // Copies: the questions may outlive this object.
    auto bus = bus_;
    const auto options = options_;
    auto getUser =
        QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetUser"));
    getUser << static_cast<quint32>(user);
    const auto found = co_await call(bus, options, getUser);
    // Not known to logind: no session at all.
    if (found.type() == QDBusMessage::ErrorMessage)
        co_return false;
    if (found.arguments().isEmpty() || !found.arguments().first().canConvert<QDBusObjectPath>())
        throw std::runtime_error("logind: GetUser gave no object");
    const auto path = found.arguments().first().value<QDBusObjectPath>().path();

    auto getState = QDBusMessage::createMethodCall(kService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                   QStringLiteral("Get"));
    getState << QStringLiteral("org.freedesktop.login1.User") << QStringLiteral("State");
    const auto state = co_await call(bus, options, getState);
    if (state.type() == QDBusMessage::ErrorMessage)
        co_return false;
    if (state.arguments().isEmpty())
        throw std::runtime_error("logind: no state of the user");
    const auto text = state.arguments().first().value<QDBusVariant>().variant().toString();
    // "closing": logged out, with processes left behind; "lingering": no session, only its services.
    co_return text == QLatin1String("online") || text == QLatin1String("active");
}

} // namespace korvel::platform
