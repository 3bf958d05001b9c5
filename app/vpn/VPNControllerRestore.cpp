#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"

#include <QPointer>

// The launch restore: brings the controller in line with the profile, the lease journal and the preferences an
// earlier run left behind. It runs beside the user's commands and an account change, so after every wait it
// stands down, without a trace, once one of them has taken the tunnel.

namespace korvel {
namespace {

using platform::VPNStatus;
using Step = VPNController::LaunchSyncStep;

} // namespace

// Nothing took the tunnel since the restore began: no account change owns it, no command runs and the on-demand
// intent is still the one the restore holds. The restore's own steps raise that intent along with theirs; any
// other raise, also by a command that started and ended inside one of the restore's waits, ends the hold.
class VPNController::RestoreGuard {
public:
    explicit RestoreGuard(VPNController& controller) : controller_(controller), alive_(&controller)
    {
        controller_.restoreIntentGeneration = controller_.onDemandIntentGeneration;
    }
    // The restore's frame may outlive the controller.
    ~RestoreGuard()
    {
        if (alive_)
            alive_->restoreIntentGeneration.reset();
    }
    RestoreGuard(const RestoreGuard&) = delete;
    RestoreGuard& operator=(const RestoreGuard&) = delete;

    bool holds() const
    {
        return !controller_.accountLifecycleTunnelOwner() && !controller_.connectionCommandInFlight() &&
               controller_.restoreIntentGeneration == controller_.onDemandIntentGeneration;
    }

private:
    VPNController& controller_;
    QPointer<VPNController> alive_;
};

namespace {

std::exception_ptr configurationUnavailable()
{
    return std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::configurationUnavailable));
}

// What the installed tunnel looked like before the adoption.
struct BeforeAdoption {
    bool idle = false;
    bool onDemand = false;
    bool suppressed = false;
    ConnectionState state;
};

} // namespace

Task<void> VPNController::restoreInstalledTunnel()
{
    // A command in flight or an account change owns the tunnel; the restore must not act beside it.
    if (accountLifecycleTunnelOwner() || connectionCommandInFlight())
        co_return;
    RestoreGuard guard(*this);

    std::shared_ptr<platform::VPNManager> loaded;
    try {
        auto loading = loadManager();
        loaded = co_await loading;
    } catch (...) {
        if (guard.holds())
            reportLaunchSyncFailure(Step::loadOrCreateManager, std::current_exception());
        co_return;
    }
    if (!guard.holds())
        co_return;

    // The journal check may wait for the tunnel host; what it decides is about the tunnel seen now.
    const InstalledTunnelObservation observed = observeInstalledTunnel();
    std::exception_ptr journalFailure;
    try {
        auto checking = fetchDirectJournal(loaded ? loaded->connection() : nullptr);
        co_await checking;
    } catch (...) {
        journalFailure = std::current_exception();
    }
    if (!guard.holds() || !isStaleInstalledTunnel(observed))
        co_return;
    if (journalFailure) {
        auto stopping =
            stopStaleInstalledTunnel(journalFailure, [this, observed] { return isStaleInstalledTunnel(observed); });
        co_await stopping;
        co_return;
    }

    if (!stageRestoredRevocations()) {
        state = ConnectionState::error(std::string(AppCopy::current().protectionApplyFailed));
        co_return;
    }
    auto repairing = repairProtectionPreferencesIfNeeded();
    const bool repaired = co_await repairing;
    if (!guard.holds())
        co_return;
    if (!repaired) {
        state = ConnectionState::error(std::string(AppCopy::current().protectionApplyFailed));
        co_return;
    }

    try {
        keepRenewedRestoredLease(Clocks::shared().wallNow());
    } catch (...) {
        reportLaunchSyncFailure(Step::stopInstalledTunnel, std::current_exception());
        co_return;
    }

    if (leases_.legacyRetirementPending()) {
        // Whatever the retirement does, the restore ends in an error: the tunnel stays down until a connect.
        try {
            auto stopping = stopInstalledTunnel();
            co_await stopping;
        } catch (...) {
            if (guard.holds())
                reportLaunchSyncFailure(Step::stopInstalledTunnel, std::current_exception());
            co_return;
        }
        if (!guard.holds())
            co_return;
        auto retiring = retireLegacyDedicatedTunnel();
        const bool retired = co_await retiring;
        if (!guard.holds())
            co_return;
        if (retired)
            leases_.dropLeases();
        reportLaunchSyncFailure(Step::stopInstalledTunnel, configurationUnavailable());
        co_return;
    }

    if (leases_.restoredLeaseRetirementPending()) {
        // Only this lease is the restore's to retire, whatever the controller holds after the waits.
        const std::optional<ActiveTunnelLease> restoredLease = leases_.activeLease();
        RestoredLeaseTunnelSettlement settled;
        try {
            auto settling = settleRestoredLeaseTunnel();
            settled = co_await settling;
        } catch (...) {
            if (guard.holds())
                reportLaunchSyncFailure(Step::stopInstalledTunnel, std::current_exception());
            co_return;
        }
        if (!guard.holds())
            co_return;
        // The lease runs on under its renewal, and the status observation follows the tunnel from here.
        if (settled.renewedAndKept)
            co_return;
        if (!settled.resolved) {
            try {
                auto stopping = stopInstalledTunnel();
                co_await stopping;
            } catch (...) {
                if (guard.holds())
                    reportLaunchSyncFailure(Step::stopInstalledTunnel, std::current_exception());
                co_return;
            }
            if (!guard.holds())
                co_return;
        }
        // No wait from here to the revocation's start: nothing may see the staged lease still held.
        if (!leases_.activeLease()) {
            reportLaunchSyncFailure(Step::stopInstalledTunnel, configurationUnavailable());
            co_return;
        }
        if (!restoredLease || !leases_.activeLease()->record.hasSameRevocationBinding(restoredLease->record))
            co_return;
        try {
            leases_.retireRestoredLease();
        } catch (...) {
            reportLaunchSyncFailure(Step::stopInstalledTunnel, std::current_exception());
            co_return;
        }
    }

    // A pause an earlier run started is shown again and the tunnel kept down; its timer is the pause command's
    // and the launch connect's.
    if (const auto until = restorePause(); until && *until > Clocks::shared().wallNow()) {
        pausedUntil = *until;
        state = ConnectionState::paused(*until);
        const std::uint64_t generation = ++onDemandIntentGeneration;
        platform_.defaults->set(manualOnDemandSuppressionKey, true);
        std::optional<ActiveTunnelLease> previous = leases_.takeActiveLease();
        auto enforcing = enforceOnDemandSuppression(ConnectionState::paused(*until), generation, std::move(previous));
        co_await enforcing;
        co_return;
    }
    platform_.defaults->removeObject(pausedUntilKey);

    std::shared_ptr<platform::VPNManager> installed;
    try {
        // Without a profile, a manager kept here would be found by every later protection change, which could
        // not read its preferences; the first connect makes its own.
        auto loading = loadOrCreateManager(false);
        installed = co_await loading;
    } catch (...) {
        if (guard.holds())
            reportLaunchSyncFailure(Step::loadOrCreateManager, std::current_exception());
        co_return;
    }
    if (!guard.holds())
        co_return;

    BeforeAdoption before;
    const VPNStatus statusBefore = installed->connection()->status();
    before.idle = statusBefore == VPNStatus::disconnected || statusBefore == VPNStatus::invalid;
    before.onDemand = installed->isOnDemandEnabled;
    before.suppressed = manualOnDemandSuppression();
    before.state = state();
    InstalledTunnelVerdict verdict = InstalledTunnelVerdict::current;
    try {
        auto adopting = adoptInstalledTunnel(installed, Clocks::shared().wallNow());
        verdict = co_await adopting;
    } catch (...) {
        if (guard.holds())
            reportLaunchSyncFailure(Step::adoptInstalledTunnel, std::current_exception());
        co_return;
    }
    if (!guard.holds())
        co_return;

    if (verdict != InstalledTunnelVerdict::current) {
        // A tunnel the user had already taken down stays quietly down; any other retired tunnel asks for a
        // connect that fetches a fresh profile.
        if (before.idle && !before.onDemand && before.suppressed)
            state = before.state.kind == ConnectionState::Kind::error ? before.state : ConnectionState::disconnected();
        else
            state = ConnectionState::error(customerFacingErrorMessage(
                VPNControllerError(VPNControllerError::Case::installedConfigurationStale), AppCopy::current()));
        co_return;
    }

    restoredInstalledRegion(installed, std::nullopt);
    const VPNStatus status = installed->connection()->status();
    if (status != VPNStatus::connected) {
        state = connectionState(status);
        co_return;
    }
    // Connected is the status handling's to publish: a tunnel already proven stays connected, any other shows
    // connecting until its data plane is proven.
    handleStatusChange(status);
}

} // namespace korvel
