#include "app/vpn/TunnelRun.h"

#include "app/vpn/TunnelLeaseLedger.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/credentials/PreferenceList.h"

#include <utility>

namespace korvel {

TunnelRun::TunnelRun(platform::UserDefaults& defaults, Published<bool>& commandInFlight,
                     const Published<std::optional<AccountLifecycleTunnelOwner>>& accountOwner,
                     const TunnelLeaseLedger& leases)
    : defaults_(defaults), commandInFlight_(std::make_shared<Published<bool>*>(&commandInFlight)),
      accountOwner_(accountOwner), leases_(leases), self_(std::make_shared<TunnelRun*>(this))
{
    // Other threads write other keys: only this key's writes, all on the main thread, touch the run.
    flagWatch_ = QObject::connect(&defaults_, &platform::UserDefaults::valueChanged, [this](const QString& key) {
        if (key == QLatin1String(preferences::manualOnDemandSuppression.key) && !storingFlag_)
            heldSuppression_.reset();
    });
}

TunnelRun::~TunnelRun()
{
    QObject::disconnect(flagWatch_);
}

TunnelRun::CommandLock::CommandLock(CommandLock&& other) noexcept : flag_(std::exchange(other.flag_, {})) {}

TunnelRun::CommandLock& TunnelRun::CommandLock::operator=(CommandLock&& other) noexcept
{
    if (this != &other) {
        release();
        flag_ = std::exchange(other.flag_, {});
    }
    return *this;
}

TunnelRun::CommandLock::~CommandLock()
{
    release();
}

void TunnelRun::CommandLock::release()
{
    if (const auto flag = std::exchange(flag_, {}).lock())
        **flag = false;
}

TunnelRun::CommandLock TunnelRun::takeCommandLock()
{
    **commandInFlight_ = true;
    return CommandLock(commandInFlight_);
}

bool TunnelRun::commandLockHeld() const
{
    return (*commandInFlight_)->get();
}

bool TunnelRun::accountChangeOwnsTunnel() const
{
    return accountOwner_.get().has_value();
}

bool TunnelRun::isHeld() const
{
    return accountChangeOwnsTunnel() || commandLockHeld();
}

bool TunnelRun::mayTakeTunnel() const
{
    return !accountChangeOwnsTunnel() && !leases_.legacyRetirementPending() && !commandLockHeld();
}

TunnelRun::Attempt::Attempt(Attempt&& other) noexcept : run_(std::exchange(other.run_, {})) {}

TunnelRun::Attempt& TunnelRun::Attempt::operator=(Attempt&& other) noexcept
{
    if (this != &other) {
        end();
        run_ = std::exchange(other.run_, {});
    }
    return *this;
}

TunnelRun::Attempt::~Attempt()
{
    end();
}

void TunnelRun::Attempt::end() noexcept
{
    const auto run = std::exchange(run_, {}).lock();
    if (!run)
        return;
    try {
        (*run)->endAttempt();
    } catch (...) {
        // Left unstored: the run still reads the held steps back, and the disk keeps the intent recorded before
        // the attempt, as after a crash.
    }
}

TunnelRun::Attempt TunnelRun::beginAttempt()
{
    ++attemptsInProgress_;
    return Attempt(self_);
}

void TunnelRun::endAttempt()
{
    if (--attemptsInProgress_ > 0 || !heldSuppression_)
        return;
    storeSuppressionFlag(*heldSuppression_);
    heldSuppression_.reset();
}

std::uint64_t TunnelRun::raiseOnDemandIntent(OnDemandIntent wanted)
{
    const std::uint64_t generation = ++onDemandIntentGeneration_;
    heldSuppression_.reset();
    storeSuppressionFlag(wanted == OnDemandIntent::keepDown);
    return generation;
}

std::uint64_t TunnelRun::raiseOnDemandIntentForStep(OnDemandIntent wanted)
{
    if (attemptsInProgress_ == 0)
        return raiseOnDemandIntent(wanted);
    heldSuppression_ = wanted == OnDemandIntent::keepDown;
    return ++onDemandIntentGeneration_;
}

std::uint64_t TunnelRun::requestStop(bool stepOfAttempt)
{
    const std::uint64_t generation = stepOfAttempt ? raiseOnDemandIntentForStep(OnDemandIntent::keepDown)
                                                   : raiseOnDemandIntent(OnDemandIntent::keepDown);
    disconnectWasRequested_ = true;
    pendingTunnelSignal_.reset();
    return generation;
}

std::uint64_t TunnelRun::takingTunnelDown(bool stepOfAttempt)
{
    const std::uint64_t generation = requestStop(stepOfAttempt);
    startWindowClosed();
    return generation;
}

bool TunnelRun::isSuppressionCurrent(std::uint64_t generation) const
{
    return isOnDemandIntentCurrent(generation) && suppressionFlagRaised();
}

bool TunnelRun::suppressionFlagRaised() const
{
    if (heldSuppression_)
        return *heldSuppression_;
    return defaults_.boolValue(preferences::manualOnDemandSuppression.key);
}

bool TunnelRun::manualOnDemandSuppression() const
{
    if (heldSuppression_)
        return *heldSuppression_;
    const auto stored = defaults_.object(preferences::manualOnDemandSuppression.key);
    return stored && stored->isBool() && std::get<bool>(stored->value);
}

bool TunnelRun::isOnDemandIntentActive() const
{
    if (heldSuppression_)
        return !*heldSuppression_;
    return defaults_.object(preferences::manualOnDemandSuppression.key).has_value() && !suppressionFlagRaised();
}

void TunnelRun::forgetOnDemandIntent()
{
    heldSuppression_.reset();
    storeSuppressionFlag(std::nullopt);
}

void TunnelRun::profileForgotten()
{
    manager_.reset();
    connectionStartedAt_.reset();
}

void TunnelRun::started(Date at, PendingTunnelSignal signal)
{
    connectionStartedAt_ = at;
    pendingTunnelSignal_ = std::move(signal);
}

void TunnelRun::attemptDropped()
{
    connectionStartedAt_.reset();
    pendingTunnelSignal_.reset();
}

void TunnelRun::connected()
{
    connectionStartedAt_.reset();
    disconnectWasRequested_ = false;
}

void TunnelRun::reconnecting()
{
    connectRequested();
    raiseOnDemandIntent(OnDemandIntent::bringUp);
    recoveryStarted();
}

TunnelRun::AttemptView TunnelRun::attemptView() const
{
    return {manager_, onDemandIntentGeneration_, directAuthenticationPathGeneration_, accountChangeOwnsTunnel(),
            disconnectWasRequested_};
}

void TunnelRun::interrupted()
{
    automaticRecoveryInProgress_ = false;
    disconnectWasRequested_ = true;
    pendingTunnelSignal_.reset();
}

std::optional<PendingTunnelSignal> TunnelRun::takePendingTunnelSignal()
{
    return std::exchange(pendingTunnelSignal_, std::nullopt);
}

void TunnelRun::storeSuppressionFlag(std::optional<bool> suppressed)
{
    const std::string key = preferences::manualOnDemandSuppression.key;
    const auto stored = defaults_.object(key);
    // Every write of the flag is a durable write of the preferences; one that changes nothing is left out.
    if (suppressed ? stored && stored->isBool() && std::get<bool>(stored->value) == *suppressed : !stored)
        return;
    const bool wasStoring = std::exchange(storingFlag_, true);
    if (suppressed)
        defaults_.set(key, *suppressed);
    else
        defaults_.removeObject(key);
    storingFlag_ = wasStoring;
}

} // namespace korvel
