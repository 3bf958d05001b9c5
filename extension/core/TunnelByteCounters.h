#pragma once

#include "platform/json/Json.h"

#include <cstdint>

namespace korvel {

// "In" is what the data plane accepted from the system's packet flow, "out" what it wrote to it.
struct TunnelByteCounters {
    std::uint64_t packetsIn = 0;
    std::uint64_t packetsOut = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;

    bool operator==(const TunnelByteCounters&) const = default;

    // Field by field, wrapping modulo 2^64.
    TunnelByteCounters adding(const TunnelByteCounters& other) const
    {
        return {packetsIn + other.packetsIn, packetsOut + other.packetsOut, bytesIn + other.bytesIn,
                bytesOut + other.bytesOut};
    }

    static TunnelByteCounters decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
