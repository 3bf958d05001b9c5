#pragma once

#include "platform/types/Date.h"
#include "shared/models/TunnelRuntimeIdentity.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

namespace platform {
struct VPNProfile;
}

// Which tunnel session an installed VPN profile belongs to and when its configuration expires, read from its
// "tunnelConfig" (base64 of the tunnel configuration's JSON). Only "sessionId" and "expiresAt" are read.
struct InstalledTunnelConfigurationIdentity {
    std::string sessionId;
    Date expiresAt;

    bool operator==(const InstalledTunnelConfigurationIdentity&) const = default;
};

// The facts that tie an installed configuration to one lease of the controller.
struct InstalledTunnelRegionLeaseBinding {
    std::string sessionId;
    std::string nodeId;
    std::string tunnelProtocol;
    std::int64_t configVersion = 0;
    std::string preferredRegion;

    bool operator==(const InstalledTunnelRegionLeaseBinding&) const = default;
};

// The exit location the interface may show for a tunnel this process did not start: only when the identity
// (from the profile or from the running tunnel) provably belongs to the bound lease, with a city and a
// two-letter country code.
struct RestoredInstalledTunnelRegion {
    std::string code;
    // As delivered, not trimmed.
    std::string city;
    std::string countryCode;

    static std::optional<RestoredInstalledTunnelRegion> from(const TunnelRuntimeIdentity& identity,
                                                             const InstalledTunnelRegionLeaseBinding& binding);

    bool operator==(const RestoredInstalledTunnelRegion&) const = default;
};

// Never fail: any fault gives none.
std::optional<InstalledTunnelConfigurationIdentity> installedConfigurationIdentity(const platform::VPNProfile& profile);
// The region facts of the installed configuration ("sessionId", "nodeId", "region", "city", "countryCode",
// "protocol" and "coreProfile"/"configVersion"), as the running tunnel would report them.
std::optional<TunnelRuntimeIdentity> installedRegionIdentity(const platform::VPNProfile& profile);

} // namespace korvel
