#pragma once

#include "platform/json/Json.h"
#include "shared/models/TunnelRuntimeIdentity.h"
#include "shared/tunnel/DirectTunnelJournalRequest.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace korvel {

struct TunnelRuntimeByteCounters {
    std::uint64_t packetsIn = 0;
    std::uint64_t packetsOut = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    bool operator==(const TunnelRuntimeByteCounters&) const = default;
};

// The diagnostics message to the tunnel host; includeMemory is written only when true, the journal request
// that rides along only when there is one.
struct TunnelProviderDiagnosticsRequest {
    std::string command = "diagnostics";
    std::optional<bool> includeMemory;
    std::optional<DirectTunnelJournalRequest> journal;

    JsonValue encode() const;
};

// The tunnel host's answer to the diagnostics message. Every member but the identity is required; unknown
// keys are ignored.
struct TunnelRuntimeSnapshot {
    std::string status;
    bool authenticatedDataPlane = false;
    std::map<std::string, std::string> fields;
    TunnelRuntimeByteCounters byteCounters;
    std::optional<TunnelRuntimeIdentity> identity;

    bool isRunningWithAuthenticatedDataPlane() const { return status == "running" && authenticatedDataPlane; }

    static TunnelRuntimeSnapshot decode(const JsonValue& json);
    JsonValue encode() const;
    bool operator==(const TunnelRuntimeSnapshot&) const = default;
};

// Coarse buckets of a snapshot for the diagnostics export: only listed words or a fixed replacement pass.
// "connected" only for a running tunnel with an authenticated data plane; else the normalised connection word.
std::string receiptConnectionBucket(const TunnelRuntimeSnapshot& snapshot);
// "global", "apac", "americas", "europe" or "oceania"; anything else reads "global".
std::string receiptLocationBucket(const TunnelRuntimeSnapshot& snapshot);
// "available", "needs_billing_attention" or "not_available"; anything else reads "unknown".
std::string receiptAccessBucket(const TunnelRuntimeSnapshot& snapshot);
// The reconnect attempt clamped to 0...8; a missing or malformed value reads 0.
int receiptReconnectAttemptBucket(const TunnelRuntimeSnapshot& snapshot);

} // namespace korvel
