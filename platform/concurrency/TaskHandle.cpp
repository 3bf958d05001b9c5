#include "platform/concurrency/TaskHandle.h"

#include "platform/concurrency/MainThreadExecutor.h"

#include <atomic>
#include <coroutine>
#include <vector>

namespace korvel {

namespace {
std::atomic<std::size_t> unfinishedTasks{0};
}

struct TaskHandle::State {
    CancellationToken token;
    bool finished = false;
    std::vector<std::coroutine_handle<>> waiters;

    void markFinished()
    {
        finished = true;
        auto toResume = std::move(waiters);
        waiters.clear();
        for (auto handle : toResume) {
            handle.resume();
        }
    }
};

namespace {

// body is a parameter so it lives in this frame: a lambda's captures must outlive the coroutine it starts.
Task<void> runBody(std::shared_ptr<TaskHandle::State> state, std::function<Task<void>(CancellationToken)> body)
{
    try {
        co_await body(state->token);
    } catch (...) {
        // Cancellation and failures alike end the task; finished() never rethrows.
    }
    unfinishedTasks.fetch_sub(1, std::memory_order_relaxed);
    state->markFinished();
}

// A constructor, not an aggregate: g++ 12 destroys a braced aggregate temporary in co_await twice.
struct FinishedAwaiter {
    explicit FinishedAwaiter(std::shared_ptr<TaskHandle::State> s) : state(std::move(s)) {}

    std::shared_ptr<TaskHandle::State> state;

    bool await_ready() const noexcept { return state->finished; }
    void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

} // namespace

TaskHandle TaskHandle::start(std::function<Task<void>(CancellationToken)> body)
{
    return start(std::move(body), CancellationToken());
}

TaskHandle TaskHandle::start(std::function<Task<void>(CancellationToken)> body, const CancellationToken& parent)
{
    TaskHandle handle;
    handle.state_ = std::make_shared<State>();
    handle.state_->token = parent.child();
    // The task owns its frame and frees it when it ends; the handle keeps only the shared state.
    unfinishedTasks.fetch_add(1, std::memory_order_relaxed);
    runBody(handle.state_, std::move(body));
    return handle;
}

std::size_t TaskHandle::unfinishedCount()
{
    return unfinishedTasks.load(std::memory_order_relaxed);
}

bool TaskHandle::isFinished() const
{
    return state_ == nullptr || state_->finished;
}

bool TaskHandle::isCancelled() const
{
    return state_ != nullptr && state_->token.isCancelled();
}

void TaskHandle::cancel() const
{
    if (state_) {
        state_->token.cancel();
    }
}

CancellationToken TaskHandle::token() const
{
    if (!state_) {
        CancellationToken cancelled;
        cancelled.cancel();
        return cancelled;
    }
    return state_->token;
}

Task<void> TaskHandle::finished() const
{
    auto state = state_;
    if (!state) {
        co_return;
    }
    co_await FinishedAwaiter(state);
}

TaskScope::~TaskScope()
{
    cancelAll();
}

TaskHandle TaskScope::spawn(std::function<Task<void>(CancellationToken)> body)
{
    tasks_.remove_if([](const TaskHandle& h) { return h.isFinished(); });
    TaskHandle handle = TaskHandle::start(std::move(body));
    if (!handle.isFinished()) {
        tasks_.push_back(handle);
    }
    return handle;
}

void TaskScope::cancelAll()
{
    // A copy: a cancellation callback may spawn into this scope.
    const std::list<TaskHandle> current = tasks_;
    for (const TaskHandle& h : current) {
        h.cancel();
    }
    tasks_.remove_if([](const TaskHandle& h) { return h.isFinished(); });
}

bool TaskScope::cancelAndWait()
{
    cancelAll();
    auto& executor = MainThreadExecutor::shared();
    // Bounded, so work that re-posts itself forever cannot hang the caller.
    for (int round = 0; round < 10000 && activeCount() > 0; ++round) {
        if (executor.runPending() == 0) {
            break;
        }
    }
    tasks_.remove_if([](const TaskHandle& h) { return h.isFinished(); });
    return tasks_.empty();
}

std::size_t TaskScope::activeCount() const
{
    std::size_t count = 0;
    for (const TaskHandle& h : tasks_) {
        if (!h.isFinished()) {
            ++count;
        }
    }
    return count;
}

} // namespace korvel
