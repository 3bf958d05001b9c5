#pragma once

#include "platform/concurrency/Task.h"
#include "platform/testing/ManualClocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace korvel {

// Installs fresh ManualClocks as Clocks::shared() and puts the previous clocks back on destruction, after
// letting queued work run.
class ScopedManualClocks {
public:
    ScopedManualClocks();
    ~ScopedManualClocks();
    ScopedManualClocks(const ScopedManualClocks&) = delete;
    ScopedManualClocks& operator=(const ScopedManualClocks&) = delete;

    ManualClocks& clocks() const { return *clocks_; }
    const std::shared_ptr<ManualClocks>& pointer() const { return clocks_; }

private:
    std::shared_ptr<Clocks> previous_;
    std::shared_ptr<ManualClocks> clocks_;
};

// A fixture with ManualClocks installed for the whole test.
class ManualClocksTest : public ::testing::Test {
protected:
    ManualClocks& clocks() const { return scoped_.clocks(); }

private:
    ScopedManualClocks scoped_;
};

// Runs the event loop until done() holds or the limit of real time passes (the limit only matters for work
// waiting on real I/O such as a loopback server; virtual time never moves here). Returns whether done.
bool runEventLoopUntil(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

namespace testdetail {

template <class T> struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

template <> struct Outcome<void> {
    bool done = false;
    std::exception_ptr error;
};

// The outcome lives on the heap: if the caller gives up, the task may still finish later.
template <class T> Task<void> collect(Task<T>& task, std::shared_ptr<Outcome<T>> outcome)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            outcome->value.emplace(co_await task);
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

} // namespace testdetail

// Drives the event loop until the task finishes; returns its value or rethrows its error. Throws
// std::runtime_error when it does not finish (e.g. it waits on virtual time nobody advances).
template <class T> T runUntilDone(Task<T>& task, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    auto outcome = std::make_shared<testdetail::Outcome<T>>();
    auto collector = testdetail::collect(task, outcome);
    if (!runEventLoopUntil([&] { return outcome->done; }, limit)) {
        throw std::runtime_error("the task did not finish");
    }
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome->value);
    }
}

template <class T> T runUntilDone(Task<T>&& task, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    Task<T> owned = std::move(task);
    return runUntilDone(owned, limit);
}

// Starts a coroutine lambda from a test body. The lambda is kept alive in the returned task's frame, so its
// captures stay valid while the coroutine runs (calling a capturing coroutine lambda in place would not).
template <class F> auto startCoroutine(F body) -> decltype(body())
{
    co_return co_await body();
}

} // namespace korvel
