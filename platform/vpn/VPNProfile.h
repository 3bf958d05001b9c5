#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/vpn/OnDemandRule.h"
#include "platform/vpn/TunnelProviderProtocol.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

// A profile store that failed or refused its input; nothing was changed.
class VPNPreferencesError : public KorvelError {
public:
    enum class Case {
        unreadable,     // the stored profiles could not be read; the store writes nothing until they can be
        invalidProfile, // a profile that cannot be stored as it is
        notFound,       // no such profile of this application
        writeFailed,
        notPermitted, // the profile is another user's
    };
    VPNPreferencesError(Case c, std::string why) : kind(c), detail(std::move(why)) {}
    std::string errorDescription() const override;

    Case kind;
    std::string detail;
};

// One VPN profile as the system's preferences keep it.
struct VPNProfile {
    // Given by the store at the first save; empty for a profile never saved.
    std::string identifier;
    std::optional<TunnelProviderProtocol> protocolConfiguration;
    std::optional<std::string> localizedDescription;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    // Absent and empty stay apart.
    std::optional<std::vector<OnDemandRule>> onDemandRules;

    // Throws VPNPreferencesError(invalidProfile) for what JSON cannot hold as it is: a provider configuration
    // that is not an object, null members, numbers that are not finite, text that is not UTF-8.
    JsonValue encode() const;
    // Throws DecodingError.
    static VPNProfile decode(const JsonValue& value);

    bool operator==(const VPNProfile&) const = default;
};

} // namespace korvel::platform
