#pragma once

#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/credentials/PersistedCredentialBundle.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The write path of the credential bundle: a compare-and-swap on its generation, then a read-back proving
// the item holds exactly the new bundle. Used from the main thread only; an operation never suspends, so
// check and write of two commits cannot interleave.
class CredentialBundlePersistence {
public:
    explicit CredentialBundlePersistence(
        const KorvelCredentialStore& credentialStore = KorvelCredentialStore::keychain());

    // Writes the canonical text when the stored generation is the expected one and the text carries the
    // expected generation plus one; returns the text read back. Throws LocalAccountStateError or the credential
    // store's error.
    std::string commit(const std::string& text, std::uint64_t expectedGeneration);
    // Any version; nullopt on any decoding failure.
    static std::optional<PersistedCredentialBundle> decode(std::string_view text);
    // The stored text, through this actor's store (the store's second read after a commit).
    std::optional<std::string> readStoredText() const;

    const KorvelCredentialStore& credentialStore() const { return credentialStore_; }

private:
    const KorvelCredentialStore& credentialStore_;
};

// Encodes, commits against the expected generation, and reads back once more comparing text and decoded
// bundle. Throws LocalAccountStateError, CredentialMigrationTransactionError or the credential store's error.
void persistCredentialBundle(const PersistedCredentialBundle& bundle, std::uint64_t expectedGeneration,
                             CredentialBundlePersistence& persistence);

} // namespace korvel
