#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/ReplyGate.h"
#include "platform/concurrency/Task.h"
#include "shared/credentials/KorvelCredentialStore.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
    static bool admit();
    static void workerEnded();
    static void timerScheduled();
    static void timerRetired();
};

template <class T>
Task<T> BoundedLegacyCredentialOperation::run(Duration timeout, std::function<CredentialStoreResult<T>()> operation,
                                              CancellationToken token, Clocks* clocks)
{
    using StoreError = KorvelCredentialStoreError;
    if (!admit())
        throw StoreError(StoreError::Case::legacyOperationBusy);

    ReplyGate<CredentialStoreResult<T>> gate;
    // Cancellation is watched before the worker starts: a caller cancelled already, or cancelled while the
    // worker is being started, gets legacyOperationCancelled even when the operation returns at once.
    CancellationRegistration onCancel(token, [gate] { gate.cancel(); });
    std::thread([gate, operation = std::move(operation)] {
        CredentialStoreResult<T> result = operation();
        workerEnded();
        // A late or cancelled result is dropped: the caller has its answer already.
        gate.deliver(std::move(result));
    }).detach();

    // Not owned: the caller's clocks outlive the call.
    std::shared_ptr<Clocks> timerClocks =
        clocks ? std::shared_ptr<Clocks>(std::shared_ptr<Clocks>(), clocks) : Clocks::sharedPointer();
    timerScheduled();
    std::optional<CredentialStoreResult<T>> result;
    try {
        auto waiting = gate.wait(timeout, token, timerClocks);
        result.emplace(co_await waiting);
    } catch (const ReplyTimeoutError&) {
        timerRetired();
        throw StoreError(StoreError::Case::legacyOperationTimedOut);
    } catch (const CancellationError&) {
        timerRetired();
        throw StoreError(StoreError::Case::legacyOperationCancelled);
    }
    timerRetired();
    if (result->error)
        throw *result->error;
    co_return std::move(*result->value);
}

} // namespace korvel
