/*
 * Keeps the process-wide admission flag and timer count that the run template relies on, both
 * behind one mutex since callers and worker threads touch them.
 */
#include "shared/credentials/BoundedLegacyCredentialOperation.h"

#include <algorithm>
#include <mutex>

namespace korvel {

namespace {
struct SharedState {
    std::mutex lock;
    bool workerActive = false;
    std::int64_t scheduledTimers = 0;
};
SharedState& sharedState()
{
    static SharedState state;
    return state;
}
} // namespace

bool BoundedLegacyCredentialOperation::admit()
{
    auto& s = sharedState();
    std::lock_guard guard(s.lock);
    // Test and set share one lock, so two simultaneous callers cannot both be admitted.
    if (s.workerActive)
        return false;
    s.workerActive = true;
    return true;
}

void BoundedLegacyCredentialOperation::workerEnded()
{
    // Called by the worker once its operation returns, not at the time-out, so a timed-out call
    // still blocks the next one.
    auto& s = sharedState();
    std::lock_guard guard(s.lock);
    s.workerActive = false;
}

void BoundedLegacyCredentialOperation::timerScheduled()
{
    auto& s = sharedState();
    std::lock_guard guard(s.lock);
    ++s.scheduledTimers;
}

void BoundedLegacyCredentialOperation::timerRetired()
{
    auto& s = sharedState();
    std::lock_guard guard(s.lock);
    // Stops at zero, so the count cannot turn negative.
    s.scheduledTimers = std::max<std::int64_t>(s.scheduledTimers - 1, 0);
}

bool BoundedLegacyCredentialOperation::workerActive()
{
    auto& s = sharedState();
    std::lock_guard guard(s.lock);
    return s.workerActive;
}

std::int64_t BoundedLegacyCredentialOperation::scheduledTimers()
{
    auto& s = sharedState();
    std::lock_guard guard(s.lock);
    return s.scheduledTimers;
}

} // namespace korvel
