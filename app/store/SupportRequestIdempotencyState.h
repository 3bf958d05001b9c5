#pragma once

#include "platform/types/Date.h"
#include "platform/types/UUID.h"
#include "shared/credentials/CredentialItemList.h"

#include <functional>
#include <optional>
#include <string>

namespace korvel {

// What makes two support requests the same request: a repeat of an equal identity is sent with the same
// "Idempotency-Key", so the service carries it out once.
struct SupportRequestIdentity {
    enum class Kind { create, reply };

    Kind kind = Kind::create;
    std::string accountId;
    std::optional<std::string> ticketId; // replies only
    std::optional<std::string> subject;  // creations only
    std::string message;

    bool operator==(const SupportRequestIdentity&) const = default;

    // "create" / "reply".
    static const char* rawValue(Kind kind);
    // "korvel-support-create" / "korvel-support-reply": the first part of every key of the kind.
    static const char* scope(Kind kind);
    // The keychain account name of the kind's journal.
    static const char* journalKey(Kind kind);
    // SHA-256 over a fixed prefix and the length-framed fields, as 64 lowercase hexadecimal characters; an
    // absent field and an empty one differ.
    std::string digest() const;
};

// Where the support request journals are kept: three keychain operations, each of which may throw.
struct SupportRequestIdempotencyJournalStorage {
    std::function<std::optional<std::string>(const std::string& key)> readValue;
    std::function<void(const std::string& value, const std::string& key)> writeValue;
    std::function<void(const std::string& key)> removeValue;

    static constexpr const char* createJournalKey = credentialitems::supportCreateJournal.name;
    static constexpr const char* replyJournalKey = credentialitems::supportReplyJournal.name;

    // Removes both journals and reads them back; journalPurgeVerificationFailed when one is still there.
    // Storage errors pass through.
    void purgeAll() const;
};

// The idempotency key state of one kind of support request (create or reply). The store owns one per kind
// and forgets the pending key on an account change without touching the stored journals. Main thread only;
// the storage calls block.
struct SupportRequestIdempotencyState {
    struct Pending {
        SupportRequestIdentity identity;
        std::string key; // the full idempotency key
        bool operator==(const Pending&) const = default;
    };

    std::optional<SupportRequestIdempotencyJournalStorage> journalStorage;
    double journalTTL = 900;
    std::function<Date()> now;
    std::optional<Pending> pending;
    // The key of a request the service accepted whose journal could not be removed then: never reused, and
    // the removal is tried again by the next key request.
    std::optional<Pending> acceptedAwaitingJournalRemoval;

    // The key for this request: the pending one of an equal identity, else that of a young stored journal of
    // the same identity, else a new one that is journaled and read back first. Records the request as
    // pending. Throws SupportRequestIdempotencyError, the encoder's or the storage's errors; a failure leaves
    // `pending` as it was.
    std::string idempotencyKey(const SupportRequestIdentity& identity, const std::function<UUID()>& newUUID);
    // Closes the request sent with this identity and key: removes the kind's journal and forgets the pending
    // key. Nothing happens for another identity or key. A failed removal throws and keeps `pending`.
    void completeRequest(const SupportRequestIdentity& identity, const std::string& key);
    // For a request the service accepted although completeRequest failed: forgets the pending key so the
    // next equal request is a new one, and owes the journal's removal to the next key request.
    void settleAcceptedRequest(const SupportRequestIdentity& identity, const std::string& key);

    // The canonical lowercase form of a UUID text (version 1 to 5, RFC 4122 variant).
    static bool isCanonicalUUIDText(const std::string& text);
};

} // namespace korvel
