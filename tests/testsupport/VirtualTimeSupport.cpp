#include "tests/testsupport/VirtualTimeSupport.h"

#include "platform/http/HTTPRequestsInFlight.h"
#include "shared/credentials/DetachedCall.h"

namespace korvel {

bool realWorkInFlight()
{
    return platform::httpRequestsInFlight() > 0 || detachedCallsRunning() > 0;
}

bool settleRealWork(const std::function<bool()>& done, std::chrono::milliseconds realLimit)
{
    return runEventLoopUntil([&] { return done() || !realWorkInFlight(); }, realLimit);
}

bool advanceUntil(ManualClocks& clocks, const std::function<bool()>& done, Duration limit,
                  std::chrono::milliseconds realLimit)
{
    const Duration start = clocks.continuousNow();
    while (true) {
        // What real work answers runs before any time passes.
        if (!settleRealWork(done, realLimit))
            return done();
        if (done())
            return true;
        const auto next = clocks.timeToNextSleeper();
        if (!next) {
            // Neither a sleeper nor known real work: whatever runs elsewhere gets real time to finish, to send
            // or to start a sleep.
            if (!runEventLoopUntil([&] { return done() || realWorkInFlight() || clocks.timeToNextSleeper(); },
                                   realLimit))
                return false;
            continue;
        }
        if (clocks.continuousNow() - start + *next > limit)
            return false;
        clocks.advance(*next);
    }
}

} // namespace korvel
