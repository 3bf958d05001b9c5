#pragma once

#include "shared/credentials/DedicatedIPStatus.h"
#include "shared/models/PrivateIPStatus.h"

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

#include <string>

namespace korvel {

// The calls through which the store learns the account's dedicated and private exit addresses.
class ExitAddressStatusAPI {
public:
    virtual ~ExitAddressStatusAPI() = default;

    virtual Task<DedicatedIPStatus> fetchDedicatedIPStatus(std::string accountId, std::string deviceId,
                                                           std::string sessionToken, CancellationToken token = {}) = 0;
    virtual Task<PrivateIPStatus> fetchPrivateIPStatus(std::string accountId, std::string deviceId,
                                                       std::string sessionToken, CancellationToken token = {}) = 0;
};

} // namespace korvel
