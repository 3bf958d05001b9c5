#pragma once

#include "platform/keychain/Keychain.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentity.h"

#include <optional>
#include <string>

namespace korvel {

// Keeps WireGuard private keys under "identity-" + SHA-256 of the public key, so whoever holds a public key
// finds, checks and deletes exactly its private key. In the tunnel host single-item calls go to the system
// store (service + ".direct-system"); rotate() and deleteAll() are the application's and always use the
// application's store. Failures throw ReviewSafeWireGuardIdentityError, or KeychainStatusError from the system
// store.
class ReviewSafeWireGuardIdentityStore {
public:
    ReviewSafeWireGuardIdentityStore();
    static ReviewSafeWireGuardIdentityStore& shared();

    static constexpr const char* defaultService = "com.korvel.vpn.review-safe-wireguard";
    static constexpr const char* legacyAccountName = "device-x25519-v1";

    ReviewSafeWireGuardIdentity rotate() const;
    ReviewSafeWireGuardIdentity load(const std::string& expectedPublicKeyBase64) const;
    void deleteIdentity(const std::string& expectedPublicKeyBase64) const;
    void deleteAll() const;
    void storeDirect(const Bytes& privateKeyData, const std::string& expectedPublicKeyBase64) const;

    // "identity-" + 64 lowercase hex digits; throws publicKeyMismatch unless the text is strict base64 of
    // 32 bytes.
    static std::string account(const std::string& publicKeyBase64);

private:
    std::optional<Bytes> readItem(const std::string& account) const;
    void deleteItem(const std::string& account) const;
    platform::KeychainQuery baseQuery() const;
    platform::KeychainQuery query(const std::string& account) const;
    platform::KeychainStatus addItem(const std::string& account, const Bytes& privateKeyData) const;

    std::string service_;
    std::string legacyAccount_;
};

} // namespace korvel
