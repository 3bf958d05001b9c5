/*
 * Counts sleeps, wakes and wake probes in memory under one lock and reports them as text fields,
 * along with a stop reason that starts from the keychain's stored value.
 */
#include "extension/provider/TunnelLifecycleCounters.h"

#include "shared/credentials/KorvelCredentialStore.h"

#include <mutex>

namespace korvel {

TunnelLifecycleCounters::TunnelLifecycleCounters()
    : lastStopReason_(KorvelCredentialStore::keychain().string(lastStopReasonKey).value_or("none"))
{
}

void TunnelLifecycleCounters::noteSleep()
{
    std::lock_guard guard(lock_);
    ++sleepCount_;
}

void TunnelLifecycleCounters::noteWake()
{
    std::lock_guard guard(lock_);
    ++wakeCount_;
}

void TunnelLifecycleCounters::noteWakeProbeSuccess()
{
    std::lock_guard guard(lock_);
    ++wakeProbeSuccessCount_;
}

void TunnelLifecycleCounters::noteWakeProbeTimeout()
{
    std::lock_guard guard(lock_);
    ++wakeProbeTimeoutCount_;
}

// Replaces only the copy in memory that diagnosticFields reports; the keychain item read by the
// constructor is not written here.
void TunnelLifecycleCounters::setLastStopReason(const std::string& code)
{
    std::lock_guard guard(lock_);
    lastStopReason_ = code;
}

DiagnosticFields TunnelLifecycleCounters::diagnosticFields() const
{
    // Holding the lock over the whole list makes the five values a snapshot of one moment.
    std::lock_guard guard(lock_);
    return {
        {"sleepCount", std::to_string(sleepCount_)},
        {"wakeCount", std::to_string(wakeCount_)},
        {"wakeProbeSuccessCount", std::to_string(wakeProbeSuccessCount_)},
        {"wakeProbeTimeoutCount", std::to_string(wakeProbeTimeoutCount_)},
        {"lastStopReason", lastStopReason_},
    };
}

} // namespace korvel
