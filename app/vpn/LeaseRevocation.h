#pragma once

#include "app/vpn/ConnectionState.h"
#include "app/vpn/DirectPendingRevocationQueue.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/LivenessGuard.h"
#include "platform/concurrency/Task.h"
#include "platform/observable/ObservableObject.h"
#include "platform/vpn/VPNService.h"
#include "shared/tunnel/APICallInputs.h"
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelJournalRequest.h"
#include "shared/tunnel/TunnelIssuanceRecoveryAction.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include <memory>
#include <optional>

namespace korvel {

class APIClient;
class ReviewSafeWireGuardIdentityStore;
class TunnelLeaseLedger;
class TunnelProfiles;
class TunnelRun;

// The controller's revocation of the leases it gave up and the tunnel host's copy of the lease record: the
// revocation at the service with its convergence, the retirement of legacy dedicated leases, the staged
// revocations' retries, and reading and purging the host's copy. It keeps nothing of its own. Main thread.
// A lease given up is staged first, then revoked (at the service, its convergence receipt, the host's copy,
// the key, the record) on a fixed retry schedule, one run per journal id at a time. The host's copy of a
// record is read back and kept when it is the better checked copy.
class LeaseRevocation {
public:
    // What it works on: the run (who holds the tunnel, its profile and stop request), the ledger, the tunnel
    // host's profiles and messages, the service API, the identities and the published connection state. They
    // must outlive every call; a revocation the queue runs notices when this part is gone.
    LeaseRevocation(TunnelRun& run, TunnelLeaseLedger& leases, TunnelProfiles& profiles, std::shared_ptr<APIClient> api,
                    const ReviewSafeWireGuardIdentityStore& identities, const Published<ConnectionState>& state);
    LeaseRevocation(const LeaseRevocation&) = delete;
    LeaseRevocation& operator=(const LeaseRevocation&) = delete;

    // The revocation queue's operation for one record: does nothing once this part is gone.
    DirectPendingRevocationQueue::Operation operation(const TunnelLeaseJournalRecord& record);

    // Reads the tunnel host's copy of the active lease record while the tunnel is up and keeps it when it is
    // the better, checked copy. The connection of the installed profile when none is given.
    Task<void> fetchDirectJournal(std::shared_ptr<platform::TunnelProviderSession> connection);
    // The same in two halves, for a message that carries the journal request with another: the request for the
    // active record (none when it has no usable session), and the check and keep of the host's answer to it.
    struct DirectJournalRead {
        TunnelLeaseJournalRecord started;
        DirectTunnelJournalRequest request;
    };
    std::optional<DirectJournalRead> directJournalRead() const;
    void keepDirectJournal(const DirectJournalRead& read, const DirectTunnelJournalReply& reply);
    // Keeps the host's answer to `asked` when it answered the request for the active record as it is now; false
    // when there is no such answer and the journal is to be fetched on its own.
    bool keepAnsweredDirectJournal(const std::optional<DirectTunnelJournalRequest>& asked,
                                   const std::optional<JsonValue>& answer);
    // Asks the tunnel host to drop its copy of the record's session. True when it confirmed or the record has
    // no session; false when nothing was sent (no tunnel up, a command or an account operation holds it).
    Task<bool> purgeDirectJournal(TunnelLeaseJournalRecord record,
                                  std::shared_ptr<platform::TunnelProviderSession> connection, bool accountLifecycle);
    // The account operation's purge of every leased record of the journal, one after another.
    Task<void> purgeDirectJournals(std::shared_ptr<platform::TunnelProviderSession> connection);
    // Revokes one staged record: service, convergence, the tunnel host's copy, the identity, then the record.
    // Retries on its schedule and never throws; an unfinished record stays staged.
    Task<void> revokeTunnelSession(TunnelLeaseJournalRecord record, CancellationToken token = {});
    // Revokes the lease and, when the service offers a receipt, asks until the node has dropped it (queries
    // after 0, 1, 2 and 4 s). configurationUnavailable when the revocation or convergence is not confirmed;
    // a cancelled token ends the wait before the next query.
    Task<void> revokeTunnelWithConvergence(TunnelRevocationInput input, CancellationToken token = {});
    // Stages and revokes every dedicated lease without a credential commitment; true when none is left.
    Task<bool> retireLegacyDedicatedTunnel(CancellationToken token = {});
    // Runs every staged revocation through the queue, only while a confirmed tunnel is up and nothing else
    // drives it.
    void retryPendingRevocations();

private:
    enum class AttemptEnd {
        failed, // the next attempt follows
        stopped // the revocation ends here: done, nothing left to do, or left staged for a later pass
    };
    Task<AttemptEnd> attempt(TunnelLeaseJournalRecord record, CancellationToken token);
    // slotNow: the active slot as read in this turn; the slot is read afresh without it.
    void keepDirectJournal(const DirectJournalRead& read, const DirectTunnelJournalReply& reply,
                           const TunnelLeaseJournalRecord* slotNow);
    // Asks after 0, 1, 2 and 4 s whether the node has dropped the revoked lease; true once it has. A cancelled
    // token ends the wait before the next query (CancellationError).
    Task<bool> awaitRevocationConvergence(TunnelRevocationInput input, CancellationToken token);

    TunnelRun& run_;
    TunnelLeaseLedger& leases_;
    TunnelProfiles& profiles_;
    const std::shared_ptr<APIClient> api_;
    const ReviewSafeWireGuardIdentityStore& identities_;
    const Published<ConnectionState>& state_;
    LivenessGuard liveness_;
};

} // namespace korvel
