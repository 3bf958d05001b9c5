#pragma once

#include "platform/json/Json.h"
#include "shared/models/TunnelRuntimeIdentity.h"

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

// The tunnel host's answer to the diagnostics message.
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

} // namespace korvel
