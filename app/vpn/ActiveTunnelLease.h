#pragma once

#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

namespace korvel {

// The lease journal record of a tunnel the controller started or adopted (or, as the pending failed lease,
// of a failed tunnel still to be revoked). Two leases are the same lease when their records have the same
// revocation binding; the type defines no comparison of its own.
struct ActiveTunnelLease {
    TunnelLeaseJournalRecord record;
};

// The exit a lease record names: "dedicated", "private_ip", else (absent or unknown) shared.
inline DedicatedIPEgressMode leaseEgressMode(const TunnelLeaseJournalRecord& record)
{
    if (record.egressMode == "dedicated")
        return DedicatedIPEgressMode::dedicated;
    if (record.egressMode == "private_ip")
        return DedicatedIPEgressMode::privateIP;
    return DedicatedIPEgressMode::shared;
}

} // namespace korvel
