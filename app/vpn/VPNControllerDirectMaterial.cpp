/*
 * Talks to the tunnel host about its copies of the lease journal, as JSON messages over the
 * provider connection. fetchDirectJournal asks for the copy of the active lease and stores it
 * after checking it against the local record. purgeDirectJournal has one copy deleted, and
 * purgeDirectJournals does so for the active, failed and pending leases of an account change.
 */
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/bundle/Bundle.h"
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelJournalRequest.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"

namespace korvel {
namespace {

using platform::VPNStatus;

constexpr double journalMessageTimeout = 3.0;

// Reasserting counts as up because the provider is still running while it restores its connection.
bool isUp(const platform::TunnelProviderSession& connection)
{
    const auto status = connection.status();
    return status == VPNStatus::connected || status == VPNStatus::reasserting;
}

bool isUsablePhase(TunnelLeaseJournalPhase phase)
{
    return phase == TunnelLeaseJournalPhase::prepared || phase == TunnelLeaseJournalPhase::active;
}

[[noreturn]] void conflict()
{
    throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::recordConflict);
}

} // namespace

// Returns quietly when there is nothing to ask or nobody to ask, and throws when the answer does
// not fit the stored lease. A null connection is looked up from the installed profile.
Task<void> VPNController::fetchDirectJournal(std::shared_ptr<platform::TunnelProviderSession> connection)
{
    const auto slot = TunnelLeaseJournalSlot::active();
    const auto started = leases_.journal().load(slot);
    if (!started || !started->tunnelSessionId || !isUsablePhase(started->phase))
        co_return;
    if (!connection) {
        auto installed = co_await loadManager();
        if (!installed)
            co_return;
        connection = installed->connection();
    }
    if (!connection || !isUp(*connection))
        co_return;

    const DirectTunnelJournalRequest request{DirectTunnelJournalRequest::journalCommand, *started->tunnelSessionId,
                                             started->journalId};
    Bytes message = writeJsonBytes(request.encode());
    const Bytes answer = co_await exchangeProviderMessage(connection, std::move(message), journalMessageTimeout);
    const auto reply = DirectTunnelJournalReply::decode(parseJson(answer));
    if (!reply.journal)
        co_return;
    const auto& incoming = *reply.journal;
    if (!incoming.hasSameRevocationBinding(*started))
        conflict();

    // The slot may have changed while the message was out.
    const auto stored = leases_.journal().load(slot);
    // Compared with the record read before the message, so that the answer for one lease is not
    // saved over another or into a slot that has been emptied.
    if (!stored || !stored->hasSameRevocationBinding(*started) || !isUsablePhase(stored->phase))
        conflict();

    // A changed expiry needs a renewal to back it: stored 12:00 and incoming 13:00 without one is
    // a conflict.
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
    // An unchanged journal is not written again.
    if (kept != *stored)
        leases_.journal().save(kept, slot);
}

// With accountLifecycle set, the account change must own the tunnel, and a missing owner or
// connection throws; the connection need not be up, as the tunnel may have been stopped already.
// Otherwise the purge is best effort and returns false when there is no connection, the account
// change owns the tunnel, the connection is down or a command is in flight. A record without a
// tunnel session counts as purged.
Task<bool> VPNController::purgeDirectJournal(TunnelLeaseJournalRecord record,
                                             std::shared_ptr<platform::TunnelProviderSession> connection,
                                             bool accountLifecycle)
{
    if (!record.tunnelSessionId)
        co_return true;
    if (!connection) {
        auto installed = co_await loadManager();
        if (installed)
            connection = installed->connection();
    }
    if (!connection) {
        if (accountLifecycle)
            throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
        co_return false;
    }
    if (!accountLifecycleTunnelOwner()) {
        if (accountLifecycle)
            conflict();
        if (!isUp(*connection) || connectionCommandInFlight())
            co_return false;
    } else if (!accountLifecycle) {
        co_return false;
    }

    const DirectTunnelJournalRequest request{DirectTunnelJournalRequest::purgeCommand, *record.tunnelSessionId,
                                             record.journalId};
    Bytes message = writeJsonBytes(request.encode());
    const Bytes answer = co_await exchangeProviderMessage(connection, std::move(message), journalMessageTimeout);
    const auto reply = DirectTunnelJournalReply::decode(parseJson(answer));
    // Success takes both a confirmed removal and the absence of a journal in the reply.
    if (!reply.removed || reply.journal)
        throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::verification);
    co_return true;
}

Task<void> VPNController::purgeDirectJournals(std::shared_ptr<platform::TunnelProviderSession> connection)
{
    const auto snapshot = leases_.journal().accountLifecycleSnapshot();
    // The issuance record never reached the tunnel host.
    std::vector<TunnelLeaseJournalRecord> records;
    if (snapshot.active)
        records.push_back(*snapshot.active);
    if (snapshot.failed)
        records.push_back(*snapshot.failed);
    records.insert(records.end(), snapshot.pendingRevocations.begin(), snapshot.pendingRevocations.end());
    // The first record that fails ends the loop; copies purged before it stay purged.
    for (const auto& record : records) {
        if (!co_await purgeDirectJournal(record, connection, true))
            throw TunnelLeaseJournalError(TunnelLeaseJournalError::Case::verification);
    }
}

} // namespace korvel
