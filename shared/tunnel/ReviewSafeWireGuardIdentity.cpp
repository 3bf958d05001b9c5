/*
 * Turns identity errors into user-facing text and builds a key pair from raw private bytes. The
 * public half is derived here and not accepted from the caller, which lets the key store detect a
 * wrong key by comparing public keys.
 */
#include "shared/tunnel/ReviewSafeWireGuardIdentity.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

namespace korvel {

std::string ReviewSafeWireGuardIdentityError::errorDescription() const
{
    switch (case_) {
    case Case::keychainRead:
        return "The local VPN identity could not be read securely.";
    case Case::keychainWrite:
        return "The local VPN identity could not be saved securely.";
    case Case::keychainDelete:
        return "The damaged local VPN identity could not be replaced securely.";
    case Case::keychainDeleteVerificationFailed:
        return "The local VPN identity removal could not be verified securely.";
    case Case::invalidPrivateKey:
        return "The local VPN identity is invalid.";
    case Case::identityMissing:
        return "The local VPN identity is missing. Connect again to create it.";
    case Case::publicKeyMismatch:
        return "The local VPN identity no longer matches this connection. Connect again to renew it.";
    }
    // Reached only if case_ holds a value outside the enumerators, since each one returns above.
    return {};
}

ReviewSafeWireGuardIdentity ReviewSafeWireGuardIdentity::fromPrivateKey(const Bytes& privateKeyData)
{
    using E = ReviewSafeWireGuardIdentityError;
    // Checked before the crypto call: 31 or 33 bytes fail here.
    if (privateKeyData.size() != 32)
        throw E(E::Case::invalidPrivateKey);
    Bytes publicKey;
    try {
        crypto::X25519PrivateKey key(privateKeyData);
        publicKey = key.publicKey().rawRepresentation();
    } catch (const ReviewSafeWireGuardIdentityError&) {
        throw;
    } catch (...) {
        // Folds whatever else the crypto layer throws into one case, so callers need to handle a
        // single error type.
        throw E(E::Case::invalidPrivateKey);
    }
    if (publicKey.size() != 32)
        throw E(E::Case::invalidPrivateKey);
    return ReviewSafeWireGuardIdentity{privateKeyData, text::base64Encode(publicKey)};
}

} // namespace korvel
