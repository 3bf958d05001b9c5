#include "app/vpn/TunnelRun.h"

#include "app/vpn/TunnelLeaseLedger.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/credentials/PreferenceList.h"

namespace korvel {

TunnelRun::TunnelRun(platform::UserDefaults& defaults, Published<bool>& commandInFlight,
                     const Published<std::optional<AccountLifecycleTunnelOwner>>& accountOwner,
                     const TunnelLeaseLedger& leases)
    : defaults_(defaults), commandInFlight_(std::make_shared<Published<bool>*>(&commandInFlight)),
      accountOwner_(accountOwner), leases_(leases)
{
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

std::uint64_t TunnelRun::raiseOnDemandIntent(OnDemandIntent wanted)
{
    const std::uint64_t generation = ++onDemandIntentGeneration_;
    storeSuppressionFlag(wanted == OnDemandIntent::keepDown);
    return generation;
}

std::uint64_t TunnelRun::requestStop()
{
    const std::uint64_t generation = raiseOnDemandIntent(OnDemandIntent::keepDown);
    disconnectWasRequested_ = true;
    pendingTunnelSignal_.reset();
    return generation;
}

bool TunnelRun::suppressionFlagRaised() const
{
    return defaults_.boolValue(preferences::manualOnDemandSuppression.key);
}

bool TunnelRun::manualOnDemandSuppression() const
{
    const auto stored = defaults_.object(preferences::manualOnDemandSuppression.key);
    return stored && stored->isBool() && std::get<bool>(stored->value);
}

bool TunnelRun::isOnDemandIntentActive() const
{
    return defaults_.object(preferences::manualOnDemandSuppression.key).has_value() && !suppressionFlagRaised();
}

void TunnelRun::forgetOnDemandIntent()
{
    storeSuppressionFlag(std::nullopt);
}

std::optional<PendingTunnelSignal> TunnelRun::takePendingTunnelSignal()
{
    return std::exchange(pendingTunnelSignal_, std::nullopt);
}

void TunnelRun::storeSuppressionFlag(std::optional<bool> suppressed)
{
    if (suppressed)
        defaults_.set(preferences::manualOnDemandSuppression.key, *suppressed);
    else
        defaults_.removeObject(preferences::manualOnDemandSuppression.key);
}

} // namespace korvel
