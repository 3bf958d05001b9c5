#include "app/vpn/DirectPendingRevocationQueue.h"

#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/TaskHandle.h"

#include <QObject>

namespace korvel {

DirectPendingRevocationQueue::DirectPendingRevocationQueue(QObject* owner)
{
    if (owner)
        QObject::connect(owner, &QObject::destroyed, [lifetime = lifetime_] { lifetime.cancel(); });
}

bool DirectPendingRevocationQueue::admit(const std::string& journalId, Operation operation, Admission admission)
{
    if (!running.insert(journalId).second) {
        if (admission == Admission::withReplay)
            replay.insert(journalId);
        return false;
    }
    auto self = shared_from_this();
    TaskHandle::start(
        [self, journalId, operation = std::move(operation)](CancellationToken token) -> Task<void> {
            // Like a task the main loop schedules: the admitting code finishes its step first.
            co_await MainThreadYield{};
            co_await self->run(journalId, operation, token);
        },
        lifetime_);
    return true;
}

Task<void> DirectPendingRevocationQueue::run(std::string journalId, Operation operation, CancellationToken token)
{
    for (;;) {
        replay.erase(journalId);
        try {
            co_await operation(token);
        } catch (...) {
            // An operation reports nothing; whatever it left undone is retried by a later admission.
        }
        if (replay.erase(journalId) == 0)
            break;
    }
    running.erase(journalId);
}

} // namespace korvel
