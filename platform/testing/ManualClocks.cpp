#include "platform/testing/ManualClocks.h"

#include "platform/concurrency/MainThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <algorithm>
#include <array>
#include <coroutine>
#include <mutex>
#include <utility>
#include <vector>

namespace korvel {

using namespace std::chrono_literals;

namespace {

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
        co_await MainThreadYield{};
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

std::optional<Duration> ManualClocks::timeToNextSleeper() const
{
    std::lock_guard lock(state_->mutex);
    std::optional<Duration> next;
    for (const auto& sleeper : state_->sleepers) {
        const Duration step = std::max(sleeper->deadline - state_->now[clockIndex(sleeper->kind)], Duration::zero());
        if (!next || step < *next) {
            next = step;
        }
    }
    return next;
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
