#pragma once

#include "app/vpn/DirectPendingRevocationQueue.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/vpn/VPNService.h"
#include "shared/tunnel/TunnelIssuanceRecoveryAction.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include <memory>

namespace korvel {

class VPNController;

// The controller's revocation of the leases it gave up and the tunnel host's copy of the lease record: the
// revocation at the service with its convergence, the retirement of legacy dedicated leases, the staged
// revocations' retries, and reading and purging the host's copy. The ledger, the profile and the published state
// it checks are the controller's. Main thread.
class LeaseRevocation {
public:
    // The controller must outlive every call; a revocation the queue runs notices when it is gone.
    explicit LeaseRevocation(VPNController& controller);
    LeaseRevocation(const LeaseRevocation&) = delete;
    LeaseRevocation& operator=(const LeaseRevocation&) = delete;

    // The revocation queue's operation for one record: holds the controller weakly and does nothing once it
    // is gone.
    DirectPendingRevocationQueue::Operation operation(const TunnelLeaseJournalRecord& record);

    // Reads the tunnel host's copy of the active lease record while the tunnel is up and keeps it when it is
    // the better, checked copy. The connection of the installed profile when none is given.
    Task<void> fetchDirectJournal(std::shared_ptr<platform::TunnelProviderSession> connection);
    // Asks the tunnel host to drop its copy of the record's session. True when it confirmed or the record has
    // no session; false when nothing was sent (no tunnel up, a command or an account operation holds it).
    Task<bool> purgeDirectJournal(TunnelLeaseJournalRecord record,
                                  std::shared_ptr<platform::TunnelProviderSession> connection, bool accountLifecycle);
    // The account operation's purge of every leased record of the journal, one after another.
    Task<void> purgeDirectJournals(std::shared_ptr<platform::TunnelProviderSession> connection);
    // Revokes one staged record: service, convergence, the tunnel host's copy, the identity, then the record.
    // Retries on its schedule and never throws; an unfinished record stays staged.
    Task<void> revokeTunnelSession(TunnelLeaseJournalRecord record, CancellationToken token = {});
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
    Task<bool> awaitLegacyRevocationConvergence(LegacyDedicatedTunnelRetirementBinding binding,
                                                CancellationToken token = {});

    VPNController& controller_;
};

} // namespace korvel
