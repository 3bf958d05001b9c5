/*
 * Supplies the tunnel's hashing, key derivation, Curve25519 and authenticated encryption on top of
 * libb2, libsodium and libgcrypt. The hash feeds hmac, and hmac feeds kdf; temporary secrets are
 * wiped on the way. The free AEAD functions call libsodium directly, while PacketAead keeps
 * libgcrypt handles per thread and reuses their keys between packets. Both produce the same
 * ChaCha20-Poly1305 format, so PacketAead can turn to libsodium when a handle cannot be prepared.
 */
#include "core/wireguard/Crypto.h"

#include <blake2.h>
#include <gcrypt.h>
#include <sodium.h>

#include <cstring>

namespace korvel::wg {

namespace {

// The BLAKE2s input block, which is also the width HMAC pads its key to.
constexpr std::size_t blockSize = 64;

// Four zero bytes, then the counter in little-endian order: 258 becomes 00 00 00 00 02 01 00 00 00
// 00 00 00.
void nonce12(std::uint8_t* nonce, std::uint64_t counter)
{
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

} // namespace

// The parts are hashed as one joined text with no separators, so {"ab", "c"} and {"a", "bc"} give
// the same result.
Key hash(std::initializer_list<Bytes> parts)
{
    blake2s_state state;
    blake2s_init(&state, 32);
    for (Bytes part : parts)
        blake2s_update(&state, part.data(), part.size());
    Key out;
    blake2s_final(&state, out.data(), out.size());
    wipe(state);
    return out;
}

// Uses BLAKE2s's own keyed mode, not HMAC, so the key may be at most 32 bytes. The output size
// enters the hash, so a short Mac is not the front of a longer one.
Mac mac(Bytes key, Bytes message)
{
    Mac out;
    blake2s(out.data(), message.data(), key.data(), out.size(), message.size(), key.size());
    return out;
}

Key hmac(Bytes key, std::initializer_list<Bytes> parts)
{
    std::uint8_t block[blockSize] = {};
    // Only a key above 64 bytes is hashed down to 32; one of exactly 64 is used as it is. The rest
    // of the block stays zero.
    if (key.size() > blockSize) {
        Key reduced = hash({key});
        std::memcpy(block, reduced.data(), reduced.size());
        wipe(reduced);
    } else {
        if (!key.empty())
            std::memcpy(block, key.data(), key.size());
    }
    std::uint8_t pad[blockSize];
    for (std::size_t i = 0; i < blockSize; ++i)
        pad[i] = block[i] ^ 0x36;
    blake2s_state state;
    blake2s_init(&state, 32);
    blake2s_update(&state, pad, blockSize);
    for (Bytes part : parts)
        blake2s_update(&state, part.data(), part.size());
    Key inner;
    blake2s_final(&state, inner.data(), inner.size());
    // The inner hash has already consumed pad, so the same buffer can serve the outer key.
    for (std::size_t i = 0; i < blockSize; ++i)
        pad[i] = block[i] ^ 0x5c;
    Key out = hash({Bytes(pad, blockSize), inner});
    wipe(block);
    wipe(pad);
    wipe(inner);
    wipe(state);
    return out;
}

// HKDF with one to three outputs, each a null pointer when unwanted. Key and input are read only
// for prk, before any output is written, so an output may overwrite either of them.
void kdf(Bytes key, Bytes input, Key* first, Key* second, Key* third)
{
    Key prk = hmac(key, {input});
    const std::uint8_t one = 1;
    Key t1 = hmac(prk, {Bytes(&one, 1)});
    if (first)
        *first = t1;
    // The third output is chained from the second, so t2 is computed even when only the third is
    // wanted.
    if (second || third) {
        const std::uint8_t two = 2;
        Key t2 = hmac(prk, {t1, Bytes(&two, 1)});
        if (second)
            *second = t2;
        if (third) {
            const std::uint8_t three = 3;
            *third = hmac(prk, {t2, Bytes(&three, 1)});
        }
        wipe(t2);
    }
    wipe(t1);
    wipe(prk);
}

// False when the shared secret comes out as all zeros, as it does for a low-order public key. The
// caller must then discard out.
bool dh(Key& out, const Key& privateKey, const Key& publicKey)
{
    return crypto_scalarmult_curve25519(out.data(), privateKey.data(), publicKey.data()) == 0;
}

Key publicKeyOf(const Key& privateKey)
{
    Key out;
    crypto_scalarmult_curve25519_base(out.data(), privateKey.data());
    return out;
}

Key generatePrivateKey()
{
    Key key;
    randombytes_buf(key.data(), key.size());
    // Curve25519 clamping: clears the low three bits and the top bit, and sets the second highest.
    // A last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
    key[0] &= 248;
    key[31] = static_cast<std::uint8_t>((key[31] & 127) | 64);
    return key;
}

// Needs room in out for the plaintext plus the tag. A counter must not repeat under the same key,
// since that would reuse the key stream.
void aeadSeal(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes plain, Bytes aad)
{
    std::uint8_t nonce[12];
    nonce12(nonce, counter);
    crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), aad.data(), aad.size(), nullptr,
                                              nonce, key.data());
}

bool aeadOpen(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes sealed, Bytes aad)
{
    // An input of just the tag is valid and opens to an empty plaintext; anything shorter cannot
    // hold a tag.
    if (sealed.size() < aeadTagSize)
        return false;
    std::uint8_t nonce[12];
    nonce12(nonce, counter);
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), aad.data(),
                                                     aad.size(), nonce, key.data()) == 0;
}

// The nonce is a bare pointer, so the caller must supply all 24 bytes.
bool xaeadOpen(std::uint8_t* out, const Key& key, const std::uint8_t* nonce24, Bytes sealed, Bytes aad)
{
    if (sealed.size() < aeadTagSize)
        return false;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), aad.data(),
                                                      aad.size(), nonce24, key.data()) == 0;
}

void xaeadSeal(std::uint8_t* out, const Key& key, const std::uint8_t* nonce24, Bytes plain, Bytes aad)
{
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), aad.data(), aad.size(),
                                               nullptr, nonce24, key.data());
}

namespace {

// Once per process, before the first handle: the library's own set-up, safe against threads starting at once.
bool gcryptUsable()
{
    static const bool usable = gcry_check_version(GCRYPT_VERSION) != nullptr;
    return usable;
}

::gcry_cipher_handle* openChaChaPoly()
{
    gcry_cipher_hd_t handle = nullptr;
    if (!gcryptUsable() || gcry_cipher_open(&handle, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0)
        return nullptr;
    return handle;
}

} // namespace

PacketAead::PacketAead()
{
    sealing_.handle = openChaChaPoly();
    opening_.handle = openChaChaPoly();
    // Keeps both handles or neither. Closing a null handle does nothing, and with both null every
    // packet goes through libsodium.
    if (!sealing_.handle || !opening_.handle) {
        gcry_cipher_close(sealing_.handle);
        gcry_cipher_close(opening_.handle);
        sealing_.handle = opening_.handle = nullptr;
    }
}

PacketAead::~PacketAead()
{
    // Closing a handle clears the key it holds.
    gcry_cipher_close(sealing_.handle);
    gcry_cipher_close(opening_.handle);
    // The copies kept for comparison lie outside the library's handles and need their own wipe.
    wipe(sealing_.key);
    wipe(opening_.key);
}

// A handle carries the key and state of the packet in progress, so each thread has its own pair
// and needs no lock.
PacketAead& PacketAead::forThisThread()
{
    thread_local PacketAead aead;
    return aead;
}

bool PacketAead::Direction::start(const Key& next, const std::uint8_t* nonce, Bytes aad)
{
    // The key is set only when it changed: keys change per session, nonces per packet.
    if (!keyed || std::memcmp(key.data(), next.data(), next.size()) != 0) {
        // Cleared first, because after a failed setkey the handle no longer surely holds the
        // remembered key.
        keyed = false;
        if (!handle || gcry_cipher_setkey(handle, next.data(), next.size()) != 0)
            return false;
        key = next;
        keyed = true;
    }
    // Setting the nonce resets the handle for a new packet; the associated data must follow before
    // any payload. The final call announces that the next encrypt or decrypt is the last, so seal
    // and open pass the payload in one piece.
    if (gcry_cipher_setiv(handle, nonce, 12) != 0 ||
        (!aad.empty() && gcry_cipher_authenticate(handle, aad.data(), aad.size()) != 0) ||
        gcry_cipher_final(handle) != 0) {
        keyed = false;
        return false;
    }
    return true;
}

void PacketAead::seal(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes plain)
{
    std::uint8_t nonce[12];
    nonce12(nonce, counter);
    seal(out, key, nonce, plain, Bytes());
}

bool PacketAead::open(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes sealed)
{
    std::uint8_t nonce[12];
    nonce12(nonce, counter);
    return open(out, key, nonce, sealed, Bytes());
}

void PacketAead::seal(std::uint8_t* out, const Key& key, const std::uint8_t* nonce, Bytes plain, Bytes aad)
{
    // In place the library takes no input buffer; otherwise the two must not overlap.
    const bool inPlace = out == plain.data();
    if (sealing_.start(key, nonce, aad) &&
        gcry_cipher_encrypt(sealing_.handle, out, plain.size(), inPlace ? nullptr : plain.data(),
                            inPlace ? 0 : plain.size()) == 0 &&
        gcry_cipher_gettag(sealing_.handle, out + plain.size(), aeadTagSize) == 0)
        return;
    // Makes the next packet set its key afresh.
    sealing_.keyed = false;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), aad.data(), aad.size(), nullptr,
                                              nonce, key.data());
}

bool PacketAead::open(std::uint8_t* out, const Key& key, const std::uint8_t* nonce, Bytes sealed, Bytes aad)
{
    if (sealed.size() < aeadTagSize)
        return false;
    const std::size_t plainSize = sealed.size() - aeadTagSize;
    // A failed start has touched neither out nor sealed, so libsodium can still open the packet.
    if (!opening_.start(key, nonce, aad))
        return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(),
                                                         aad.data(), aad.size(), nonce, key.data()) == 0;
    // The tag is read before `out` (which may be `sealed` itself) is written.
    std::uint8_t tag[aeadTagSize];
    std::memcpy(tag, sealed.data() + plainSize, aeadTagSize);
    const bool inPlace = out == sealed.data();
    const bool opened = gcry_cipher_decrypt(opening_.handle, out, plainSize, inPlace ? nullptr : sealed.data(),
                                            inPlace ? 0 : plainSize) == 0 &&
                        gcry_cipher_checktag(opening_.handle, tag, aeadTagSize) == 0;
    // Decryption writes out before the tag is checked, so unauthenticated plaintext is erased on
    // failure. In place, this also destroys the sealed bytes.
    if (!opened)
        sodium_memzero(out, plainSize);
    return opened;
}

void wipe(void* data, std::size_t size)
{
    // Unlike memset on a buffer about to die, this call is not optimised away.
    sodium_memzero(data, size);
}

bool equalConstantTime(Bytes a, Bytes b)
{
    // Sizes are compared first and openly; only the contents take constant time.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace korvel::wg
