#include "app/vpn/LaunchRestore.h"

#include "app/copy/AppCopy.h"
#include "app/vpn/ConnectedStep.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/LeaseRevocation.h"
#include "app/vpn/PauseSchedule.h"
#include "app/vpn/ProtectionPreferenceWork.h"
#include "app/vpn/TunnelAttempt.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelProfiles.h"
#include "app/vpn/TunnelStatusFollower.h"
#include "app/vpn/TunnelStops.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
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
    explicit Guard(LaunchRestore& restore) : restore_(restore), alive_(&restore.lifetime_)
    {
        restore_.restoreIntentGeneration_ = restore_.run_.onDemandIntentGeneration();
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
        const TunnelRun& run = restore_.run_;
        return !run.isHeld() && restore_.restoreIntentGeneration_ == run.onDemandIntentGeneration();
    }

private:
    LaunchRestore& restore_;
    QPointer<QObject> alive_;
};

LaunchRestore::LaunchRestore(TunnelRun& run, TunnelLeaseLedger& leases, LeaseRevocation& revocation,
                             TunnelStatusFollower& status, TunnelAttempt& attempt, TunnelProfiles& profiles,
                             TunnelStops& stops, ConnectedStep& connected, PauseSchedule& pause,
                             ConnectionPublication publication, ProtectionPreferenceWork& protection)
    : run_(run), leases_(leases), revocation_(revocation), status_(status), attempt_(attempt), profiles_(profiles),
      stops_(stops), connected_(connected), pause_(pause), publication_(publication), protection_(protection)
{
}

Task<void> LaunchRestore::run()
{
    // A command in flight or an account change owns the tunnel; the restore must not act beside it.
    if (run_.isHeld())
        co_return;
    Guard guard(*this);

    std::shared_ptr<platform::VPNManager> loaded;
    try {
        auto loading = profiles_.loadManager();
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
        auto checking = revocation_.fetchDirectJournal(loaded ? loaded->connection() : nullptr);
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
        publication_.error(failureState(&AppCopy::protectionApplyFailed));
        co_return;
    }
    auto repairing = protection_.repairIfNeeded();
    const bool repaired = co_await repairing;
    if (!guard.holds())
        co_return;
    if (!repaired) {
        publication_.error(failureState(&AppCopy::protectionApplyFailed));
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
        auto retiring = revocation_.retireLegacyDedicatedTunnel();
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
    if (const auto until = pause_.resumeStored()) {
        publication_.paused(*until);
        const std::uint64_t generation = run_.raiseOnDemandIntent(OnDemandIntent::keepDown);
        std::optional<ActiveTunnelLease> previous = leases_.takeActiveLease();
        auto enforcing = stops_.keepTunnelDown(ConnectionState::paused(*until), generation, std::move(previous));
        co_await enforcing;
        co_return;
    }

    std::shared_ptr<platform::VPNManager> installed;
    try {
        // Without a profile, a manager kept here would be found by every later protection change, which could
        // not read its preferences; the first connect makes its own.
        auto loading = profiles_.loadOrCreateManager(false);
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
    before.suppressed = run_.manualOnDemandSuppression();
    before.state = publication_.state();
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
            publication_.shown(before.state.kind == ConnectionState::Kind::error ? before.state
                                                                                 : ConnectionState::disconnected());
        else
            publication_.error(failureState(VPNControllerError::Case::installedConfigurationStale));
        co_return;
    }

    connected_.restoredInstalledRegion(installed, std::nullopt);
    const VPNStatus status = installed->connection()->status();
    if (status != VPNStatus::connected) {
        publication_.shown(pause_.connectionState(status));
        co_return;
    }
    // Connected is the status handling's to publish: a tunnel already proven stays connected, any other shows
    // connecting until its data plane is proven.
    status_.handleStatusChange(status);
}

// The launch synchronisation's checks of the installed tunnel.

LaunchRestore::InstalledTunnelObservation LaunchRestore::observeInstalledTunnel() const
{
    const auto& manager = run_.manager();
    InstalledTunnelObservation observed;
    observed.manager = manager;
    if (manager)
        observed.connectedDate = manager->connection()->connectedDate();
    observed.tunnelConfig = tunnelConfigText(manager.get());
    return observed;
}

bool LaunchRestore::isStaleInstalledTunnel(const InstalledTunnelObservation& observed) const
{
    const auto& manager = run_.manager();
    if (manager != observed.manager)
        return false;
    const auto connectedDate = manager ? manager->connection()->connectedDate() : std::nullopt;
    if (connectedDate != observed.connectedDate)
        return false;
    return tunnelConfigText(manager.get()) == observed.tunnelConfig;
}

Task<void> LaunchRestore::stopStaleInstalledTunnel(std::exception_ptr failure, std::function<bool()> stillStale)
{
    auto lock = run_.takeCommandLock();
    const std::uint64_t generation = run_.raiseOnDemandIntent(OnDemandIntent::keepDown);
    const auto nothingNewer = [&] {
        return !run_.accountChangeOwnsTunnel() && run_.isOnDemandIntentCurrent(generation);
    };
    const auto guardHolds = [&](const std::shared_ptr<platform::VPNManager>& loaded) {
        return nothingNewer() && run_.manager() && run_.manager() == loaded && stillStale();
    };
    std::shared_ptr<platform::VPNManager> loaded;
    // Once the stop is asked for, the observation ends by the stop's own doing: only something newer, or
    // another profile, decides from there.
    bool stopAsked = false;
    const auto stoppedGuardHolds = [&] { return nothingNewer() && run_.manager() && run_.manager() == loaded; };
    std::exception_ptr stepFailure;
    try {
        loaded = co_await profiles_.loadManager();
        // No profile is installed: there is no tunnel to take out of service, and nothing failed to connect.
        if (guardHolds(loaded)) {
            co_await profiles_.disableOnDemand(loaded);
            if (guardHolds(loaded)) {
                loaded->connection()->stopVPNTunnel();
                stopAsked = true;
                // The status handling shows the stop's own statuses as a plain disconnect; the failure is shown
                // after them, or they would hide it.
                co_await profiles_.waitForTunnelToStop(loaded->connection(), staleStopTimeoutSeconds);
                if (stoppedGuardHolds())
                    publication_.error(failureState(failure));
            }
        }
    } catch (...) {
        stepFailure = std::current_exception();
    }
    if (stepFailure && (stopAsked ? stoppedGuardHolds() : nothingNewer() && stillStale()))
        publication_.error(failureState(stepFailure));
    lock.release();
}

bool LaunchRestore::stageRestoredRevocations()
{
    const auto staging = leases_.stageRestored();
    if (staging.liveLeaseEgressMode)
        publication_.egressModeAdopted(*staging.liveLeaseEgressMode);
    return staging.settled;
}

void LaunchRestore::reportLaunchSyncFailure(LaunchSyncStep step, std::exception_ptr failure)
{
    // Without a profile nothing was tried: a tunnel host not set up yet, or a declined prompt, is the set-up
    // line's to say, not a failed connection's.
    if (step == Step::loadOrCreateManager) {
        publication_.disconnected();
        return;
    }
    publication_.error(failureState(failure));
}

// The installed tunnel and the leases restored with it.

Task<InstalledTunnelVerdict> LaunchRestore::adoptInstalledTunnel(std::shared_ptr<platform::VPNManager> installed,
                                                                 Date now)
{
    const auto identity = installedConfigurationIdentity(*installed);
    if (!identity)
        co_return InstalledTunnelVerdict::current;
    co_await revocation_.fetchDirectJournal(installed->connection());
    const auto record = leases_.journal().load(TunnelLeaseJournalSlot::active());
    std::optional<Date> renewedExpiry;
    if (record && record->tunnelSessionId == identity->sessionId)
        renewedExpiry = verifiedRenewal(*record, now);

    InstalledTunnelVerdict verdict = InstalledTunnelVerdict::current;
    if (leases_.restoredTerminalSessionIds().contains(identity->sessionId))
        verdict = InstalledTunnelVerdict::terminal;
    else if (renewedExpiry && *renewedExpiry > now)
        verdict = InstalledTunnelVerdict::current;
    else if (identity->expiresAt <= now)
        verdict = InstalledTunnelVerdict::expired;

    const auto result = co_await resolveInstalledTunnel(installed, *identity, verdict);
    if (result == InstalledTunnelVerdict::current)
        co_return result;
    status_.cancelDataPlaneAuthentication();
    run_.recoveryEnded();
    run_.policyDropped();
    run_.attemptDropped();
    publication_.tunnelGone();
    co_return result;
}

Task<InstalledTunnelVerdict> LaunchRestore::resolveInstalledTunnel(std::shared_ptr<platform::VPNManager> installed,
                                                                   InstalledTunnelConfigurationIdentity identity,
                                                                   InstalledTunnelVerdict verdict)
{
    const bool suppressed = run_.manualOnDemandSuppression();
    const auto status = installed->connection()->status();
    const bool wasRunning = !suppressed && (status == VPNStatus::connecting || status == VPNStatus::connected ||
                                            status == VPNStatus::reasserting);
    if (verdict == InstalledTunnelVerdict::current)
        co_return verdict;
    const bool expired = verdict == InstalledTunnelVerdict::expired;
    if (expired) {
        status_.cancelDataPlaneAuthentication();
        status_.stopObservingStatus();
    }
    InstalledTunnelVerdict result = verdict;
    std::exception_ptr failure;
    try {
        raiseRestoreIntent(OnDemandIntent::keepDown);
        run_.disconnectRequested();
        co_await profiles_.disableOnDemand(installed);
        installed->connection()->stopVPNTunnel();
        co_await profiles_.waitForTunnelToStop(installed->connection(), installedStopTimeoutSeconds);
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
        status_.observeStatus(installed);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

bool LaunchRestore::adoptRenewedActiveLease(const std::string& sessionId, Date now)
{
    TunnelLeaseLedger& leases = leases_;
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
    publication_.egressModeAdopted(leaseEgressMode(*record));
    return true;
}

void LaunchRestore::keepRenewedRestoredLease(Date now)
{
    TunnelLeaseLedger& leases = leases_;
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
    publication_.egressModeAdopted(leaseEgressMode(*record));
}

Task<RestoredLeaseTunnelSettlement> LaunchRestore::settleRestoredLeaseTunnel()
{
    TunnelLeaseLedger& leases = leases_;
    const auto& restored = leases.activeLease();
    if (!leases.restoredLeaseRetirementPending() || !restored || !restored->record.tunnelSessionId)
        co_return RestoredLeaseTunnelSettlement{};
    const std::string session = *restored->record.tunnelSessionId;
    if (leases.restoredTerminalSessionIds().contains(session))
        co_return RestoredLeaseTunnelSettlement{};
    auto installed = co_await profiles_.loadManager();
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
    const std::uint64_t onDemandGeneration =
        raiseRestoreIntent(manualSuppression ? OnDemandIntent::keepDown : OnDemandIntent::bringUp);
    run_.connectRequested();
    const VPNConnectionPreferences preferences = profiles_.loadConnectionPreferences();
    auto connection = installed->connection();

    if (!wasRunning) {
        profiles_.configureOnDemand(*installed, preferences);
        co_await profiles_.save(installed);
        co_await profiles_.reload(installed);
        verifyOnDemandConfiguration(*installed, preferences.autoConnect, preferences.killSwitch, manualSuppression);
        run_.startWindowClosed();
        publication_.restored(pause_.connectionState(connection->status()));
        co_return;
    }

    if (!leases_.activeLease())
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
    const ActiveTunnelLease lease = *leases_.activeLease();
    const std::uint64_t dataPlaneGeneration = run_.raiseDataPlaneAuthenticationGeneration();
    const auto ensureCurrent = [&] { ensureRenewedRestartCurrent(dataPlaneGeneration, onDemandGeneration, lease); };

    std::exception_ptr failure;
    try {
        ensureCurrent();
        profiles_.configureOnDemand(*installed, preferences);
        co_await profiles_.save(installed);
        ensureCurrent();
        co_await profiles_.reload(installed);
        ensureCurrent();
        verifyOnDemandConfiguration(*installed, preferences.autoConnect, preferences.killSwitch, manualSuppression);
        publication_.connecting();
        run_.started(Clocks::shared().wallNow());
        connection->startVPNTunnel();
        ensureCurrent();
        co_await profiles_.waitForTunnelToConnect(connection, resumeConnectTimeoutSeconds);
        ensureCurrent();
        const TunnelRuntimeSnapshot snapshot =
            co_await attempt_.awaitReadiness(connection, resumeReadinessTimeoutSeconds);
        ensureCurrent();
        connected_.markTunnelConnected(snapshot);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer command owns the tunnel now: leave everything to it.
    ensureCurrent();
    status_.cancelDataPlaneAuthentication();
    raiseRestoreIntent(OnDemandIntent::keepDown);
    run_.disconnectRequested();
    const FailedTunnelCleanupFence fence{lease, run_.dataPlaneAuthenticationGeneration(),
                                         run_.onDemandIntentGeneration()};
    co_await stops_.cleanUpFailedRestart(installed, fence, [this] { raiseRestoreIntent(OnDemandIntent::keepDown); });
    leases_.reconcileFailedLease();
    std::rethrow_exception(failure);
}

void LaunchRestore::ensureRenewedRestartCurrent(std::uint64_t dataPlaneGeneration, std::uint64_t onDemandGeneration,
                                                const ActiveTunnelLease& lease) const
{
    if (run_.dataPlaneAuthenticationGeneration() != dataPlaneGeneration ||
        !run_.isOnDemandIntentCurrent(onDemandGeneration))
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    if (run_.manualOnDemandSuppression() || run_.disconnectWasRequested())
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    const auto& held = leases_.activeLease();
    if (!held || !held->record.hasSameRevocationBinding(lease.record))
        throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::recordConflict);
}

void LaunchRestore::verifyOnDemandConfiguration(const platform::VPNManager& installed, bool autoConnect,
                                                bool killSwitch, bool manualSuppression) const
{
    const bool expected = !manualSuppression && (autoConnect || (killSwitch && run_.isOnDemandIntentActive()));
    const bool hasRules = installed.onDemandRules && !installed.onDemandRules->empty();
    if (installed.isOnDemandEnabled != expected || hasRules != expected)
        throw VPNControllerError(VPNControllerError::Case::onDemandSuppressionFailed);
}

// Stopping a retired lease's tunnel and the restore's own intent.

Task<void> LaunchRestore::stopInstalledTunnel()
{
    if (!leases_.legacyRetirementPending() && !leases_.restoredLeaseRetirementPending())
        co_return;
    auto loading = profiles_.loadManager();
    const auto installed = co_await loading;
    if (!installed)
        co_return;
    run_.disconnectRequested();
    raiseRestoreIntent(OnDemandIntent::keepDown);
    auto disabling = profiles_.disableOnDemand(installed);
    co_await disabling;
    installed->connection()->stopVPNTunnel();
    auto stopping = profiles_.waitForTunnelToStop(installed->connection(), installedStopTimeoutSeconds);
    co_await stopping;
    run_.attemptDropped();
    publication_.tunnelGone();
}

std::uint64_t LaunchRestore::raiseRestoreIntent(OnDemandIntent wanted)
{
    TunnelRun& run = run_;
    const bool held = restoreIntentGeneration_ == run.onDemandIntentGeneration();
    const std::uint64_t generation = run.raiseOnDemandIntent(wanted);
    if (held)
        restoreIntentGeneration_ = generation;
    return generation;
}

} // namespace korvel
