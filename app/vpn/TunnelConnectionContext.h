#pragma once

#include "app/vpn/SessionSource.h"
#include "shared/credentials/DedicatedIPCredentialPair.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/models/VPNRegion.h"

#include <optional>

namespace korvel {

// One tunnel attempt's request: who connects, to which candidate region, through which exit. Built once per
// candidate by the connect command and the region switch and passed by value; nothing stores it.
struct TunnelConnectionContext {
    VPNRegion region;
    // As the command read it from the session source; an attempt refuses one that is not complete.
    DeviceSession session;
    DedicatedIPEgressMode egressMode = DedicatedIPEgressMode::shared;
    // Present exactly when egressMode is dedicated; the configuration request refuses any other combination
    // before it is sent.
    std::optional<DedicatedIPCredentialPair> dedicatedIPCredentialPair;
};

} // namespace korvel
