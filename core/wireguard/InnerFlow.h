#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvel::wg {

// The inner flow an IP packet belongs to: its addresses, protocol and, for TCP and UDP, ports. Header-only and
// free of the core's other code, so the tunnel host may choose its TUN queue by the same flows.
// FNV-1a, then a 64-bit avalanche: the ports come last and FNV leaves the high bits poorly mixed. A fragment after
// the first has no ports, so a fragmented packet's flow is its addresses and protocol alone.
inline std::uint64_t innerFlowHash(std::span<const std::uint8_t> packet)
{
    if (packet.empty())
        return 0;
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < packet.size(); ++i)
            hash = (hash ^ packet[i]) * 1099511628211ull;
    };
    std::size_t protocol = 0, transport = 0;
    if (packet[0] >> 4 == 4 && packet.size() >= 20) {
        mix(12, 20);
        protocol = packet[9];
        transport = ((std::size_t(packet[6]) << 8 | packet[7]) & 0x3fff) ? 0 : std::size_t(packet[0] & 0x0f) * 4;
    } else if (packet[0] >> 4 == 6 && packet.size() >= 40) {
        mix(8, 40);
        protocol = packet[6];
        transport = 40;
    }
    hash = (hash ^ protocol) * 1099511628211ull;
    if ((protocol == 6 || protocol == 17) && transport > 0)
        mix(transport, transport + 4);
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ull;
    hash ^= hash >> 33;
    return hash;
}

} // namespace korvel::wg
