#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/Task.h"
#include "shared/credentials/KorvelCredentialStore.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace korvel {

// Waits at most a given time for one blocking call of the old file-based store. The call runs on a worker
// thread of its own and always runs to its end; until it has ended no second call is admitted anywhere in
// the process. The caller gets the call's result, legacyOperationTimedOut, legacyOperationCancelled or, when
// another call is still running, legacyOperationBusy.
class BoundedLegacyCredentialOperation {
public:
    static constexpr Duration defaultTimeout = std::chrono::seconds(2);

    // The time-out runs on clocks' continuous clock (Clocks::shared() when null).
    template <class T>
    static Task<T> run(Duration timeout, std::function<CredentialStoreResult<T>()> operation,
                       CancellationToken token = CancellationToken(), Clocks* clocks = nullptr);

    static bool workerActive();
    static std::int64_t scheduledTimers();

private:
    template <class T>
    struct Completion;
    template <class T>
    struct Awaiter;

    static bool admit();
    static void workerEnded();
    static void timerScheduled();
    static void timerRetired();
    static void resumeOnMainThread(std::coroutine_handle<> handle);
};

template <class T>
struct BoundedLegacyCredentialOperation::Completion {
    std::mutex lock;
    std::optional<CredentialStoreResult<T>> resolved;
    std::coroutine_handle<> waiter;
    CancellationToken timerToken;
    bool timerInstalled = false;
    bool timerRetiredFlag = false;

    // Only the first result counts; it retires the time-out and resumes the waiting caller.
    void resolve(CredentialStoreResult<T> result)
    {
        std::coroutine_handle<> taken;
        bool retire = false;
        {
            std::lock_guard guard(lock);
            if (resolved) return;
            resolved = std::move(result);
            taken = waiter;
            waiter = {};
            if (timerInstalled && !timerRetiredFlag) {
                timerRetiredFlag = true;
                retire = true;
            }
        }
        if (retire) {
            timerToken.cancel();
            BoundedLegacyCredentialOperation::timerRetired();
        }
        if (taken) BoundedLegacyCredentialOperation::resumeOnMainThread(taken);
    }

    void installTimer()
    {
        bool retire = false;
        {
            std::lock_guard guard(lock);
            timerInstalled = true;
            if (resolved && !timerRetiredFlag) {
                timerRetiredFlag = true;
                retire = true;
            }
        }
        if (retire) {
            timerToken.cancel();
            BoundedLegacyCredentialOperation::timerRetired();
        }
    }
};

template <class T>
struct BoundedLegacyCredentialOperation::Awaiter {
    std::shared_ptr<Completion<T>> completion;
    bool await_ready()
    {
        std::lock_guard guard(completion->lock);
        return completion->resolved.has_value();
    }
    bool await_suspend(std::coroutine_handle<> handle)
    {
        std::lock_guard guard(completion->lock);
        if (completion->resolved) return false;
        completion->waiter = handle;
        return true;
    }
    void await_resume() {}
};

template <class T>
Task<T> BoundedLegacyCredentialOperation::run(Duration timeout, std::function<CredentialStoreResult<T>()> operation,
                                              CancellationToken token, Clocks* clocks)
{
    using StoreError = KorvelCredentialStoreError;
    if (!admit()) throw StoreError(StoreError::Case::legacyOperationBusy);

    auto completion = std::make_shared<Completion<T>>();
    CancellationRegistration cancellation(token, [completion] {
        completion->resolve(CredentialStoreResult<T>::failure(StoreError(StoreError::Case::legacyOperationCancelled)));
    });

    timerScheduled();
    completion->installTimer();
    Clocks& timerClocks = clocks ? *clocks : Clocks::shared();
    [](std::shared_ptr<Completion<T>> c, Clocks& clk, Duration d) -> Task<void> {
        try {
            auto sleep = clk.sleep(d, ClockKind::continuous, c->timerToken);
            co_await sleep;
        } catch (const CancellationError&) {
            co_return;
        }
        c->resolve(CredentialStoreResult<T>::failure(StoreError(StoreError::Case::legacyOperationTimedOut)));
    }(completion, timerClocks, timeout);

    std::thread([completion, operation = std::move(operation)] {
        CredentialStoreResult<T> result = operation();
        workerEnded();
        completion->resolve(std::move(result));
    }).detach();

    Awaiter<T> awaiter{completion};
    co_await awaiter;
    CredentialStoreResult<T> result = *completion->resolved;
    if (result.error) throw *result.error;
    co_return std::move(*result.value);
}

} // namespace korvel
