#pragma once

#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"

#include <functional>
#include <memory>
#include <vector>

class QObject;
template <typename T> class QPointer;

namespace korvel {

class AccountSwitchTunnel;

// The switch's tunnel and the object it lives in (the controller). A call uses the tunnel while it runs; the
// retry outlives the call and keeps only a guarded pointer to the owner.
struct AccountSwitchTunnelHandle {
    AccountSwitchTunnel& tunnel;
    QObject& owner;
};

// The background retry of an account switch a sign-in or an earlier attempt left unfinished. Main thread.
//
// Contracts:
// - One retry at a time: scheduling shows the switch as being finished and starts the retry only when none
//   is pending (an attempt that fails again while the retry runs starts no second one).
// - An attempt follows each pause of accountSwitchRetryDelays() (2, 5, 15, 30, 60 s); the retry ends after the
//   first attempt that finishes the switch or after the last pause's attempt, and is then no longer pending.
// - Once the part or the tunnel's owner (the controller) is gone, or the retry was cancelled, no further attempt
//   is made.
class AccountSwitchRetry {
public:
    // What the retry has the switch do; called only while the part lives.
    struct Attempts {
        // Shows the switch as being finished: its flag and the finishing text.
        std::function<void()> showFinishing;
        // One attempt to finish the switch; true when nothing is left to finish.
        std::function<Task<bool>(AccountSwitchTunnelHandle)> attempt;
    };

    explicit AccountSwitchRetry(Attempts attempts);
    AccountSwitchRetry(const AccountSwitchRetry&) = delete;
    AccountSwitchRetry& operator=(const AccountSwitchRetry&) = delete;

    void schedule(AccountSwitchTunnelHandle tunnel);
    // The pending retry; invalid when none.
    const TaskHandle& accountSwitchRetryTask() const;
    static const std::vector<Duration>& accountSwitchRetryDelays();

private:
    struct State;
    static Task<void> runAccountSwitchRetries(std::weak_ptr<State> state, QPointer<QObject> owner,
                                              AccountSwitchTunnel* tunnel, CancellationToken token);

    std::shared_ptr<State> state_;
};

} // namespace korvel
