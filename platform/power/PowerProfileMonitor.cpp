/*
 * Learns the daemon's active profile with one asynchronous query and then follows its change
 * signals, on a bus connection of its own. Replies and signals both end in setProfile(), which
 * stores the value and tells listeners. The installed monitor also publishes it as an atomic
 * number, so other threads can read it without touching the object. A mutex keeps that number in
 * step with which monitor is installed.
 */
#include "platform/power/PowerProfileMonitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

#include <atomic>
#include <mutex>

namespace korvel::platform {
namespace {

struct DaemonName {
    QString service;
    QString path;
};
// The older name first: every daemon that has the newer one keeps the older too.
const DaemonName kNames[] = {
    {QStringLiteral("net.hadess.PowerProfiles"), QStringLiteral("/net/hadess/PowerProfiles")},
    {QStringLiteral("org.freedesktop.UPower.PowerProfiles"), QStringLiteral("/org/freedesktop/UPower/PowerProfiles")},
};
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kActiveProfile = QStringLiteral("ActiveProfile");
constexpr int kCallTimeoutMs = 5000;

// QtDBus hands out the existing connection for a name already in use, so monitors sharing a name
// would lose the bus together when one of them disconnects.
QString uniqueConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("korvel-power-profile-%1").arg(counter.fetch_add(1));
}

// -1 unknown, else whether power-saver is on; written on the main thread, read anywhere.
std::atomic<int> systemPowerSaverState{-1};
std::mutex systemMutex;
// Changed on the main thread only; the lock orders them with the answers' writes of the state.
PowerProfileMonitor* installed = nullptr;
// Made by the first system() call that finds nothing installed, then kept to take over again when
// a test's monitor goes.
PowerProfileMonitor* own = nullptr;

// No profile gives -1, "power-saver" 1 and any other, such as "balanced", 0; systemPowerSaver()
// turns the number back.
int powerSaverState(const std::optional<std::string>& profile)
{
    return profile ? (*profile == "power-saver" ? 1 : 0) : -1;
}

} // namespace

struct PowerProfileMonitor::Private {
    QString connectionName;
    QDBusConnection bus{QString()};
    std::optional<std::string> profile;
    // A change signalled before an answer arrived is newer than the answer.
    bool signalled = false;
};

PowerProfileMonitor::PowerProfileMonitor(std::optional<std::string> busAddress) : d_(std::make_unique<Private>())
{
    d_->connectionName = uniqueConnectionName();
    d_->bus = busAddress ? QDBusConnection::connectToBus(QString::fromStdString(*busAddress), d_->connectionName)
                         : QDBusConnection::connectToBus(QDBusConnection::SystemBus, d_->connectionName);
    if (!d_->bus.isConnected())
        return;
    // Subscribing comes before asking, so a change made while the query is under way is not
    // missed.
    for (const auto& name : kNames)
        d_->bus.connect(name.service, name.path, kProperties, QStringLiteral("PropertiesChanged"), this,
                        SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    ask(0);
}

PowerProfileMonitor::~PowerProfileMonitor()
{
    {
        // Another monitor's state replaces this one's under the lock, so readers do not go on
        // seeing the answer of a monitor that is gone.
        std::lock_guard lock(systemMutex);
        if (installed == this) {
            installed = own == this ? nullptr : own;
            systemPowerSaverState = installed ? powerSaverState(installed->activeProfile()) : -1;
        }
    }
    // The name is copied out because d_ owns it, and d_ goes first so that its handle is released
    // before the connection is closed.
    const auto name = d_->connectionName;
    d_.reset();
    QDBusConnection::disconnectFromBus(name);
}

void PowerProfileMonitor::ask(int nameIndex)
{
    const auto& name = kNames[nameIndex];
    auto message = QDBusMessage::createMethodCall(name.service, name.path, kProperties, QStringLiteral("Get"));
    message << name.service << kActiveProfile;
    // The watcher is a child of this monitor, so a reply still pending at destruction calls
    // nothing.
    auto* call = new QDBusPendingCallWatcher(d_->bus.asyncCall(message, kCallTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, nameIndex](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusMessage reply = done->reply();
        // This ends the whole chain: the second name is not tried either.
        if (d_->signalled)
            return;
        // A missing service or a timeout moves on from index 0 to 1; after a failure at 1 the
        // profile stays as it was.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            if (nameIndex + 1 < static_cast<int>(std::size(kNames)))
                ask(nameIndex + 1);
            return;
        }
        // Properties.Get wraps the value in a D-Bus variant, which has to be unpacked before its
        // type can be checked.
        const auto value = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
        if (value.metaType() == QMetaType::fromType<QString>())
            setProfile(value.toString().toStdString());
    });
}

void PowerProfileMonitor::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                            const QStringList& invalidated)
{
    if (interface != kNames[0].service && interface != kNames[1].service)
        return;
    if (const auto it = changed.find(kActiveProfile);
        it != changed.end() && it->metaType() == QMetaType::fromType<QString>()) {
        d_->signalled = true;
        setProfile(it->toString().toStdString());
    } else if (invalidated.contains(kActiveProfile)) {
        // The signal says that the value changed but not to what. The flag must be cleared first,
        // or the reply to this new query would be dropped as outdated.
        d_->signalled = false;
        ask(0);
    }
}

void PowerProfileMonitor::setProfile(std::optional<std::string> profile)
{
    // A daemon reachable under both names may announce one change twice; the repeat stops here.
    if (profile == d_->profile)
        return;
    d_->profile = std::move(profile);
    {
        std::lock_guard lock(systemMutex);
        if (installed == this)
            systemPowerSaverState = powerSaverState(d_->profile);
    }
    // Emitted after the lock is released, so a slot may call setSystem(), which takes the same
    // mutex, and already finds the new state published.
    emit activeProfileChanged();
}

std::optional<std::string> PowerProfileMonitor::activeProfile() const
{
    return d_->profile;
}

PowerProfileMonitor& PowerProfileMonitor::system()
{
    if (!installed) {
        if (!own)
            own = new PowerProfileMonitor();
        // Picks `own`, as no other monitor is given. It takes the lock itself, so system() must
        // not hold it here.
        setSystem(nullptr);
    }
    return *installed;
}

void PowerProfileMonitor::setSystem(PowerProfileMonitor* monitor)
{
    std::lock_guard lock(systemMutex);
    installed = monitor ? monitor : own;
    systemPowerSaverState = installed ? powerSaverState(installed->activeProfile()) : -1;
}

std::optional<bool> PowerProfileMonitor::systemPowerSaver()
{
    const int state = systemPowerSaverState.load();
    return state < 0 ? std::nullopt : std::optional<bool>(state == 1);
}

} // namespace korvel::platform
