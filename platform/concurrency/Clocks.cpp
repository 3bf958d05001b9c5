#include "platform/concurrency/Clocks.h"

#include "platform/concurrency/MainThread.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <utility>

namespace korvel {

using namespace std::chrono_literals;

namespace {

std::mutex& sharedClocksMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Clocks>& sharedClocksSlot()
{
    static std::shared_ptr<Clocks> clocks;
    return clocks;
}

Duration readClock(clockid_t id)
{
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Duration systemNow(ClockKind kind)
{
    switch (kind) {
    case ClockKind::wall:
        return std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch());
    case ClockKind::uptime:
        return readClock(CLOCK_MONOTONIC);
    case ClockKind::continuous:
        return readClock(CLOCK_BOOTTIME);
    }
    return Duration::zero();
}

struct TimerSleep {
    // A deadline timer on the sleep's own clock (a timerfd), or a QTimer for the uptime clock and where no
    // timerfd can be had.
    std::unique_ptr<QSocketNotifier> notifier;
    int fd = -1;
    std::unique_ptr<QTimer> timer;
    std::coroutine_handle<> handle;
    bool done = false;
    bool cancelled = false;

    TimerSleep() = default;
    TimerSleep(const TimerSleep&) = delete;
    TimerSleep& operator=(const TimerSleep&) = delete;
    ~TimerSleep()
    {
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }

    void stop()
    {
        if (notifier)
            notifier->setEnabled(false);
        if (timer)
            timer->stop();
    }
};

// QTimer runs on CLOCK_MONOTONIC, which stops during suspend. Where no timerfd can be had, sleeps on the other
// clocks re-arm in short steps and compare against their own clock, so they still end close to the deadline.
int timerInterval(Duration remaining, ClockKind kind)
{
    const Duration cap = kind == ClockKind::uptime ? Duration(24h) : Duration(1s);
    const Duration step = std::min(remaining, cap);
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count());
}

// Sets the timerfd to fire once at the deadline on its clock. A wall-clock timer is also woken when the clock is
// set, so its caller can look again.
bool setDeadline(int fd, Duration deadline, ClockKind kind)
{
    const auto at =
        std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline), std::chrono::nanoseconds(1));
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(at.count() / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(at.count() % 1000000000);
    const int flags = TFD_TIMER_ABSTIME | (kind == ClockKind::wall ? TFD_TIMER_CANCEL_ON_SET : 0);
    return ::timerfd_settime(fd, flags, &when, nullptr) == 0;
}

void finishSleep(const std::weak_ptr<TimerSleep>& weak)
{
    auto s = weak.lock();
    if (!s || s->done)
        return;
    s->done = true;
    s->stop();
    // Resumed from the loop, not from inside the timer's own signal: the frame owns the timer.
    postToMainThread([weak] {
        if (auto resumed = weak.lock()) {
            resumed->handle.resume();
        }
    });
}

// The continuous and wall clocks: one kernel timer set for the deadline on that very clock, so the loop wakes
// once, at the deadline, suspend and clock changes included.
bool armDeadlineTimer(const std::shared_ptr<TimerSleep>& sleep, Duration deadline, ClockKind kind)
{
    if (kind == ClockKind::uptime)
        return false;
    const int fd =
        ::timerfd_create(kind == ClockKind::continuous ? CLOCK_BOOTTIME : CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return false;
    if (!setDeadline(fd, deadline, kind)) {
        ::close(fd);
        return false;
    }
    sleep->fd = fd;
    sleep->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    std::weak_ptr<TimerSleep> weak = sleep;
    QObject::connect(sleep->notifier.get(), &QSocketNotifier::activated, sleep->notifier.get(), [weak, deadline, kind] {
        auto s = weak.lock();
        if (!s || s->done)
            return;
        std::uint64_t expirations = 0;
        if (::read(s->fd, &expirations, sizeof expirations) < 0 && errno == EAGAIN)
            return;
        // Fired, or the wall clock was set: the deadline holds on the clock as it reads now.
        if (deadline > systemNow(kind) && setDeadline(s->fd, deadline, kind))
            return;
        finishSleep(weak);
    });
    return true;
}

class TimerSleepAwaiter {
public:
    TimerSleepAwaiter(Duration deadline, ClockKind kind, CancellationToken token)
        : deadline_(deadline), kind_(kind), token_(std::move(token)), sleep_(std::make_shared<TimerSleep>())
    {
    }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        sleep_->handle = handle;
        std::weak_ptr<TimerSleep> weak = sleep_;
        if (!armDeadlineTimer(sleep_, deadline_, kind_)) {
            sleep_->timer = std::make_unique<QTimer>();
            QTimer* timer = sleep_->timer.get();
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
            const Duration deadline = deadline_;
            const ClockKind kind = kind_;
            QObject::connect(timer, &QTimer::timeout, timer, [weak, deadline, kind] {
                auto s = weak.lock();
                if (!s || s->done) {
                    return;
                }
                const Duration remaining = deadline - systemNow(kind);
                if (remaining > Duration::zero()) {
                    s->timer->start(timerInterval(remaining, kind));
                    return;
                }
                finishSleep(weak);
            });
            timer->start(timerInterval(std::max(deadline_ - systemNow(kind_), Duration::zero()), kind_));
        }
        callbackId_ = token_.onCancel([weak] {
            postToMainThread([weak] {
                auto s = weak.lock();
                if (!s || s->done) {
                    return;
                }
                s->done = true;
                s->cancelled = true;
                s->stop();
                s->handle.resume();
            });
        });
    }

    void await_resume()
    {
        token_.removeCallback(callbackId_);
        if (sleep_->cancelled) {
            throw CancellationError();
        }
    }

private:
    Duration deadline_;
    ClockKind kind_;
    CancellationToken token_;
    std::shared_ptr<TimerSleep> sleep_;
    std::uint64_t callbackId_ = 0;
};

} // namespace

// ---- Clocks

void Clocks::setShared(std::shared_ptr<Clocks> clocks)
{
    std::shared_ptr<Clocks> previous; // destroyed outside the lock
    std::lock_guard lock(sharedClocksMutex());
    previous = std::exchange(sharedClocksSlot(), std::move(clocks));
}

std::shared_ptr<Clocks> Clocks::sharedPointer()
{
    std::lock_guard lock(sharedClocksMutex());
    auto& slot = sharedClocksSlot();
    if (!slot) {
        slot = std::make_shared<SystemClocks>();
    }
    return slot;
}

namespace {

// What Clocks::shared() returns: one object for the life of the process that forwards each call to the
// clocks installed at that moment, holding them for the call (a sleep holds them until it ends). A thread
// may keep the reference while another installs new clocks.
class InstalledClocks final : public Clocks {
public:
    Date wallNow() const override { return Clocks::sharedPointer()->wallNow(); }
    Duration uptime() const override { return Clocks::sharedPointer()->uptime(); }
    Duration continuousNow() const override { return Clocks::sharedPointer()->continuousNow(); }
    Task<void> sleep(Duration duration, ClockKind kind, CancellationToken token) override
    {
        auto clocks = Clocks::sharedPointer();
        auto sleeping = clocks->sleep(duration, kind, std::move(token));
        co_await sleeping;
    }
    using Clocks::sleep;
};

} // namespace

Clocks& Clocks::shared()
{
    // Never destroyed: workers may read the clocks while static objects go away.
    static auto* installed = new InstalledClocks();
    return *installed;
}

// ---- SystemClocks

Date SystemClocks::wallNow() const
{
    return Date::fromUnixSeconds(std::chrono::duration<double>(systemNow(ClockKind::wall)).count());
}

Duration SystemClocks::uptime() const
{
    return systemNow(ClockKind::uptime);
}

Duration SystemClocks::continuousNow() const
{
    return systemNow(ClockKind::continuous);
}

Task<void> SystemClocks::sleep(Duration duration, ClockKind kind, CancellationToken token)
{
    checkCancellation(token);
    if (duration <= Duration::zero()) {
        co_await MainThreadYield{};
        checkCancellation(token);
        co_return;
    }
    co_await TimerSleepAwaiter(systemNow(kind) + duration, kind, token);
}

} // namespace korvel
