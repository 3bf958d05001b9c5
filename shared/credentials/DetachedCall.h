#pragma once

#include "platform/concurrency/ReplyGate.h"
#include "platform/concurrency/Task.h"

#include <exception>
#include <functional>
#include <thread>

namespace korvel {

// Runs a blocking call on a thread of its own and resumes the awaiting task on the main thread, so the
// caller's thread is not held while the call blocks. The call's exception is rethrown to the awaiter.
template <class T>
Task<T> runDetached(std::function<T()> body)
{
    ReplyGate<T> gate;
    std::thread([gate, body = std::move(body)] {
        try {
            gate.deliver(body());
        } catch (...) {
            gate.deliverError(std::current_exception());
        }
    }).detach();
    auto waiting = gate.wait();
    co_return co_await waiting;
}

} // namespace korvel
