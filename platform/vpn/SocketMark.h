#pragma once

#include <cstdint>

namespace korvel::platform {

// The mark on the tunnel host's own sockets (the core's UDP socket, renewal and manifest HTTPS). Policy
// routing sends marked traffic around the tunnel, so the tunnel never carries its own transport.
inline constexpr std::uint32_t kTunnelHostSocketMark = 0x6b76;

// Sets SO_MARK on a socket (needs CAP_NET_ADMIN); returns 0 or an errno value.
int applySocketMark(int fd, std::uint32_t mark = kTunnelHostSocketMark);

} // namespace korvel::platform
