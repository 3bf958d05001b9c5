#pragma once

#include "app/vpn/PendingTunnelSignal.h"
#include "platform/observable/ObservableObject.h"
#include "platform/types/Date.h"
#include "platform/vpn/VPNService.h"
#include "shared/credentials/AccountLifecycleTunnelOwner.h"
#include "shared/models/TunnelRecoveryAttemptPolicy.h"

#include <QMetaObject>

#include <cstdint>
#include <memory>
#include <optional>

namespace korvel {

class TunnelLeaseLedger;
namespace platform {
class UserDefaults;
}

// What a raise of the on-demand intent wants of the tunnel; the stored suppression flag follows it.
enum class OnDemandIntent {
    keepDown, // a stop, a pause or a failed start: the flag is raised
    bringUp   // a connect: the flag is stored and false
};

// The controller's run state, which every command and every part shares: the installed profile, the stop
// request, the start time of the running tunnel, the signal waiting to be reported, the on-demand intent and
// the command lock. It also answers who holds the tunnel, and nothing else asks that. The run is the only writer
// of the stored suppression flag; a CommandLock clears the lock once, also from a stop task that outlives its
// command. Main thread.
class TunnelRun {
public:
    // The lock, the account change's claim and the ledger are the controller's; the run keeps them by reference.
    TunnelRun(platform::UserDefaults& defaults, Published<bool>& commandInFlight,
              const Published<std::optional<AccountLifecycleTunnelOwner>>& accountOwner,
              const TunnelLeaseLedger& leases);
    TunnelRun(const TunnelRun&) = delete;
    TunnelRun& operator=(const TunnelRun&) = delete;
    ~TunnelRun();

    // The command lock: held from a command's guards to its end, also across its suspensions. Releasing
    // (or destroying) the holder clears it; once the run is gone that changes nothing.
    class CommandLock {
    public:
        CommandLock() = default;
        CommandLock(CommandLock&& other) noexcept;
        CommandLock& operator=(CommandLock&& other) noexcept;
        CommandLock(const CommandLock&) = delete;
        CommandLock& operator=(const CommandLock&) = delete;
        ~CommandLock();
        void release();

    private:
        friend class TunnelRun;
        explicit CommandLock(std::weak_ptr<Published<bool>*> flag) : flag_(std::move(flag)) {}
        std::weak_ptr<Published<bool>*> flag_;
    };
    // Sets the lock; the caller asked isHeld() (or mayTakeTunnel()) first.
    [[nodiscard]] CommandLock takeCommandLock();
    bool commandLockHeld() const;

    // Who holds the tunnel. An account switch or deletion claimed it.
    bool accountChangeOwnsTunnel() const;
    // An account change or a command holds it.
    bool isHeld() const;
    // Nothing holds it and no legacy dedicated lease awaits its retirement: a command may take it.
    bool mayTakeTunnel() const;

    // The run asked to stop: the intent raised to keep the tunnel down (its generation is returned), the drop that
    // follows expected, and the attempt's signal dropped unreported. A stop that is a step of an attempt (the old
    // tunnel of a region switch) raises it as a step.
    std::uint64_t requestStop(bool stepOfAttempt = false);
    // The same, and a drop from now on is no early failure of a start: the commands' stop.
    std::uint64_t takingTunnelDown(bool stepOfAttempt);

    // The on-demand intent: a generation every change of mind raises, so a step that waited can tell whether
    // it is still the one that counts, and the stored suppression flag that outlives the run.
    // A raise that records what the user (or the launch) wants: stored at once, written only when it changes.
    std::uint64_t raiseOnDemandIntent(OnDemandIntent wanted);
    // A step of an attempt in progress (its profile held off while it starts, a failed try cleaned up before the
    // next): read back at once, stored only when the attempt ends. A crash in between leaves the intent recorded
    // before the attempt, which is what the next launch must follow. Outside an attempt it is a raise as above.
    std::uint64_t raiseOnDemandIntentForStep(OnDemandIntent wanted);

    // A connect's or a region switch's attempts, from their first step to their end: while one lives the steps'
    // raises are held in memory; when the outermost ends, whatever is still held is stored. Once the run is gone
    // it changes nothing.
    class Attempt {
    public:
        Attempt() = default;
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&& other) noexcept;
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        ~Attempt();
        void end() noexcept;

    private:
        friend class TunnelRun;
        explicit Attempt(std::weak_ptr<TunnelRun*> run) : run_(std::move(run)) {}
        std::weak_ptr<TunnelRun*> run_;
    };
    [[nodiscard]] Attempt beginAttempt();
    std::uint64_t onDemandIntentGeneration() const { return onDemandIntentGeneration_; }
    bool isOnDemandIntentCurrent(std::uint64_t generation) const { return generation == onDemandIntentGeneration_; }
    // The keep-down raised at `generation` is still the last intent and the flag still says so.
    bool isSuppressionCurrent(std::uint64_t generation) const;
    // The stored flag read as the preferences read Booleans (a stored number counts by its value).
    bool suppressionFlagRaised() const;
    // The stored flag is a Boolean and set.
    bool manualOnDemandSuppression() const;
    // The last writer of the flag was a connect (the flag is stored and false).
    bool isOnDemandIntentActive() const;
    // The flag removed, as before any command ran (an account's tunnel state erased).
    void forgetOnDemandIntent();

    // The installed profile of the tunnel host, loaded or created; none before.
    const std::shared_ptr<platform::VPNManager>& manager() const { return manager_; }
    // The user (or a step on the user's behalf) asked the tunnel to stop, so a drop is no failure.
    bool disconnectWasRequested() const { return disconnectWasRequested_; }
    // When the running tunnel was started; a drop shortly after is an attempt that failed.
    const std::optional<Date>& connectionStartedAt() const { return connectionStartedAt_; }
    // The outcome signal of the attempt, reported once.
    const std::optional<PendingTunnelSignal>& pendingTunnelSignal() const { return pendingTunnelSignal_; }
    std::optional<PendingTunnelSignal> takePendingTunnelSignal();

    // What happens to the run; each transition writes only the values it names.
    // The installed profile found or made is the run's from now on.
    void adopted(std::shared_ptr<platform::VPNManager> manager) { manager_ = std::move(manager); }
    // The profile given up (an account change removed it): no profile and no start time.
    void profileForgotten();
    // A start went out at `at`; an attempt's start also carries the signal it reports once.
    void started(Date at) { connectionStartedAt_ = at; }
    void started(Date at, PendingTunnelSignal signal);
    // A drop from now on is no early failure of a start.
    void startWindowClosed() { connectionStartedAt_.reset(); }
    // The attempt ended without its signal: no start time, nothing to report.
    void attemptDropped();
    // A proven tunnel: no start window, and a later drop is unasked.
    void connected();
    // The tunnel is asked down (a drop that follows is no failure), or up again.
    void disconnectRequested() { disconnectWasRequested_ = true; }
    void connectRequested() { disconnectWasRequested_ = false; }
    // The stopped tunnel comes back up under the running attempt: asked up, the intent to connect recorded, the
    // attempt's statuses its own.
    void reconnecting();
    // An account change cut the run short: no recovery, a drop is asked for, the signal is dropped unreported.
    void interrupted();

    // The background proof of the data plane: raised by every start and every end of a proof, and the fence of
    // the flows that stop and start a tunnel themselves.
    std::uint64_t dataPlaneAuthenticationGeneration() const { return dataPlaneAuthenticationGeneration_; }
    std::uint64_t raiseDataPlaneAuthenticationGeneration() { return ++dataPlaneAuthenticationGeneration_; }

    // Set while a connect's attempt loop or a region switch's install runs: its statuses are its own.
    bool automaticRecoveryInProgress() const { return automaticRecoveryInProgress_; }
    void recoveryStarted() { automaticRecoveryInProgress_ = true; }
    void recoveryEnded() { automaticRecoveryInProgress_ = false; }
    // The recovery policy the service gave the running attempt, for the rest of its connect; none while the
    // connect falls back on its own.
    const std::optional<TunnelRecoveryAttemptPolicy>& recoveryPolicy() const { return recoveryPolicy_; }
    void policyAdopted(TunnelRecoveryAttemptPolicy policy) { recoveryPolicy_ = std::move(policy); }
    void policyDropped() { recoveryPolicy_.reset(); }

    // The tunnel path the data-plane checks compare, raised by every current status change that is not connected.
    std::uint64_t directAuthenticationPathGeneration() const { return directAuthenticationPathGeneration_; }
    void notePathLeftConnected() { ++directAuthenticationPathGeneration_; }

    // What a step that waits on an attempt's tunnel compares from one look to the next, read at once.
    struct AttemptView {
        std::shared_ptr<platform::VPNManager> manager;
        std::uint64_t onDemandIntentGeneration = 0;
        std::uint64_t directAuthenticationPathGeneration = 0;
        bool accountChangeOwnsTunnel = false;
        bool disconnectWasRequested = false;
    };
    AttemptView attemptView() const;

private:
    // Tests arrange this state through tests/testsupport/VPNControllerTestAccess.h.
    friend class VPNControllerTestAccess;

    // The one writer of the stored suppression flag; none removes it. An equal stored value is left as it is.
    void storeSuppressionFlag(std::optional<bool> suppressed);
    void endAttempt();

    platform::UserDefaults& defaults_;
    // The lock's published flag, reached by the holders only while the run exists.
    std::shared_ptr<Published<bool>*> commandInFlight_;
    const Published<std::optional<AccountLifecycleTunnelOwner>>& accountOwner_;
    const TunnelLeaseLedger& leases_;

    std::uint64_t onDemandIntentGeneration_ = 0;
    // What the steps of the running attempts raised and the stored flag does not yet say; any other write of
    // the key (a raise that records, a reset of the account's keys) ends the hold.
    std::optional<bool> heldSuppression_;
    int attemptsInProgress_ = 0;
    bool storingFlag_ = false;
    QMetaObject::Connection flagWatch_;
    std::shared_ptr<TunnelRun*> self_;
    std::shared_ptr<platform::VPNManager> manager_;
    bool disconnectWasRequested_ = false;
    std::optional<Date> connectionStartedAt_;
    std::optional<PendingTunnelSignal> pendingTunnelSignal_;
    std::uint64_t directAuthenticationPathGeneration_ = 0;
    std::uint64_t dataPlaneAuthenticationGeneration_ = 0;
    bool automaticRecoveryInProgress_ = false;
    std::optional<TunnelRecoveryAttemptPolicy> recoveryPolicy_;
};

} // namespace korvel
