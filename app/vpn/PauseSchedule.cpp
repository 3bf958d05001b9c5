/*
 * Keeps the end of a pause in memory and, as seconds since 1970, in the preferences, next to the
 * timer and a generation number that tells the current timer from older ones. begin() sets both
 * ends and arm() starts the timer; clear() and ended() remove both. resumeStored() brings a stored
 * end back into force if it is still ahead.
 */
#include "app/vpn/PauseSchedule.h"

#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/credentials/PreferenceList.h"

#include <utility>
#include <variant>

namespace korvel {

using platform::VPNStatus;

ConnectionState PauseSchedule::connectionState(VPNStatus status) const
{
    switch (status) {
    case VPNStatus::disconnecting:
        return ConnectionState::disconnecting();
    case VPNStatus::invalid:
    case VPNStatus::disconnected:
        // Compared with the wall clock on each call, so a pause already past shows as disconnected
        // even before ended() has run.
        if (until_ && *until_ > Clocks::shared().wallNow())
            return ConnectionState::paused(*until_);
        return ConnectionState::disconnected();
    case VPNStatus::connecting:
    case VPNStatus::connected:
    case VPNStatus::reasserting:
        return ConnectionState::connecting();
    }
    return ConnectionState::disconnected();
}

void PauseSchedule::begin(Date end)
{
    if (timer_.isValid())
        timer_.cancel();
    until_ = end;
    defaults_.set(preferences::pausedUntil.key, end.timeIntervalSince1970());
}

void PauseSchedule::clear()
{
    ++generation_;
    if (timer_.isValid())
        timer_.cancel();
    timer_ = TaskHandle();
    until_.reset();
    defaults_.removeObject(preferences::pausedUntil.key);
}

void PauseSchedule::ended()
{
    // Unlike clear(), no cancel() is called here; raising the generation is what retires the
    // timer.
    ++generation_;
    timer_ = TaskHandle();
    until_.reset();
    defaults_.removeObject(preferences::pausedUntil.key);
}

std::optional<Date> PauseSchedule::stored()
{
    const auto value = defaults_.object(preferences::pausedUntil.key);
    double seconds = 0;
    if (value) {
        if (const auto* d = std::get_if<double>(&value->value))
            seconds = *d;
        else if (const auto* i = std::get_if<std::int64_t>(&value->value))
            seconds = static_cast<double>(*i);
    }
    // Written as a negated test so that NaN is refused too, along with zero, negative, absent and
    // non-numeric values.
    if (!(seconds > 0))
        return std::nullopt;
    const Date end = Date::fromUnixSeconds(seconds);
    // An end 7200 seconds ahead is kept; one 7201 seconds ahead is removed.
    if (end.timeIntervalSince(Clocks::shared().wallNow()) > longestSeconds) {
        defaults_.removeObject(preferences::pausedUntil.key);
        return std::nullopt;
    }
    return end;
}

std::optional<Date> PauseSchedule::resumeStored()
{
    // An end equal to the present moment counts as past.
    if (const auto end = stored(); end && *end > Clocks::shared().wallNow()) {
        until_ = *end;
        return end;
    }
    defaults_.removeObject(preferences::pausedUntil.key);
    return std::nullopt;
}

void PauseSchedule::forgetStored()
{
    defaults_.removeObject(preferences::pausedUntil.key);
}

void PauseSchedule::arm(std::function<Task<void>(std::uint64_t generation, CancellationToken token)> timer)
{
    if (timer_.isValid())
        timer_.cancel();
    // The timer gets its own copy of the number. If it is armed as 5 and clear() then makes it 6,
    // isCurrent(5) is false when the timer wakes.
    const std::uint64_t armed = ++generation_;
    timer_ = TaskHandle::start(
        [timer = std::move(timer), armed](CancellationToken token) -> Task<void> { return timer(armed, token); });
}

} // namespace korvel
