/*
 * Wraps libsodium for SHA-256, Ed25519 signatures, X25519 key agreement, random bytes and
 * constant-time comparison. One-shot hashes try the hardware routine first and fall back to
 * libsodium, while the incremental Sha256 object uses libsodium throughout. Key constructors check
 * the length of their input, because the libsodium calls made later take bare pointers and assume
 * fixed sizes. libsodium is set up on first use; most operations throw when that fails, but
 * signature checks return false and one randomBytes overload returns a status.
 */
#include "platform/crypto/Crypto.h"

#include "platform/crypto/Sha256Hardware.h"

#include <sodium.h>

#include <new>
#include <utility>

namespace korvel::crypto {

namespace {

// Status reported by randomBytes when the generator cannot be set up (the same code the keychain stand-in uses for an
// internal failure).
constexpr int randomFailureStatus = -2070;

// Sha256 builds libsodium's state inside its own state_ bytes, so a state that outgrows these
// bounds must stop the build instead of overrunning the object.
static_assert(sizeof(crypto_hash_sha256_state) <= 128, "Sha256 state buffer too small");
static_assert(alignof(crypto_hash_sha256_state) <= 16, "Sha256 state buffer under-aligned");

// sodium_init is idempotent; the static makes the first caller pay for it once and lets every entry point call it.
bool ensureInitialized()
{
    // sodium_init returns 0 on first success, 1 when already set up and -1 on failure, hence the
    // test for >= 0. The result is cached, so a failure lasts for the life of the process.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

void requireInitialized()
{
    if (!ensureInitialized()) {
        throw CryptoKitError(CryptoKitError::Case::underlyingCoreCryptoError);
    }
}

std::string hexOf(const Sha256Digest& digest)
{
    // sodium_bin2hex also writes a terminating NUL: a 32-byte digest needs 65 bytes, and pop_back
    // then leaves the 64 hex characters.
    std::string out(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), digest.data(), digest.size());
    out.pop_back();
    return out;
}

crypto_hash_sha256_state* stateOf(std::uint8_t* buffer)
{
    // The state object was created by placement new over a byte array, so the cast pointer needs
    // std::launder before it may refer to that object.
    return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(buffer));
}

Sha256Digest digestOf(const std::uint8_t* data, std::size_t size)
{
    Sha256Digest digest{};
    // A false return means the digest still has to be computed; only that fallback needs libsodium
    // to be initialized.
    if (detail::sha256WithHardware(data, size, digest))
        return digest;
    requireInitialized();
    crypto_hash_sha256(digest.data(), data, size);
    return digest;
}

void requireSize(const Bytes& bytes, std::size_t size)
{
    if (bytes.size() != size) {
        throw CryptoKitError(CryptoKitError::Case::incorrectKeySize);
    }
}

} // namespace

std::string CryptoKitError::errorDescription() const
{
    switch (case_) {
    case Case::incorrectKeySize:
        return "The key size is incorrect.";
    case Case::invalidParameter:
        return "A parameter is invalid.";
    case Case::underlyingCoreCryptoError:
        return "The underlying cryptography library failed.";
    }
    return "Cryptography error.";
}

void initialize()
{
    requireInitialized();
}

Sha256Digest sha256(const Bytes& data)
{
    return digestOf(data.data(), data.size());
}

// Hashes the bytes of the view as they are, embedded NULs included, with no change of encoding.
Sha256Digest sha256(std::string_view data)
{
    return digestOf(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::string sha256Hex(const Bytes& data)
{
    return hexOf(sha256(data));
}

std::string sha256Hex(std::string_view data)
{
    return hexOf(sha256(data));
}

Sha256::Sha256()
{
    requireInitialized();
    new (state_) crypto_hash_sha256_state;
    crypto_hash_sha256_init(stateOf(state_));
}

void Sha256::update(const std::uint8_t* data, std::size_t size)
{
    // An empty chunk leaves the hash unchanged, and a null pointer with size 0 never reaches
    // libsodium.
    if (size == 0) {
        return;
    }
    crypto_hash_sha256_update(stateOf(state_), data, size);
}

// Ends the current message and starts a new one: a second call with no update in between returns
// the digest of the empty message.
Sha256Digest Sha256::finalize()
{
    Sha256Digest digest{};
    crypto_hash_sha256_final(stateOf(state_), digest.data());
    // Leave the object ready for a new message rather than in libsodium's undefined post-final state.
    crypto_hash_sha256_init(stateOf(state_));
    return digest;
}

Ed25519PublicKey::Ed25519PublicKey(const Bytes& rawRepresentation) : raw_(rawRepresentation)
{
    requireSize(raw_, crypto_sign_PUBLICKEYBYTES);
}

// Does not throw for a signature of the wrong length or a failed library setup; both give false,
// just like a signature that does not match. The length test comes first because the verify call
// reads crypto_sign_BYTES bytes without being told the size.
bool Ed25519PublicKey::isValidSignature(const Bytes& signature, const Bytes& data) const
{
    if (signature.size() != crypto_sign_BYTES || !ensureInitialized()) {
        return false;
    }
    return crypto_sign_verify_detached(signature.data(), data.data(), data.size(), raw_.data()) == 0;
}

// A new key is a random seed passed to the seed constructor, so it throws when random bytes cannot
// be produced.
Ed25519PrivateKey::Ed25519PrivateKey() : Ed25519PrivateKey(randomBytes(crypto_sign_SEEDBYTES)) {}

Ed25519PrivateKey::Ed25519PrivateKey(const Bytes& seed32) : seed_(seed32)
{
    requireSize(seed_, crypto_sign_SEEDBYTES);
    requireInitialized();
    Bytes publicKey(crypto_sign_PUBLICKEYBYTES);
    secretKey_.resize(crypto_sign_SECRETKEYBYTES);
    // Expands the 32-byte seed into the 64-byte secret key. The separate public key output is
    // required by the call but dropped, since publicKey() reads it from the second half of
    // secretKey_.
    if (crypto_sign_seed_keypair(publicKey.data(), secretKey_.data(), seed_.data()) != 0) {
        throw CryptoKitError(CryptoKitError::Case::underlyingCoreCryptoError);
    }
}

Ed25519PublicKey Ed25519PrivateKey::publicKey() const
{
    // The libsodium secret key is seed || public key.
    return Ed25519PublicKey(Bytes(secretKey_.begin() + crypto_sign_SEEDBYTES, secretKey_.end()));
}

Bytes Ed25519PrivateKey::signature(const Bytes& data) const
{
    requireInitialized();
    Bytes sig(crypto_sign_BYTES);
    // The length output may be null because a detached signature has a fixed size. Signing is
    // deterministic: the same seed and data give the same bytes.
    if (crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), secretKey_.data()) != 0) {
        throw CryptoKitError(CryptoKitError::Case::underlyingCoreCryptoError);
    }
    return sig;
}

X25519PublicKey::X25519PublicKey(const Bytes& rawRepresentation) : raw_(rawRepresentation)
{
    requireSize(raw_, crypto_scalarmult_BYTES);
}

// Any 32 random bytes will do, as libsodium clamps its own copy of the scalar during each
// multiplication.
X25519PrivateKey::X25519PrivateKey() : raw_(randomBytes(crypto_scalarmult_SCALARBYTES)) {}

X25519PrivateKey::X25519PrivateKey(const Bytes& rawRepresentation) : raw_(rawRepresentation)
{
    requireSize(raw_, crypto_scalarmult_SCALARBYTES);
}

X25519PublicKey X25519PrivateKey::publicKey() const
{
    requireInitialized();
    Bytes pub(crypto_scalarmult_BYTES);
    if (crypto_scalarmult_base(pub.data(), raw_.data()) != 0) {
        throw CryptoKitError(CryptoKitError::Case::underlyingCoreCryptoError);
    }
    return X25519PublicKey(pub);
}

// Returns the raw result of the multiplication, with no key derivation applied. Both sides reach
// the same bytes, since a times (b times G) equals b times (a times G).
Bytes X25519PrivateKey::sharedSecret(const X25519PublicKey& peer) const
{
    requireInitialized();
    Bytes secret(crypto_scalarmult_BYTES);
    // libsodium fails when the result is all zeros (a low-order peer point).
    if (crypto_scalarmult(secret.data(), raw_.data(), peer.rawRepresentation().data()) != 0) {
        sodium_memzero(secret.data(), secret.size());
        throw CryptoKitError(CryptoKitError::Case::underlyingCoreCryptoError);
    }
    return secret;
}

// Returns 0 on success or a nonzero status. The bytes go into a local buffer first, so out is
// replaced only on success and keeps its old content otherwise; a count of 0 makes it empty.
int randomBytes(std::size_t count, Bytes& out)
{
    if (!ensureInitialized()) {
        return randomFailureStatus;
    }
    Bytes buffer(count);
    if (count > 0) {
        randombytes_buf(buffer.data(), count);
    }
    out = std::move(buffer);
    return 0;
}

Bytes randomBytes(std::size_t count)
{
    Bytes out;
    // Turns the status of the other overload into an exception, so callers never receive a short
    // or unfilled buffer.
    if (randomBytes(count, out) != 0) {
        throw CryptoKitError(CryptoKitError::Case::underlyingCoreCryptoError);
    }
    return out;
}

bool constantTimeEqual(const Bytes& a, const Bytes& b)
{
    // Lengths are not secret; only the content is compared in constant time.
    if (a.size() != b.size()) {
        return false;
    }
    // Two empty buffers are equal; returning here keeps their possibly null pointers away from
    // sodium_memcmp.
    if (a.empty()) {
        return true;
    }
    ensureInitialized();
    // Running time depends on the length alone, not on where the first differing byte lies, which
    // memcmp or operator== could reveal.
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Same rules as for Bytes: unequal lengths return at once, and equal-length text is compared byte
// by byte, so case and encoding matter.
bool constantTimeEqual(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    ensureInitialized();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace korvel::crypto
