#pragma once

#include "shared/models/TunnelConfiguration.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

namespace korvel::fixtures {

// The active lease journal record of a running tunnel of this configuration: a complete lease binding with
// the configuration's session, node, protocol, version, identity digest and expiry.
TunnelLeaseJournalRecord activeLeaseRecord(const TunnelConfiguration& configuration);

} // namespace korvel::fixtures
