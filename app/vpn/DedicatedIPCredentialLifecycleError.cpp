/*
 * Turns each lifecycle error case into a fixed English text; details such as the receipt of a
 * pending revocation are not included.
 */
#include "app/vpn/DedicatedIPCredentialLifecycleError.h"

namespace korvel {

std::string DedicatedIPCredentialLifecycleError::errorDescription() const
{
    switch (case_) {
    case Case::revocationPending:
        return "Dedicated IP credential: revocation still converging";
    case Case::credentialMissing:
        return "Dedicated IP credential: no credential stored";
    case Case::operationConflict:
        return "Dedicated IP credential: another operation is pending";
    case Case::revocationCompleted:
        return "Dedicated IP credential: credential revoked";
    case Case::responseInvalid:
        return "Dedicated IP credential: invalid service response";
    case Case::deviceRecoveryPending:
        return "Dedicated IP credential: device recovery pending";
    }
    // Reached only when case_ matches none of the labels above, so the function returns a string
    // for every value.
    return "Dedicated IP credential error";
}

} // namespace korvel
