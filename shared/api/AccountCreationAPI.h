#pragma once

#include "shared/api/AccountCreationResponse.h"
#include "shared/api/AccountWireRecords.h"
#include "shared/credentials/AccountCreationBinding.h"

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

#include <optional>
#include <string>

namespace korvel {

// The calls through which an anonymous account is made and this device registered on an account. The
// binding's identity is the creation's "Idempotency-Key"; the requested session token is the registration's.
class AccountCreationAPI {
public:
    virtual ~AccountCreationAPI() = default;

    virtual Task<AccountCreationResponse> createAnonymousAccount(AccountCreationBinding binding,
                                                                 CancellationToken token = {}) = 0;
    virtual Task<DeviceRegistrationResponse>
    registerDevice(std::string accountId, std::optional<std::string> accountAccessToken, std::string platform,
                   std::string deviceName, std::string fingerprint, std::optional<std::string> requestedSessionToken,
                   CancellationToken token = {}) = 0;
};

} // namespace korvel
