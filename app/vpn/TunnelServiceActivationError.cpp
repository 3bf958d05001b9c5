/*
 * Gives the person-facing text for a failed service activation: a description fixed at
 * construction wins, and otherwise the kind picks a line from the interface copy current at the
 * moment of the call.
 */
#include "app/vpn/TunnelServiceActivationError.h"

#include "app/copy/AppCopy.h"

namespace korvel {

std::string TunnelServiceActivationError::errorDescription() const
{
    if (description_)
        return *description_;
    const AppCopy& copy = AppCopy::current();
    switch (case_) {
    case Case::notInstalled:
        return std::string(copy.tunnelServiceNotInstalled);
    case Case::promptDismissed:
        return std::string(copy.tunnelServicePromptDismissed);
    case Case::notAuthorized:
        return std::string(copy.tunnelServiceNotAuthorized);
    case Case::didNotStart:
        break;
    }
    return std::string(copy.tunnelServiceDidNotStart);
}

} // namespace korvel
