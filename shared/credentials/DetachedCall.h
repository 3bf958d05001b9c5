#pragma once

#include "platform/concurrency/ReplyGate.h"
#include "platform/concurrency/Task.h"

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

namespace korvel {

namespace detail {
inline std::atomic<int> detachedCallsRunning{0};
}

// How many blocking calls run on threads of their own right now. Tests on virtual time move it on only while
// none runs, so a call that waits for a processor never sees time pass that it did not take.
inline int detachedCallsRunning()
{
    return detail::detachedCallsRunning.load();
}

// Runs a blocking call on a thread of its own and resumes the awaiting task on the main thread, so the
// caller's thread is not held while the call blocks. The call's exception is rethrown to the awaiter.
template <class T> Task<T> runDetached(std::function<T()> body)
{
    ReplyGate<T> gate;
    ++detail::detachedCallsRunning;
    std::thread([gate, body = std::move(body)] {
        try {
            gate.deliver(body());
        } catch (...) {
            gate.deliverError(std::current_exception());
        }
        // After the delivery: the awaiting task's resumption is queued before the count drops.
        --detail::detachedCallsRunning;
    }).detach();
    auto waiting = gate.wait();
    co_return co_await waiting;
}

} // namespace korvel
