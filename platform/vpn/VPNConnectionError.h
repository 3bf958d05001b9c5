#pragma once

#include "platform/errors/KorvelError.h"

#include <string>

namespace korvel::platform {

// A start, stop or message the VPN service refused.
class VPNConnectionError : public KorvelError {
public:
    enum class Case {
        configurationInvalid,  // not saved, removed, or without a provider that can run
        configurationDisabled, // the profile is not enabled
        stopping,              // a start while the tunnel is still stopping
        notRunning,            // a message to a tunnel that does not run
        serviceUnavailable,    // the service is gone
        notPermitted,          // the tunnel's profile is another user's
        killSwitchUnavailable, // the profile wants the kill switch and its table cannot be put in place
        providerFailed,        // the tunnel's provider could not start it (detail: its own description)
        coreChanged,           // the installed core is not the file its manifest pins (detail: file and digests)
    };
    VPNConnectionError(Case c, std::string why) : kind(c), detail(std::move(why)) {}
    std::string errorDescription() const override;

    Case kind;
    std::string detail;
};

} // namespace korvel::platform
