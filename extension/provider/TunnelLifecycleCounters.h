#pragma once

#include "extension/core/TunnelPacketBridge.h"
#include "extension/provider/ProviderLockLevels.h"
#include "platform/concurrency/OrderedMutex.h"
#include "shared/credentials/CredentialItemList.h"

#include <cstdint>
#include <string>

namespace korvel {

// Sleeps, wakes and wake probes of one provider, and why the last tunnel ended (kept across processes in the
// credential store). Safe from any thread.
class TunnelLifecycleCounters {
public:
    static constexpr const char* lastStopReasonKey = credentialitems::lastStopReason.name;

    // Reads the stored stop reason; "none" when there is none or the read fails.
    TunnelLifecycleCounters();
    TunnelLifecycleCounters(const TunnelLifecycleCounters&) = delete;
    TunnelLifecycleCounters& operator=(const TunnelLifecycleCounters&) = delete;

    void noteSleep();
    void noteWake();
    void noteWakeProbeSuccess();
    void noteWakeProbeTimeout();
    void setLastStopReason(const std::string& code);

    // "sleepCount", "wakeCount", "wakeProbeSuccessCount", "wakeProbeTimeoutCount", "lastStopReason".
    DiagnosticFields diagnosticFields() const;

private:
    mutable OrderedMutex lock_{providerlock::lifecycleCounters, "lifecycle-counters"};
    std::int64_t sleepCount_ = 0;
    std::int64_t wakeCount_ = 0;
    std::int64_t wakeProbeSuccessCount_ = 0;
    std::int64_t wakeProbeTimeoutCount_ = 0;
    std::string lastStopReason_;
};

} // namespace korvel
