/*
 * Builds the diagnostic text of a credential store failure from its case, adding the numeric
 * status for randomGeneration only, which is also the one case where operator== compares the
 * status.
 */
#include "shared/credentials/DedicatedIPCredentialStoreError.h"

namespace korvel {

std::string DedicatedIPCredentialStoreError::errorDescription() const
{
    switch (case_) {
    case Case::randomGeneration:
        return "Dedicated IP credential: secure random generation failed (" + std::to_string(status_) + ")";
    case Case::invalidScope:
        return "Dedicated IP credential: invalid scope";
    case Case::invalidBundle:
        return "Dedicated IP credential: invalid bundle";
    case Case::corruptBundle:
        return "Dedicated IP credential: stored bundle is corrupt";
    case Case::generationConflict:
        return "Dedicated IP credential: generation conflict";
    case Case::verificationFailed:
        return "Dedicated IP credential: keychain verification failed";
    }
    // Reached only when case_ holds a value outside the enum, since each named case returns above.
    return "Dedicated IP credential error";
}

} // namespace korvel
