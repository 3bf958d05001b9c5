#pragma once

#include "shared/api/AccountAccessContext.h"
#include "shared/api/AccountWireRecords.h"

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/types/UUID.h"

namespace korvel {

// The call through which an account deletion reaches the service. The request id is the deletion's
// "Idempotency-Key": a repeat of the same deletion sends the same id.
class AccountDeletionAPI {
public:
    virtual ~AccountDeletionAPI() = default;

    virtual Task<AccountDeletionResponse> deleteAccount(AccountAccessContext context, UUID requestId,
                                                        CancellationToken token = {}) = 0;
};

} // namespace korvel
