/*
 * Replaces the stored credential bundle only when its generation moves forward by exactly one, and
 * then proves the write by reading it back. commit works on text and does the generation check;
 * persistCredentialBundle encodes a bundle, calls commit and compares once more through a second
 * read. An error thrown after the write leaves the new text in the store, since nothing is rolled
 * back.
 */
#include "shared/credentials/CredentialBundlePersistence.h"

#include <limits>

namespace korvel {

using L = LocalAccountStateError;

// Keeps a reference, not a copy, so the store must outlive this object.
CredentialBundlePersistence::CredentialBundlePersistence(const KorvelCredentialStore& credentialStore)
    : credentialStore_(credentialStore)
{
}

std::optional<PersistedCredentialBundle> CredentialBundlePersistence::decode(std::string_view text)
{
    try {
        return PersistedCredentialBundle::decode(parseJson(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> CredentialBundlePersistence::readStoredText() const
{
    return credentialStore_.readString(PersistedCredentialBundle::storageKey);
}

std::string CredentialBundlePersistence::commit(const std::string& text, std::uint64_t expectedGeneration)
{
    const std::string key = PersistedCredentialBundle::storageKey;
    // With generation 4 stored, the caller must expect 4 and bring a text carrying 5. A stored
    // text that cannot be decoded is reported as corrupt and not overwritten.
    if (auto stored = credentialStore_.readString(key)) {
        auto current = decode(*stored);
        if (!current)
            throw L(L::Case::credentialBundleCorrupt);
        if (current->generation != expectedGeneration)
            throw L(L::Case::credentialGenerationConflict);
    } else if (expectedGeneration != 0) {
        // An absent item counts as generation 0, so the first commit expects 0 and carries 1.
        throw L(L::Case::credentialGenerationConflict);
    }
    auto next = decode(text);
    if (!next)
        throw L(L::Case::credentialGenerationConflict);
    // A counter at its largest value has no successor.
    if (expectedGeneration == std::numeric_limits<std::uint64_t>::max() || next->generation != expectedGeneration + 1) {
        throw L(L::Case::credentialGenerationConflict);
    }
    credentialStore_.writeString(text, key);
    auto readBack = credentialStore_.readString(key);
    if (!readBack || *readBack != text)
        throw L(L::Case::credentialReadBackFailed);
    auto decodedBack = decode(*readBack);
    if (!decodedBack || *decodedBack != *next)
        throw L(L::Case::credentialReadBackFailed);
    return *readBack;
}

void persistCredentialBundle(const PersistedCredentialBundle& bundle, std::uint64_t expectedGeneration,
                             CredentialBundlePersistence& persistence)
{
    using M = CredentialMigrationTransactionError;
    auto text = canonicalCredentialBundleJSON(bundle);
    if (!text)
        throw L(L::Case::credentialBundleCorrupt);
    persistence.commit(*text, expectedGeneration);
    auto stored = persistence.readStoredText();
    if (!stored || *stored != *text)
        throw M(M::Case::canonicalReadBackMismatch);
    // The decoded bundle is compared as well as the text, which shows that the encoding lost no
    // field of the bundle passed in.
    auto decoded = decodeCredentialBundle(*stored);
    if (!decoded)
        throw L(L::Case::credentialReadBackFailed);
    if (*decoded != bundle)
        throw M(M::Case::canonicalDecodeMismatch);
}

} // namespace korvel
