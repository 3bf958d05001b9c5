/*
 * Keeps one refund action under a single key, wrapped in an envelope with a format version and a
 * write counter. save() reads what is stored, merges, writes and reads back; load() and complete()
 * go through the same strict envelope decoding. These steps are separate storage calls with no
 * lock, so two operations must not overlap. Errors of the storage functions pass through
 * unchanged.
 */
#include "shared/credentials/AccountDeletionRefundActionStore.h"

#include "platform/text/Text.h"

#include <algorithm>
#include <limits>

namespace korvel {

using E = AccountDeletionRefundActionStoreError;

std::string AccountDeletionRefundActionStoreError::errorDescription() const
{
    switch (case_) {
    case Case::invalidAction:
        return "The refund request is not valid.";
    case Case::invalidEnvelope:
        return "The stored refund request could not be read.";
    case Case::actionConflict:
        return "The stored refund request is a different one.";
    case Case::persistenceVerificationFailed:
        return "The refund request could not be stored securely.";
    }
    return {};
}

AccountDeletionRefundActionStorage
AccountDeletionRefundActionStorage::credentialStore(const KorvelCredentialStore& store)
{
    // The functions hold a reference to the store, not a copy, so the credential store must
    // outlive each object that uses them.
    return AccountDeletionRefundActionStorage{
        [&store](const std::string& key) { return store.readString(key); },
        [&store](const std::string& value, const std::string& key) { store.writeString(value, key); },
        [&store](const std::string& key) { store.deleteItem(key); },
    };
}

AccountDeletionRefundActionStore::AccountDeletionRefundActionStore(AccountDeletionRefundActionStorage storage)
    : storage_(std::move(storage))
{
}

PersistedAccountDeletionRefundAction AccountDeletionRefundActionStore::decodeEnvelope(const std::string& text)
{
    PersistedAccountDeletionRefundAction envelope;
    // Bad JSON, a missing member and a wrong type become one error, so callers need not tell
    // parser errors apart.
    try {
        JsonValue json = parseJson(std::string_view(text));
        JsonObjectReader r(json);
        envelope.version = r.required<std::int64_t>("version");
        envelope.generation = r.required<std::uint64_t>("generation");
        envelope.action = r.required<AccountDeletionAppStoreRefundAction>("action");
    } catch (const KorvelError&) {
        throw E(E::Case::invalidEnvelope);
    }
    // The first save writes generation 1, so 0 never comes from a completed save and is refused.
    // The action is checked again because its own decoding does not apply the format rules.
    if (envelope.version != 1 || envelope.generation == 0 || !envelope.action.isValid()) {
        throw E(E::Case::invalidEnvelope);
    }
    return envelope;
}

std::string AccountDeletionRefundActionStore::encodeEnvelope(const PersistedAccountDeletionRefundAction& envelope)
{
    if (envelope.version != 1 || envelope.generation < 1 || !envelope.action.isValid()) {
        throw E(E::Case::invalidEnvelope);
    }
    JsonValue value = JsonObjectWriter()
                          .set("version", envelope.version)
                          .set("generation", envelope.generation)
                          .set("action", envelope.action)
                          .take();
    JsonWriteOptions options;
    // A fixed key order gives the same text for the same envelope.
    options.sortedKeys = true;
    std::string out = writeJson(value, options);
    if (!text::isValidUtf8(out))
        throw E(E::Case::invalidEnvelope);
    return out;
}

AccountDeletionAppStoreRefundAction
AccountDeletionRefundActionStore::save(const AccountDeletionAppStoreRefundAction& action)
{
    if (!action.isValid())
        throw E(E::Case::invalidAction);
    AccountDeletionAppStoreRefundAction candidate = action;
    std::uint64_t previousGeneration = 0;
    // If the stored text cannot be decoded, the error leaves save() here and the old item is not
    // overwritten.
    if (auto stored = storage_.read(key)) {
        auto envelope = decodeEnvelope(*stored);
        const auto& old = envelope.action;
        // Only the receipt references may differ; any other difference would mix two separate
        // refund requests.
        if (old.provider != action.provider || old.action != action.action || old.url != action.url) {
            throw E(E::Case::actionConflict);
        }
        std::vector<std::string> merged;
        // Stored references come first and the first occurrence is kept: a, b merged with b, c
        // gives a, b, c. Existing entries keep their place.
        for (const auto& list : {old.receiptReferences, action.receiptReferences}) {
            for (const auto& reference : list) {
                if (std::find(merged.begin(), merged.end(), reference) == merged.end())
                    merged.push_back(reference);
            }
        }
        candidate.receiptReferences = std::move(merged);
        previousGeneration = envelope.generation;
    }
    // Two valid lists can exceed the limit together: 60 stored and 10 new distinct references make
    // 70, above 64. This throws before the write, so the stored action stays as it was.
    if (!candidate.isValid())
        throw E(E::Case::invalidAction);
    // The counter cannot advance past its largest value; a smaller one is never stored.
    if (previousGeneration == std::numeric_limits<std::uint64_t>::max())
        throw E(E::Case::invalidEnvelope);

    // The counter rises with each save, even when the merge added no reference.
    PersistedAccountDeletionRefundAction envelope{1, previousGeneration + 1, candidate};
    std::string text = encodeEnvelope(envelope);
    storage_.write(text, key);
    auto readBack = storage_.read(key);
    // A write that returns normally is not taken as proof. The item must read back as exactly the
    // text that was written, or the caller gets an error although something may now be stored.
    if (!readBack || *readBack != text)
        throw E(E::Case::persistenceVerificationFailed);
    if (decodeEnvelope(*readBack) != envelope)
        throw E(E::Case::persistenceVerificationFailed);
    return candidate;
}

std::optional<AccountDeletionAppStoreRefundAction> AccountDeletionRefundActionStore::load()
{
    auto stored = storage_.read(key);
    if (!stored)
        return std::nullopt;
    // Unreadable content throws, so an empty result means only that nothing is stored.
    return decodeEnvelope(*stored).action;
}

void AccountDeletionRefundActionStore::complete(const AccountDeletionAppStoreRefundAction& expected)
{
    auto stored = storage_.read(key);
    // Nothing stored counts as already completed, so a repeated call does no harm.
    if (!stored)
        return;
    // Equality includes the order of the references, so pass the action as save() or load()
    // returned it. If a later save() added a reference, the older value conflicts and the item
    // stays.
    if (decodeEnvelope(*stored).action != expected)
        throw E(E::Case::actionConflict);
    storage_.remove(key);
    // Reads once more after the removal, so an item that is still there is reported instead of
    // reappearing at the next load().
    if (storage_.read(key))
        throw E(E::Case::persistenceVerificationFailed);
}

} // namespace korvel
