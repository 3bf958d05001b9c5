/*
 * Stores, finds, migrates and deletes WireGuard private keys under account names computed from
 * their public keys. A caller passes the public key it expects; the name leads to an item, and the
 * key pair is derived again from the stored bytes and compared before it is returned or deleted.
 * Reads and deletes switch to the system store in the tunnel host, while addItem writes to the
 * data protection store. Keys under the older fixed account name are moved to their computed name
 * when load first needs them.
 */
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/tunnel/DirectSystemKeychain.h"

namespace korvel {

using namespace platform;
using E = ReviewSafeWireGuardIdentityError;

ReviewSafeWireGuardIdentityStore::ReviewSafeWireGuardIdentityStore()
    : service_(defaultService), legacyAccount_(legacyAccountName)
{
}

ReviewSafeWireGuardIdentityStore& ReviewSafeWireGuardIdentityStore::shared()
{
    // Constructed once, on the first call; C++ makes that initialisation thread-safe.
    static ReviewSafeWireGuardIdentityStore store;
    return store;
}

std::string ReviewSafeWireGuardIdentityStore::account(const std::string& publicKeyBase64)
{
    auto raw = text::base64Decode(publicKeyBase64);
    if (!raw || raw->size() != 32)
        throw E(E::Case::publicKeyMismatch);
    // The hash covers the 32 decoded bytes, not the base64 text. The name therefore reveals
    // neither key and has a fixed length: 9 characters of prefix plus 64 hex digits.
    return "identity-" + crypto::sha256Hex(*raw);
}

KeychainQuery ReviewSafeWireGuardIdentityStore::baseQuery() const
{
    // No account is set, so as it stands this matches the service's items as a group; deleteAll
    // relies on that, and query() narrows it to one.
    KeychainQuery q;
    q.service = service_;
    q.accessGroup = sharedKeychainAccessGroup;
    return q;
}

KeychainQuery ReviewSafeWireGuardIdentityStore::query(const std::string& account) const
{
    KeychainQuery q = baseQuery();
    q.account = account;
    return q;
}

KeychainStatus ReviewSafeWireGuardIdentityStore::addItem(const std::string& account, const Bytes& privateKeyData) const
{
    KeychainItemAttributes attributes;
    attributes.service = service_;
    attributes.account = account;
    attributes.accessGroup = sharedKeychainAccessGroup;
    attributes.accessibility = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
    attributes.synchronizable = false;
    return KeychainStores::dataProtection().add(attributes, privateKeyData);
}

std::optional<Bytes> ReviewSafeWireGuardIdentityStore::readItem(const std::string& account) const
{
    if (runsInTunnelHost())
        return readDirectSystemKeychainItem(service_, account);
    Bytes out;
    KeychainStatus status = KeychainStores::dataProtection().copyData(query(account), out);
    // Absence is an empty result and other failures throw, so callers may read an empty result as
    // "no such key".
    if (status == keychainItemNotFound)
        return std::nullopt;
    if (status != keychainSuccess)
        throw E(E::Case::keychainRead, status);
    return out;
}

void ReviewSafeWireGuardIdentityStore::deleteItem(const std::string& account) const
{
    if (runsInTunnelHost()) {
        deleteDirectSystemKeychainItems(service_, account);
        return;
    }
    KeychainStatus status = KeychainStores::dataProtection().remove(query(account));
    // An item that is already gone counts as deleted, so a repeated call succeeds.
    if (status != keychainSuccess && status != keychainItemNotFound)
        throw E(E::Case::keychainDelete, status);
}

ReviewSafeWireGuardIdentity ReviewSafeWireGuardIdentityStore::rotate() const
{
    crypto::X25519PrivateKey key;
    auto identity = ReviewSafeWireGuardIdentity::fromPrivateKey(key.rawRepresentation());
    std::string name = account(identity.publicKeyBase64);
    KeychainStatus status = addItem(name, identity.privateKeyData);
    if (status == keychainSuccess)
        return identity;
    if (status == keychainDuplicateItem) {
        // The account name depends on the key, so a duplicate may be this very key already stored.
        // Equal bytes count as success; anything else is left untouched and reported.
        auto stored = readItem(name);
        if (stored && *stored == identity.privateKeyData)
            return identity;
        throw E(E::Case::keychainWrite, keychainDuplicateItem);
    }
    throw E(E::Case::keychainWrite, status);
}

ReviewSafeWireGuardIdentity ReviewSafeWireGuardIdentityStore::load(const std::string& expectedPublicKeyBase64) const
{
    std::string name = account(expectedPublicKeyBase64);
    if (auto stored = readItem(name)) {
        auto identity = ReviewSafeWireGuardIdentity::fromPrivateKey(*stored);
        // The account name shows only where the item was filed; deriving the public key again
        // proves what it holds.
        if (identity.publicKeyBase64 != expectedPublicKeyBase64)
            throw E(E::Case::publicKeyMismatch);
        return identity;
    }
    // The host stops here because the migration below writes through addItem, which does not use
    // the system store.
    if (runsInTunnelHost())
        throw E(E::Case::identityMissing);

    auto legacy = readItem(legacyAccount_);
    if (!legacy)
        throw E(E::Case::identityMissing);
    auto identity = ReviewSafeWireGuardIdentity::fromPrivateKey(*legacy);
    // The legacy account has one fixed name, so it may hold a different key; that key stays where
    // it is.
    if (identity.publicKeyBase64 != expectedPublicKeyBase64)
        throw E(E::Case::publicKeyMismatch);

    // The copy is written before the legacy item is removed, so a failure in between still leaves
    // a usable key.
    KeychainStatus status = addItem(name, identity.privateKeyData);
    if (status == keychainDuplicateItem) {
        // Another item already holds this account: the legacy copy may be the only good key, so it is
        // removed only when both hold the same bytes.
        auto stored = readItem(name);
        if (!stored || *stored != identity.privateKeyData)
            throw E(E::Case::keychainWrite, keychainDuplicateItem);
    } else if (status != keychainSuccess) {
        throw E(E::Case::keychainWrite, status);
    }
    deleteItem(legacyAccount_);
    return identity;
}

void ReviewSafeWireGuardIdentityStore::deleteIdentity(const std::string& expectedPublicKeyBase64) const
{
    std::string name = account(expectedPublicKeyBase64);
    if (auto stored = readItem(name)) {
        auto identity = ReviewSafeWireGuardIdentity::fromPrivateKey(*stored);
        if (identity.publicKeyBase64 != expectedPublicKeyBase64)
            throw E(E::Case::publicKeyMismatch);
        deleteItem(name);
        // Reads the item back, since a successful status alone is not taken as proof of removal.
        if (readItem(name))
            throw E(E::Case::keychainDeleteVerificationFailed);
    }
    // Checked even after the named item was deleted: a migration that stopped before its last step
    // leaves the same key in both places.
    auto legacy = readItem(legacyAccount_);
    if (!legacy)
        return;
    auto legacyIdentity = ReviewSafeWireGuardIdentity::fromPrivateKey(*legacy);
    if (legacyIdentity.publicKeyBase64 == expectedPublicKeyBase64)
        deleteItem(legacyAccount_);
}

void ReviewSafeWireGuardIdentityStore::deleteAll() const
{
    Keychain& keychain = KeychainStores::dataProtection();
    KeychainStatus status = keychain.remove(baseQuery());
    if (status != keychainSuccess && status != keychainItemNotFound)
        throw E(E::Case::keychainDelete, status);
    std::vector<KeychainItem> remaining;
    // Only "not found" proves the store is empty; success or any other status is reported as
    // unverified.
    if (keychain.copyAll(baseQuery(), false, remaining) != keychainItemNotFound) {
        throw E(E::Case::keychainDeleteVerificationFailed);
    }
}

void ReviewSafeWireGuardIdentityStore::storeDirect(const Bytes& privateKeyData,
                                                   const std::string& expectedPublicKeyBase64) const
{
    if (!runsInTunnelHost())
        throw E(E::Case::invalidPrivateKey);
    auto identity = ReviewSafeWireGuardIdentity::fromPrivateKey(privateKeyData);
    // The pair is checked before the store is touched, so a key is never filed under another key's
    // name.
    if (identity.publicKeyBase64 != expectedPublicKeyBase64)
        throw E(E::Case::publicKeyMismatch);
    std::string name = account(expectedPublicKeyBase64);
    if (auto stored = readItem(name)) {
        // An existing item with other bytes is never overwritten.
        if (*stored != privateKeyData)
            throw E(E::Case::publicKeyMismatch);
        // Already there as it is (a session started before): a write would only wait for the disk.
        return;
    }
    writeDirectSystemKeychainItem(privateKeyData, service_, name);
}

} // namespace korvel
