#include "app/vpn/AccountTunnelCleanup.h"
#include "app/vpn/ConnectionAttemptHistory.h"
#include "app/vpn/LeaseRevocation.h"
#include "app/vpn/PauseSchedule.h"
#include "app/vpn/ProtectionPreferenceWork.h"
#include "app/vpn/TunnelAttempt.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelProfiles.h"
#include "app/vpn/TunnelRun.h"
#include "app/vpn/TunnelStatusFollower.h"
#include "app/vpn/TunnelStops.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/MainThread.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/PreferenceList.h"
#include "shared/models/SharedIdentifiers.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"

#include <exception>
#include <map>
#include <set>

namespace korvel {
namespace {

using Owner = AccountLifecycleTunnelOwner;

constexpr double accountLifecycleStopTimeout = 8.0;
constexpr double accountSwitchStopTimeout = 8.0;

std::string bindingKey(const AccountSwitchTunnelJournalBinding& binding)
{
    return rawValue(binding.slot) + ":" + binding.record.journalId;
}

void verifyJournalSlotsEmpty(const TunnelLeaseJournalStore& journal)
{
    for (const auto& slot :
         {TunnelLeaseJournalSlot::issuance(), TunnelLeaseJournalSlot::active(), TunnelLeaseJournalSlot::failed()}) {
        if (journal.load(slot))
            throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::verification);
    }
    if (!journal.pendingRevocations().empty())
        throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::verification);
}

} // namespace

AccountTunnelCleanup::AccountTunnelCleanup(Uses uses) : uses_(std::move(uses)) {}

std::vector<std::shared_ptr<platform::VPNManager>>
AccountTunnelCleanup::ownedAmong(const std::vector<std::shared_ptr<platform::VPNManager>>& all) const
{
    std::vector<std::shared_ptr<platform::VPNManager>> owned;
    for (const auto& candidate : all) {
        if (isOwnedTunnelManager(*candidate))
            owned.push_back(candidate);
    }
    return owned;
}

// Nothing that started before the claim may still act on the tunnel once the claim goes on: the pause timer,
// the data-plane proof, the protection repair and every preference operation queued on the lock.
Task<void> AccountTunnelCleanup::drainTunnelActivity()
{
    auto& c = uses_;
    c.pause.clear();
    c.status.cancelDataPlaneAuthentication();
    co_await c.protection.drain();
}

void AccountTunnelCleanup::eraseKeychainTunnelState() const
{
    const auto& journal = uses_.leases.journal();
    uses_.identities.deleteAll();
    journal.removeAll();
    if (!journal.accountLifecycleSnapshot().isEmpty())
        throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::verification);
}

// The deletion erase after its guard and the runtime interruption; throws what ends it.
Task<void> AccountTunnelCleanup::eraseTunnelState()
{
    auto& c = uses_;
    const auto& journal = c.leases.journal();
    std::exception_ptr firstFailure;
    try {
        co_await c.protection.clearRepairJournal();
    } catch (...) {
        firstFailure = std::current_exception();
    }
    // A loading error wins over the repair journal's.
    const auto owned = ownedAmong(co_await c.profiles.loadAllManagers());

    if (!owned.empty()) {
        for (const auto& profile : owned) {
            auto connection = profile->connection();
            std::exception_ptr failure;
            try {
                co_await c.profiles.disableOnDemand(profile);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // On-demand may bring it back, so waiting for the stop proves nothing.
                connection->stopVPNTunnel();
            } else {
                connection->stopVPNTunnel();
                try {
                    co_await c.profiles.waitForTunnelToStop(connection, accountLifecycleStopTimeout);
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure)
                    connection->stopVPNTunnel();
            }
            if (failure && !firstFailure)
                firstFailure = failure;
        }
        if (firstFailure)
            std::rethrow_exception(firstFailure);
        co_await c.revocation.purgeDirectJournals(owned.front()->connection());
        eraseKeychainTunnelState();
        for (const auto& profile : owned)
            co_await c.profiles.removeFromPreferences(profile);
    } else {
        if (firstFailure)
            std::rethrow_exception(firstFailure);
        // Without an owned profile no tunnel can run and nothing of the journal can still be in use: the
        // deleted account's leases and keys go now, or they would stay forever.
        eraseKeychainTunnelState();
    }

    if (!ownedAmong(co_await c.profiles.loadAllManagers()).empty())
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
    c.identities.deleteAll();
    journal.removeAll();
    // The tunnel host shares the journal: what it wrote meanwhile goes too.
    co_await MainThreadYield{};
    journal.removeAll();
    verifyJournalSlotsEmpty(journal);
}

Task<bool> AccountTunnelCleanup::quiesceTunnelActivity()
{
    auto& c = uses_;
    const auto owner = c.claim.get();
    if (owner == Owner::accountSwitch)
        co_return true;
    if (owner == Owner::accountDeletion || c.run.commandLockHeld())
        co_return false;
    // Claimed before the first suspension, so everything that runs meanwhile already sees it.
    c.claim = Owner::accountSwitch;
    co_await drainTunnelActivity();
    co_return true;
}

Task<bool> AccountTunnelCleanup::stopTunnelForAccountLifecycle()
{
    auto& c = uses_;
    const auto owner = c.claim.get();
    if (owner == Owner::accountSwitch || (!owner && c.run.commandLockHeld()))
        co_return false;
    c.claim = Owner::accountDeletion;
    co_await drainTunnelActivity();

    // The commands' stop, without their state shown at once: the deletion shows disconnected only once every
    // profile is down, and keeps the lease for its erase.
    c.run.requestStop();
    c.publication.snapshotDropped();

    std::vector<std::shared_ptr<platform::VPNManager>> all;
    try {
        all = co_await c.profiles.loadAllManagers();
    } catch (...) {
        co_return false;
    }
    bool clean = true;
    for (const auto& profile : ownedAmong(all)) {
        try {
            co_await c.profiles.disableOnDemand(profile);
        } catch (...) {
            clean = false;
        }
        auto connection = profile->connection();
        connection->stopVPNTunnel();
        try {
            co_await c.profiles.waitForTunnelToStop(connection, accountLifecycleStopTimeout);
        } catch (...) {
            clean = false;
        }
    }
    if (!clean)
        co_return false;
    c.run.startWindowClosed();
    c.publication.stopped(ConnectionState::disconnected());
    co_return true;
}

void AccountTunnelCleanup::endAccountSwitchTunnelOwnership()
{
    auto& c = uses_;
    if (c.claim.get() != Owner::accountSwitch)
        return;
    c.claim = std::nullopt;
    if (c.protection.repairPending())
        c.protection.scheduleRepairIfNeeded();
}

void AccountTunnelCleanup::endAccountDeletionTunnelOwnership()
{
    auto& c = uses_;
    if (c.claim.get() != Owner::accountDeletion)
        return;
    c.claim = std::nullopt;
    if (c.protection.repairPending())
        c.protection.scheduleRepairIfNeeded();
}

Task<AccountSwitchTunnelCleanup> AccountTunnelCleanup::prepareAccountSwitchTunnels()
{
    auto& c = uses_;
    if (!co_await quiesceTunnelActivity())
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    try {
        // The objects only name the host's profiles: none needs keeping once stopped.
        const auto owned = ownedAmong(co_await c.profiles.loadAllManagers());
        for (const auto& profile : owned) {
            co_await c.profiles.disableOnDemand(profile);
            auto connection = profile->connection();
            connection->stopVPNTunnel();
            co_await c.profiles.waitForTunnelToStop(connection, accountLifecycleStopTimeout);
        }
        if (!co_await c.revocation.retireLegacyDedicatedTunnel())
            throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
        AccountSwitchTunnelCleanup cleanup = c.leases.accountSwitchCleanup();
        co_return cleanup;
    } catch (...) {
        // Stopped tunnels stay stopped; the switch gives the tunnel back.
        endAccountSwitchTunnelOwnership();
        throw;
    }
}

Task<bool> AccountTunnelCleanup::resetLocalTunnelState(AccountSwitchTunnelCleanup cleanup)
{
    auto& c = uses_;
    if (!co_await quiesceTunnelActivity())
        co_return false;
    bool cleared = true;
    try {
        co_await c.protection.clearRepairJournal();
    } catch (...) {
        cleared = false;
    }
    if (!cleared)
        co_return false;
    interruptTunnelRuntime();

    bool gone = false;
    try {
        const auto owned = co_await loadOwnedTunnelManagers();
        for (const auto& profile : owned)
            co_await c.profiles.reloadAndDisableOnDemand(profile);
        co_await stopAndSettleAccountSwitchTunnels(owned, std::move(cleanup));
        // Removed only once its connection has reported the stop.
        for (const auto& profile : owned) {
            auto connection = profile->connection();
            connection->stopVPNTunnel();
            co_await c.profiles.waitForTunnelToStop(connection, accountLifecycleStopTimeout);
            co_await c.profiles.removeFromPreferences(profile);
        }
        gone = co_await ownedTunnelManagersAreGone();
    } catch (...) {
        gone = false;
    }
    if (!gone)
        co_return false;
    clearTunnelLeases();
    detachTunnelInstallation();
    co_return true;
}

Task<void> AccountTunnelCleanup::eraseAccountLifecycleTunnelState()
{
    auto& c = uses_;
    if (c.claim.get() != Owner::accountDeletion || c.run.commandLockHeld())
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    interruptTunnelRuntime();
    std::exception_ptr failure;
    try {
        co_await eraseTunnelState();
    } catch (...) {
        failure = std::current_exception();
    }
    detachTunnelInstallation();
    // A failed erase keeps the leases, so the next run still knows what was there.
    if (failure)
        std::rethrow_exception(failure);
    clearTunnelLeases();
}

void AccountTunnelCleanup::interruptTunnelRuntime()
{
    auto& c = uses_;
    c.pause.clear();
    c.stops.cancelStopTask();
    c.status.cancelDataPlaneAuthentication();
    c.run.interrupted();
    c.publication.tunnelGone();
}

void AccountTunnelCleanup::clearTunnelLeases()
{
    auto& c = uses_;
    c.leases.forget();
    c.publication.leasesForgotten();
    c.history.clearFailures();
}

void AccountTunnelCleanup::detachTunnelInstallation()
{
    auto& c = uses_;
    c.status.stopObservingStatus();
    c.run.profileForgotten();
    c.publication.forgotten();
    c.defaults.removeObject(preferences::pausedUntil.key);
    c.run.forgetOnDemandIntent();
    c.defaults.removeObject(preferences::lastSuccessfulRegion.key);
}

// The settlement's steps; any error or mismatch throws, and the caller turns it into false.
Task<void> AccountTunnelCleanup::settleAccountSwitchSteps(AccountSwitchTunnelCleanup recorded,
                                                          std::shared_ptr<platform::TunnelProviderSession> connection)
{
    auto& c = uses_;
    auto& leases = c.leases;
    const auto& journal = leases.journal();
    const auto& identities = c.identities;
    const AccountSwitchTunnelCleanup fresh = leases.accountSwitchCleanup();

    // The recorded bindings first: an earlier run may have left the journal changed since.
    std::map<std::string, AccountSwitchTunnelJournalBinding> bindings;
    std::vector<AccountSwitchTunnelJournalBinding> merged =
        recorded.journalBindings.value_or(std::vector<AccountSwitchTunnelJournalBinding>{});
    merged.insert(merged.end(), fresh.journalBindings->begin(), fresh.journalBindings->end());
    for (const auto& binding : merged) {
        const auto [kept, inserted] = bindings.emplace(bindingKey(binding), binding);
        if (!inserted && !kept->second.record.hasSameRevocationBinding(binding.record))
            throwConfigurationUnavailable();
    }
    std::vector<TunnelLeaseJournalRecord> records;
    for (const auto& [key, binding] : bindings)
        records.push_back(binding.record);
    const auto revocations = TunnelLeaseJournalStore::canonicalRevocationRecords(records);
    std::set<std::string> freshJournalIds;
    for (const auto& binding : *fresh.journalBindings)
        freshJournalIds.insert(binding.record.journalId);
    // Without an owned profile no tunnel host can hold a copy to purge (a first connect whose profile was never
    // saved leaves leases so); asking one would fail on every run and the switch would never settle. Looked up
    // once, when the first purge without a connection is due.
    std::optional<bool> ownedProfileInstalled;

    const auto& recordedIssuance = recorded.issuanceCancellation;
    const auto& freshIssuance = fresh.issuanceCancellation;
    if (recordedIssuance && freshIssuance && *recordedIssuance != *freshIssuance)
        throwConfigurationUnavailable();
    if (freshIssuance || recordedIssuance) {
        const TunnelIssuanceCancellationBinding issuance = freshIssuance ? *freshIssuance : *recordedIssuance;
        co_await c.attempt.discardPreparedIssuance(issuance);
    }

    for (const auto& [journalId, record] : revocations) {
        if (!record.isCompleteRevocationBinding())
            throwConfigurationUnavailable();
        const TunnelRevocationInput input = revocationInput(record);
        co_await c.revocation.revokeTunnelWithConvergence(input);
        // Without a connection only what the journal still holds can have a copy in the tunnel host worth
        // asking about.
        if (!connection && freshJournalIds.contains(journalId) && !ownedProfileInstalled)
            ownedProfileInstalled = !co_await ownedTunnelManagersAreGone();
        if (connection || (freshJournalIds.contains(journalId) && *ownedProfileInstalled)) {
            const bool purged = co_await c.revocation.purgeDirectJournal(record, connection, true);
            if (!purged)
                throwConfigurationUnavailable();
        }
    }

    std::vector<AccountSwitchTunnelJournalBinding> removals;
    for (const auto& [key, binding] : bindings)
        removals.push_back(binding);
    for (const auto& binding : AccountSwitchTunnelCleanup::canonicallyOrdered(std::move(removals))) {
        leases.removeJournalBinding(binding);
        identities.deleteIdentity(binding.record.clientPublicKeyBase64);
    }

    if (recorded.revocation) {
        const auto& revocation = *recorded.revocation;
        const auto found = revocations.find(revocation.revocationId);
        if (found != revocations.end()) {
            // Revoked above: it must be the very lease the switch recorded.
            const auto& record = found->second;
            if (!record.isCompleteRevocationBinding() || revocationInput(record) != revocation ||
                !record.tunnelSessionId ||
                (recorded.clientPublicKeyBase64 && *recorded.clientPublicKeyBase64 != record.clientPublicKeyBase64))
                throwConfigurationUnavailable();
        } else {
            const TunnelRevocationInput input = revocation;
            co_await c.revocation.revokeTunnelWithConvergence(input);
            if (recorded.clientPublicKeyBase64)
                identities.deleteIdentity(*recorded.clientPublicKeyBase64);
        }
    }

    if (!journal.accountLifecycleSnapshot().isEmpty())
        throwConfigurationUnavailable();
    identities.deleteAll();
}

Task<bool>
AccountTunnelCleanup::settleAccountSwitchTunnelCleanup(AccountSwitchTunnelCleanup recorded,
                                                       std::shared_ptr<platform::TunnelProviderSession> connection)
{
    try {
        co_await settleAccountSwitchSteps(std::move(recorded), std::move(connection));
    } catch (...) {
        // What was done stays done; the next settlement starts from the journal as it is now.
        co_return false;
    }
    co_return true;
}

bool AccountTunnelCleanup::isOwnedTunnelManager(const platform::VPNManager& candidate) const
{
    const auto& protocol = candidate.protocolConfiguration;
    return protocol && protocol->providerBundleIdentifier == SharedIdentifiers::tunnelExtensionBundleIdentifier;
}

Task<std::vector<std::shared_ptr<platform::VPNManager>>> AccountTunnelCleanup::loadOwnedTunnelManagers()
{
    auto all = co_await uses_.profiles.loadAllManagers();
    std::vector<std::shared_ptr<platform::VPNManager>> owned;
    for (auto& candidate : all) {
        if (isOwnedTunnelManager(*candidate))
            owned.push_back(candidate);
    }
    co_return owned;
}

Task<void>
AccountTunnelCleanup::stopAndSettleAccountSwitchTunnels(std::vector<std::shared_ptr<platform::VPNManager>> managers,
                                                        AccountSwitchTunnelCleanup expected)
{
    for (const auto& owned : managers) {
        auto connection = owned->connection();
        connection->stopVPNTunnel();
        co_await uses_.profiles.waitForTunnelToStop(connection, accountSwitchStopTimeout);
    }
    if (!co_await uses_.revocation.retireLegacyDedicatedTunnel())
        throwConfigurationUnavailable();
    std::shared_ptr<platform::TunnelProviderSession> connection;
    if (!managers.empty())
        connection = managers.front()->connection();
    if (!co_await settleAccountSwitchTunnelCleanup(std::move(expected), std::move(connection)))
        throwConfigurationUnavailable();
}

Task<bool> AccountTunnelCleanup::ownedTunnelManagersAreGone()
{
    const auto all = co_await uses_.profiles.loadAllManagers();
    for (const auto& candidate : all) {
        if (isOwnedTunnelManager(*candidate))
            co_return false;
    }
    co_return true;
}

} // namespace korvel
