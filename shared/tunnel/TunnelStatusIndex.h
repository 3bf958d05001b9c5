#pragma once

#include <string_view>

namespace korvel {

// The VPN connection status names in the order of the system's status values.
inline constexpr std::string_view tunnelStatusNames[] = {"invalid",   "disconnected", "connecting",
                                                         "connected", "reasserting",  "disconnecting"};

// The index of the status name (exact, case-sensitive), or 6 for any other text.
int tunnelStatusIndex(std::string_view name);

} // namespace korvel
