#include "platform/power/LogindSleepWatcher.h"

#include "platform/log/Logger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QPointer>

#include <atomic>

namespace korvel::platform {
namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

QString uniqueConnectionName()
{
    static std::atomic<int> next{0};
    return QStringLiteral("korvel-logind-%1").arg(next.fetch_add(1));
}

const Logger& sleepLog()
{
    static const Logger log("com.korvel.vpn", "sleep");
    return log;
}

} // namespace

struct LogindSleepWatcher::Private {
    SleepHandler sleeping;
    WakeHandler woke;
    QString connectionName;
    QDBusConnection bus{QString()};
    // The delay lock: logind waits for it to be closed before the machine sleeps.
    std::optional<QDBusUnixFileDescriptor> lock;
    // Moves at every sleep and wake, so a lock request or a `done` of an earlier round changes nothing.
    std::uint64_t round = 0;
    bool asleep = false;
};

LogindSleepWatcher::LogindSleepWatcher(SleepHandler sleeping, WakeHandler woke, std::optional<std::string> busAddress)
    : d_(std::make_unique<Private>())
{
    d_->sleeping = std::move(sleeping);
    d_->woke = std::move(woke);
    d_->connectionName = uniqueConnectionName();
    d_->bus = busAddress ? QDBusConnection::connectToBus(QString::fromStdString(*busAddress), d_->connectionName)
                         : QDBusConnection::connectToBus(QDBusConnection::SystemBus, d_->connectionName);
    d_->bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    takeDelayLock();
}

LogindSleepWatcher::~LogindSleepWatcher()
{
    const auto name = d_->connectionName;
    d_.reset();
    QDBusConnection::disconnectFromBus(name);
}

bool LogindSleepWatcher::holdsDelayLock() const
{
    return d_->lock.has_value();
}

void LogindSleepWatcher::takeDelayLock()
{
    if (!d_->bus.isConnected() || d_->lock)
        return;
    auto message = QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("Inhibit"));
    message << QStringLiteral("sleep") << QStringLiteral("korvelVPN")
            << QStringLiteral("Pausing the VPN tunnel before sleep") << QStringLiteral("delay");
    auto* call = new QDBusPendingCallWatcher(d_->bus.asyncCall(message), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, round = d_->round](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
        if (reply.isError() || !reply.value().isValid()) {
            sleepLog().error("no delay lock for sleep: the tunnel may not pause before the machine sleeps");
            return;
        }
        // A lock asked for before a sleep began is let go at once; the wake asks again.
        if (round != d_->round || d_->asleep || d_->lock)
            return;
        d_->lock = reply.value();
    });
}

void LogindSleepWatcher::prepareForSleep(bool start)
{
    const std::uint64_t round = ++d_->round;
    d_->asleep = start;
    if (!start) {
        d_->lock.reset();
        if (d_->woke)
            d_->woke();
        takeDelayLock();
        return;
    }
    if (!d_->sleeping) {
        d_->lock.reset();
        return;
    }
    QPointer<LogindSleepWatcher> self(this);
    d_->sleeping([self, round] {
        if (self && self->d_->round == round)
            self->d_->lock.reset();
    });
}

} // namespace korvel::platform
