#pragma once

#include "platform/concurrency/Task.h"
#include "platform/testing/ManualClocks.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace korvel {

// Whether work that runs on real time is out: an HTTP request of a QtHTTPTransport, or a blocking call on a
// thread of its own (runDetached: the keychain's calls).
bool realWorkInFlight();

// Runs the event loop until the real work in hand has ended and what it resumed has run (or done() holds).
// Returns false when it does not end within realLimit.
bool settleRealWork(
    const std::function<bool()>& done = [] { return false; },
    std::chrono::milliseconds realLimit = std::chrono::milliseconds(10000));

// Runs the event loop until done() holds, moving virtual time by events: while real work is out the clocks stand
// still, and once only sleepers are left they jump straight to the first one's deadline (each sleeper fires at
// its own moment, as advance() fires them). Gives up, returning false, when that deadline lies more than `limit`
// of virtual time past the start, or when nothing is left to wait for and done() still fails after realLimit.
bool advanceUntil(ManualClocks& clocks, const std::function<bool()>& done, Duration limit = std::chrono::seconds(200),
                  std::chrono::milliseconds realLimit = std::chrono::milliseconds(10000));

// Runs the task to its end with advanceUntil; returns its value or rethrows its error.
template <class T> T runAdvancing(ManualClocks& clocks, Task<T> task, Duration limit = std::chrono::seconds(200))
{
    auto outcome = std::make_shared<testdetail::Outcome<T>>();
    auto collector = testdetail::collect(task, outcome);
    if (!advanceUntil(
            clocks, [&] { return outcome->done; }, limit))
        throw std::runtime_error("the task did not finish in virtual time");
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

} // namespace korvel
