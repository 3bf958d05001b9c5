#pragma once

#include "platform/concurrency/Clocks.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace korvel {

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
    // How far the clocks must move for the first pending sleeper to come due (zero when one is due already);
    // none while nobody sleeps.
    std::optional<Duration> timeToNextSleeper() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Runs the Qt event loop until no posted events remain (bounded), so awaiting tasks can proceed.
void drainEventLoop();

} // namespace korvel
