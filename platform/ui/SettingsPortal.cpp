/*
 * Reads a set of desktop settings over D-Bus and reports their values through one callback. The
 * constructor settles the bus address and either calls listen at once or leaves that to
 * AfterNextPaint; listen opens a connection of its own, subscribes to the change signal and then
 * sends one asynchronous read per key. Signals and read answers both end in told, and the set of
 * changed keys they share stops a late answer from undoing a newer change.
 */
#include "platform/ui/SettingsPortal.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <set>

namespace korvel::platform {
namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalSettings = QStringLiteral("org.freedesktop.portal.Settings");

// Qt finds connections by name, and connecting under a name already in use returns the existing
// connection. The counter gives each portal its own name, korvel-settings-portal-0 first, so
// closing one leaves the others connected.
QString uniqueConnectionName()
{
    static QAtomicInteger<int> next = 0;
    return QStringLiteral("korvel-settings-portal-%1").arg(next.fetchAndAddRelaxed(1));
}

// Read answers a variant inside a variant; SettingChanged one variant.
QVariant unwrapped(QVariant value)
{
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

// The session bus's address without libdbus's autolaunch, which could start a bus of its own.
std::optional<QString> sessionBusAddress()
{
    const QByteArray configured = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!configured.isEmpty())
        return QString::fromLocal8Bit(configured);
    // With the variable unset, the socket in the runtime folder is used if it exists:
    // /run/user/1000 gives unix:path=/run/user/1000/bus.
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QFile::exists(runtime + QStringLiteral("/bus")))
        return QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");
    return std::nullopt;
}

// Receives the portal's SettingChanged; QDBusConnection::connect needs a slot.
class PortalListener : public QObject {
    Q_OBJECT
public:
    explicit PortalListener(std::function<void(const QDBusMessage&)> received) : received_(std::move(received)) {}

public slots:
    void settingChanged(const QDBusMessage& message) { received_(message); }

private:
    std::function<void(const QDBusMessage&)> received_;
};

// Runs `then` in the event loop's turn after the next paint event of any widget, once.
class AfterNextPaint : public QObject {
public:
    // The filter sits on the application, so it sees the paint events of all widgets. This object
    // is a child of parent: if the parent dies first, the function is not run.
    AfterNextPaint(QObject* parent, std::function<void()> then) : QObject(parent), then_(std::move(then))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            // Removed at once, so a second paint before the timer fires cannot queue a second run.
            QCoreApplication::instance()->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                // Moved to a local, so the function stays alive even if calling it destroys this
                // object.
                const auto then = std::move(then_);
                deleteLater();
                then();
            });
        }
        return false;
    }

private:
    std::function<void()> then_;
};

} // namespace

struct SettingsPortal::Private {
    std::vector<Key> keys;
    Told told;
    QString connectionName;
    std::optional<QDBusConnection> bus;
    std::unique_ptr<PortalListener> listener;
    // Keys a change was told for: a first read's answer that comes later is older.
    std::set<Key> changed;
};

SettingsPortal::SettingsPortal(const std::optional<std::string>& busAddress, std::vector<Key> keys, Told told,
                               QObject* parent, Start start)
    : QObject(parent), d_(std::make_unique<Private>())
{
    d_->keys = std::move(keys);
    d_->told = std::move(told);
    const auto address = busAddress ? std::optional<QString>(QString::fromStdString(*busAddress)) : sessionBusAddress();
    // Without an address d_->bus stays empty, told is not called and the destructor has nothing to
    // disconnect.
    if (!address || address->isEmpty())
        return;
    if (start == Start::now)
        listen(*address);
    else
        new AfterNextPaint(this, [this, address = *address] { listen(address); });
}

void SettingsPortal::listen(const QString& address)
{
    d_->connectionName = uniqueConnectionName();
    // Stored even when connecting fails, so the destructor still removes the name from Qt's list.
    d_->bus = QDBusConnection::connectToBus(address, d_->connectionName);
    if (!d_->bus->isConnected())
        return;
    d_->listener = std::make_unique<PortalListener>([this](const QDBusMessage& message) {
        const auto arguments = message.arguments();
        if (arguments.size() != 3)
            return;
        const Key key{arguments[0].toString(), arguments[1].toString()};
        // The signal is not limited to the keys asked for, so other settings are dropped here.
        if (std::find(d_->keys.begin(), d_->keys.end(), key) == d_->keys.end())
            return;
        d_->changed.insert(key);
        d_->told(key, unwrapped(arguments[2]));
    });
    // Subscribed before the reads are sent: a change falling between a read and a later
    // subscription would be lost.
    d_->bus->connect(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("SettingChanged"), d_->listener.get(),
                     SLOT(settingChanged(QDBusMessage)));
    for (const Key& key : d_->keys) {
        auto read =
            QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("Read"));
        read << key.first << key.second;
        // The watcher is a child of this object, so no answer is delivered once the portal is
        // gone.
        auto* call = new QDBusPendingCallWatcher(d_->bus->asyncCall(read), this);
        connect(call, &QDBusPendingCallWatcher::finished, this, [this, key](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            // If a change to false was told while the read was under way, an answer of true is out
            // of date and is dropped.
            if (d_->changed.contains(key))
                return;
            const QDBusMessage reply = done->reply();
            // An error reply, or one without arguments, is told as nullopt, so the receiver learns
            // that the read gave no value.
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                d_->told(key, std::nullopt);
                return;
            }
            d_->told(key, unwrapped(reply.arguments().constFirst()));
        });
    }
}

SettingsPortal::~SettingsPortal()
{
    if (d_->bus) {
        // disconnectFromBus gives up only Qt's own reference, and the connection closes when the
        // last copy is gone, so the listener and the copy held here are released first.
        d_->listener.reset();
        d_->bus.reset();
        QDBusConnection::disconnectFromBus(d_->connectionName);
    }
}

} // namespace korvel::platform

#include "SettingsPortal.moc"
