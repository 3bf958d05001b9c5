/*
 * Revokes tunnel sessions on the server and erases their local traces only after the server has
 * confirmed. One path retries a single journal record over several timed attempts; the other walks
 * the legacy dedicated records once and reports whether none are left. Both use the journal id as
 * the revocation id, so a repeated request names the same revocation. Both delete the client
 * identity before the journal record, because the record is what lets unfinished work be found
 * again.
 */
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "shared/api/APIClient.h"

#include <array>
#include <chrono>

namespace korvel {
namespace {

// Waits before each revocation attempt and before each convergence poll, in whole seconds.
constexpr std::array<int, 6> revocationWaits{0, 1, 3, 10, 30, 60};
// Four polls with 0 + 1 + 2 + 4 = 7 seconds of waiting between them, besides the time the requests
// take.
constexpr std::array<int, 4> convergenceWaits{0, 1, 2, 4};

// Zero returns without touching the clock, so the first try of each series starts at once.
Task<void> waitSeconds(int seconds, const CancellationToken& token)
{
    if (seconds > 0)
        co_await Clocks::shared().sleep(std::chrono::seconds(seconds), ClockKind::continuous, token);
}

// revocationAttempt has already dereferenced the session id when it calls this, so the fallback
// matters only for a record without one.
TunnelRevocationInput revocationInput(const TunnelLeaseJournalRecord& record)
{
    return {record.journalId, record.accountId, record.deviceId, record.sessionToken,
            record.tunnelSessionId.value_or(std::string())};
}

} // namespace

// One attempt of a revocation. Errors fail the attempt. After each suspension the token is checked before the
// controller is touched again: it is cancelled when the controller goes away.
Task<VPNController::RevocationAttemptEnd> VPNController::revocationAttempt(VPNController& controller,
                                                                           TunnelLeaseLedger& leases,
                                                                           TunnelLeaseJournalRecord record,
                                                                           CancellationToken token)
{
    using AttemptEnd = RevocationAttemptEnd;
    const auto& journal = leases.journal();
    // Needs a record with a session id; revokeTunnelSession checks that before its first attempt.
    const auto slot = TunnelLeaseJournalSlot::pendingRevoke(*record.tunnelSessionId);
    // The record passed in is a copy that may be old. If the journal no longer holds the same
    // binding, there is nothing left to do for this copy, and the retries end.
    const auto staged = journal.load(slot);
    if (!staged || !staged->hasSameRevocationBinding(record))
        co_return AttemptEnd::stopped;

    // The local copy is what the later polls use, so they need not read the controller after a
    // suspension.
    auto api = controller.api;
    const auto input = revocationInput(record);
    const auto response = co_await api->revokeTunnel(input, token);
    if (token.isCancelled())
        co_return AttemptEnd::stopped;
    // An acknowledgement counts only if it names this revocation; an answer about another id is
    // retried like a refusal.
    if (!response.revoked || response.revocationId != record.journalId)
        co_return AttemptEnd::failed;
    // If the server offers no receipt, its acknowledgement is enough and the local clean-up
    // follows directly.
    if (response.convergenceReceiptAvailable) {
        bool converged = false;
        for (const int wait : convergenceWaits) {
            co_await waitSeconds(wait, token);
            if (token.isCancelled())
                co_return AttemptEnd::stopped;
            const auto receipt = co_await api->tunnelRevocationConvergence(record.journalId, record.accountId,
                                                                           record.deviceId, record.sessionToken, token);
            if (token.isCancelled())
                co_return AttemptEnd::stopped;
            if (receipt.converged) {
                converged = true;
                break;
            }
        }
        // Not converged: the next attempt sends the revocation again.
        if (!converged)
            co_return AttemptEnd::failed;
    }

    // Read again because the journal may have changed during the requests. A mismatch counts as
    // failed here, but the next attempt meets it in its first check and stops.
    const auto current = journal.load(slot);
    if (!current || !current->hasSameRevocationBinding(record))
        co_return AttemptEnd::failed;
    // The tunnel host's copy first, then the identity, then the record: until the record is gone a later pass
    // starts again with the same revocation id.
    const bool purged = co_await controller.purgeDirectJournal(*current, nullptr, false);
    if (token.isCancelled())
        co_return AttemptEnd::stopped;
    // A purge that does not succeed ends this run without another attempt, and neither the
    // identity nor the record is deleted here.
    if (!purged)
        co_return AttemptEnd::stopped;
    controller.reviewSafeIdentityStore.deleteIdentity(record.clientPublicKeyBase64);
    journal.remove(slot, record.journalId);
    // The removal is verified by reading the slot back. A record that is still there fails the
    // attempt, and the next one repeats the whole sequence.
    if (journal.load(slot))
        co_return AttemptEnd::failed;
    if (record.requiresLegacyDedicatedCredentialRetirement())
        leases.recheckLegacyRetirement();
    // Stopped means that no further attempt is wanted, so success ends with it as well as
    // cancellation.
    co_return AttemptEnd::stopped;
}

// Makes at most six attempts, with 0 + 1 + 3 + 10 + 30 + 60 = 104 seconds of waiting in total. It
// returns nothing in any case: after a sixth failure the caller is not told. The record is taken
// by value because the coroutine uses it across all its suspensions.
Task<void> VPNController::revokeTunnelSession(TunnelLeaseJournalRecord record, CancellationToken token)
{
    using AttemptEnd = RevocationAttemptEnd;
    if (!record.tunnelSessionId || !record.isCompleteRevocationBinding())
        co_return;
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
            end = co_await revocationAttempt(*this, leases_, record, token);
        } catch (...) {
            end = AttemptEnd::failed;
        }
        // The token is checked as well because a cancel inside the attempt can surface as an
        // exception, which was just turned into an ordinary failure.
        if (end == AttemptEnd::stopped || token.isCancelled())
            co_return;
    }
}

// Returns false when four polls bring no confirmation. Cancellation and request errors leave as
// exceptions instead, and retireLegacyDedicatedTunnel turns those into its own false.
Task<bool> VPNController::awaitLegacyRevocationConvergence(LegacyDedicatedTunnelRetirementBinding binding,
                                                           CancellationToken token)
{
    auto client = api;
    for (const int wait : convergenceWaits) {
        co_await waitSeconds(wait, token);
        checkCancellation(token);
        const auto receipt = co_await client->tunnelRevocationConvergence(
            binding.journalId, binding.accountId, binding.deviceId, binding.sessionToken, token);
        if (receipt.converged)
            co_return true;
    }
    co_return false;
}

// Handles the bindings in order, and the first failure ends the pass. With three bindings and a
// failure on the second, the first is finished, the third is not sent, and the result is false.
Task<bool> VPNController::retireLegacyDedicatedTunnel(CancellationToken token)
{
    using Failure = LegacyDedicatedTunnelRetirementError;
    try {
        std::vector<LegacyDedicatedTunnelRetirementBinding> bindings;
        for (const auto& record : leases_.journal().stageLegacyDedicatedRevocations()) {
            // All bindings are collected before the first request, so one record without a session
            // id stops the pass before anything is sent.
            if (!record.tunnelSessionId)
                throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
            bindings.push_back({record.journalId, record.accountId, record.deviceId, record.sessionToken,
                                *record.tunnelSessionId, record.clientPublicKeyBase64});
        }
        // The flag is raised before the requests, so retirement already counts as pending while
        // they run. With no bindings it is lowered and the loop is skipped.
        leases_.setLegacyRetirementPending(!bindings.empty());
        auto client = api;
        for (const auto& binding : bindings) {
            const TunnelRevocationInput input{binding.journalId, binding.accountId, binding.deviceId,
                                              binding.sessionToken, binding.tunnelSessionId};
            const auto response = co_await client->revokeTunnel(input, token);
            if (!response.revoked || response.revocationId != binding.journalId)
                throw Failure(Failure::Case::revocationNotAcknowledged);
            if (response.convergenceReceiptAvailable) {
                const bool converged = co_await awaitLegacyRevocationConvergence(binding, token);
                if (!converged)
                    throw Failure(Failure::Case::convergenceNotConfirmed);
            }
            reviewSafeIdentityStore.deleteIdentity(binding.clientPublicKeyBase64);
            leases_.journal().remove(TunnelLeaseJournalSlot::pendingRevoke(binding.tunnelSessionId), binding.journalId);
        }
        // Finishing every collected binding is not enough: a legacy lease that the ledger still
        // reports fails the pass.
        if (leases_.hasLegacyDedicatedLease())
            throw Failure(Failure::Case::recordsRemain);
        leases_.setLegacyRetirementPending(false);
        co_return true;
    } catch (...) {
        // Bindings finished before the failure stay revoked and removed.
    }
    try {
        leases_.recheckLegacyRetirement();
    } catch (...) {
        // If the ledger cannot be rechecked, retirement counts as pending rather than done.
        leases_.setLegacyRetirementPending(true);
    }
    co_return false;
}

// Adds no check of its own; a record without a complete binding returns at once from
// revokeTunnelSession.
Task<void> VPNController::revokePendingRevocation(TunnelLeaseJournalRecord record, CancellationToken token)
{
    co_await revokeTunnelSession(std::move(record), std::move(token));
}

} // namespace korvel
