#pragma once

#include "platform/types/Date.h"

#include <functional>
#include <optional>
#include <string>

namespace korvel {

// Where the support request journals are kept: three keychain operations, each of which may throw.
struct SupportRequestIdempotencyJournalStorage {
    std::function<std::optional<std::string>(const std::string& key)> readValue;
    std::function<void(const std::string& value, const std::string& key)> writeValue;
    std::function<void(const std::string& key)> removeValue;

    static constexpr const char* createJournalKey = "korvelvpn.supportRequest.create.v1";
    static constexpr const char* replyJournalKey = "korvelvpn.supportRequest.reply.v1";

    // Removes both journals and reads them back; journalPurgeVerificationFailed when one is still there.
    // Storage errors pass through.
    void purgeAll() const;
};

// The idempotency key state of one kind of support request (create or reply). The store owns one per kind
// and forgets the pending key on an account change without touching the stored journals.
struct SupportRequestIdempotencyState {
    struct Pending {
        std::string identity; // what makes two requests the same request
        std::string key;      // the full idempotency key
        bool operator==(const Pending&) const = default;
    };

    std::optional<SupportRequestIdempotencyJournalStorage> journalStorage;
    double journalTTL = 900;
    std::function<Date()> now;
    std::optional<Pending> pending;
};

} // namespace korvel
