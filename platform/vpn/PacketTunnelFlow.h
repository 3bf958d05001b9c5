#pragma once

#include "platform/types/Bytes.h"

#include <cstdint>
#include <span>
#include <vector>

namespace korvel::platform {

// The system side of the tunnel's packets. Protocol families are those of the packet flow: 2 for IPv4 and
// 30 for IPv6. Writes may come from any thread.
class PacketTunnelFlow {
public:
    virtual ~PacketTunnelFlow() = default;

    // One protocol number per packet, in the same order; false when the packets were not taken.
    virtual bool writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) = 0;

    // A single packet whose bytes are valid only during the call. The default builds the lists; flows that
    // can write one packet directly override it so the core's output path allocates nothing.
    virtual bool writePacket(std::span<const std::uint8_t> packet, std::int32_t protocolFamily)
    {
        return writePackets({Bytes(packet.begin(), packet.end())}, {protocolFamily});
    }
};

} // namespace korvel::platform
