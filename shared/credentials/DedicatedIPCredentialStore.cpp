/*
 * Stores one bundle per scope as JSON text behind four replaceable storage functions. Creating and
 * replacing both go through write(), which checks the generation, stores the text and reads it
 * back. load() is the common way in for reading, and it separates a missing item, given as an
 * empty result, from a damaged one, which throws. Callers load a bundle, build its successor and
 * pass the generation they loaded.
 */
#include "shared/credentials/DedicatedIPCredentialStore.h"

#include "shared/credentials/DedicatedIPCredentialStoreError.h"

#include "platform/text/Text.h"

namespace korvel {

namespace {

using Case = DedicatedIPCredentialStoreError::Case;

DedicatedIPCredentialStoreError storeError(Case c)
{
    return DedicatedIPCredentialStoreError(c);
}

} // namespace

DedicatedIPCredentialStore::DedicatedIPCredentialStore(const KorvelCredentialStore& credentialStore)
{
    // The store is copied into the functions: it holds only its service and accessibility.
    readValue_ = [store = credentialStore](const std::string& key) { return store.readString(key); };
    writeValue_ = [store = credentialStore](const std::string& value, const std::string& key) {
        store.writeString(value, key);
    };
    removeValue_ = [store = credentialStore](const std::string& key) { store.deleteItem(key); };
    removeValues_ = [store = credentialStore](const std::string& prefix) { store.removeAll(prefix); };
}

// All four functions must be set: calling an empty std::function throws std::bad_function_call.
DedicatedIPCredentialStore::DedicatedIPCredentialStore(ReadValue readValue, WriteValue writeValue,
                                                       RemoveValue removeValue, RemoveValues removeValues)
    : readValue_(std::move(readValue)), writeValue_(std::move(writeValue)), removeValue_(std::move(removeValue)),
      removeValues_(std::move(removeValues))
{
}

DedicatedIPCredentialStore& DedicatedIPCredentialStore::keychain()
{
    static DedicatedIPCredentialStore shared(
        KorvelCredentialStore(service, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly));
    return shared;
}

std::string DedicatedIPCredentialStore::accountKeyPrefix(const std::string& accountId)
{
    // Must match the start of itemName(), including the dot after the account digest, or removal
    // by account would miss items.
    return std::string(DedicatedIPCredentialScope::itemNamePrefix) +
           DedicatedIPCredentialScope::accountDigestOf(accountId) + ".";
}

std::string DedicatedIPCredentialStore::encodeBundle(const DedicatedIPCredentialBundle& bundle)
{
    JsonWriteOptions options;
    // Sorted keys keep the text independent of the order in which encode() sets its members.
    options.sortedKeys = true;
    return writeJson(bundle.encode(), options);
}

std::optional<DedicatedIPCredentialBundle>
DedicatedIPCredentialStore::load(const DedicatedIPCredentialScope& scope) const
{
    // Stays outside the try block, so a storage error reaches the caller unchanged and is not
    // reported as a corrupt bundle.
    const auto text = readValue_(scope.itemName());
    if (!text)
        return std::nullopt;
    DedicatedIPCredentialBundle bundle;
    try {
        bundle = decodeJson<DedicatedIPCredentialBundle>(*text);
    } catch (const std::exception&) {
        throw storeError(Case::corruptBundle);
    }
    // A bundle that parses is still refused if it breaks its rules for this scope's digest.
    if (!bundle.isValid(scope.digest))
        throw storeError(Case::corruptBundle);
    return bundle;
}

void DedicatedIPCredentialStore::write(const DedicatedIPCredentialBundle& bundle,
                                       const DedicatedIPCredentialScope& scope, std::uint64_t expectedGeneration) const
{
    const auto current = load(scope);
    // An absent item counts as generation 0. With generation 4 stored, the caller must expect 4
    // and bring a bundle numbered 5; with nothing stored, it must expect 0 and bring 1.
    if (current ? current->generation != expectedGeneration : expectedGeneration != 0) {
        throw storeError(Case::generationConflict);
    }
    // The last generation has no successor: expected + 1 wraps to 0, which no valid bundle carries.
    if (bundle.generation != expectedGeneration + 1 || !bundle.isValid(scope.digest)) {
        throw storeError(Case::generationConflict);
    }
    const std::string text = encodeBundle(bundle);
    // Checked before storing, so text that is not valid UTF-8 never replaces the current item.
    if (!text::isValidUtf8(text))
        throw storeError(Case::invalidBundle);
    const std::string key = scope.itemName();
    writeValue_(text, key);
    // A failure from here on is thrown after the write and nothing is rolled back, so the stored
    // item may already have changed.
    const auto readBack = readValue_(key);
    if (!readBack || *readBack != text)
        throw storeError(Case::verificationFailed);
    // The text comparison shows the bytes arrived; this second load shows they also decode to an
    // equal, valid bundle.
    const auto reloaded = load(scope);
    if (!reloaded || !(*reloaded == bundle))
        throw storeError(Case::verificationFailed);
}

DedicatedIPCredentialBundle DedicatedIPCredentialStore::createIfMissing(const DedicatedIPCredentialScope& scope) const
{
    // An existing bundle is returned untouched, so repeated calls keep the same secrets.
    if (auto existing = load(scope))
        return *existing;
    auto bundle = DedicatedIPCredentialBundle::make(1, scope, DedicatedIPCredentialPair::generate(), std::nullopt,
                                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // Expecting 0 makes write() look again and throw generationConflict if an item has appeared
    // since the load above.
    write(bundle, scope, 0);
    return bundle;
}

void DedicatedIPCredentialStore::replace(const DedicatedIPCredentialBundle& bundle,
                                         const DedicatedIPCredentialScope& scope,
                                         std::uint64_t expectedGeneration) const
{
    write(bundle, scope, expectedGeneration);
}

void DedicatedIPCredentialStore::remove(const DedicatedIPCredentialScope& scope,
                                        std::optional<std::uint64_t> expectedGeneration) const
{
    // With an expected generation, a missing item is a conflict and a corrupt one throws from
    // load(). Without one, nothing is decoded first, so even a corrupt bundle can be removed.
    if (expectedGeneration) {
        const auto current = load(scope);
        if (!current || current->generation != *expectedGeneration)
            throw storeError(Case::generationConflict);
    }
    const std::string key = scope.itemName();
    removeValue_(key);
    // The deletion counts as done only once the key reads back as absent.
    if (readValue_(key))
        throw storeError(Case::verificationFailed);
}

void DedicatedIPCredentialStore::removeAllKnownScopes(const std::string& accountId) const
{
    // Covers every environment of the account, with no generation check and no read-back.
    removeValues_(accountKeyPrefix(accountId));
}

} // namespace korvel
