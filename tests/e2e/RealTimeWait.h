#pragma once

#include "platform/testing/ManualClocks.h"
#include "tests/support/ManualClocksSupport.h"

#include <chrono>

namespace korvel::e2e {

// Runs the event loop until done() holds or the real-time limit passes. Under manual clocks virtual time moves
// along with real time meanwhile, so the application's polls and time-outs keep working.
template <class Predicate>
bool waitInRealTime(ScopedManualClocks* manualClocks, Predicate done, std::chrono::milliseconds limit)
{
    if (!manualClocks)
        return runEventLoopUntil(done, limit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (runEventLoopUntil(done, std::chrono::milliseconds(10)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        manualClocks->clocks().advance(std::chrono::milliseconds(10));
    }
}

} // namespace korvel::e2e
