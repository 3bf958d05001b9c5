#include "app/vpn/LaunchRestore.h"

#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"

#include <QPointer>

// The restore runs beside the user's commands and an account change, so after every wait it stands down,
// without a trace, once one of them has taken the tunnel.

namespace korvel {
namespace {

using platform::VPNStatus;
using Step = LaunchRestore::LaunchSyncStep;

constexpr double resumeConnectTimeoutSeconds = 15;
constexpr double resumeReadinessTimeoutSeconds = 12;
constexpr double installedStopTimeoutSeconds = 8;
// How long a stale tunnel's stop may take before the stop itself is the failure shown.
constexpr double staleStopTimeoutSeconds = 8;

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

std::optional<std::string> tunnelConfigText(const platform::VPNManager* target)
{
    if (!target || !target->protocolConfiguration)
        return std::nullopt;
    const std::string* text = target->protocolConfiguration->providerText("tunnelConfig");
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The renewed expiry when the record's renewal passes the check now; none otherwise.
std::optional<Date> verifiedRenewal(const TunnelLeaseJournalRecord& record, Date now)
{
    try {
        return TunnelLeaseRenewalAuthority::verify(record, platform::Bundle::main(), now, false);
    } catch (...) {
        return std::nullopt;
    }
}

bool isUsableAsActiveLease(const TunnelLeaseJournalRecord& record)
{
    return record.isCompleteRevocationBinding() &&
           (record.egressMode != "dedicated" || record.dedicatedIPCredentialCommitment.has_value());
}

} // namespace

// Nothing took the tunnel since the restore began: no account change owns it, no command runs and the on-demand
// intent is still the one the restore holds. The restore's own steps raise that intent along with theirs; any
// other raise, also by a command that started and ended inside one of the restore's waits, ends the hold.
class LaunchRestore::Guard {
public:
    explicit Guard(LaunchRestore& restore) : restore_(restore), alive_(&restore.controller_)
    {
        restore_.restoreIntentGeneration_ = restore_.controller_.run_.onDemandIntentGeneration();
    }
    // The restore's frame may outlive the controller, and the restore with it.
    ~Guard()
    {
        if (alive_)
            restore_.restoreIntentGeneration_.reset();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool holds() const
    {
        const VPNController& controller = restore_.controller_;
        return !controller.run_.isHeld() &&
               restore_.restoreIntentGeneration_ == controller.run_.onDemandIntentGeneration();
    }

private:
    LaunchRestore& restore_;
    QPointer<VPNController> alive_;
};

LaunchRestore::LaunchRestore(VPNController& controller) : controller_(controller) {}

template <class T> Published<T>& LaunchRestore::publish(ReadOnlyPublished<T, VPNController>& member)
{
    return VPNController::writable(member);
}

Task<void> LaunchRestore::run()
{
    VPNController& c = controller_;
    // A command in flight or an account change owns the tunnel; the restore must not act beside it.
    if (c.run_.isHeld())
        co_return;
    Guard guard(*this);

    std::shared_ptr<platform::VPNManager> loaded;
    try {
        auto loading = c.loadManager();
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
        auto checking = c.revocation_.fetchDirectJournal(loaded ? loaded->connection() : nullptr);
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
        publish(c.state) = ConnectionState::error(std::string(AppCopy::current().protectionApplyFailed));
        co_return;
    }
    auto repairing = c.repairProtectionPreferencesIfNeeded();
    const bool repaired = co_await repairing;
    if (!guard.holds())
        co_return;
    if (!repaired) {
        publish(c.state) = ConnectionState::error(std::string(AppCopy::current().protectionApplyFailed));
        co_return;
    }

    try {
        keepRenewedRestoredLease(Clocks::shared().wallNow());
    } catch (...) {
        reportLaunchSyncFailure(Step::stopInstalledTunnel, std::current_exception());
        co_return;
    }

    if (c.leases_.legacyRetirementPending()) {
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
        auto retiring = c.revocation_.retireLegacyDedicatedTunnel();
        const bool retired = co_await retiring;
        if (!guard.holds())
            co_return;
        if (retired)
            c.leases_.dropLeases();
        reportLaunchSyncFailure(Step::stopInstalledTunnel, configurationUnavailable());
        co_return;
    }

    if (c.leases_.restoredLeaseRetirementPending()) {
        // Only this lease is the restore's to retire, whatever the controller holds after the waits.
        const std::optional<ActiveTunnelLease> restoredLease = c.leases_.activeLease();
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
        if (!c.leases_.activeLease()) {
            reportLaunchSyncFailure(Step::stopInstalledTunnel, configurationUnavailable());
            co_return;
        }
        if (!restoredLease || !c.leases_.activeLease()->record.hasSameRevocationBinding(restoredLease->record))
            co_return;
        try {
            c.leases_.retireRestoredLease();
        } catch (...) {
            reportLaunchSyncFailure(Step::stopInstalledTunnel, std::current_exception());
            co_return;
        }
    }

    // A pause an earlier run started is shown again and the tunnel kept down; its timer is the pause command's
    // and the launch connect's.
    if (const auto until = c.restorePause(); until && *until > Clocks::shared().wallNow()) {
        c.pausedUntil_ = *until;
        publish(c.state) = ConnectionState::paused(*until);
        const std::uint64_t generation = c.run_.raiseOnDemandIntent(OnDemandIntent::keepDown);
        std::optional<ActiveTunnelLease> previous = c.leases_.takeActiveLease();
        auto enforcing = c.enforceOnDemandSuppression(ConnectionState::paused(*until), generation, std::move(previous));
        co_await enforcing;
        co_return;
    }
    c.platform_.defaults->removeObject(preferences::pausedUntil.key);

    std::shared_ptr<platform::VPNManager> installed;
    try {
        // Without a profile, a manager kept here would be found by every later protection change, which could
        // not read its preferences; the first connect makes its own.
        auto loading = c.loadOrCreateManager(false);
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
    before.suppressed = c.run_.manualOnDemandSuppression();
    before.state = c.state();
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
            publish(c.state) =
                before.state.kind == ConnectionState::Kind::error ? before.state : ConnectionState::disconnected();
        else
            publish(c.state) = ConnectionState::error(customerFacingErrorMessage(
                VPNControllerError(VPNControllerError::Case::installedConfigurationStale), AppCopy::current()));
        co_return;
    }

    c.restoredInstalledRegion(installed, std::nullopt);
    const VPNStatus status = installed->connection()->status();
    if (status != VPNStatus::connected) {
        publish(c.state) = c.connectionState(status);
        co_return;
    }
    // Connected is the status handling's to publish: a tunnel already proven stays connected, any other shows
    // connecting until its data plane is proven.
    c.status_.handleStatusChange(status);
}

// The launch synchronisation's checks of the installed tunnel.

LaunchRestore::InstalledTunnelObservation LaunchRestore::observeInstalledTunnel() const
{
    const auto& manager = controller_.run_.manager();
    InstalledTunnelObservation observed;
    observed.manager = manager;
    if (manager)
        observed.connectedDate = manager->connection()->connectedDate();
    observed.tunnelConfig = tunnelConfigText(manager.get());
    return observed;
}

bool LaunchRestore::isStaleInstalledTunnel(const InstalledTunnelObservation& observed) const
{
    const auto& manager = controller_.run_.manager();
    if (manager != observed.manager)
        return false;
    const auto connectedDate = manager ? manager->connection()->connectedDate() : std::nullopt;
    if (connectedDate != observed.connectedDate)
        return false;
    return tunnelConfigText(manager.get()) == observed.tunnelConfig;
}

Task<void> LaunchRestore::stopStaleInstalledTunnel(std::exception_ptr failure, std::function<bool()> stillStale)
{
    VPNController& c = controller_;
    auto lock = c.run_.takeCommandLock();
    const std::uint64_t generation = c.run_.raiseOnDemandIntent(OnDemandIntent::keepDown);
    const auto nothingNewer = [&] {
        return !c.run_.accountChangeOwnsTunnel() && c.run_.isOnDemandIntentCurrent(generation);
    };
    const auto guardHolds = [&](const std::shared_ptr<platform::VPNManager>& loaded) {
        return nothingNewer() && c.run_.manager() && c.run_.manager() == loaded && stillStale();
    };
    std::shared_ptr<platform::VPNManager> loaded;
    // Once the stop is asked for, the observation ends by the stop's own doing: only something newer, or
    // another profile, decides from there.
    bool stopAsked = false;
    const auto stoppedGuardHolds = [&] { return nothingNewer() && c.run_.manager() && c.run_.manager() == loaded; };
    std::exception_ptr stepFailure;
    try {
        loaded = co_await c.loadManager();
        if (!loaded) {
            publish(c.state) = ConnectionState::error(customerFacingErrorText(failure));
        } else if (guardHolds(loaded)) {
            co_await c.disableOnDemand(loaded);
            if (guardHolds(loaded)) {
                loaded->connection()->stopVPNTunnel();
                stopAsked = true;
                // The status handling shows the stop's own statuses as a plain disconnect; the failure is shown
                // after them, or they would hide it.
                co_await c.waitForTunnelToStop(loaded->connection(), staleStopTimeoutSeconds);
                if (stoppedGuardHolds())
                    publish(c.state) = ConnectionState::error(customerFacingErrorText(failure));
            }
        }
    } catch (...) {
        stepFailure = std::current_exception();
    }
    if (stepFailure && (stopAsked ? stoppedGuardHolds() : nothingNewer() && stillStale()))
        publish(c.state) = ConnectionState::error(customerFacingErrorText(stepFailure));
    lock.release();
}

bool LaunchRestore::stageRestoredRevocations()
{
    const auto staging = controller_.leases_.stageRestored();
    if (staging.liveLeaseEgressMode)
        publish(controller_.activeEgressMode) = *staging.liveLeaseEgressMode;
    return staging.settled;
}

void LaunchRestore::reportLaunchSyncFailure(LaunchSyncStep step, std::exception_ptr failure)
{
    // A failed profile load is shown like the other failed steps: a plain "disconnected" would hide why the
    // installed tunnel was not taken up.
    (void)step;
    publish(controller_.state) = ConnectionState::error(customerFacingErrorText(failure));
}

// The installed tunnel and the leases restored with it.

Task<InstalledTunnelVerdict> LaunchRestore::adoptInstalledTunnel(std::shared_ptr<platform::VPNManager> installed,
                                                                 Date now)
{
    VPNController& c = controller_;
    const auto identity = installedConfigurationIdentity(*installed);
    if (!identity)
        co_return InstalledTunnelVerdict::current;
    co_await c.revocation_.fetchDirectJournal(installed->connection());
    const auto record = c.leases_.journal().load(TunnelLeaseJournalSlot::active());
    std::optional<Date> renewedExpiry;
    if (record && record->tunnelSessionId == identity->sessionId)
        renewedExpiry = verifiedRenewal(*record, now);

    InstalledTunnelVerdict verdict = InstalledTunnelVerdict::current;
    if (c.leases_.restoredTerminalSessionIds().contains(identity->sessionId))
        verdict = InstalledTunnelVerdict::terminal;
    else if (renewedExpiry && *renewedExpiry > now)
        verdict = InstalledTunnelVerdict::current;
    else if (identity->expiresAt <= now)
        verdict = InstalledTunnelVerdict::expired;

    const auto result = co_await resolveInstalledTunnel(installed, *identity, verdict);
    if (result == InstalledTunnelVerdict::current)
        co_return result;
    c.status_.cancelDataPlaneAuthentication();
    c.run_.setAutomaticRecoveryInProgress(false);
    c.connectionRecoveryPolicy_.reset();
    c.run_.setConnectionStartedAt(std::nullopt);
    publish(c.runtimeSnapshot) = std::nullopt;
    c.run_.setPendingTunnelSignal(std::nullopt);
    publish(c.activeRegion) = std::nullopt;
    co_return result;
}

Task<InstalledTunnelVerdict> LaunchRestore::resolveInstalledTunnel(std::shared_ptr<platform::VPNManager> installed,
                                                                   InstalledTunnelConfigurationIdentity identity,
                                                                   InstalledTunnelVerdict verdict)
{
    VPNController& c = controller_;
    const bool suppressed = c.run_.manualOnDemandSuppression();
    const auto status = installed->connection()->status();
    const bool wasRunning = !suppressed && (status == VPNStatus::connecting || status == VPNStatus::connected ||
                                            status == VPNStatus::reasserting);
    if (verdict == InstalledTunnelVerdict::current)
        co_return verdict;
    const bool expired = verdict == InstalledTunnelVerdict::expired;
    if (expired) {
        c.status_.cancelDataPlaneAuthentication();
        c.status_.stopObservingStatus();
    }
    InstalledTunnelVerdict result = verdict;
    std::exception_ptr failure;
    try {
        raiseRestoreIntent(OnDemandIntent::keepDown);
        c.run_.setDisconnectWasRequested(true);
        co_await c.disableOnDemand(installed);
        installed->connection()->stopVPNTunnel();
        co_await c.waitForTunnelToStop(installed->connection(), installedStopTimeoutSeconds);
        if (expired) {
            if (adoptRenewedActiveLease(identity.sessionId, Clocks::shared().wallNow())) {
                co_await resumeRenewedInstalledTunnel(installed, suppressed, wasRunning);
                result = InstalledTunnelVerdict::current;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Observation comes back whatever happened, so the status of the profile is followed again.
    if (expired)
        c.status_.observeStatus(installed);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

bool LaunchRestore::adoptRenewedActiveLease(const std::string& sessionId, Date now)
{
    TunnelLeaseLedger& leases = controller_.leases_;
    const auto record = leases.journal().load(TunnelLeaseJournalSlot::active());
    if (!record || record->tunnelSessionId != sessionId)
        return false;
    if (!verifiedRenewal(*record, now))
        return false;
    const auto& held = leases.activeLease();
    if (held && held->record.tunnelSessionId == record->tunnelSessionId &&
        !held->record.hasSameRevocationBinding(*record))
        return false;
    if (!isUsableAsActiveLease(*record))
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
    leases.adoptRenewal(*record);
    publish(controller_.activeEgressMode) = leaseEgressMode(*record);
    return true;
}

void LaunchRestore::keepRenewedRestoredLease(Date now)
{
    TunnelLeaseLedger& leases = controller_.leases_;
    const auto& restored = leases.activeLease();
    if (!leases.restoredLeaseRetirementPending() || !restored || !restored->record.tunnelSessionId)
        return;
    const std::string session = *restored->record.tunnelSessionId;
    if (leases.restoredTerminalSessionIds().contains(session))
        return;
    const auto record = leases.journal().load(TunnelLeaseJournalSlot::active());
    if (!record || !restored->record.hasSameRevocationBinding(*record))
        return;
    const auto renewedExpiry = verifiedRenewal(*record, now);
    if (!renewedExpiry || record->tunnelSessionId != session || !(*renewedExpiry > now))
        return;
    if (!isUsableAsActiveLease(*record))
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
    leases.adoptRenewal(*record);
    publish(controller_.activeEgressMode) = leaseEgressMode(*record);
}

Task<RestoredLeaseTunnelSettlement> LaunchRestore::settleRestoredLeaseTunnel()
{
    TunnelLeaseLedger& leases = controller_.leases_;
    const auto& restored = leases.activeLease();
    if (!leases.restoredLeaseRetirementPending() || !restored || !restored->record.tunnelSessionId)
        co_return RestoredLeaseTunnelSettlement{};
    const std::string session = *restored->record.tunnelSessionId;
    if (leases.restoredTerminalSessionIds().contains(session))
        co_return RestoredLeaseTunnelSettlement{};
    auto installed = co_await controller_.loadManager();
    if (!installed)
        co_return RestoredLeaseTunnelSettlement{};
    const auto identity = installedConfigurationIdentity(*installed);
    if (!identity || identity->sessionId != session)
        co_return RestoredLeaseTunnelSettlement{};
    const auto result = co_await resolveInstalledTunnel(installed, *identity, InstalledTunnelVerdict::expired);
    co_return RestoredLeaseTunnelSettlement{true, result == InstalledTunnelVerdict::current &&
                                                      !leases.restoredLeaseRetirementPending()};
}

Task<void> LaunchRestore::resumeRenewedInstalledTunnel(std::shared_ptr<platform::VPNManager> installed,
                                                       bool manualSuppression, bool wasRunning)
{
    VPNController& c = controller_;
    const std::uint64_t onDemandGeneration =
        raiseRestoreIntent(manualSuppression ? OnDemandIntent::keepDown : OnDemandIntent::bringUp);
    c.run_.setDisconnectWasRequested(false);
    const VPNConnectionPreferences preferences = c.loadConnectionPreferences();
    auto connection = installed->connection();

    if (!wasRunning) {
        c.configureOnDemand(*installed, preferences);
        co_await c.save(installed);
        co_await c.reload(installed);
        verifyOnDemandConfiguration(*installed, preferences.autoConnect, preferences.killSwitch, manualSuppression);
        c.run_.setConnectionStartedAt(std::nullopt);
        publish(c.runtimeSnapshot) = std::nullopt;
        publish(c.state) = c.connectionState(connection->status());
        co_return;
    }

    if (!c.leases_.activeLease())
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
    const ActiveTunnelLease lease = *c.leases_.activeLease();
    const std::uint64_t dataPlaneGeneration = c.run_.raiseDataPlaneAuthenticationGeneration();
    const auto ensureCurrent = [&] { ensureRenewedRestartCurrent(dataPlaneGeneration, onDemandGeneration, lease); };

    std::exception_ptr failure;
    try {
        ensureCurrent();
        c.configureOnDemand(*installed, preferences);
        co_await c.save(installed);
        ensureCurrent();
        co_await c.reload(installed);
        ensureCurrent();
        verifyOnDemandConfiguration(*installed, preferences.autoConnect, preferences.killSwitch, manualSuppression);
        publish(c.state) = ConnectionState::connecting();
        c.run_.setConnectionStartedAt(Clocks::shared().wallNow());
        connection->startVPNTunnel();
        ensureCurrent();
        co_await c.waitForTunnelToConnect(connection, resumeConnectTimeoutSeconds);
        ensureCurrent();
        const TunnelRuntimeSnapshot snapshot =
            co_await c.tunnelAttempt_.awaitReadiness(connection, resumeReadinessTimeoutSeconds);
        ensureCurrent();
        c.markTunnelConnected(snapshot);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer command owns the tunnel now: leave everything to it.
    ensureCurrent();
    c.status_.cancelDataPlaneAuthentication();
    raiseRestoreIntent(OnDemandIntent::keepDown);
    c.run_.setDisconnectWasRequested(true);
    const FailedTunnelCleanupFence fence{lease, c.run_.dataPlaneAuthenticationGeneration(),
                                         c.run_.onDemandIntentGeneration()};
    co_await c.cleanUpFailedTunnel(installed, fence);
    c.leases_.reconcileFailedLease();
    std::rethrow_exception(failure);
}

void LaunchRestore::ensureRenewedRestartCurrent(std::uint64_t dataPlaneGeneration, std::uint64_t onDemandGeneration,
                                                const ActiveTunnelLease& lease) const
{
    const VPNController& c = controller_;
    if (c.run_.dataPlaneAuthenticationGeneration() != dataPlaneGeneration ||
        !c.run_.isOnDemandIntentCurrent(onDemandGeneration))
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    if (c.run_.manualOnDemandSuppression() || c.run_.disconnectWasRequested())
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    const auto& held = c.leases_.activeLease();
    if (!held || !held->record.hasSameRevocationBinding(lease.record))
        throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::recordConflict);
}

void LaunchRestore::verifyOnDemandConfiguration(const platform::VPNManager& installed, bool autoConnect,
                                                bool killSwitch, bool manualSuppression) const
{
    const bool expected =
        !manualSuppression && (autoConnect || (killSwitch && controller_.run_.isOnDemandIntentActive()));
    const bool hasRules = installed.onDemandRules && !installed.onDemandRules->empty();
    if (installed.isOnDemandEnabled != expected || hasRules != expected)
        throw VPNControllerError(VPNControllerError::Case::onDemandSuppressionFailed);
}

// Stopping a retired lease's tunnel and the restore's own intent.

Task<void> LaunchRestore::stopInstalledTunnel()
{
    VPNController& c = controller_;
    if (!c.leases_.legacyRetirementPending() && !c.leases_.restoredLeaseRetirementPending())
        co_return;
    auto loading = c.loadManager();
    const auto installed = co_await loading;
    if (!installed)
        co_return;
    c.run_.setDisconnectWasRequested(true);
    raiseRestoreIntent(OnDemandIntent::keepDown);
    auto disabling = c.disableOnDemand(installed);
    co_await disabling;
    installed->connection()->stopVPNTunnel();
    auto stopping = c.waitForTunnelToStop(installed->connection(), installedStopTimeoutSeconds);
    co_await stopping;
    c.run_.setConnectionStartedAt(std::nullopt);
    publish(c.runtimeSnapshot) = std::nullopt;
    c.run_.setPendingTunnelSignal(std::nullopt);
    publish(c.activeRegion) = std::nullopt;
}

std::uint64_t LaunchRestore::raiseRestoreIntent(OnDemandIntent wanted)
{
    TunnelRun& run = controller_.run_;
    const bool held = restoreIntentGeneration_ == run.onDemandIntentGeneration();
    const std::uint64_t generation = run.raiseOnDemandIntent(wanted);
    if (held)
        restoreIntentGeneration_ = generation;
    return generation;
}

} // namespace korvel
