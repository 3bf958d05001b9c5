#pragma once

#include "app/vpn/ConnectionState.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/types/Date.h"
#include "platform/vpn/VPNService.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace korvel {

namespace platform {
class UserDefaults;
}

// The controller's pause: its end, the timer that ends it and the stored end that outlives the run (so the host and
// the next launch keep it). A timer counts only while its generation is the current one: every clear, every end and
// every new timer raises it. Main thread; the preferences must outlive it.
class PauseSchedule {
public:
    // The longest pause, also for a stored end still ahead at launch.
    static constexpr double longestSeconds = 7200;

    explicit PauseSchedule(platform::UserDefaults& defaults) : defaults_(defaults) {}
    PauseSchedule(const PauseSchedule&) = delete;
    PauseSchedule& operator=(const PauseSchedule&) = delete;

    // The end of the pause in force, none without one.
    const std::optional<Date>& until() const { return until_; }
    // The state to publish for a connection status: never connected, which only a proven tunnel gets; paused
    // while a pause lies ahead; disconnected for unknown values.
    ConnectionState connectionState(platform::VPNStatus status) const;

    // A pause begins: a running timer is cancelled, and the end is in force and stored.
    void begin(Date end);
    // Ends a pause: its timer (cancelled), its end and the stored end.
    void clear();
    // The timer ran out, or a launch found the stored end past: the end and the stored end go, and a timer still
    // running finds its generation moved on.
    void ended();

    // The stored end; one more than two hours ahead is removed and none returned, one in the past is returned as
    // it is.
    std::optional<Date> stored();
    // A stored end the launch shows again is in force, without a timer of its own yet.
    void adopt(Date end) { until_ = end; }
    // The launch restore's: a stored pause still ahead in force again (else its stored end removed).
    std::optional<Date> resumeStored();
    // The stored end alone goes (the launch found no session to resume the pause under).
    void forgetStored();

    // Replaces the running timer with `timer`, started with its generation; the timer checks isCurrent() when it
    // wakes.
    void arm(std::function<Task<void>(std::uint64_t generation, CancellationToken token)> timer);
    std::uint64_t generation() const { return generation_; }
    bool isCurrent(std::uint64_t generation) const { return generation == generation_; }
    // The running timer; an invalid handle when none runs.
    const TaskHandle& timer() const { return timer_; }

private:
    platform::UserDefaults& defaults_;
    std::uint64_t generation_ = 0;
    TaskHandle timer_;
    std::optional<Date> until_;
};

} // namespace korvel
