#pragma once

#include "platform/errors/KorvelError.h"
#include "shared/models/KorvelAPIError.h"

#include <exception>

namespace korvel {

// Marks a call made with the stored device session that the service refused because the session is gone
// (401 or 403 with "access_required", 404 with "not_found"). Messages for the user use `underlying`.
class StoredDeviceSessionAuthenticationFailure : public KorvelError {
public:
    explicit StoredDeviceSessionAuthenticationFailure(KorvelAPIError underlying) : underlying_(std::move(underlying)) {}
    const KorvelAPIError& underlying() const { return underlying_; }
    std::string errorDescription() const override { return underlying_.errorDescription(); }

    static bool refusesStoredSession(const KorvelAPIError& error);
    // Rethrows the error, wrapped when it refuses the stored session; any other error passes unchanged.
    [[noreturn]] static void rethrowClassified(std::exception_ptr error);

private:
    KorvelAPIError underlying_;
};

} // namespace korvel
