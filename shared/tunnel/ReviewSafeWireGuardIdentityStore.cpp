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
    static ReviewSafeWireGuardIdentityStore store;
    return store;
}

std::string ReviewSafeWireGuardIdentityStore::account(const std::string& publicKeyBase64)
{
    auto raw = text::base64Decode(publicKeyBase64);
    if (!raw || raw->size() != 32)
        throw E(E::Case::publicKeyMismatch);
    return "identity-" + crypto::sha256Hex(*raw);
}

KeychainQuery ReviewSafeWireGuardIdentityStore::baseQuery() const
{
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

OSStatus ReviewSafeWireGuardIdentityStore::addItem(const std::string& account, const Bytes& privateKeyData) const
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
    if (runsInSystemExtension())
        return readDirectSystemKeychainItem(service_, account);
    Bytes out;
    OSStatus status = KeychainStores::dataProtection().copyData(query(account), out);
    if (status == errSecItemNotFound)
        return std::nullopt;
    if (status != errSecSuccess)
        throw E(E::Case::keychainRead, status);
    return out;
}

void ReviewSafeWireGuardIdentityStore::deleteItem(const std::string& account) const
{
    if (runsInSystemExtension()) {
        deleteDirectSystemKeychainItems(service_, account);
        return;
    }
    OSStatus status = KeychainStores::dataProtection().remove(query(account));
    if (status != errSecSuccess && status != errSecItemNotFound)
        throw E(E::Case::keychainDelete, status);
}

ReviewSafeWireGuardIdentity ReviewSafeWireGuardIdentityStore::rotate() const
{
    crypto::X25519PrivateKey key;
    auto identity = ReviewSafeWireGuardIdentity::fromPrivateKey(key.rawRepresentation());
    std::string name = account(identity.publicKeyBase64);
    OSStatus status = addItem(name, identity.privateKeyData);
    if (status == errSecSuccess)
        return identity;
    if (status == errSecDuplicateItem) {
        auto stored = readItem(name);
        if (stored && *stored == identity.privateKeyData)
            return identity;
        throw E(E::Case::keychainWrite, errSecDuplicateItem);
    }
    throw E(E::Case::keychainWrite, status);
}

ReviewSafeWireGuardIdentity ReviewSafeWireGuardIdentityStore::load(const std::string& expectedPublicKeyBase64) const
{
    std::string name = account(expectedPublicKeyBase64);
    if (auto stored = readItem(name)) {
        auto identity = ReviewSafeWireGuardIdentity::fromPrivateKey(*stored);
        if (identity.publicKeyBase64 != expectedPublicKeyBase64)
            throw E(E::Case::publicKeyMismatch);
        return identity;
    }
    if (runsInSystemExtension())
        throw E(E::Case::identityMissing);

    auto legacy = readItem(legacyAccount_);
    if (!legacy)
        throw E(E::Case::identityMissing);
    auto identity = ReviewSafeWireGuardIdentity::fromPrivateKey(*legacy);
    if (identity.publicKeyBase64 != expectedPublicKeyBase64)
        throw E(E::Case::publicKeyMismatch);

    OSStatus status = addItem(name, identity.privateKeyData);
    if (status == errSecDuplicateItem) {
        // Another item already holds this account: the legacy copy may be the only good key, so it is
        // removed only when both hold the same bytes.
        auto stored = readItem(name);
        if (!stored || *stored != identity.privateKeyData)
            throw E(E::Case::keychainWrite, errSecDuplicateItem);
    } else if (status != errSecSuccess) {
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
        if (readItem(name))
            throw E(E::Case::keychainDeleteVerificationFailed);
    }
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
    OSStatus status = keychain.remove(baseQuery());
    if (status != errSecSuccess && status != errSecItemNotFound)
        throw E(E::Case::keychainDelete, status);
    std::vector<KeychainItem> remaining;
    if (keychain.copyAll(baseQuery(), false, remaining) != errSecItemNotFound) {
        throw E(E::Case::keychainDeleteVerificationFailed);
    }
}

void ReviewSafeWireGuardIdentityStore::storeDirect(const Bytes& privateKeyData,
                                                   const std::string& expectedPublicKeyBase64) const
{
    if (!runsInSystemExtension())
        throw E(E::Case::invalidPrivateKey);
    auto identity = ReviewSafeWireGuardIdentity::fromPrivateKey(privateKeyData);
    if (identity.publicKeyBase64 != expectedPublicKeyBase64)
        throw E(E::Case::publicKeyMismatch);
    std::string name = account(expectedPublicKeyBase64);
    if (auto stored = readItem(name); stored && *stored != privateKeyData)
        throw E(E::Case::publicKeyMismatch);
    writeDirectSystemKeychainItem(privateKeyData, service_, name);
}

} // namespace korvel
