/*
 * Maps each error case to its description; the empty text is reached only by a value outside the
 * enumeration.
 */
#include "extension/verification/TunnelConfigurationError.h"

namespace korvel {

std::string TunnelConfigurationError::errorDescription() const
{
    switch (case_) {
    case Case::missingConfiguration:
        return "Tunnel configuration is missing.";
    case Case::invalidReviewSafeClientPublicKey:
        return "The local VPN identity reference is missing or invalid. Connect again to renew it.";
    }
    return {};
}

} // namespace korvel
