/*
 * Maps each failure kind to a fixed English sentence.
 */
#include "app/store/SupportRequestIdempotencyError.h"

namespace korvel {

std::string SupportRequestIdempotencyError::errorDescription() const
{
    switch (case_) {
    case Case::invalidRequestUUID:
        return "A new support request identifier was not in its canonical form.";
    case Case::journalReadBackFailed:
        return "The support request journal could not be read back as written.";
    case Case::journalPurgeVerificationFailed:
        return "A support request journal is still stored after its removal.";
    }
    // Reached only by a value outside the enumeration; with no default label above, compilers can
    // warn about a case left out.
    return {};
}

} // namespace korvel
