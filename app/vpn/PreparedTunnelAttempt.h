#pragma once

#include "shared/models/TunnelWireRecords.h"
#include "shared/models/VPNConnectionPreferences.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentity.h"
#include "shared/tunnel/TunnelConfiguration.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

namespace korvel {

// What an attempt has gathered once the service issued its configuration. It holds the WireGuard private
// key, so it lives in memory for the one attempt and is never stored as a whole.
struct PreparedTunnelAttempt {
    TunnelConfiguration configuration;
    // The caller's preferences, else the stored ones.
    VPNConnectionPreferences preferences;
    // As stored in the attempt's journal record and sent with the request.
    TunnelNetworkProfileRequest networkProfile;
    ReviewSafeWireGuardIdentity identity;
    // Phase prepared, in memory only: the keychain's issuance slot still holds it in phase issuing.
    TunnelLeaseJournalRecord journal;
};

} // namespace korvel
