#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/types/Bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// libsodium-backed replacements for the platform's hashing, signature and key-agreement keys.
namespace korvel::crypto {

class CryptoKitError : public KorvelError {
public:
    enum class Case { incorrectKeySize, invalidParameter, underlyingCoreCryptoError };
    explicit CryptoKitError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;

private:
    Case case_;
};

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(const Bytes& data);
Sha256Digest sha256(std::string_view data);
// Lowercase hexadecimal of the digest.
std::string sha256Hex(const Bytes& data);
std::string sha256Hex(std::string_view data);

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    void update(const std::uint8_t* data, std::size_t size);
    void update(const Bytes& data) { update(data.data(), data.size()); }
    void update(std::string_view data) { update(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()); }
    Sha256Digest finalize();

private:
    alignas(16) std::uint8_t state_[128];
};

class Ed25519PublicKey {
public:
    // Throws CryptoKitError(incorrectKeySize) unless exactly 32 bytes.
    explicit Ed25519PublicKey(const Bytes& rawRepresentation);
    const Bytes& rawRepresentation() const { return raw_; }
    // False for any malformed signature (not 64 bytes) or mismatch.
    bool isValidSignature(const Bytes& signature, const Bytes& data) const;

private:
    Bytes raw_;
};

// For tests and fake services: an Ed25519 signing key.
class Ed25519PrivateKey {
public:
    Ed25519PrivateKey();                             // generated
    explicit Ed25519PrivateKey(const Bytes& seed32); // from a 32-byte seed
    Ed25519PublicKey publicKey() const;
    Bytes signature(const Bytes& data) const;
    const Bytes& seed() const { return seed_; }

private:
    Bytes seed_;
    Bytes secretKey_; // 64 bytes, libsodium form
};

class X25519PublicKey {
public:
    explicit X25519PublicKey(const Bytes& rawRepresentation); // throws unless 32 bytes
    const Bytes& rawRepresentation() const { return raw_; }

private:
    Bytes raw_;
};

class X25519PrivateKey {
public:
    X25519PrivateKey();                                        // generated from secure random bytes
    explicit X25519PrivateKey(const Bytes& rawRepresentation); // throws unless 32 bytes
    const Bytes& rawRepresentation() const { return raw_; }
    X25519PublicKey publicKey() const;
    // Shared secret with a peer's public key (throws on an all-zero result).
    Bytes sharedSecret(const X25519PublicKey& peer) const;

private:
    Bytes raw_;
};

// Secure random bytes; returns 0 or a negative status on failure, leaving out untouched.
int randomBytes(std::size_t count, Bytes& out);
Bytes randomBytes(std::size_t count); // throws CryptoKitError on failure

bool constantTimeEqual(const Bytes& a, const Bytes& b);
bool constantTimeEqual(std::string_view a, std::string_view b);

// Must be called once before any other function; safe to call again.
void initialize();

} // namespace korvel::crypto
