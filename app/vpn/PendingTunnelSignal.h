#pragma once

#include "platform/types/Date.h"
#include "shared/models/TunnelWireRecords.h"
#include "shared/models/VPNRegion.h"

#include <string>

namespace korvel {

// The outcome signal of a connect, waiting to be reported to the service.
struct PendingTunnelSignal {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::string tunnelSessionId;
    TunnelNetworkProfileRequest networkProfile;
    Date startedAt;
    std::string appVersion;
    std::string platform;
    VPNRegionCode regionId = VPNRegionCode::tokyo;
};

// "<short version>(<build>)" of the application bundle, "unknown" for a missing value; the signal's appVersion.
std::string appVersionString();

} // namespace korvel
