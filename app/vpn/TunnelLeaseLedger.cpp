/*
 * Moves tunnel leases between the journal's active, failed and revoke slots and mirrors the active
 * and failed ones in memory. A prepared record enters through promote, is checked against the
 * journal by confirmStarted once its tunnel runs, and leaves through markFailed or one of the
 * retiring methods. Revocation takes two steps: the record is staged in the journal, then its
 * operation is admitted to the queue, so the journal still names a lease whose revocation has not
 * finished. After a launch, stageRestored rebuilds the in-memory state from the slots. Journal
 * changes come before the matching change in memory, so a failed write leaves the held lease as it
 * was.
 */
#include "app/vpn/TunnelLeaseLedger.h"

#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "shared/tunnel/TunnelIssuanceCancellationBinding.h"
#include "shared/tunnel/TunnelIssuanceEpochBinding.h"

#include <utility>
#include <vector>

namespace korvel {
namespace {

using Phase = TunnelLeaseJournalPhase;
using Slot = TunnelLeaseJournalSlot;
using BindingSlot = AccountSwitchTunnelJournalSlot;

[[noreturn]] void journalError(TunnelLeaseJournalError::Case c)
{
    throw TunnelLeaseJournalError(c);
}

} // namespace

// A record without a tunnel session id yields an empty string in that field rather than an error.
TunnelRevocationInput revocationInput(const TunnelLeaseJournalRecord& record)
{
    return {record.journalId, record.accountId, record.deviceId, record.sessionToken,
            record.tunnelSessionId.value_or(std::string())};
}

TunnelLeaseLedger::TunnelLeaseLedger(QObject* owner, const ReviewSafeWireGuardIdentityStore& identities,
                                     RevocationOperation revocation, TunnelLeaseJournalStore journal)
    : journal_(std::move(journal)), identities_(identities), revocation_(std::move(revocation)),
      queue_(std::make_shared<DirectPendingRevocationQueue>(owner))
{
}

// Sets the held lease only. The journal is not written, and confirmStarted and markFailed go by
// what the active slot holds, not by this copy.
void TunnelLeaseLedger::activate(const TunnelLeaseJournalRecord& record)
{
    active_ = ActiveTunnelLease{record};
}

TunnelLeaseJournalRecord TunnelLeaseLedger::promote(const TunnelLeaseJournalRecord& prepared)
{
    TunnelLeaseJournalRecord promoted = prepared;
    promoted.phase = Phase::active;
    promoted.updatedAt = Clocks::shared().wallNow();
    // The issuance slot keeps its record here; confirmStarted removes it once the tunnel has
    // started.
    journal_.save(promoted, Slot::active());
    if (!promoted.isCompleteLeaseBinding())
        throwConfigurationUnavailable();
    active_ = ActiveTunnelLease{promoted};
    return promoted;
}

void TunnelLeaseLedger::confirmStarted(const TunnelLeaseJournalRecord& started)
{
    const auto active = journal_.load(Slot::active());
    if (!active || active->phase != Phase::active || !active->hasSameRevocationBinding(started))
        journalError(TunnelLeaseJournalError::Case::recordConflict);
    const auto issuance = journal_.load(Slot::issuance());
    // An issuance record with another journal id belongs to a different attempt and stays. The
    // same id with a different lineage is a conflict, and nothing is removed.
    if (issuance && issuance->journalId == started.journalId) {
        if (!issuance->hasSameIssuanceLineage(started))
            journalError(TunnelLeaseJournalError::Case::recordConflict);
        journal_.remove(Slot::issuance(), issuance->journalId);
    }
    if (!active->isCompleteLeaseBinding())
        throwConfigurationUnavailable();
    active_ = ActiveTunnelLease{*active};
    // A failure to stage the older failed lease is caught in revokeFailedLease, so it does not
    // turn the successful start into an error; that lease stays held for a later call.
    reconcileFailedLease();
}

void TunnelLeaseLedger::adoptRenewal(const TunnelLeaseJournalRecord& renewed)
{
    active_ = ActiveTunnelLease{renewed};
    restoredRetirementPending_ = false;
}

std::optional<ActiveTunnelLease> TunnelLeaseLedger::takeActiveLease()
{
    // The exchange leaves active_ empty. Moving from the optional alone would leave it engaged
    // with a moved-from lease, and putBackActiveLease would then refuse to restore.
    return std::exchange(active_, std::nullopt);
}

void TunnelLeaseLedger::putBackActiveLease(std::optional<ActiveTunnelLease> lease)
{
    if (!active_)
        active_ = std::move(lease);
}

std::optional<InstalledTunnelRegionLeaseBinding> TunnelLeaseLedger::activeRegionBinding() const
{
    if (!active_)
        return std::nullopt;
    const auto& record = active_->record;
    if (record.phase != Phase::active || !record.isCompleteLeaseBinding())
        return std::nullopt;
    // The values are dereferenced below, so each must be present; a missing one means no binding
    // rather than an error.
    if (!record.tunnelSessionId || !record.nodeId || !record.tunnelProtocol || !record.configVersion ||
        !record.preferredRegion)
        return std::nullopt;
    return InstalledTunnelRegionLeaseBinding{*record.tunnelSessionId, *record.nodeId, *record.tunnelProtocol,
                                             *record.configVersion, *record.preferredRegion};
}

bool TunnelLeaseLedger::namesActiveLease(const TunnelRuntimeIdentity& identity) const
{
    // Both levels must be filled: an empty outer value means no usable active lease, an empty
    // inner one means the identity is of another tunnel, and either gives false.
    const auto region = activeLeaseRegion(identity);
    return region && region->has_value();
}

std::optional<std::optional<RestoredInstalledTunnelRegion>>
TunnelLeaseLedger::activeLeaseRegion(const TunnelRuntimeIdentity& identity) const
{
    const auto binding = activeRegionBinding();
    if (!binding)
        return std::nullopt;
    return RestoredInstalledTunnelRegion::from(identity, *binding);
}

void TunnelLeaseLedger::markFailed(const ActiveTunnelLease& failing,
                                   const std::optional<ActiveTunnelLease>& olderFailed)
{
    using Case = TunnelLeaseJournalError::Case;
    const auto active = journal_.load(Slot::active());
    if (!active || !active->hasSameRevocationBinding(failing.record))
        journalError(Case::recordConflict);

    // The failed slot holds one lease: an older failed lease moves to its revoke slot first.
    std::optional<TunnelLeaseJournalRecord> stagedOlder;
    if (!olderFailed) {
        // With no older lease passed in, an occupied failed slot is a conflict, since the save
        // below would overwrite a lease that still has to be revoked.
        if (journal_.load(Slot::failed()))
            journalError(Case::recordConflict);
    } else {
        stagedOlder = journal_.stagePendingRevocation(olderFailed->record, {Slot::failed()});
    }

    auto demoted = *active;
    demoted.phase = Phase::failed;
    demoted.updatedAt = Clocks::shared().wallNow();
    journal_.save(demoted, Slot::failed());
    // The failed copy is read back before the active one is removed. If the work stops in between,
    // the lease sits in both slots instead of in neither, and stageRevocation collects it from
    // both.
    const auto written = journal_.load(Slot::failed());
    if (!written || !written->hasSameRevocationBinding(demoted))
        journalError(Case::verification);
    journal_.remove(Slot::active(), demoted.journalId);
    const auto issuance = journal_.load(Slot::issuance());
    if (issuance && issuance->journalId == demoted.journalId) {
        if (!issuance->hasSameIssuanceLineage(demoted))
            journalError(Case::recordConflict);
        journal_.remove(Slot::issuance(), demoted.journalId);
    }
    // Cleared before the completeness check: the journal no longer has this lease as active, so it
    // must not stay held as active even when the check throws.
    active_.reset();
    if (!demoted.isCompleteLeaseBinding())
        throwConfigurationUnavailable();
    failed_ = ActiveTunnelLease{demoted};
    // Comes last, after the new failed lease is held. If a step above throws, the older record
    // stays staged in the journal, where retryStagedRevocations can pick it up.
    if (stagedOlder)
        scheduleRevocation(*stagedOlder);
}

void TunnelLeaseLedger::holdFailedLease(std::optional<ActiveTunnelLease> lease)
{
    // Overwrites whatever is held, unlike putBackActiveLease; an empty argument clears the field.
    failed_ = std::move(lease);
}

void TunnelLeaseLedger::reconcileFailedLease()
{
    const auto lease = failed_;
    if (!lease)
        return;
    // Works on a copy and compares journal ids afterwards, so that only the lease just staged is
    // forgotten and not another one that took its place.
    if (revokeFailedLease(lease, true) && failed_ && failed_->record.journalId == lease->record.journalId)
        failed_.reset();
}

// No lease counts as success, because nothing is left to revoke. A throw from either staging or
// scheduling gives false.
bool TunnelLeaseLedger::revokeFailedLease(std::optional<ActiveTunnelLease> lease, bool heldAsFailedLease)
{
    if (!lease)
        return true;
    try {
        scheduleRevocation(stageRevocation(lease->record));
        return true;
    } catch (...) {
        // Kept for a later pass; the journal still holds the record.
        auto& field = heldAsFailedLease ? failed_ : active_;
        if (!field)
            field = lease;
        return false;
    }
}

TunnelLeaseJournalRecord TunnelLeaseLedger::stageRevocation(const TunnelLeaseJournalRecord& record) const
{
    std::vector<Slot> sources;
    for (const auto& slot : {Slot::active(), Slot::failed()}) {
        const auto stored = journal_.load(slot);
        // A slot matches by journal id or by session id. Two records that both lack a session id
        // compare equal here, so with journal ids A and B the slot is not skipped and the binding
        // check below decides.
        if (!stored || (stored->journalId != record.journalId && stored->tunnelSessionId != record.tunnelSessionId))
            continue;
        if (!stored->hasSameRevocationBinding(record))
            journalError(TunnelLeaseJournalError::Case::recordConflict);
        sources.push_back(slot);
    }
    return journal_.stagePendingRevocation(record, sources);
}

void TunnelLeaseLedger::scheduleRevocation(const TunnelLeaseJournalRecord& record)
{
    queue_->admit(record.journalId, revocation_(record), DirectPendingRevocationQueue::Admission::plain);
}

void TunnelLeaseLedger::retryStagedRevocations()
{
    std::vector<TunnelLeaseJournalRecord> records;
    try {
        records = journal_.pendingRevocations();
    } catch (...) {
        return;
    }
    // Outside the try: an exception while building or admitting an operation reaches the caller,
    // and the records after it are not admitted in this pass.
    for (const auto& record : records)
        queue_->admit(record.journalId, revocation_(record), DirectPendingRevocationQueue::Admission::withReplay);
}

void TunnelLeaseLedger::retireActiveSlot()
{
    const auto record = journal_.load(Slot::active());
    if (!record)
        return;
    if (!record->isCompleteRevocationBinding())
        throwConfigurationUnavailable();
    const auto staged = journal_.stagePendingRevocation(*record, {Slot::active()});
    // Runs after staging, so a throw there keeps the held lease. A held lease with another journal
    // id is not the one retired and stays.
    if (active_ && active_->record.journalId == record->journalId)
        active_.reset();
    scheduleRevocation(staged);
}

// Each record is tested for legacy retirement first, then for expiry, then for whether it can be
// revoked. An early return or a caught exception leaves settled false but keeps what was taken up
// so far. legacyRetirementPending_ is only raised here; recheckLegacyRetirement can lower it
// again.
TunnelLeaseLedger::RestoredStaging TunnelLeaseLedger::stageRestored()
{
    RestoredStaging result;
    restoredRetirementPending_ = false;
    restoredTerminalSessionIds_.clear();
    const Date now = Clocks::shared().wallNow();
    // A record without a signed expiry counts as expired, and so does one that expires exactly
    // now. All records are measured against the same instant.
    const auto unexpired = [&](const TunnelLeaseJournalRecord& record) {
        const auto expiry = record.signedExpiryDate();
        return expiry && *expiry > now;
    };
    const auto noteTerminal = [&](const TunnelLeaseJournalRecord& record) {
        if (record.tunnelSessionId)
            noteRestoredTerminalSession(*record.tunnelSessionId);
    };
    try {
        if (const auto active = journal_.load(Slot::active())) {
            if (active->requiresLegacyDedicatedCredentialRetirement()) {
                // A legacy active lease also has its session noted as over, although it is still
                // held as the active lease.
                noteTerminal(*active);
                if (!active->isCompleteRevocationBinding())
                    return result;
                active_ = ActiveTunnelLease{*active};
                legacyRetirementPending_ = true;
            } else if (unexpired(*active)) {
                if (!active->isCompleteRevocationBinding())
                    return result;
                active_ = ActiveTunnelLease{*active};
                result.liveLeaseEgressMode = leaseEgressMode(*active);
            } else if (!active->isCompleteRevocationBinding()) {
                discardUnusableRecord(*active, Slot::active());
            } else {
                // Expired but revocable: held rather than staged at once, because its installed
                // tunnel may still be there. With an expiry of 10:00 and a launch at 10:05 the
                // lease lands here, and retireRestoredLease stages it later.
                active_ = ActiveTunnelLease{*active};
                restoredRetirementPending_ = true;
            }
        }
        if (const auto failed = journal_.load(Slot::failed())) {
            noteTerminal(*failed);
            if (failed->requiresLegacyDedicatedCredentialRetirement()) {
                if (!failed->isCompleteRevocationBinding())
                    return result;
                failed_ = ActiveTunnelLease{*failed};
                legacyRetirementPending_ = true;
            } else if (unexpired(*failed)) {
                if (!failed->isCompleteRevocationBinding())
                    return result;
                // An unexpired failed lease is only held; reconcileFailedLease stages it later,
                // for example when the next tunnel is confirmed.
                failed_ = ActiveTunnelLease{*failed};
            } else if (!failed->isCompleteRevocationBinding()) {
                discardUnusableRecord(*failed, Slot::failed());
            } else {
                // The loop below can meet this record again in its revoke slot. The second
                // admission carries the same journal id, so it does not start a second run beside
                // the first.
                scheduleRevocation(journal_.stagePendingRevocation(*failed, {Slot::failed()}));
            }
        }
        for (const auto& pending : journal_.pendingRevocations()) {
            noteTerminal(pending);
            if (pending.requiresLegacyDedicatedCredentialRetirement())
                legacyRetirementPending_ = true;
            scheduleRevocation(pending);
        }
    } catch (...) {
        return result;
    }
    result.settled = true;
    return result;
}

void TunnelLeaseLedger::discardUnusableRecord(const TunnelLeaseJournalRecord& record,
                                              const TunnelLeaseJournalSlot& slot)
{
    // The record cannot be revoked, but its private key must not outlive it. A key that is not a public key
    // names no stored identity.
    bool wellFormedKey = true;
    try {
        // Called only for its check of the key; the result is not used.
        ReviewSafeWireGuardIdentityStore::account(record.clientPublicKeyBase64);
    } catch (...) {
        wellFormedKey = false;
    }
    // The identity goes before the record. If the deletion throws, the record stays in its slot
    // and still names the key for a later attempt.
    if (wellFormedKey)
        identities_.deleteIdentity(record.clientPublicKeyBase64);
    journal_.remove(slot, record.journalId);
}

// Needs a held active lease, since active_ is read without a check; stageRestored sets the pending
// flag only together with one.
void TunnelLeaseLedger::retireRestoredLease()
{
    const auto staged = journal_.stagePendingRevocation(active_->record, {Slot::active()});
    active_.reset();
    restoredRetirementPending_ = false;
    scheduleRevocation(staged);
}

void TunnelLeaseLedger::noteRestoredTerminalSession(const std::string& sessionId)
{
    if (!sessionId.empty())
        restoredTerminalSessionIds_.insert(sessionId);
}

bool TunnelLeaseLedger::hasLegacyDedicatedLease() const
{
    for (const auto& slot : {Slot::active(), Slot::failed()}) {
        const auto record = journal_.load(slot);
        if (record && record->requiresLegacyDedicatedCredentialRetirement())
            return true;
    }
    for (const auto& record : journal_.pendingRevocations()) {
        if (record.requiresLegacyDedicatedCredentialRetirement())
            return true;
    }
    return false;
}

void TunnelLeaseLedger::recheckLegacyRetirement()
{
    // If the journal cannot be read, the exception leaves before the assignment and the flag keeps
    // its earlier value.
    legacyRetirementPending_ = hasLegacyDedicatedLease();
}

bool TunnelLeaseLedger::issuanceIsEmpty() const
{
    return !journal_.load(Slot::issuance()).has_value();
}

TunnelLeaseJournalRecord TunnelLeaseLedger::markIssuancePendingCancellation(const TunnelLeaseJournalRecord& record)
{
    switch (record.phase) {
    case Phase::issuing: {
        TunnelLeaseJournalRecord marked = record;
        marked.phase = Phase::pendingCancellation;
        marked.updatedAt = Clocks::shared().wallNow();
        journal_.save(marked, Slot::issuance(), record.journalId);
        return marked;
    }
    // Already marked: returned without a write, so repeating the call changes nothing, not even
    // updatedAt.
    case Phase::pendingCancellation:
        return record;
    default:
        throwConfigurationUnavailable();
    }
}

AccountSwitchTunnelCleanup TunnelLeaseLedger::accountSwitchCleanup()
{
    const auto snapshot = journal_.accountLifecycleSnapshot();
    std::vector<AccountSwitchTunnelJournalBinding> bindings;
    // Leases are checked before the issuance is touched, so an incomplete one ends the call while
    // the journal is still unchanged.
    auto bind = [&](BindingSlot slot, const TunnelLeaseJournalRecord& record) {
        if (!record.isCompleteLeaseBinding())
            throwConfigurationUnavailable();
        bindings.push_back({slot, record});
    };
    if (snapshot.active)
        bind(BindingSlot::active, *snapshot.active);
    if (snapshot.failed)
        bind(BindingSlot::failed, *snapshot.failed);
    for (const auto& record : snapshot.pendingRevocations)
        bind(BindingSlot::pendingRevoke, record);

    AccountSwitchTunnelCleanup cleanup = AccountSwitchTunnelCleanup::empty();
    if (snapshot.issuance) {
        auto issuance = *snapshot.issuance;
        // Once the switch is recorded the attempt may only be cancelled, never taken up again. A record past
        // issuance is a lease, not an attempt to cancel: this build cannot go on from it.
        if (issuance.phase == Phase::issuing)
            issuance = markIssuancePendingCancellation(issuance);
        else if (issuance.phase != Phase::pendingCancellation)
            throwConfigurationUnavailable();
        // Built from the record after marking. An absent egress mode is taken as shared.
        const TunnelIssuanceEpochBinding epoch{issuance.accountId, issuance.deviceId, issuance.sessionToken,
                                               issuance.egressMode.value_or("shared"),
                                               issuance.dedicatedIPCredentialCommitment};
        cleanup.issuanceCancellation = TunnelIssuanceCancellationBinding::make(
            Phase::pendingCancellation, issuance.journalId, epoch, issuance.clientPublicKeyBase64);
        if (!cleanup.issuanceCancellation)
            throwConfigurationUnavailable();
    }
    // Only the first binding supplies the revocation and key. With no active lease, one failed and
    // two pending, that is the failed one, while journalBindings lists all three.
    if (!bindings.empty()) {
        cleanup.revocation = revocationInput(bindings.front().record);
        cleanup.clientPublicKeyBase64 = bindings.front().record.clientPublicKeyBase64;
    }
    cleanup.journalBindings = std::move(bindings);
    return cleanup;
}

void TunnelLeaseLedger::removeJournalBinding(const AccountSwitchTunnelJournalBinding& binding)
{
    const auto& record = binding.record;
    std::optional<Slot> slot;
    switch (binding.slot) {
    case BindingSlot::active:
        slot = Slot::active();
        break;
    case BindingSlot::failed:
        slot = Slot::failed();
        break;
    case BindingSlot::pendingRevoke:
        // The revoke slot is addressed by session id, so a record without one names no slot.
        if (!record.tunnelSessionId)
            journalError(TunnelLeaseJournalError::Case::invalidRecord);
        slot = Slot::pendingRevoke(*record.tunnelSessionId);
        break;
    }
    const auto stored = journal_.load(*slot);
    // Lets the same cleanup run again after an interruption: bindings already removed are passed
    // over.
    if (!stored)
        return;
    if (!stored->hasSameRevocationBinding(record))
        journalError(TunnelLeaseJournalError::Case::recordConflict);
    journal_.remove(*slot, record.journalId);
}

void TunnelLeaseLedger::dropLeases()
{
    active_.reset();
    failed_.reset();
}

// The noted terminal sessions are kept, and neither the journal nor the queue is touched, so
// staged revocations go on.
void TunnelLeaseLedger::forget()
{
    dropLeases();
    legacyRetirementPending_ = false;
    restoredRetirementPending_ = false;
}

} // namespace korvel
