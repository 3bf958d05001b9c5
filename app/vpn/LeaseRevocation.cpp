/*
 * Retires leases that were given up and reconciles the journal's active record with the tunnel
 * host's copy. A queued operation leads to revokeTunnelSession(), which repeats attempt() until
 * one ends as stopped or the schedule runs out. An attempt goes from the service through the
 * convergence poll and the host purge to deleting the identity and finally the record. The journal
 * is the shared state: attempt() and the read-back load the slot again after waiting and compare
 * the revocation binding. Legacy retirement follows a similar path but makes one pass and does not
 * message the host.
 */
#include "app/vpn/LeaseRevocation.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelProfiles.h"
#include "app/vpn/TunnelRun.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "shared/api/APIClient.h"
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelJournalRequest.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"

#include <array>
#include <chrono>
#include <vector>

namespace korvel {
namespace {

using platform::VPNStatus;

// Waits before each revocation attempt and before each convergence poll, in whole seconds.
constexpr std::array<int, 6> revocationWaits{0, 1, 3, 10, 30, 60};
// One round sleeps at most 0 + 1 + 2 + 4 = 7 s, plus the time its requests take.
constexpr std::array<int, 4> convergenceWaits{0, 1, 2, 4};
constexpr double journalMessageTimeout = 3.0;

Task<void> waitSeconds(int seconds, const CancellationToken& token)
{
    // A zero wait skips the sleep, so a cancelled token goes unnoticed here; callers check the
    // token themselves afterwards.
    if (seconds > 0)
        co_await Clocks::shared().sleep(std::chrono::seconds(seconds), ClockKind::continuous, token);
}

bool isUp(const platform::TunnelProviderSession& connection)
{
    const auto status = connection.status();
    // Reasserting counts as up, so journal messages still go out while the tunnel re-establishes
    // itself. retryPendingRevocations() is stricter and accepts only connected.
    return status == VPNStatus::connected || status == VPNStatus::reasserting;
}

// The active slot takes part in the read-back only in these phases: in another one no request is
// built, and an answer that arrives late is a conflict.
bool isUsablePhase(TunnelLeaseJournalPhase phase)
{
    return phase == TunnelLeaseJournalPhase::prepared || phase == TunnelLeaseJournalPhase::active;
}

[[noreturn]] void conflict()
{
    throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::recordConflict);
}

} // namespace

LeaseRevocation::LeaseRevocation(TunnelRun& run, TunnelLeaseLedger& leases, TunnelProfiles& profiles,
                                 std::shared_ptr<APIClient> api, const ReviewSafeWireGuardIdentityStore& identities,
                                 const Published<ConnectionState>& state)
    : run_(run), leases_(leases), profiles_(profiles), api_(std::move(api)), identities_(identities), state_(state)
{
}

DirectPendingRevocationQueue::Operation LeaseRevocation::operation(const TunnelLeaseJournalRecord& record)
{
    // The weak liveness token is tested before `this` is used, since the queue may start the
    // operation late. The captures live in the closure, not in the coroutine frame, so the
    // Operation must stay alive until its task has read them.
    return [this, alive = liveness_.weak(), record](CancellationToken token) -> Task<void> {
        if (alive.expired() || token.isCancelled())
            co_return;
        co_await revokeTunnelSession(record, token);
    };
}

std::optional<LeaseRevocation::DirectJournalRead> LeaseRevocation::directJournalRead() const
{
    const auto started = leases_.journal().load(TunnelLeaseJournalSlot::active());
    if (!started || !started->tunnelSessionId || !isUsablePhase(started->phase))
        return std::nullopt;
    // The record goes along with the request so that the answer can later be compared with what
    // was active when the question was asked.
    return DirectJournalRead{
        *started, {DirectTunnelJournalRequest::journalCommand, *started->tunnelSessionId, started->journalId}};
}

Task<void> LeaseRevocation::fetchDirectJournal(std::shared_ptr<platform::TunnelProviderSession> connection)
{
    const auto read = directJournalRead();
    if (!read)
        co_return;
    if (!connection) {
        auto installed = co_await profiles_.loadManager();
        if (!installed)
            co_return;
        connection = installed->connection();
    }
    // With no tunnel up there is nobody to ask; the stored record simply stays as it is.
    if (!connection || !isUp(*connection))
        co_return;

    Bytes message = writeJsonBytes(read->request.encode());
    const Bytes answer =
        co_await profiles_.exchangeProviderMessage(connection, std::move(message), journalMessageTimeout);
    // Errors from the exchange, the decoding or the checks are not caught here and reach the
    // caller, with the stored record unchanged.
    keepDirectJournal(*read, DirectTunnelJournalReply::decode(parseJson(answer)));
}

bool LeaseRevocation::keepAnsweredDirectJournal(const std::optional<DirectTunnelJournalRequest>& asked,
                                                const std::optional<JsonValue>& answer)
{
    const auto read = directJournalRead();
    // An empty `asked` also differs from the request, so a message that carried no journal request
    // ends here with false. So does an answer to a request for a record that has since been
    // replaced.
    if (!read || !answer || asked != read->request)
        return false;
    // The slot was read just now: no message went out since.
    keepDirectJournal(*read, DirectTunnelJournalReply::decode(*answer), &read->started);
    return true;
}

void LeaseRevocation::keepDirectJournal(const DirectJournalRead& read, const DirectTunnelJournalReply& reply)
{
    keepDirectJournal(read, reply, nullptr);
}

void LeaseRevocation::keepDirectJournal(const DirectJournalRead& read, const DirectTunnelJournalReply& reply,
                                        const TunnelLeaseJournalRecord* slotNow)
{
    const auto slot = TunnelLeaseJournalSlot::active();
    const auto& started = read.started;
    if (!reply.journal)
        return;
    // The tunnel host leaves the account's session token out of its copy; it never changes it.
    auto incoming = *reply.journal;
    // Filled in before the binding check and the save below, so that a copy without the token
    // cannot replace a record that has one.
    if (incoming.sessionToken.empty())
        incoming.sessionToken = started.sessionToken;
    if (!incoming.hasSameRevocationBinding(started))
        conflict();

    // The slot may have changed while the message was out.
    const auto stored = slotNow ? std::optional<TunnelLeaseJournalRecord>(*slotNow) : leases_.journal().load(slot);
    // If the slot was emptied, taken by another lease or moved to another phase during the
    // exchange, saving the answer would overwrite newer state.
    if (!stored || !stored->hasSameRevocationBinding(started) || !isUsablePhase(stored->phase))
        conflict();

    // Without a renewal the host may not report a different expiry: if the stored lease ends at
    // 12:00 and the copy says 13:00, that is a conflict. A changed expiry has to come with a
    // renewal that passes verification.
    if (!incoming.latestRenewal) {
        if (incoming.expiresAt != stored->expiresAt)
            conflict();
    } else {
        const auto issuedAt = TunnelLeaseJournalRecord::parseISO8601(incoming.latestRenewal->issuedAt);
        if (!issuedAt)
            throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::invalidRecord);
        // Only the signature and the binding matter here; the renewed expiry is compared below.
        TunnelLeaseRenewalAuthority::verify(incoming, platform::Bundle::main(), *issuedAt, false);
    }

    const auto kept = DirectTunnelJournalReply::verifiedJournal(incoming, stored);
    // An identical record is not written again.
    if (kept != *stored)
        leases_.journal().save(kept, slot);
}

Task<bool> LeaseRevocation::purgeDirectJournal(TunnelLeaseJournalRecord record,
                                               std::shared_ptr<platform::TunnelProviderSession> connection,
                                               bool accountLifecycle)
{
    if (!record.tunnelSessionId)
        co_return true;
    if (!connection) {
        auto installed = co_await profiles_.loadManager();
        if (installed)
            connection = installed->connection();
    }
    // An account operation cannot go on without the host, so it gets an error. A background
    // revocation gets false, which leaves its record staged.
    if (!connection) {
        if (accountLifecycle)
            throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
        co_return false;
    }
    // Exactly one side may message the host. While an account change owns the tunnel, only calls
    // with accountLifecycle set pass, whatever the tunnel's status; otherwise only background
    // calls pass, and these also need the tunnel up and the command lock free.
    if (!run_.accountChangeOwnsTunnel()) {
        if (accountLifecycle)
            conflict();
        if (!isUp(*connection) || run_.commandLockHeld())
            co_return false;
    } else if (!accountLifecycle) {
        co_return false;
    }

    const DirectTunnelJournalRequest request{DirectTunnelJournalRequest::purgeCommand, *record.tunnelSessionId,
                                             record.journalId};
    Bytes message = writeJsonBytes(request.encode());
    const Bytes answer =
        co_await profiles_.exchangeProviderMessage(connection, std::move(message), journalMessageTimeout);
    const auto reply = DirectTunnelJournalReply::decode(parseJson(answer));
    // The host must both confirm the removal and return no journal. Anything else throws, which
    // attempt() treats as a failure to retry, unlike the false returned above, which ends the run.
    if (!reply.removed || reply.journal)
        throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::verification);
    co_return true;
}

Task<void> LeaseRevocation::purgeDirectJournals(std::shared_ptr<platform::TunnelProviderSession> connection)
{
    const auto snapshot = leases_.journal().accountLifecycleSnapshot();
    // The issuance record never reached the tunnel host.
    std::vector<TunnelLeaseJournalRecord> records;
    if (snapshot.active)
        records.push_back(*snapshot.active);
    if (snapshot.failed)
        records.push_back(*snapshot.failed);
    records.insert(records.end(), snapshot.pendingRevocations.begin(), snapshot.pendingRevocations.end());
    // The first failure ends the loop. Host copies dropped before it stay dropped, while the app's
    // own journal is not changed here.
    for (const auto& record : records) {
        if (!co_await purgeDirectJournal(record, connection, true))
            throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::verification);
    }
}

// One attempt of a revocation. Errors fail the attempt. After each suspension the token is checked before the
// controller is touched again: it is cancelled when the controller goes away.
Task<LeaseRevocation::AttemptEnd> LeaseRevocation::attempt(TunnelLeaseJournalRecord record, CancellationToken token)
{
    auto& leases = leases_;
    const auto& journal = leases.journal();
    const auto slot = TunnelLeaseJournalSlot::pendingRevoke(*record.tunnelSessionId);
    const auto staged = journal.load(slot);
    // The staged record is gone or belongs to another binding, so there is nothing left for this
    // run and no retry follows.
    if (!staged || !staged->hasSameRevocationBinding(record))
        co_return AttemptEnd::stopped;

    // The local copy keeps the client alive in this frame while a request is suspended, even if
    // this object goes away meanwhile.
    auto api = api_;
    const auto input = revocationInput(record);
    const auto response = co_await api->revokeTunnel(input, token);
    if (token.isCancelled())
        co_return AttemptEnd::stopped;
    // The journal id serves as the revocation id, so an acknowledgement carrying a different id
    // does not count for this lease.
    if (!response.revoked || response.revocationId != record.journalId)
        co_return AttemptEnd::failed;
    if (response.convergenceReceiptAvailable) {
        const bool converged = co_await awaitRevocationConvergence(input, token);
        if (token.isCancelled())
            co_return AttemptEnd::stopped;
        // Not converged: the next attempt sends the revocation again.
        if (!converged)
            co_return AttemptEnd::failed;
    }

    // The waits above can take seconds, so the slot is read again before anything is deleted. If
    // it changed, the attempt fails, and the check at the start of the next one then normally ends
    // the run.
    const auto current = journal.load(slot);
    if (!current || !current->hasSameRevocationBinding(record))
        co_return AttemptEnd::failed;
    // The tunnel host's copy first, then the identity, then the record: until the record is gone a later pass
    // starts again with the same revocation id.
    const bool purged = co_await purgeDirectJournal(*current, nullptr, false);
    if (token.isCancelled())
        co_return AttemptEnd::stopped;
    // The host could not be asked just now. Ending the run, rather than failing, leaves the
    // identity and the staged record in place for a later pass.
    if (!purged)
        co_return AttemptEnd::stopped;
    identities_.deleteIdentity(record.clientPublicKeyBase64);
    journal.remove(slot, record.journalId);
    // Reading the slot back confirms the removal; a record that is still there makes the attempt
    // fail.
    if (journal.load(slot))
        co_return AttemptEnd::failed;
    // Rechecked only after the record is gone, so that this lease no longer counts. If the recheck
    // throws, the attempt fails, and the next one finds the slot empty and stops.
    if (record.requiresLegacyDedicatedCredentialRetirement())
        leases.recheckLegacyRetirement();
    co_return AttemptEnd::stopped;
}

Task<void> LeaseRevocation::revokeTunnelSession(TunnelLeaseJournalRecord record, CancellationToken token)
{
    // attempt() dereferences the session id without a check of its own and relies on this test.
    if (!record.tunnelSessionId || !record.isCompleteRevocationBinding())
        co_return;
    // Six attempts at most, with 0 + 1 + 3 + 10 + 30 + 60 = 104 s of waiting between them in
    // total. After the last one the record stays staged.
    for (const int wait : revocationWaits) {
        try {
            co_await waitSeconds(wait, token);
        } catch (const CancellationError&) {
            co_return;
        }
        if (token.isCancelled())
            co_return;
        AttemptEnd end = AttemptEnd::failed;
        try {
            end = co_await attempt(record, token);
        } catch (...) {
            end = AttemptEnd::failed;
        }
        // A cancellation thrown inside the attempt was turned into a failure above, so the token
        // has to be tested here as well to prevent another round.
        if (end == AttemptEnd::stopped || token.isCancelled())
            co_return;
    }
}

Task<bool> LeaseRevocation::awaitRevocationConvergence(TunnelRevocationInput input, CancellationToken token)
{
    auto client = api_;
    for (const int wait : convergenceWaits) {
        co_await waitSeconds(wait, token);
        // Needed for the first round, whose zero wait does not look at the token.
        checkCancellation(token);
        const auto receipt = co_await client->tunnelRevocationConvergence(input.revocationId, input.accountId,
                                                                          input.deviceId, input.sessionToken, token);
        // Only an unconverged receipt leads to the next query; an error from the service leaves
        // the loop at once.
        if (receipt.converged)
            co_return true;
    }
    co_return false;
}

// Talks to the service only: the journal, the identity and the host's copy are left to the caller.
// Both failures throw the same case, so the caller cannot tell a refused revocation from one that
// has not converged.
Task<void> LeaseRevocation::revokeTunnelWithConvergence(TunnelRevocationInput input, CancellationToken token)
{
    auto client = api_;
    const TunnelRevocationInput request = input;
    const auto response = co_await client->revokeTunnel(request, token);
    if (!response.revoked || response.revocationId != input.revocationId)
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
    if (!response.convergenceReceiptAvailable)
        co_return;
    if (!co_await awaitRevocationConvergence(input, token))
        throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
}

Task<bool> LeaseRevocation::retireLegacyDedicatedTunnel(CancellationToken token)
{
    auto& leases = leases_;
    using Failure = LegacyDedicatedTunnelRetirementError;
    try {
        std::vector<LegacyDedicatedTunnelRetirementBinding> bindings;
        // All bindings are collected before the first request goes out, so a record without a
        // session id fails the pass before anything is revoked.
        for (const auto& record : leases.journal().stageLegacyDedicatedRevocations()) {
            if (!record.tunnelSessionId)
                throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
            bindings.push_back({record.journalId, record.accountId, record.deviceId, record.sessionToken,
                                *record.tunnelSessionId, record.clientPublicKeyBase64});
        }
        // Set before the first network wait, so the ledger already shows the retirement as pending
        // while requests are out.
        leases.setLegacyRetirementPending(!bindings.empty());
        auto client = api_;
        for (const auto& binding : bindings) {
            const TunnelRevocationInput input{binding.journalId, binding.accountId, binding.deviceId,
                                              binding.sessionToken, binding.tunnelSessionId};
            const auto response = co_await client->revokeTunnel(input, token);
            if (!response.revoked || response.revocationId != binding.journalId)
                throw Failure(Failure::Case::revocationNotAcknowledged);
            if (response.convergenceReceiptAvailable) {
                const bool converged = co_await awaitRevocationConvergence(input, token);
                if (!converged)
                    throw Failure(Failure::Case::convergenceNotConfirmed);
            }
            // The identity goes before the record: if deleting it throws, the record is still
            // staged and a later pass can find it.
            identities_.deleteIdentity(binding.clientPublicKeyBase64);
            leases.journal().remove(TunnelLeaseJournalSlot::pendingRevoke(binding.tunnelSessionId), binding.journalId);
        }
        // Asks the ledger again instead of relying on the finished loop, since success means that
        // no such lease remains at all.
        if (leases.hasLegacyDedicatedLease())
            throw Failure(Failure::Case::recordsRemain);
        leases.setLegacyRetirementPending(false);
        co_return true;
    } catch (...) {
        // Bindings finished before the failure stay revoked and removed.
    }
    try {
        // After a failure the pending flag is worked out afresh. If even that fails, it is set to
        // true, so an unknown state counts as unfinished.
        leases.recheckLegacyRetirement();
    } catch (...) {
        leases.setLegacyRetirementPending(true);
    }
    co_return false;
}

void LeaseRevocation::retryPendingRevocations()
{
    // The published state and the session's own status are tested separately, and both must say
    // connected before staged revocations start.
    if (run_.isHeld() || run_.disconnectWasRequested() || state_.get() != ConnectionState::connected())
        return;
    if (!run_.manager() || run_.manager()->connection()->status() != VPNStatus::connected)
        return;
    leases_.retryStagedRevocations();
}

} // namespace korvel
