#pragma once

#include "platform/tunnelhost/PacketTunnelNetworkSettings.h"
#include "shared/tunnel/TunnelConfiguration.h"

// The virtual interface's settings for a verified configuration. Only a strict full tunnel with a kill
// switch, blocked IPv6 and private in-tunnel DNS behind the DNS shield is accepted.
namespace korvel {

// Throws TunnelCoreError::runtimePolicyRejected("weak network route settings" or "weak network DNS settings").
void validateNetworkSettingsPolicy(const TunnelConfiguration& configuration);
platform::IPv4Settings makeIPv4Settings(const TunnelConfiguration& configuration);
platform::IPv6Settings makeIPv6Settings(const TunnelConfiguration& configuration);
platform::DNSSettings makeDNSSettings(const TunnelConfiguration& configuration);
// The check, then the settings; only the check throws.
platform::PacketTunnelNetworkSettings makeTunnelNetworkSettings(const TunnelConfiguration& configuration);

} // namespace korvel
