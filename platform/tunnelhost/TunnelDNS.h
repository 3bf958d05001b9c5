#pragma once

#include "platform/tunnelhost/PacketTunnelNetworkSettings.h"

#include <string>

namespace korvel::platform {

// Points the system's name resolution at the tunnel's DNS servers and takes it back.
class TunnelDNS {
public:
    virtual ~TunnelDNS() = default;

    // Undoes what a run that ended without revert() left behind.
    virtual void recoverLeftovers() = 0;
    virtual void apply(const DNSSettings& settings, int interfaceIndex) = 0;
    // Takes back what apply changed; does nothing when nothing is applied.
    virtual void revert() = 0;
};

} // namespace korvel::platform
