#pragma once

#include "shared/tunnel/TunnelLeaseJournalRecord.h"

namespace korvel {

// The lease journal record of a tunnel the controller started or adopted (or, as the pending failed lease,
// of a failed tunnel still to be revoked). Two leases are the same lease when their records have the same
// revocation binding; the type defines no comparison of its own.
struct ActiveTunnelLease {
    TunnelLeaseJournalRecord record;
};

} // namespace korvel
