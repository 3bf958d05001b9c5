#pragma once

#include "app/vpn/TunnelRuntimeSnapshot.h"
#include "shared/models/Entitlement.h"
#include "shared/models/TunnelWireRecords.h"
#include "shared/models/VPNRegion.h"

#include <optional>
#include <string>

namespace korvel {

// What one customer-requested connection report describes.
struct DiagnosticsSnapshot {
    std::optional<std::string> accountId;
    std::optional<std::string> deviceId;
    VPNRegion region;
    std::optional<Entitlement> entitlement;
    std::string connectionState;
    std::string appVersion;
    std::optional<TunnelRuntimeSnapshot> runtimeSnapshot;
};

// Turns a snapshot into the upload body. The connection is told only in coarse buckets: no device ID, no
// counter values, no region beyond its location group. Pure.
struct DiagnosticsExportService {
    static DiagnosticUploadRequest reportPayload(const DiagnosticsSnapshot& snapshot);
    // "apac", "americas", "europe" or "global" by the region's country code (any letter case).
    static std::string locationBucket(const VPNRegion& region);
};

} // namespace korvel
