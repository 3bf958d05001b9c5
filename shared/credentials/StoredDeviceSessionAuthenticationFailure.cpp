/*
 * Splits API errors in two: a refusal of the stored device session leaves wrapped in this class,
 * and the rest travel on as they came.
 */
#include "shared/credentials/StoredDeviceSessionAuthenticationFailure.h"

namespace korvel {

bool StoredDeviceSessionAuthenticationFailure::refusesStoredSession(const KorvelAPIError& error)
{
    if (error.kind() != KorvelAPIError::Case::requestFailed)
        return false;
    auto status = error.statusCode();
    return ((status == 401 || status == 403) && error.code() == "access_required") ||
           (status == 404 && error.code() == "not_found");
}

void StoredDeviceSessionAuthenticationFailure::rethrowClassified(std::exception_ptr error)
{
    try {
        // The pointer must hold an exception; rethrowing a null one is undefined behaviour.
        std::rethrow_exception(error);
    } catch (const KorvelAPIError& apiError) {
        if (refusesStoredSession(apiError))
            throw StoredDeviceSessionAuthenticationFailure(apiError);
        throw;
    }
}

} // namespace korvel
