#include "platform/concurrency/Clocks.h"

#include "platform/concurrency/MainThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <array>
#include <coroutine>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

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

// Resumes the awaiting coroutine from the event loop once.
struct YieldAwaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const { resumeOnMainThread(handle); }
    void await_resume() const noexcept {}
};

struct TimerSleep {
    std::unique_ptr<QTimer> timer;
    std::coroutine_handle<> handle;
    bool done = false;
    bool cancelled = false;
};

// QTimer runs on CLOCK_MONOTONIC, which stops during suspend. Sleeps on the other clocks re-arm in short
// steps and compare against their own clock, so they end close to the deadline after a suspend or a jump.
int timerInterval(Duration remaining, ClockKind kind)
{
    const Duration cap = kind == ClockKind::uptime ? Duration(24h) : Duration(1s);
    const Duration step = std::min(remaining, cap);
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count());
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
        sleep_->timer = std::make_unique<QTimer>();
        QTimer* timer = sleep_->timer.get();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        std::weak_ptr<TimerSleep> weak = sleep_;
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
            s->done = true;
            // Resumed from the loop, not from inside the timer's own signal: the frame owns the timer.
            postToMainThread([weak] {
                if (auto resumed = weak.lock()) {
                    resumed->handle.resume();
                }
            });
        });
        timer->start(timerInterval(std::max(deadline_ - systemNow(kind_), Duration::zero()), kind_));
        callbackId_ = token_.onCancel([weak] {
            postToMainThread([weak] {
                auto s = weak.lock();
                if (!s || s->done) {
                    return;
                }
                s->done = true;
                s->cancelled = true;
                s->timer->stop();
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

std::size_t clockIndex(ClockKind kind)
{
    return static_cast<std::size_t>(kind);
}

Duration wallToDuration(Date date)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(date.secondsSinceReferenceDate));
}

// Counts events delivered on the main thread while installed on the application.
class EventCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent*) override
    {
        ++count;
        return false;
    }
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
        co_await YieldAwaiter{};
        checkCancellation(token);
        co_return;
    }
    co_await TimerSleepAwaiter(systemNow(kind) + duration, kind, token);
}

// ---- ManualClocks

struct ManualClocks::State {
    struct Sleeper {
        ClockKind kind = ClockKind::continuous;
        Duration deadline{};
        std::uint64_t sequence = 0;
        std::coroutine_handle<> handle;
        bool cancelled = false;
    };

    mutable std::mutex mutex;
    std::array<Duration, 3> now{};
    std::uint64_t nextSequence = 0;
    std::vector<std::shared_ptr<Sleeper>> sleepers;

    // Removes the sleeper that is due first within `window` from now and moves every clock (uptime only when
    // moveUptime) up to its deadline. Caller holds the mutex.
    std::shared_ptr<Sleeper> takeDue(Duration& window, bool moveUptime)
    {
        auto best = sleepers.end();
        Duration bestStep{};
        for (auto it = sleepers.begin(); it != sleepers.end(); ++it) {
            const Duration step = (*it)->deadline - now[clockIndex((*it)->kind)];
            if (step > window) {
                continue;
            }
            if (best == sleepers.end() || step < bestStep ||
                (step == bestStep && (*it)->sequence < (*best)->sequence)) {
                best = it;
                bestStep = step;
            }
        }
        if (best == sleepers.end()) {
            return nullptr;
        }
        const Duration step = std::max(bestStep, Duration::zero());
        moveBy(step, moveUptime);
        window -= step;
        auto sleeper = *best;
        sleepers.erase(best);
        return sleeper;
    }

    void moveBy(Duration d, bool moveUptime)
    {
        now[clockIndex(ClockKind::wall)] += d;
        now[clockIndex(ClockKind::continuous)] += d;
        if (moveUptime) {
            now[clockIndex(ClockKind::uptime)] += d;
        }
    }

    // Resumes due sleepers one at a time, in deadline order, letting each one's follow-up work run (and
    // schedule further sleeps) before the next is picked.
    static void run(const std::shared_ptr<State>& state, Duration window, bool moveUptime)
    {
        while (true) {
            std::shared_ptr<Sleeper> next;
            {
                std::lock_guard lock(state->mutex);
                next = state->takeDue(window, moveUptime);
                if (!next) {
                    state->moveBy(window, moveUptime);
                    break;
                }
            }
            next->handle.resume();
            drainEventLoop();
        }
        drainEventLoop();
    }
};

namespace {

// Sleepers still waiting when their clocks go away are kept here, never resumed: resuming would run task code
// whose owners may already be gone. Keeping them reachable keeps leak checkers quiet about the frames.
std::vector<std::shared_ptr<ManualClocks::State::Sleeper>>& abandonedSleepers()
{
    // Never destroyed, so the frames stay reachable through exit.
    static auto* sleepers = new std::vector<std::shared_ptr<ManualClocks::State::Sleeper>>();
    return *sleepers;
}

std::mutex& abandonedSleepersMutex()
{
    static std::mutex mutex;
    return mutex;
}

class ManualSleepAwaiter {
public:
    ManualSleepAwaiter(std::shared_ptr<ManualClocks::State> state, Duration duration, ClockKind kind,
                       CancellationToken token)
        : state_(std::move(state)), token_(std::move(token)), sleeper_(std::make_shared<ManualClocks::State::Sleeper>())
    {
        sleeper_->kind = kind;
        duration_ = duration;
    }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        {
            std::lock_guard lock(state_->mutex);
            sleeper_->handle = handle;
            sleeper_->deadline = state_->now[clockIndex(sleeper_->kind)] + duration_;
            sleeper_->sequence = state_->nextSequence++;
            state_->sleepers.push_back(sleeper_);
        }
        std::weak_ptr<ManualClocks::State> weakState = state_;
        std::weak_ptr<ManualClocks::State::Sleeper> weakSleeper = sleeper_;
        callbackId_ = token_.onCancel([weakState, weakSleeper] {
            auto state = weakState.lock();
            auto sleeper = weakSleeper.lock();
            if (!state || !sleeper) {
                return;
            }
            {
                std::lock_guard lock(state->mutex);
                auto it = std::find(state->sleepers.begin(), state->sleepers.end(), sleeper);
                if (it == state->sleepers.end()) {
                    return; // already resumed or abandoned
                }
                state->sleepers.erase(it);
                sleeper->cancelled = true;
            }
            resumeOnMainThread(sleeper->handle);
        });
    }

    void await_resume()
    {
        token_.removeCallback(callbackId_);
        if (sleeper_->cancelled) {
            throw CancellationError();
        }
    }

private:
    std::shared_ptr<ManualClocks::State> state_;
    CancellationToken token_;
    std::shared_ptr<ManualClocks::State::Sleeper> sleeper_;
    Duration duration_{};
    std::uint64_t callbackId_ = 0;
};

} // namespace

ManualClocks::ManualClocks() : state_(std::make_shared<State>())
{
    // Fixed, arbitrary starting points: 2026-01-01T00:00:00Z, and monotonic clocks well above zero.
    state_->now[clockIndex(ClockKind::wall)] = wallToDuration(Date::fromUnixSeconds(1767225600.0));
    state_->now[clockIndex(ClockKind::uptime)] = 1000s;
    state_->now[clockIndex(ClockKind::continuous)] = 1000s;
}

ManualClocks::~ManualClocks()
{
    std::vector<std::shared_ptr<State::Sleeper>> pending;
    {
        std::lock_guard lock(state_->mutex);
        pending.swap(state_->sleepers);
    }
    std::lock_guard lock(abandonedSleepersMutex());
    auto& parked = abandonedSleepers();
    parked.insert(parked.end(), pending.begin(), pending.end());
}

Date ManualClocks::wallNow() const
{
    std::lock_guard lock(state_->mutex);
    const auto wall = state_->now[clockIndex(ClockKind::wall)];
    return Date::fromReferenceSeconds(std::chrono::duration<double>(wall).count());
}

Duration ManualClocks::uptime() const
{
    std::lock_guard lock(state_->mutex);
    return state_->now[clockIndex(ClockKind::uptime)];
}

Duration ManualClocks::continuousNow() const
{
    std::lock_guard lock(state_->mutex);
    return state_->now[clockIndex(ClockKind::continuous)];
}

Task<void> ManualClocks::sleep(Duration duration, ClockKind kind, CancellationToken token)
{
    checkCancellation(token);
    if (duration <= Duration::zero()) {
        co_await YieldAwaiter{};
        checkCancellation(token);
        co_return;
    }
    co_await ManualSleepAwaiter(state_, duration, kind, token);
}

void ManualClocks::advance(Duration d)
{
    auto state = state_; // resumed code may drop these clocks
    // Work already queued may start sleeps that belong to this window.
    drainEventLoop();
    State::run(state, std::max(d, Duration::zero()), true);
}

void ManualClocks::suspend(Duration d)
{
    auto state = state_;
    drainEventLoop();
    {
        std::lock_guard lock(state->mutex);
        state->moveBy(std::max(d, Duration::zero()), false);
    }
    // On wake-up every sleeper that came due during the suspend fires at once, seeing the final time.
    State::run(state, Duration::zero(), false);
}

void ManualClocks::setWallNow(Date date)
{
    auto state = state_;
    drainEventLoop();
    {
        std::lock_guard lock(state->mutex);
        state->now[clockIndex(ClockKind::wall)] = wallToDuration(date);
    }
    State::run(state, Duration::zero(), false);
}

std::size_t ManualClocks::pendingSleepers() const
{
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

// ---- event loop

void drainEventLoop()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !isMainThread()) {
        return;
    }
    EventCounter counter;
    app->installEventFilter(&counter);
    // Bounded, so a task that re-posts itself forever cannot hang the caller.
    for (int round = 0; round < 10000; ++round) {
        counter.count = 0;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (counter.count == 0) {
            break;
        }
    }
    app->removeEventFilter(&counter);
}

} // namespace korvel
