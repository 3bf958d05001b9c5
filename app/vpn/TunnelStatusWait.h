#pragma once

#include "platform/concurrency/Clocks.h"
#include "platform/vpn/VPNService.h"

#include <atomic>
#include <memory>

namespace korvel {

// One pause of a wait that looks at a tunnel's status again and again: it ends when the pause is over or, sooner,
// when the connection reports a status (the host posts each change), so the look that follows sees a change as
// it comes instead of up to a pause later. Main thread. Throws CancellationError when the token is cancelled.
Task<void> pauseUntilStatusChange(std::shared_ptr<platform::TunnelProviderSession> connection, Duration pause,
                                  ClockKind kind, CancellationToken token);

// Whether a status ends the pause early; a benchmark turns it off to compare with plain pauses in one run.
class TunnelStatusWait {
public:
    static bool endsOnStatusChange() { return endsOnStatusChange_.load(std::memory_order_relaxed); }
    static void setEndsOnStatusChange(bool ends) { endsOnStatusChange_.store(ends, std::memory_order_relaxed); }

private:
    inline static std::atomic<bool> endsOnStatusChange_{true};
};

} // namespace korvel
