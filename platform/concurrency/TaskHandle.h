#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

#include <functional>
#include <list>
#include <memory>

namespace korvel {

// Owns one started task and its cancellation token. Destroying or resetting the handle does not cancel
// the task; cancel() does. The task body receives the token and should checkCancellation after each await.
class TaskHandle {
public:
    TaskHandle() = default;

    static TaskHandle start(std::function<Task<void>(CancellationToken)> body);
    static TaskHandle start(std::function<Task<void>(CancellationToken)> body, const CancellationToken& parent);

    bool isValid() const { return state_ != nullptr; }
    bool isFinished() const;
    bool isCancelled() const;
    void cancel() const;
    CancellationToken token() const;
    // Completes when the task has finished (returned, thrown or cancelled). Never throws the task's error.
    Task<void> finished() const;
    // Started tasks that have not finished yet, in the whole process: lets an owner of services that detached
    // tasks refer to (a test's application) wait for them before it destroys the services.
    static std::size_t unfinishedCount();
    // The identity of the started task; two handles to the same task compare equal.
    bool operator==(const TaskHandle& other) const { return state_ == other.state_; }

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Tasks owned by a short-lived object. Destroying the scope cancels every task it still holds; they resume
// later from the loop, so code after each co_await checks the token before touching the owner. An owner
// whose tasks hold more of it than that (a guard of its AsyncMutex, references in locals) calls
// cancelAndWait() first thing in its destructor. Main thread.
class TaskScope {
public:
    TaskScope() = default;
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    TaskHandle spawn(std::function<Task<void>(CancellationToken)> body);
    void cancelAll();
    // Cancels every task, then runs queued main-thread work (MainThreadExecutor::runPending, no other events)
    // until each has finished. False when a task waits for something cancellation does not end; it then
    // finishes later, from the loop.
    bool cancelAndWait();
    std::size_t activeCount() const;

private:
    std::list<TaskHandle> tasks_;
};

} // namespace korvel
