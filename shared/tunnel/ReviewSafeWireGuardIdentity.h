#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/keychain/Keychain.h"
#include "platform/types/Bytes.h"

#include <string>

namespace korvel {

class ReviewSafeWireGuardIdentityError : public KorvelError {
public:
    enum class Case {
        keychainRead,
        keychainWrite,
        keychainDelete,
        keychainDeleteVerificationFailed,
        invalidPrivateKey,
        identityMissing,
        publicKeyMismatch,
    };
    explicit ReviewSafeWireGuardIdentityError(Case c, platform::KeychainStatus status = 0) : case_(c), status_(status)
    {
    }

    Case kind() const { return case_; }
    // The keychain status of keychainRead, keychainWrite and keychainDelete; 0 otherwise.
    platform::KeychainStatus status() const { return status_; }
    std::string errorDescription() const override;
    bool operator==(const ReviewSafeWireGuardIdentityError& other) const
    {
        return case_ == other.case_ && status_ == other.status_;
    }

private:
    Case case_;
    platform::KeychainStatus status_;
};

// The device's X25519 key pair. Built only from the private key, so the public key always belongs to it.
struct ReviewSafeWireGuardIdentity {
    Bytes privateKeyData;
    std::string publicKeyBase64;

    // Throws ReviewSafeWireGuardIdentityError(invalidPrivateKey) unless a 32-byte X25519 private key.
    static ReviewSafeWireGuardIdentity fromPrivateKey(const Bytes& privateKeyData);

    bool operator==(const ReviewSafeWireGuardIdentity&) const = default;
};

} // namespace korvel
