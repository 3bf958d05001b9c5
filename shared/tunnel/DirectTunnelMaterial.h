#pragma once

#include "platform/json/Json.h"
#include "platform/types/Bytes.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

// The records the application and the tunnel host exchange about a direct tunnel (the start material, the
// journal messages and their reply) travel as JSON with ISO 8601 whole-second dates and base64 binary data.
namespace korvel {

// The start option's value: the attempt's lease record and its WireGuard private key (32 raw bytes).
struct DirectTunnelMaterial {
    TunnelLeaseJournalRecord journal;
    Bytes privateKeyData;

    static DirectTunnelMaterial decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const DirectTunnelMaterial&) const = default;
};

} // namespace korvel
