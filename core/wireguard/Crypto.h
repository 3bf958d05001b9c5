#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct gcry_cipher_handle;

namespace korvel::wg {

using Key = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t aeadTagSize = 16;

// BLAKE2s and the HMAC/HKDF built on it, as the handshake uses them.
Key hash(std::initializer_list<Bytes> parts);
Mac mac(Bytes key, Bytes message);
Key hmac(Bytes key, std::initializer_list<Bytes> parts);
// HKDF with one, two or three outputs (the protocol's KDF1..KDF3); unused outputs may be null.
void kdf(Bytes key, Bytes input, Key* first, Key* second = nullptr, Key* third = nullptr);

// X25519. Returns false when the shared point is all zero (a low-order public key).
bool dh(Key& out, const Key& privateKey, const Key& publicKey);
Key publicKeyOf(const Key& privateKey);
Key generatePrivateKey();

// ChaCha20-Poly1305 with the counter as the last eight bytes of the nonce, little-endian.
void aeadSeal(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes plain, Bytes aad);
bool aeadOpen(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes sealed, Bytes aad);
bool xaeadOpen(std::uint8_t* out, const Key& key, const std::uint8_t* nonce24, Bytes sealed, Bytes aad);
// Sealing side of the cookie reply.
void xaeadSeal(std::uint8_t* out, const Key& key, const std::uint8_t* nonce24, Bytes plain, Bytes aad);

// ChaCha20-Poly1305 of transport messages with libgcrypt's cipher (whose AVX2 code encrypts and
// authenticates in one pass, faster at these sizes than libcrypto's or libsodium's), its two handles made
// once and rekeyed only when the key changes. Where no handle can be made it seals and opens with libsodium.
// One thread at a time: each thread has its own (forThisThread).
class PacketAead {
public:
    PacketAead();
    ~PacketAead();
    PacketAead(const PacketAead&) = delete;
    PacketAead& operator=(const PacketAead&) = delete;

    static PacketAead& forThisThread();

    // The counter as the last eight bytes of the nonce, little-endian, and no additional data.
    void seal(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes plain);
    bool open(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes sealed);
    // Any nonce and additional data. `out` may be the input itself.
    void seal(std::uint8_t* out, const Key& key, const std::uint8_t* nonce12, Bytes plain, Bytes aad);
    bool open(std::uint8_t* out, const Key& key, const std::uint8_t* nonce12, Bytes sealed, Bytes aad);
    // Whether libgcrypt does the work.
    bool accelerated() const { return sealing_.handle != nullptr; }

private:
    struct Direction {
        ::gcry_cipher_handle* handle = nullptr;
        Key key{};
        bool keyed = false;
        // Sets the key (only when it changed) and the nonce; false leaves it unkeyed.
        bool start(const Key& next, const std::uint8_t* nonce12, Bytes aad);
    };
    Direction sealing_;
    Direction opening_;
};

void wipe(void* data, std::size_t size);

template <typename T> void wipe(T& value)
{
    wipe(&value, sizeof value);
}

bool equalConstantTime(Bytes a, Bytes b);

} // namespace korvel::wg
