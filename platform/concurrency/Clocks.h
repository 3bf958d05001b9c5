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

    Task<void> sleep(Duration duration, CancellationToken token)
    {
        return sleep(duration, ClockKind::continuous, token);
    }

    // The process-wide clocks; replaceable in tests.
    static Clocks& shared();
    static void setShared(std::shared_ptr<Clocks> clocks);
    // The installed clocks as a pointer, so a test can put them back afterwards.
    static std::shared_ptr<Clocks> sharedPointer();
};

// Sleeps on the continuous and wall clocks with one timerfd each, set for the deadline on that very clock
// (CLOCK_BOOTTIME counts suspend; CLOCK_REALTIME also wakes when the clock is set), so a long sleep wakes the
// loop once.
class SystemClocks final : public Clocks {
public:
    Date wallNow() const override;
    Duration uptime() const override;
    Duration continuousNow() const override;
    Task<void> sleep(Duration duration, ClockKind kind, CancellationToken token) override;
    using Clocks::sleep;
};

} // namespace korvel
