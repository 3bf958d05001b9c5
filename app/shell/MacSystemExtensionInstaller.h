#pragma once

#include "platform/errors/KorvelError.h"

#include <string>

namespace korvel {

// Activates the packet-tunnel host.
class MacSystemExtensionInstaller {
public:
    // Why an activation did not finish. The description is in the interface language current when the
    // installer raised it.
    class ActivationError : public KorvelError {
    public:
        enum class Case { failed, restartRequired };
        ActivationError(Case c, std::string description) : case_(c), description_(std::move(description)) {}
        Case kind() const { return case_; }
        std::string errorDescription() const override { return description_; }

    private:
        Case case_;
        std::string description_;
    };
};

} // namespace korvel
