#pragma once

#include "app/vpn/ActiveTunnelLease.h"
#include "app/vpn/DirectPendingRevocationQueue.h"
#include "app/vpn/InstalledTunnelConfigurationIdentity.h"
#include "shared/credentials/AccountSwitchTunnelCleanup.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/tunnel/APICallInputs.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QObject;

namespace korvel {

// What a revocation of a journalled lease sends.
TunnelRevocationInput revocationInput(const TunnelLeaseJournalRecord& record);

// The controller's lease bookkeeping: the lease journal, the lease of the tunnel it runs, a failed tunnel's
// lease on its way to revocation, what the launch found left behind, and the queue of staged revocations.
// Every change here is synchronous and touches only the journal, the identities of removed records and this
// state; the service's revocations run as the operation the owner gives for a staged record. Anything that
// waits (a tunnel stop, the service's revocation, the host's copy) stays with the caller, which asks the ledger
// before and after. A failed tunnel's lease goes to the failed slot, later to revocation; a lease goes back
// only into an empty slot. Main thread.
class TunnelLeaseLedger {
public:
    // The revocation of one staged record, run by the queue.
    using RevocationOperation = std::function<DirectPendingRevocationQueue::Operation(const TunnelLeaseJournalRecord&)>;

    // The queue's runs are cancelled when owner is destroyed; identities must outlive the ledger.
    TunnelLeaseLedger(QObject* owner, const ReviewSafeWireGuardIdentityStore& identities,
                      RevocationOperation revocation, TunnelLeaseJournalStore journal = TunnelLeaseJournalStore());

    const TunnelLeaseJournalStore& journal() const { return journal_; }
    const std::shared_ptr<DirectPendingRevocationQueue>& revocationQueue() const { return queue_; }

    // The lease of the tunnel the controller runs or is starting.
    const std::optional<ActiveTunnelLease>& activeLease() const { return active_; }
    // A failed tunnel's lease still to be revoked.
    const std::optional<ActiveTunnelLease>& failedLease() const { return failed_; }
    // The launch found an expired active lease to retire once its installed tunnel is settled.
    bool restoredLeaseRetirementPending() const { return restoredRetirementPending_; }
    // Sessions the launch found failed or staged: their installed tunnels are over.
    const std::set<std::string>& restoredTerminalSessionIds() const { return restoredTerminalSessionIds_; }
    // A dedicated lease without a credential commitment waits for its retirement; no tunnel may be taken.
    bool legacyRetirementPending() const { return legacyRetirementPending_; }

    // The active lease.
    void activate(const TunnelLeaseJournalRecord& record);
    // The prepared attempt's record, as active, into the active slot and held. configurationUnavailable (the
    // slot written, nothing held) for a record that is not a complete lease.
    TunnelLeaseJournalRecord promote(const TunnelLeaseJournalRecord& prepared);
    // The started tunnel's record as the journal holds it now becomes the active lease: it must still be active
    // and the started lease; its issuance record goes, and a failed lease is staged for revocation.
    void confirmStarted(const TunnelLeaseJournalRecord& started);
    // A verified renewal of the restored lease replaces it; nothing is left to retire.
    void adoptRenewal(const TunnelLeaseJournalRecord& renewed);
    std::optional<ActiveTunnelLease> takeActiveLease();
    // Puts a lease taken out back only where no newer lease sits.
    void putBackActiveLease(std::optional<ActiveTunnelLease> lease);
    // The active lease's facts when it is active and complete; they tie a running tunnel's identity to it.
    std::optional<InstalledTunnelRegionLeaseBinding> activeRegionBinding() const;
    // The running tunnel's identity names the active lease (false without one).
    bool namesActiveLease(const TunnelRuntimeIdentity& identity) const;
    // The region an identity names under the active lease: none without a complete active lease; inside, none
    // when the identity names another tunnel.
    std::optional<std::optional<RestoredInstalledTunnelRegion>>
    activeLeaseRegion(const TunnelRuntimeIdentity& identity) const;

    // Failing and revoking.
    // Moves the failed tunnel's lease from the active to the failed slot and holds it as the failed lease; an
    // older failed lease is staged for revocation first. The journal's active slot must still be that lease.
    void markFailed(const ActiveTunnelLease& failing, const std::optional<ActiveTunnelLease>& olderFailed);
    void holdFailedLease(std::optional<ActiveTunnelLease> lease);
    // Stages the failed lease for revocation, and forgets it once staged.
    void reconcileFailedLease();
    // Stages the lease for revocation and schedules it; on failure puts it back into its field when that is
    // empty. heldAsFailedLease: the lease came from failedLease(), else activeLease().
    bool revokeFailedLease(std::optional<ActiveTunnelLease> lease, bool heldAsFailedLease);
    // Moves the record out of the active and failed slots that hold its lease into its revoke slot.
    TunnelLeaseJournalRecord stageRevocation(const TunnelLeaseJournalRecord& record) const;
    // Starts the record's revocation unless one is running for its journal id.
    void scheduleRevocation(const TunnelLeaseJournalRecord& record);
    // Every staged record once more through the queue; an unreadable journal starts nothing.
    void retryStagedRevocations();
    // The record in the active slot staged and scheduled, and forgotten when it is the active lease.
    // configurationUnavailable for a record that cannot be revoked.
    void retireActiveSlot();

    // What the launch found.
    struct RestoredStaging {
        // False when the journal failed or a record can be neither used nor discarded.
        bool settled = false;
        // The exit of a live active lease taken up.
        std::optional<DedicatedIPEgressMode> liveLeaseEgressMode;
    };
    // Sorts the leases an earlier run left in the journal into the live lease, one to retire, revocations
    // (started at once) and unusable records (deleted).
    RestoredStaging stageRestored();
    // Removes a record that can be neither used nor revoked, with its identity first.
    void discardUnusableRecord(const TunnelLeaseJournalRecord& record, const TunnelLeaseJournalSlot& slot);
    // The restored lease staged for revocation and forgotten; throws, changing nothing, when it cannot be staged.
    void retireRestoredLease();
    void setRestoredLeaseRetirementPending(bool pending) { restoredRetirementPending_ = pending; }
    void noteRestoredTerminalSession(const std::string& sessionId);
    void clearRestoredTerminalSessions() { restoredTerminalSessionIds_.clear(); }

    // Dedicated leases without a credential commitment.
    bool hasLegacyDedicatedLease() const;
    void setLegacyRetirementPending(bool pending) { legacyRetirementPending_ = pending; }
    // Pending while the journal still holds such a lease.
    void recheckLegacyRetirement();

    // The issuance slot and an account change.
    bool issuanceIsEmpty() const;
    // issuing becomes pendingCancellation (only over the same journal id); pendingCancellation stays.
    TunnelLeaseJournalRecord markIssuancePendingCancellation(const TunnelLeaseJournalRecord& record);
    // What an account switch still has to revoke, remove and cancel, read from the journal: its leases (active,
    // failed, then the pending revocations) and its issuance, which is marked pendingCancellation.
    // configurationUnavailable for a lease that is not complete.
    AccountSwitchTunnelCleanup accountSwitchCleanup();
    // Removes the binding's record from its slot while the slot still holds that lease; an empty slot is done.
    void removeJournalBinding(const AccountSwitchTunnelJournalBinding& binding);
    // Forgets the held leases (the journal stays).
    void dropLeases();
    // Forgets the held leases and what the launch left to retire.
    void forget();

private:
    const TunnelLeaseJournalStore journal_;
    const ReviewSafeWireGuardIdentityStore& identities_;
    RevocationOperation revocation_;
    const std::shared_ptr<DirectPendingRevocationQueue> queue_;
    std::optional<ActiveTunnelLease> active_;
    std::optional<ActiveTunnelLease> failed_;
    bool restoredRetirementPending_ = false;
    std::set<std::string> restoredTerminalSessionIds_;
    bool legacyRetirementPending_ = false;
};

} // namespace korvel
