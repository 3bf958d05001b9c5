#include "core/wireguard/Crypto.h"

#include <blake2.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

namespace korvel::wg {

namespace {

constexpr std::size_t blockSize = 64;

void nonce12(std::uint8_t* nonce, std::uint64_t counter)
{
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

} // namespace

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

Mac mac(Bytes key, Bytes message)
{
    Mac out;
    blake2s(out.data(), message.data(), key.data(), out.size(), message.size(), key.size());
    return out;
}

Key hmac(Bytes key, std::initializer_list<Bytes> parts)
{
    std::uint8_t block[blockSize] = {};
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
    for (std::size_t i = 0; i < blockSize; ++i)
        pad[i] = block[i] ^ 0x5c;
    Key out = hash({Bytes(pad, blockSize), inner});
    wipe(block);
    wipe(pad);
    wipe(inner);
    wipe(state);
    return out;
}

void kdf(Bytes key, Bytes input, Key* first, Key* second, Key* third)
{
    Key prk = hmac(key, {input});
    const std::uint8_t one = 1;
    Key t1 = hmac(prk, {Bytes(&one, 1)});
    if (first)
        *first = t1;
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
    key[0] &= 248;
    key[31] = static_cast<std::uint8_t>((key[31] & 127) | 64);
    return key;
}

void aeadSeal(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes plain, Bytes aad)
{
    std::uint8_t nonce[12];
    nonce12(nonce, counter);
    crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), aad.data(), aad.size(), nullptr,
                                              nonce, key.data());
}

bool aeadOpen(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes sealed, Bytes aad)
{
    if (sealed.size() < aeadTagSize)
        return false;
    std::uint8_t nonce[12];
    nonce12(nonce, counter);
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), aad.data(),
                                                     aad.size(), nonce, key.data()) == 0;
}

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

PacketAead::PacketAead()
{
    sealing_ = EVP_CIPHER_CTX_new();
    opening_ = EVP_CIPHER_CTX_new();
    if (!sealing_ || !opening_ ||
        EVP_EncryptInit_ex(sealing_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(opening_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) {
        EVP_CIPHER_CTX_free(sealing_);
        EVP_CIPHER_CTX_free(opening_);
        sealing_ = opening_ = nullptr;
    }
}

PacketAead::~PacketAead()
{
    // Freeing a context clears the key it holds.
    EVP_CIPHER_CTX_free(sealing_);
    EVP_CIPHER_CTX_free(opening_);
    wipe(sealingKey_);
    wipe(openingKey_);
}

PacketAead& PacketAead::forThisThread()
{
    thread_local PacketAead aead;
    return aead;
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
    // The key is set only when it changed: keys change per session, nonces per packet.
    const bool rekey = !sealingKeyed_ || std::memcmp(sealingKey_.data(), key.data(), key.size()) != 0;
    int length = 0;
    if (sealing_ && EVP_EncryptInit_ex(sealing_, nullptr, nullptr, rekey ? key.data() : nullptr, nonce) == 1) {
        if (rekey) {
            sealingKey_ = key;
            sealingKeyed_ = true;
        }
        if ((aad.empty() ||
             EVP_EncryptUpdate(sealing_, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(sealing_, out, &length, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(sealing_, out + length, &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(sealing_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(aeadTagSize), out + plain.size()) ==
                1)
            return;
        sealingKeyed_ = false;
    }
    crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), aad.data(), aad.size(), nullptr,
                                              nonce, key.data());
}

bool PacketAead::open(std::uint8_t* out, const Key& key, const std::uint8_t* nonce, Bytes sealed, Bytes aad)
{
    if (sealed.size() < aeadTagSize)
        return false;
    const std::size_t plainSize = sealed.size() - aeadTagSize;
    const bool rekey = !openingKeyed_ || std::memcmp(openingKey_.data(), key.data(), key.size()) != 0;
    if (!opening_ || EVP_DecryptInit_ex(opening_, nullptr, nullptr, rekey ? key.data() : nullptr, nonce) != 1) {
        openingKeyed_ = false;
        return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(),
                                                         aad.data(), aad.size(), nonce, key.data()) == 0;
    }
    if (rekey) {
        openingKey_ = key;
        openingKeyed_ = true;
    }
    // The tag is read before `out` (which may be `sealed` itself) is written.
    std::uint8_t tag[aeadTagSize];
    std::memcpy(tag, sealed.data() + plainSize, aeadTagSize);
    int length = 0;
    const bool opened =
        EVP_CIPHER_CTX_ctrl(opening_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(aeadTagSize), tag) == 1 &&
        (aad.empty() || EVP_DecryptUpdate(opening_, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1) &&
        EVP_DecryptUpdate(opening_, out, &length, sealed.data(), static_cast<int>(plainSize)) == 1 &&
        EVP_DecryptFinal_ex(opening_, out + length, &length) == 1;
    if (!opened)
        sodium_memzero(out, plainSize);
    return opened;
}

void wipe(void* data, std::size_t size)
{
    sodium_memzero(data, size);
}

bool equalConstantTime(Bytes a, Bytes b)
{
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace korvel::wg
