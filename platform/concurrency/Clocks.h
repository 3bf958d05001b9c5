#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/types/Date.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace korvel {

enum class ClockKind {
    wall,       // calendar time; may jump
    uptime,     // monotonic, does not count time suspended
    continuous, // monotonic, counts time suspended
};

// The three clocks and sleeps on them. The real implementation uses timers; tests use ManualClocks.
class Clocks {
public:
    virtual ~Clocks() = default;

    virtual Date wallNow() const = 0;
    virtual Duration uptime() const = 0;
    virtual Duration continuousNow() const = 0;
    // Resumes on the main thread once the clock has advanced by duration. Throws CancellationError when the
    // token is (or becomes) cancelled; a zero or negative duration still yields to the event loop once.
    virtual Task<void> sleep(Duration duration, ClockKind kind, CancellationToken token) = 0;

    Task<void> sleep(Duration duration, CancellationToken token) { return sleep(duration, ClockKind::continuous, token); }

    // The process-wide clocks; replaceable in tests.
    static Clocks& shared();
    static void setShared(std::shared_ptr<Clocks> clocks);
    // The installed clocks as a pointer, so a test can put them back afterwards.
    static std::shared_ptr<Clocks> sharedPointer();
};

class SystemClocks final : public Clocks {
public:
    Date wallNow() const override;
    Duration uptime() const override;
    Duration continuousNow() const override;
    Task<void> sleep(Duration duration, ClockKind kind, CancellationToken token) override;
    using Clocks::sleep;
};

// Virtual time. advance(d) moves every clock forward and resumes sleepers whose deadline has come, in
// deadline order (first come first for equal deadlines), draining the event loop after each resume, so
// sleeps started by resumed tasks inside the window fire too. Each resumed sleeper sees the clocks at its
// own deadline. A cancelled sleep leaves the queue at once and throws CancellationError when the loop runs.
// Starts at 2026-01-01T00:00:00Z wall time and 1000 s on both monotonic clocks. Main thread only, except
// that tokens may be cancelled from any thread. Sleepers still pending when the clocks are destroyed are
// never resumed.
class ManualClocks final : public Clocks {
public:
    ManualClocks();
    ~ManualClocks() override;

    Date wallNow() const override;
    Duration uptime() const override;
    Duration continuousNow() const override;
    Task<void> sleep(Duration duration, ClockKind kind, CancellationToken token) override;
    using Clocks::sleep;

    void advance(Duration d);
    // Models a system suspend: wall and continuous time move on, uptime does not. On wake-up the sleepers
    // that came due fire in deadline order, all seeing the final time.
    void suspend(Duration d);
    // Sets the wall clock (forward or back) and fires wall sleepers that are now due.
    void setWallNow(Date date);
    std::size_t pendingSleepers() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Runs the Qt event loop until no posted events remain (bounded), so awaiting tasks can proceed.
void drainEventLoop();

} // namespace korvel
