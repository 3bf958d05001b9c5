#include "platform/power/LogindSessions.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <atomic>
#include <stdexcept>

namespace korvel::platform {
namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");

QDBusMessage call(QDBusConnection& bus, QDBusMessage message, int timeoutMs)
{
    auto reply = bus.call(message, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage &&
        reply.errorName() != QLatin1String("org.freedesktop.login1.NoSuchUser"))
        throw std::runtime_error("logind: " + reply.errorMessage().toStdString());
    return reply;
}

} // namespace

bool userHasSession(uid_t user, int timeoutMs, const std::optional<std::string>& busAddress)
{
    static std::atomic<unsigned> connections{0};
    const auto name = QStringLiteral("korvel-logind-sessions-%1").arg(++connections);
    struct Closer {
        QString name;
        ~Closer() { QDBusConnection::disconnectFromBus(name); }
    } closer{name};
    auto bus = busAddress ? QDBusConnection::connectToBus(QString::fromStdString(*busAddress), name)
                          : QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
    if (!bus.isConnected())
        throw std::runtime_error("logind: the system bus cannot be reached");

    auto getUser =
        QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetUser"));
    getUser << static_cast<quint32>(user);
    const auto found = call(bus, getUser, timeoutMs);
    // Not known to logind: no session at all.
    if (found.type() == QDBusMessage::ErrorMessage)
        return false;
    if (found.arguments().isEmpty() || !found.arguments().first().canConvert<QDBusObjectPath>())
        throw std::runtime_error("logind: GetUser gave no object");
    const auto path = found.arguments().first().value<QDBusObjectPath>().path();

    auto getState = QDBusMessage::createMethodCall(kService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                   QStringLiteral("Get"));
    getState << QStringLiteral("org.freedesktop.login1.User") << QStringLiteral("State");
    const auto state = call(bus, getState, timeoutMs);
    if (state.type() == QDBusMessage::ErrorMessage)
        return false;
    if (state.arguments().isEmpty())
        throw std::runtime_error("logind: no state of the user");
    const auto text = state.arguments().first().value<QDBusVariant>().variant().toString();
    // "closing": logged out, with processes left behind; "lingering": no session, only its services.
    return text == QLatin1String("online") || text == QLatin1String("active");
}

} // namespace korvel::platform
