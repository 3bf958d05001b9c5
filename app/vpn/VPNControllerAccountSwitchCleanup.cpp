/*
 * Settles the tunnel leases of an account that is being switched away from.
 * stopAndSettleAccountSwitchTunnels stops the given managers one after another and retires the
 * legacy tunnel, then runs the settlement, which works through the recorded clean-up merged with
 * what the journal holds now. Leases are revoked on the server first, then purged from the tunnel
 * host, then removed from the journal together with their identities, so a failed revocation or
 * purge leaves the journal entries for the next run. A failed step or a mismatch throws, and
 * settleAccountSwitchTunnelCleanup reduces that to false.
 */
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "shared/api/APIClient.h"

#include <array>
#include <chrono>
#include <map>
#include <set>

namespace korvel {
namespace {

// Waits before each convergence query, in whole seconds.
constexpr std::array<int, 4> convergenceWaits{0, 1, 2, 4};
constexpr double accountSwitchStopTimeout = 8.0;

[[noreturn]] void configurationUnavailable()
{
    throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
}

TunnelRevocationInput revocationInput(const TunnelLeaseJournalRecord& record)
{
    return {record.journalId, record.accountId, record.deviceId, record.sessionToken,
            record.tunnelSessionId.value_or(std::string())};
}

// Slot and journal id together form the key, so one journal id held in two slots gives two
// bindings and both are removed later.
std::string bindingKey(const AccountSwitchTunnelJournalBinding& binding)
{
    return rawValue(binding.slot) + ":" + binding.record.journalId;
}

} // namespace

// The settlement's steps; any error or mismatch throws, and the caller turns it into false.
Task<void> VPNController::settleAccountSwitchSteps(VPNController& controller, TunnelLeaseLedger& leases,
                                                   AccountSwitchTunnelCleanup recorded,
                                                   std::shared_ptr<platform::TunnelProviderSession> connection)
{
    const auto& journal = leases.journal();
    const auto& identities = controller.reviewSafeIdentityStore;
    const AccountSwitchTunnelCleanup fresh = leases.accountSwitchCleanup();

    // The recorded bindings first: an earlier run may have left the journal changed since.
    std::map<std::string, AccountSwitchTunnelJournalBinding> bindings;
    std::vector<AccountSwitchTunnelJournalBinding> merged =
        recorded.journalBindings.value_or(std::vector<AccountSwitchTunnelJournalBinding>{});
    merged.insert(merged.end(), fresh.journalBindings->begin(), fresh.journalBindings->end());
    for (const auto& binding : merged) {
        // The first binding under a key wins, so a fresh duplicate is compared with the recorded
        // one and then dropped. The same key with a different revocation binding means the two
        // sources disagree about the lease, and the settlement stops before it revokes anything.
        const auto [kept, inserted] = bindings.emplace(bindingKey(binding), binding);
        if (!inserted && !kept->second.record.hasSameRevocationBinding(binding.record))
            configurationUnavailable();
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
    // One side alone may name an issuance; if both do they must agree, otherwise it is unclear
    // which one to discard.
    if (recordedIssuance && freshIssuance && *recordedIssuance != *freshIssuance)
        configurationUnavailable();
    if (freshIssuance || recordedIssuance) {
        const TunnelIssuanceCancellationBinding issuance = freshIssuance ? *freshIssuance : *recordedIssuance;
        co_await controller.tunnelAttempt_.discardPreparedIssuance(issuance);
    }

    for (const auto& [journalId, record] : revocations) {
        if (!record.isCompleteRevocationBinding())
            configurationUnavailable();
        const TunnelRevocationInput input = revocationInput(record);
        // Revocation comes before the purge and the removal below: if it throws, a binding still
        // in the journal stays there for the next run.
        co_await controller.revokeTunnelWithConvergence(input);
        // Without a connection only what the journal still holds can have a copy in the tunnel host worth
        // asking about.
        if (!connection && freshJournalIds.contains(journalId) && !ownedProfileInstalled)
            ownedProfileInstalled = !co_await controller.ownedTunnelManagersAreGone();
        // With a connection each record is purged, also one known just from the recorded clean-up.
        // Without one, the optional is read after the journal id test, and in that case the lookup
        // above has filled it.
        if (connection || (freshJournalIds.contains(journalId) && *ownedProfileInstalled)) {
            const bool purged = co_await controller.purgeDirectJournal(record, connection, true);
            if (!purged)
                configurationUnavailable();
        }
    }

    std::vector<AccountSwitchTunnelJournalBinding> removals;
    for (const auto& [key, binding] : bindings)
        removals.push_back(binding);
    // Reached once the revocations and purges have succeeded, because a removed binding can no
    // longer tell a later run what to revoke.
    for (const auto& binding : AccountSwitchTunnelCleanup::canonicallyOrdered(std::move(removals))) {
        leases.removeJournalBinding(binding);
        identities.deleteIdentity(binding.record.clientPublicKeyBase64);
    }

    if (recorded.revocation) {
        const auto& revocation = *recorded.revocation;
        // A revocation id is the journal id of its lease, which is why the recorded revocation can
        // be looked up among the journal records.
        const auto found = revocations.find(revocation.revocationId);
        if (found != revocations.end()) {
            // Revoked above: it must be the very lease the switch recorded.
            const auto& record = found->second;
            if (!record.isCompleteRevocationBinding() || revocationInput(record) != revocation ||
                !record.tunnelSessionId ||
                (recorded.clientPublicKeyBase64 && *recorded.clientPublicKeyBase64 != record.clientPublicKeyBase64))
                configurationUnavailable();
        } else {
            // No binding named this lease, so the loop above did not revoke it and the recorded
            // input is used on its own.
            const TunnelRevocationInput input = revocation;
            co_await controller.revokeTunnelWithConvergence(input);
            if (recorded.clientPublicKeyBase64)
                identities.deleteIdentity(*recorded.clientPublicKeyBase64);
        }
    }

    // The journal is read again here, since a lease may have been written during the awaits. It
    // has to be empty before the wipe below, which is not limited to the identities named by the
    // bindings.
    if (!journal.accountLifecycleSnapshot().isEmpty())
        configurationUnavailable();
    identities.deleteAll();
}

// Sends the revocation and, if the server offers a receipt, polls until it reports convergence.
// With waits of 0, 1, 2 and 4 the queries come after about 0, 1, 3 and 7 seconds of waiting; if
// the fourth is still not converged the call throws. Without a receipt the accepted revocation is
// enough.
Task<void> VPNController::revokeTunnelWithConvergence(TunnelRevocationInput input, CancellationToken token)
{
    auto client = api;
    const TunnelRevocationInput request = input;
    const auto response = co_await client->revokeTunnel(request, token);
    if (!response.revoked || response.revocationId != input.revocationId)
        configurationUnavailable();
    if (!response.convergenceReceiptAvailable)
        co_return;
    for (const int wait : convergenceWaits) {
        if (wait > 0)
            co_await Clocks::shared().sleep(std::chrono::seconds(wait), ClockKind::continuous, token);
        checkCancellation(token);
        const auto receipt = co_await client->tunnelRevocationConvergence(input.revocationId, input.accountId,
                                                                          input.deviceId, input.sessionToken, token);
        if (receipt.converged)
            co_return;
    }
    configurationUnavailable();
}

// Cancellation and mismatches end up as the same false, so the cause does not reach the caller.
Task<bool> VPNController::settleAccountSwitchTunnelCleanup(AccountSwitchTunnelCleanup recorded,
                                                           std::shared_ptr<platform::TunnelProviderSession> connection)
{
    try {
        co_await settleAccountSwitchSteps(*this, leases_, std::move(recorded), std::move(connection));
    } catch (...) {
        // What was done stays done; the next settlement starts from the journal as it is now.
        co_return false;
    }
    co_return true;
}

bool VPNController::isOwnedTunnelManager(const platform::VPNManager& candidate) const
{
    const auto& protocol = candidate.protocolConfiguration;
    return protocol && protocol->providerBundleIdentifier == tunnelBundleIdentifier;
}

Task<std::vector<std::shared_ptr<platform::VPNManager>>> VPNController::loadOwnedTunnelManagers()
{
    auto all = co_await loadAllManagers();
    preparedAccountSwitchManagers.reset();
    std::vector<std::shared_ptr<platform::VPNManager>> owned;
    for (auto& candidate : all) {
        if (isOwnedTunnelManager(*candidate))
            owned.push_back(candidate);
    }
    co_return owned;
}

Task<void> VPNController::stopAndSettleAccountSwitchTunnels(std::vector<std::shared_ptr<platform::VPNManager>> managers,
                                                            AccountSwitchTunnelCleanup expected)
{
    for (const auto& owned : managers) {
        auto connection = owned->connection();
        connection->stopVPNTunnel();
        co_await waitForTunnelToStop(connection, accountSwitchStopTimeout);
    }
    if (!co_await retireLegacyDedicatedTunnel())
        configurationUnavailable();
    std::shared_ptr<platform::TunnelProviderSession> connection;
    // The first manager's connection serves all purges. With no manager it stays null, and the
    // settlement checks for an installed profile itself.
    if (!managers.empty())
        connection = managers.front()->connection();
    if (!co_await settleAccountSwitchTunnelCleanup(std::move(expected), std::move(connection)))
        configurationUnavailable();
}

// Loads the list anew and, unlike loadOwnedTunnelManagers, leaves preparedAccountSwitchManagers as
// it is.
Task<bool> VPNController::ownedTunnelManagersAreGone()
{
    const auto all = co_await loadAllManagers();
    for (const auto& candidate : all) {
        if (isOwnedTunnelManager(*candidate))
            co_return false;
    }
    co_return true;
}

} // namespace korvel
