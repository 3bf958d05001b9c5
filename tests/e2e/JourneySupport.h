#pragma once

#include "platform/testing/ManualClocks.h"
#include "tests/network/NetnsSupport.h"
#include "tests/support/ManualClocksSupport.h"

#include <chrono>
#include <string>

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

inline bool mentions(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// `ip route get` of an address: the way an ordinary packet to it would take.
inline std::string routeOf(const std::string& address)
{
    std::string output;
    korvel::testing::runProgram({"ip", "route", "get", address}, &output);
    return output;
}

} // namespace korvel::e2e
