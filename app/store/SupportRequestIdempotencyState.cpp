/*
 * Gives equal support requests the same idempotency key, even when the earlier attempt was made
 * through another state object. A request is reduced to a digest of its fields, and a small JSON
 * journal ties that digest to the UUID inside the key. idempotencyKey looks in memory first, then
 * in the journal, and draws a new UUID last. After the service has accepted the request,
 * completeRequest removes the journal; if that throws, settleAcceptedRequest must follow, so that
 * the accepted key is not handed out again.
 */
#include "app/store/SupportRequestIdempotencyState.h"

#include "app/store/SupportRequestIdempotencyError.h"
#include "platform/crypto/Crypto.h"
#include "platform/json/Json.h"

#include <cmath>
#include <cstdint>

namespace korvel {

namespace {

// Part of each digest: another text here would make the stored journals match no request.
constexpr const char* identityDigestPrefix = "korvelvpn.support-request-identity.v1";
constexpr std::int64_t journalVersion = 1;
// A journal dated this far ahead of the clock still counts (clocks of one machine drift a little).
constexpr double journalFutureAllowanceSeconds = 300;

// Feeds one field so that its borders are part of the hash: absent is the byte 00; present is 01,
// the length as eight big-endian bytes, then the text. "abc" gives 01 00 00 00 00 00 00 00 03 61
// 62 63. Plain joining would make "ab", "c" and "a", "bc" the same input.
void frame(crypto::Sha256& hash, const std::optional<std::string>& value)
{
    if (!value) {
        const std::uint8_t absent = 0x00;
        hash.update(&absent, 1);
        return;
    }
    std::uint8_t header[9];
    header[0] = 0x01;
    auto length = static_cast<std::uint64_t>(value->size());
    for (int i = 0; i < 8; ++i) {
        header[8 - i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    hash.update(header, sizeof header);
    hash.update(*value);
}

bool isLowercaseHex(const std::string& text, std::size_t length)
{
    if (text.size() != length)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

struct Journal {
    std::int64_t version = 0;
    std::string scope;
    std::string identitySHA256;
    std::string requestUUID;
    std::int64_t issuedAtUnixMilliseconds = 0;

    // Checks only that the five members are there and readable; whether their values may be used
    // is decided in idempotencyKey.
    static std::optional<Journal> decode(const std::string& text)
    {
        try {
            JsonValue json = parseJson(text);
            JsonObjectReader reader(json);
            Journal journal;
            journal.version = reader.required<std::int64_t>("version");
            journal.scope = reader.required<std::string>("scope");
            journal.identitySHA256 = reader.required<std::string>("identitySHA256");
            journal.requestUUID = reader.required<std::string>("requestUUID");
            journal.issuedAtUnixMilliseconds = reader.required<std::int64_t>("issuedAtUnixMilliseconds");
            return journal;
        } catch (const std::exception&) {
            return std::nullopt; // not a journal: drawn anew
        }
    }

    std::string encode() const
    {
        JsonValue json = JsonObjectWriter()
                             .set("version", version)
                             .set("scope", scope)
                             .set("identitySHA256", identitySHA256)
                             .set("requestUUID", requestUUID)
                             .set("issuedAtUnixMilliseconds", issuedAtUnixMilliseconds)
                             .take();
        JsonWriteOptions options;
        options.sortedKeys = true;
        return writeJson(json, options);
    }
};

std::string keyOf(SupportRequestIdentity::Kind kind, const std::string& uuidText)
{
    return std::string(SupportRequestIdentity::scope(kind)) + ":" + uuidText;
}

} // namespace

const char* SupportRequestIdentity::rawValue(Kind kind)
{
    return kind == Kind::create ? "create" : "reply";
}

const char* SupportRequestIdentity::scope(Kind kind)
{
    return kind == Kind::create ? "korvel-support-create" : "korvel-support-reply";
}

const char* SupportRequestIdentity::journalKey(Kind kind)
{
    return kind == Kind::create ? SupportRequestIdempotencyJournalStorage::createJournalKey
                                : SupportRequestIdempotencyJournalStorage::replyJournalKey;
}

std::string SupportRequestIdentity::digest() const
{
    crypto::Sha256 hash;
    hash.update(std::string_view(identityDigestPrefix));
    frame(hash, std::string(rawValue(kind)));
    frame(hash, accountId);
    frame(hash, ticketId);
    frame(hash, subject);
    frame(hash, message);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : hash.finalize()) {
        // High half first: 0xa7 becomes "a7", and the 32 bytes become 64 characters.
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

void SupportRequestIdempotencyJournalStorage::purgeAll() const
{
    removeValue(createJournalKey);
    removeValue(replyJournalKey);
    // The read-back catches a removal that raised no error but left its value behind.
    if (readValue(createJournalKey) || readValue(replyJournalKey)) {
        throw SupportRequestIdempotencyError(SupportRequestIdempotencyError::Case::journalPurgeVerificationFailed);
    }
}

bool SupportRequestIdempotencyState::isCanonicalUUIDText(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // The character at 14 is the version and the one at 19 the variant:
    // 123e4567-e89b-42d3-a456-426614174000 has 4 and a, so it passes; the nil UUID has 0 at 14 and
    // is refused.
    if (text[14] < '1' || text[14] > '5')
        return false;
    if (text[19] != '8' && text[19] != '9' && text[19] != 'a' && text[19] != 'b')
        return false;
    auto parsed = UUID::fromString(text);
    return parsed && parsed->lowercaseString() == text;
}

std::string SupportRequestIdempotencyState::idempotencyKey(const SupportRequestIdentity& identity,
                                                           const std::function<UUID()>& newUUID)
{
    // A repeat is answered from memory without touching storage or the clock; the age limit
    // applies to stored journals only.
    if (pending && pending->identity == identity)
        return pending->key;
    const auto kind = identity.kind;
    if (!journalStorage) {
        std::string key = keyOf(kind, newUUID().lowercaseString());
        pending = Pending{identity, key};
        return key;
    }
    const std::string journalKey = SupportRequestIdentity::journalKey(kind);
    if (acceptedAwaitingJournalRemoval) {
        try {
            journalStorage->removeValue(journalKey);
            acceptedAwaitingJournalRemoval.reset();
        } catch (...) {
            // Still owed; the accepted request's journal is skipped below and replaced by the next write.
        }
    }
    const std::string scope = SupportRequestIdentity::scope(kind);
    const std::string digest = identity.digest();
    const Date clock = now();

    if (auto stored = journalStorage->readValue(journalKey)) {
        if (auto journal = Journal::decode(*stored)) {
            const Date issuedAt =
                Date::fromUnixSeconds(static_cast<double>(journal->issuedAtUnixMilliseconds) / 1000.0);
            // Example with a TTL of 900: a journal issued 900 seconds ago still counts, one issued
            // 901 seconds ago does not; one dated 300 seconds ahead counts, 301 does not. The
            // digest comparison keeps the key from being reused for another text, ticket or
            // account.
            const bool reusable = journal->version == journalVersion && journal->scope == scope &&
                                  isLowercaseHex(journal->identitySHA256, 64) &&
                                  isCanonicalUUIDText(journal->requestUUID) &&
                                  issuedAt.timeIntervalSince(clock) <= journalFutureAllowanceSeconds &&
                                  clock.timeIntervalSince(issuedAt) <= journalTTL && journal->identitySHA256 == digest;
            std::string key = keyOf(kind, journal->requestUUID);
            // While a removal is owed, the stored journal can still be that of the accepted
            // request; reusing its key would make a new request look like a repeat of it.
            const bool accepted = acceptedAwaitingJournalRemoval && acceptedAwaitingJournalRemoval->key == key;
            if (reusable && !accepted) {
                pending = Pending{identity, key};
                return key;
            }
        }
    }

    const std::string uuidText = newUUID().lowercaseString();
    // newUUID comes from the caller, so its text is checked before it is written: a journal with
    // another form would be rejected on the next read.
    if (!isCanonicalUUIDText(uuidText)) {
        throw SupportRequestIdempotencyError(SupportRequestIdempotencyError::Case::invalidRequestUUID);
    }
    Journal journal{journalVersion, scope, digest, uuidText, clock.unixMilliseconds()};
    const std::string text = journal.encode();
    // Written and verified before the key leaves: a later attempt that finds pending empty can
    // then recover the same key. pending is set only after this, so a throw here leaves it
    // unchanged.
    journalStorage->writeValue(text, journalKey);
    auto readBack = journalStorage->readValue(journalKey);
    if (!readBack || *readBack != text) {
        throw SupportRequestIdempotencyError(SupportRequestIdempotencyError::Case::journalReadBackFailed);
    }
    std::string key = keyOf(kind, uuidText);
    pending = Pending{identity, key};
    // The new journal replaced the accepted request's.
    acceptedAwaitingJournalRemoval.reset();
    return key;
}

void SupportRequestIdempotencyState::completeRequest(const SupportRequestIdentity& identity, const std::string& key)
{
    // A late answer for an earlier request must not remove the journal of the one now pending.
    if (!pending || pending->identity != identity || pending->key != key)
        return;
    // Removal goes first: if it throws, pending is still there for settleAcceptedRequest to match.
    if (journalStorage)
        journalStorage->removeValue(SupportRequestIdentity::journalKey(identity.kind));
    pending.reset();
    acceptedAwaitingJournalRemoval.reset();
}

void SupportRequestIdempotencyState::settleAcceptedRequest(const SupportRequestIdentity& identity,
                                                           const std::string& key)
{
    if (!pending || pending->identity != identity || pending->key != key)
        return;
    // Keeps the whole entry because idempotencyKey compares its key with the one rebuilt from the
    // stored journal.
    acceptedAwaitingJournalRemoval = pending;
    pending.reset();
}

} // namespace korvel
