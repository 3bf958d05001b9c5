#include "platform/tunnelhost/ResolvedDNS.h"

#include "platform/network/LinuxRouting.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>

#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace {

struct ResolvedLinkAddress {
    qint32 family = 0;
    QByteArray address;
};

struct ResolvedLinkDomain {
    QString domain;
    bool routingOnly = false;
};

QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedLinkAddress& value)
{
    argument.beginStructure();
    argument << value.family << value.address;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedLinkAddress& value)
{
    argument.beginStructure();
    argument >> value.family >> value.address;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedLinkDomain& value)
{
    argument.beginStructure();
    argument << value.domain << value.routingOnly;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedLinkDomain& value)
{
    argument.beginStructure();
    argument >> value.domain >> value.routingOnly;
    argument.endStructure();
    return argument;
}

} // namespace

Q_DECLARE_METATYPE(ResolvedLinkAddress)
Q_DECLARE_METATYPE(ResolvedLinkDomain)

namespace korvel::platform {
namespace {

const QString kService = QStringLiteral("org.freedesktop.resolve1");
const QString kPath = QStringLiteral("/org/freedesktop/resolve1");
const QString kManager = QStringLiteral("org.freedesktop.resolve1.Manager");

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<ResolvedLinkAddress>();
        qDBusRegisterMetaType<QList<ResolvedLinkAddress>>();
        qDBusRegisterMetaType<ResolvedLinkDomain>();
        qDBusRegisterMetaType<QList<ResolvedLinkDomain>>();
        return true;
    }();
    (void)registered;
}

QString uniqueConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("korvel-resolved-%1").arg(counter.fetch_add(1));
}

QDBusConnection openBus(const std::optional<std::string>& busAddress, const QString& name)
{
    if (busAddress)
        return QDBusConnection::connectToBus(QString::fromStdString(*busAddress), name);
    return QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
}

void call(QDBusConnection& bus, const QString& method, const QList<QVariant>& arguments)
{
    auto message = QDBusMessage::createMethodCall(kService, kPath, kManager, method);
    message.setArguments(arguments);
    const auto reply = bus.call(message, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        throw std::runtime_error("resolved " + method.toStdString() + " failed: " + reply.errorName().toStdString());
    }
}

} // namespace

ResolvedDNS::ResolvedDNS(std::optional<std::string> busAddress)
    : busAddress_(std::move(busAddress)), connectionName_(uniqueConnectionName().toStdString())
{
    registerTypes();
}

ResolvedDNS::~ResolvedDNS()
{
    QDBusConnection::disconnectFromBus(QString::fromStdString(connectionName_));
}

bool ResolvedDNS::isInUse(const std::filesystem::path& resolvConf, std::optional<std::string> busAddress)
{
    std::error_code error;
    const auto target = std::filesystem::read_symlink(resolvConf, error);
    bool pointsAtResolved = !error && target.string().find("/run/systemd/resolve/") != std::string::npos;
    if (!pointsAtResolved) {
        std::ifstream file(resolvConf);
        std::string line;
        while (std::getline(file, line)) {
            if (line.rfind("nameserver 127.0.0.53", 0) == 0)
                pointsAtResolved = true;
        }
    }
    if (!pointsAtResolved)
        return false;
    const auto name = uniqueConnectionName();
    bool registered = false;
    {
        auto bus = openBus(busAddress, name);
        registered = bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kService).value();
    }
    QDBusConnection::disconnectFromBus(name);
    return registered;
}

void ResolvedDNS::apply(const DNSSettings& settings, int interfaceIndex)
{
    QList<ResolvedLinkAddress> addresses;
    for (const auto& server : settings.servers) {
        const auto address = IPAddress::parse(server);
        if (!address)
            throw std::invalid_argument("DNS server is not an IP address");
        addresses.append({address->family, QByteArray(reinterpret_cast<const char*>(address->bytes.data()),
                                                      static_cast<qsizetype>(address->size()))});
    }
    if (addresses.isEmpty())
        throw std::invalid_argument("no DNS server");
    QList<ResolvedLinkDomain> domains;
    if (settings.matchDomains) {
        for (const auto& domain : *settings.matchDomains) {
            // The empty match domain means every name: resolved's routing domain "~.".
            domains.append({domain.empty() ? QStringLiteral(".") : QString::fromStdString(domain), true});
        }
    }
    auto bus = openBus(busAddress_, QString::fromStdString(connectionName_));
    if (!bus.isConnected())
        throw std::runtime_error("system bus unavailable");
    appliedIndex_ = interfaceIndex;
    const QVariant index = QVariant::fromValue(qint32(interfaceIndex));
    call(bus, QStringLiteral("SetLinkDNS"), {index, QVariant::fromValue(addresses)});
    call(bus, QStringLiteral("SetLinkDomains"), {index, QVariant::fromValue(domains)});
    call(bus, QStringLiteral("SetLinkDefaultRoute"), {index, QVariant::fromValue(settings.matchesAllDomains())});
}

void ResolvedDNS::revert()
{
    if (!appliedIndex_)
        return;
    const auto index = *appliedIndex_;
    appliedIndex_.reset();
    auto bus = openBus(busAddress_, QString::fromStdString(connectionName_));
    if (!bus.isConnected())
        throw std::runtime_error("system bus unavailable");
    call(bus, QStringLiteral("RevertLink"), {QVariant::fromValue(qint32(index))});
}

} // namespace korvel::platform
