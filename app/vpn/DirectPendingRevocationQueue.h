#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

#include <functional>
#include <memory>
#include <set>
#include <string>

class QObject;

namespace korvel {

// At most one revocation per journal record at a time, without losing a retry asked for while one runs.
// Keys are journal ids. Main thread. Its tasks hold the queue, so a key always leaves `running` when its run
// ends, also after the owner has gone: the owner's destruction cancels every run.
class DirectPendingRevocationQueue : public std::enable_shared_from_this<DirectPendingRevocationQueue> {
public:
    // The work of one run; receives the run's cancellation token.
    using Operation = std::function<Task<void>(CancellationToken)>;

    enum class Admission {
        plain,     // a key that is running is left alone
        withReplay // a key that is running runs once more after its current run
    };

    // Runs are cancelled when owner is destroyed.
    explicit DirectPendingRevocationQueue(QObject* owner = nullptr);

    // Starts a task for the key unless one runs; returns whether it started one. The task begins on a later
    // turn of the main loop, never inside this call. The operation of an admission that starts nothing is
    // dropped.
    bool admit(const std::string& journalId, Operation operation, Admission admission);
    // Runs the operation for the key, again as long as replays were asked for meanwhile, then frees the key.
    Task<void> run(std::string journalId, Operation operation, CancellationToken token = {});

    // Journal ids whose task exists and has not finished.
    std::set<std::string> running;
    // Journal ids asked to run once more while running.
    std::set<std::string> replay;

private:
    CancellationToken lifetime_;
};

} // namespace korvel
