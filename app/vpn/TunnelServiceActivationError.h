#pragma once

#include "platform/errors/KorvelError.h"

#include <optional>
#include <string>

namespace korvel {

// Why an activation of the tunnel service did not finish.
class TunnelServiceActivationError : public KorvelError {
public:
    enum class Case {
        // No systemd, or the service's unit is not installed: the package is missing.
        notInstalled,
        // The person dismissed the administrator prompt (pkexec's 126).
        promptDismissed,
        // No prompt could be shown, or this user may not approve it (pkexec's 127).
        notAuthorized,
        // Approved, but the service did not start or did not answer in time.
        didNotStart,
    };
    // The description follows the interface language current when it is asked for.
    explicit TunnelServiceActivationError(Case c) : case_(c) {}
    // A fixed description.
    TunnelServiceActivationError(Case c, std::string description) : case_(c), description_(std::move(description)) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;

private:
    Case case_;
    std::optional<std::string> description_;
};

} // namespace korvel
