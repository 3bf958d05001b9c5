#include "app/store/SupportRequestIdempotencyState.h"

#include "app/store/SupportRequestIdempotencyError.h"

namespace korvel {

void SupportRequestIdempotencyJournalStorage::purgeAll() const
{
    removeValue(createJournalKey);
    removeValue(replyJournalKey);
    if (readValue(createJournalKey) || readValue(replyJournalKey)) {
        throw SupportRequestIdempotencyError(SupportRequestIdempotencyError::Case::journalPurgeVerificationFailed);
    }
}

} // namespace korvel
