#include "platform/tunnelhost/NetworkManagerObserver.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <atomic>
#include <functional>

namespace korvel::platform {
namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kActiveConnection = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString kWirelessDevice = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString kAccessPoint = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// Where NetworkManager cannot tell.
const CurrentNetwork kUnknownNetwork = CurrentNetwork::ofType(CurrentNetwork::Type::ethernet);
constexpr int kCallTimeoutMs = 5000;

QString uniqueConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("korvel-network-observer-%1").arg(counter.fetch_add(1));
}

// The connection types NetworkManager names in an active connection's Type. Everything that is neither
// Wi-Fi nor a mobile broadband modem (wired, bridges, bonds, VLANs, PPPoE...) counts as ethernet.
CurrentNetwork::Type typeOfConnection(const QString& type)
{
    if (type == QLatin1String("802-11-wireless"))
        return CurrentNetwork::Type::wiFi;
    if (type == QLatin1String("gsm") || type == QLatin1String("cdma"))
        return CurrentNetwork::Type::cellular;
    return CurrentNetwork::Type::ethernet;
}

std::optional<QString> objectPath(const std::optional<QVariant>& value)
{
    if (!value || !value->canConvert<QDBusObjectPath>())
        return std::nullopt;
    const auto path = value->value<QDBusObjectPath>().path();
    if (path.isEmpty() || path == QLatin1String("/"))
        return std::nullopt;
    return path;
}

} // namespace

struct NetworkManagerObserver::Private {
    QString connectionName;
    QDBusConnection bus;
    std::unique_ptr<QDBusServiceWatcher> watcher;

    // One property, unwrapped from its variant; none when the call failed.
    void get(QObject* context, const QString& path, const QString& interface, const QString& property,
             std::function<void(std::optional<QVariant>)> then)
    {
        auto message = QDBusMessage::createMethodCall(kService, path, kProperties, QStringLiteral("Get"));
        message << interface << property;
        auto* call = new QDBusPendingCallWatcher(bus.asyncCall(message, kCallTimeoutMs), context);
        QObject::connect(call, &QDBusPendingCallWatcher::finished, context,
                         [then = std::move(then)](QDBusPendingCallWatcher* finished) {
                             finished->deleteLater();
                             const auto reply = finished->reply();
                             if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty() ||
                                 !reply.arguments().first().canConvert<QDBusVariant>()) {
                                 then(std::nullopt);
                                 return;
                             }
                             then(reply.arguments().first().value<QDBusVariant>().variant());
                         });
    }
};

NetworkManagerObserver::NetworkManagerObserver(std::optional<std::string> busAddress)
    : d_(std::make_unique<Private>(Private{uniqueConnectionName(), QDBusConnection(QString()), nullptr}))
{
    d_->bus = busAddress ? QDBusConnection::connectToBus(QString::fromStdString(*busAddress), d_->connectionName)
                         : QDBusConnection::connectToBus(QDBusConnection::SystemBus, d_->connectionName);
    // Any object's properties: the primary connection, its devices and their access points all matter.
    d_->bus.connect(kService, QString(), kProperties, QStringLiteral("PropertiesChanged"), this,
                    SLOT(networkManagerSignalled()));
    d_->bus.connect(kService, kPath, kManager, QStringLiteral("StateChanged"), this, SLOT(networkManagerSignalled()));
    d_->watcher = std::make_unique<QDBusServiceWatcher>(kService, d_->bus, QDBusServiceWatcher::WatchForOwnerChange);
    connect(d_->watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            &NetworkManagerObserver::networkManagerSignalled);
    refresh();
}

NetworkManagerObserver::~NetworkManagerObserver()
{
    d_->watcher.reset();
    const auto name = d_->connectionName;
    d_.reset();
    QDBusConnection::disconnectFromBus(name);
}

void NetworkManagerObserver::networkManagerSignalled()
{
    refresh();
}

void NetworkManagerObserver::refresh()
{
    if (reading_) {
        readAgain_ = true;
        return;
    }
    reading_ = true;
    readAgain_ = false;
    if (!d_->bus.isConnected()) {
        finish(kUnknownNetwork);
        return;
    }
    d_->get(this, kPath, kManager, QStringLiteral("PrimaryConnection"), [this](std::optional<QVariant> value) {
        // A failed read here means nobody answers for NetworkManager.
        if (!value)
            return finish(kUnknownNetwork);
        if (const auto primary = objectPath(value))
            return readPrimaryConnection(*primary);
        finish(CurrentNetwork::ofType(CurrentNetwork::Type::none));
    });
}

void NetworkManagerObserver::readPrimaryConnection(const QString& primary)
{
    d_->get(this, primary, kActiveConnection, QStringLiteral("Type"), [this, primary](std::optional<QVariant> type) {
        if (!type)
            return finish(kUnknownNetwork);
        const auto kind = typeOfConnection(type->toString());
        if (kind != CurrentNetwork::Type::wiFi)
            return finish(CurrentNetwork::ofType(kind));
        d_->get(this, primary, kActiveConnection, QStringLiteral("Devices"), [this](std::optional<QVariant> devices) {
            const auto paths = devices && devices->canConvert<QDBusArgument>()
                                   ? qdbus_cast<QList<QDBusObjectPath>>(*devices)
                                   : QList<QDBusObjectPath>();
            if (paths.isEmpty())
                return finish(CurrentNetwork::ofType(CurrentNetwork::Type::wiFi));
            readAccessPoint(paths.first().path());
        });
    });
}

// The SSID of the access point the Wi-Fi device uses; Wi-Fi without an SSID where any step fails.
void NetworkManagerObserver::readAccessPoint(const QString& device)
{
    const auto withoutSSID = CurrentNetwork::ofType(CurrentNetwork::Type::wiFi);
    d_->get(this, device, kWirelessDevice, QStringLiteral("ActiveAccessPoint"),
            [this, withoutSSID](std::optional<QVariant> value) {
                const auto accessPoint = objectPath(value);
                if (!accessPoint)
                    return finish(withoutSSID);
                d_->get(this, *accessPoint, kAccessPoint, QStringLiteral("Ssid"),
                        [this, withoutSSID](std::optional<QVariant> ssid) {
                            if (!ssid || ssid->typeId() != QMetaType::QByteArray || ssid->toByteArray().isEmpty())
                                return finish(withoutSSID);
                            finish(CurrentNetwork::wiFi(ssid->toByteArray().toStdString()));
                        });
            });
}

void NetworkManagerObserver::finish(CurrentNetwork network)
{
    reading_ = false;
    const bool changed = network != network_;
    network_ = std::move(network);
    if (changed)
        emit networkDidChange();
    if (readAgain_)
        refresh();
}

} // namespace korvel::platform
