#pragma once

#include "platform/types/Bytes.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace korvel::platform {

// The family numbers that travel with each packet between the flow and the packet cores. They are the cores'
// own (their C interface's), not the kernel's address families: IPv6 is 30 there, AF_INET6 is 10.
inline constexpr std::int32_t packetFamilyIPv4 = 2;
inline constexpr std::int32_t packetFamilyIPv6 = 30;

// The family of a raw IP packet from its version nibble; 0 for anything else.
std::int32_t protocolFamilyOfPacket(std::span<const std::uint8_t> packet);

// The virtual interface's packets. Reading is one-shot: each readPackets call delivers one batch to its
// handler (on a reader thread of the flow) and the handler asks for the next batch by calling readPackets again.
// A flow with several reader threads may run the handler on several at once. writePackets may be called from any
// thread.
//
// The batch is lent to the handler for the call: the flow reads its next batch into the same buffers, so a
// handler that keeps a packet beyond the call moves it out (the lists may be changed freely).
class PacketTunnelFlow {
public:
    using ReadHandler = std::function<void(std::vector<Bytes>& packets, std::vector<std::int32_t>& protocols)>;

    virtual ~PacketTunnelFlow() = default;

    virtual void readPackets(ReadHandler handler) = 0;
    // From inside a read handler: asks for the next batch for the handler that is running, which the flow keeps
    // instead of taking a new one (making one costs an allocation per batch). False where it cannot, outside its
    // handlers or in a flow that does not keep them; the caller arms with readPackets then.
    virtual bool readPacketsAgain() { return false; }
    // Packets going to the system; protocols pair with packets by index. False when any packet was refused.
    virtual bool writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>& protocols) = 0;

    // A single packet whose bytes are valid only during the call. The default builds the lists; flows that
    // can write one packet directly override it so the core's output path allocates nothing.
    virtual bool writePacket(std::span<const std::uint8_t> packet, std::int32_t protocolFamily)
    {
        return writePackets({Bytes(packet.begin(), packet.end())}, {protocolFamily});
    }
};

} // namespace korvel::platform
