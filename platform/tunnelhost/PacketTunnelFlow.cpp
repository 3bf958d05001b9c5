#include "platform/tunnelhost/PacketTunnelFlow.h"

namespace korvel::platform {

std::int32_t protocolFamilyOfPacket(std::span<const std::uint8_t> packet)
{
    if (packet.empty())
        return 0;
    switch (packet[0] >> 4) {
    case 4:
        return packetFamilyIPv4;
    case 6:
        return packetFamilyIPv6;
    default:
        return 0;
    }
}

} // namespace korvel::platform
