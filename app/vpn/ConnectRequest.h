#pragma once

#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/models/VPNRegion.h"

#include <optional>
#include <vector>

namespace korvel {

// What a connect command asks of the controller: the region, the catalog it may fall back on (used only for
// the shared exit) and the exit. No exit means the one the last tunnel used. Every command that connects
// takes it whole (connectIfIdle, pause for its end, connectAtLaunch). It carries no session: the controller
// reads that from its SessionSource when the connect starts.
struct ConnectRequest {
    VPNRegion selectedRegion;
    std::vector<VPNRegion> regions;
    std::optional<DedicatedIPEgressMode> egressMode = DedicatedIPEgressMode::shared;

    bool operator==(const ConnectRequest&) const = default;
};

} // namespace korvel
