#pragma once

#include <cstdint>
#include <optional>

namespace korvel::platform {

// The mark on the tunnel host's own sockets (the core's UDP socket, renewal and manifest HTTPS). Policy
// routing sends marked traffic around the tunnel, so the tunnel never carries its own transport.
inline constexpr std::uint32_t kTunnelHostSocketMark = 0x6b76;

// Sets SO_MARK on a socket (needs CAP_NET_ADMIN); returns 0 or an errno value.
int applySocketMark(int fd, std::uint32_t mark = kTunnelHostSocketMark);

// Process-wide: while a mark is set, every IPv4 and IPv6 socket the process opens through socket(2) gets it
// at creation, whichever library opens it (the HTTP stack opens its sockets itself, out of our reach). A
// socket whose mark cannot be set is closed and the call fails with that errno, so no host traffic can slip
// into the tunnel unmarked. Other families are left alone. Any thread.
void markNewInternetSockets(std::optional<std::uint32_t> mark);
std::optional<std::uint32_t> newInternetSocketMark();

} // namespace korvel::platform
