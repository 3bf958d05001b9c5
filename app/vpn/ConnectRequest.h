#pragma once

#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/models/VPNRegion.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel {

// What a connect command asks of the controller: the region, the catalog it may fall back on (used only for
// the shared exit), the device session and the exit. No exit means the one the last tunnel used. Every
// command that connects takes it whole (connectIfIdle, pause for its end, connectAtLaunch).
struct ConnectRequest {
    VPNRegion selectedRegion;
    std::vector<VPNRegion> regions;
    std::optional<std::string> accountId;
    std::optional<std::string> deviceId;
    std::optional<std::string> sessionToken;
    std::optional<DedicatedIPEgressMode> egressMode = DedicatedIPEgressMode::shared;

    bool operator==(const ConnectRequest&) const = default;
};

} // namespace korvel
