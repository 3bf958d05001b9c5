#include "platform/power/LogindSleepWatcher.h"

#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/log/Logger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <chrono>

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

// Pauses before a refused lock is asked for again: doubling from the first to the last.
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLastRetry{60};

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
    QDBusServiceWatcher* owner = nullptr;
    std::chrono::seconds nextRetry = kFirstRetry;
    std::optional<TaskHandle> retry;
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
    // A lock is a descriptor logind watches: when logind restarts, the one we hold means nothing to the new one.
    d_->owner = new QDBusServiceWatcher(kService, d_->bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(d_->owner, &QDBusServiceWatcher::serviceOwnerChanged, this, &LogindSleepWatcher::logindOwnerChanged);
    takeDelayLock();
}

LogindSleepWatcher::~LogindSleepWatcher()
{
    if (d_->retry)
        d_->retry->cancel();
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
        // An answer of an earlier round (a sleep, a wake or a new logind came since) is let go; that round asks
        // again itself.
        if (round != d_->round)
            return;
        if (reply.isError() || !reply.value().isValid()) {
            sleepLog().error("no delay lock for sleep: the tunnel may not pause before the machine sleeps");
            retryDelayLockLater();
            return;
        }
        if (d_->asleep || d_->lock)
            return;
        d_->lock = reply.value();
        d_->nextRetry = kFirstRetry;
    });
}

void LogindSleepWatcher::retryDelayLockLater()
{
    if (d_->retry)
        d_->retry->cancel();
    const auto pause = d_->nextRetry;
    d_->nextRetry = std::min(d_->nextRetry * 2, kLastRetry);
    QPointer<LogindSleepWatcher> self(this);
    const std::uint64_t round = d_->round;
    d_->retry = TaskHandle::start([self, pause, round](CancellationToken token) -> Task<void> {
        co_await Clocks::shared().sleep(pause, ClockKind::uptime, token);
        if (self && self->d_->round == round && !self->d_->asleep)
            self->takeDelayLock();
    });
}

void LogindSleepWatcher::logindOwnerChanged(const QString&, const QString&, const QString& newOwner)
{
    ++d_->round;
    d_->lock.reset();
    if (d_->retry)
        d_->retry->cancel();
    d_->retry.reset();
    d_->nextRetry = kFirstRetry;
    // The old logind's wake will never come; the machine runs, or the new logind would not be starting.
    if (d_->asleep) {
        d_->asleep = false;
        if (d_->woke)
            d_->woke();
    }
    if (!newOwner.isEmpty())
        takeDelayLock();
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
