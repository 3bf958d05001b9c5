#include "core/wireguard/Crypto.h"
#include "tests/core/WgTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <vector>

// The transport messages' cipher (libcrypto, context kept) against libsodium and RFC 8439.

namespace korvel::wg::test {
namespace {

std::atomic<std::uint64_t> cryptoAllocations{0};

void* countedMalloc(std::size_t size, const char*, int)
{
    cryptoAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void* countedRealloc(void* p, std::size_t size, const char*, int)
{
    cryptoAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, size);
}
void countedFree(void* p, const char*, int)
{
    std::free(p);
}
// Before libcrypto's first allocation, or it keeps its own functions.
const bool countingCryptoAllocations = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

std::vector<std::uint8_t> sodiumSeal(const Key& key, const std::uint8_t* nonce, Bytes plain, Bytes aad)
{
    std::vector<std::uint8_t> out(plain.size() + aeadTagSize);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plain.data(), plain.size(), aad.data(), aad.size(),
                                              nullptr, nonce, key.data());
    return out;
}

TEST(PacketAead, MatchesRfc8439)
{
    ASSERT_GE(sodium_init(), 0);
    // RFC 8439 section 2.8.2.
    const Key key = keyFromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const std::vector<std::uint8_t> nonce = fromHex("070000004041424344454647");
    const std::vector<std::uint8_t> aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    const std::string plain = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                              "future, sunscreen would be it.";
    const std::string expected = "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca96712"
                                 "82fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58"
                                 "fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
                                 "1ae10b594f09e26a7e902ecbd0600691";
    PacketAead aead;
    EXPECT_TRUE(aead.accelerated());
    std::vector<std::uint8_t> sealed(plain.size() + aeadTagSize);
    aead.seal(sealed.data(), key, nonce.data(), text(plain), aad);
    EXPECT_EQ(toHex(sealed), expected);
    EXPECT_EQ(toHex(sodiumSeal(key, nonce.data(), text(plain), aad)), expected);
    std::vector<std::uint8_t> opened(plain.size());
    ASSERT_TRUE(aead.open(opened.data(), key, nonce.data(), sealed, aad));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
}

// Sizes, counters and keys as the tunnel uses them: the same bytes as libsodium's, opened in place; a context
// that refused a forgery still opens the next packet, and one that moves between keys uses the one it is given.
TEST(PacketAead, AgreesWithLibsodiumOnTransportMessages)
{
    ASSERT_GE(sodium_init(), 0);
    const Key first = hash({text("transport key")});
    const Key second = hash({text("next session")});
    struct Case {
        std::size_t size;
        std::uint64_t counter;
        const Key* key;
    };
    const Case cases[] = {{0, 0, &first},
                          {1, 1, &first},
                          {15, 2, &second},
                          {16, 3, &first},
                          {17, 255, &first},
                          {64, 256, &second},
                          {1280, 0x0102030405060708ull, &second},
                          {1392, 1ull << 32, &first},
                          {1424, ~0ull - 1, &second},
                          {8192, 42, &first}};
    PacketAead sealer;
    PacketAead opener;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Key& key = *c.key;
        std::vector<std::uint8_t> plain(c.size);
        for (std::size_t i = 0; i < c.size; ++i)
            plain[i] = static_cast<std::uint8_t>(i * 7 + c.size);
        std::uint8_t nonce[12] = {};
        for (int i = 0; i < 8; ++i)
            nonce[4 + i] = static_cast<std::uint8_t>(c.counter >> (8 * i));
        std::vector<std::uint8_t> sealed(c.size + aeadTagSize);
        sealer.seal(sealed.data(), key, c.counter, plain);
        EXPECT_EQ(toHex(sealed), toHex(sodiumSeal(key, nonce, plain, Bytes())));

        std::vector<std::uint8_t> forged = sealed;
        forged[forged.size() / 2] ^= 1;
        EXPECT_FALSE(opener.open(forged.data(), key, c.counter, forged));
        std::vector<std::uint8_t> copy = sealed;
        EXPECT_FALSE(opener.open(copy.data(), key, c.counter + 1, copy)) << "a wrong counter opened";
        copy = sealed;
        EXPECT_FALSE(opener.open(copy.data(), c.key == &first ? second : first, c.counter, copy))
            << "the other key opened";
        ASSERT_TRUE(opener.open(sealed.data(), key, c.counter, sealed));
        EXPECT_EQ(toHex(Bytes(sealed.data(), c.size)), toHex(plain));
    }
    std::uint8_t tooShort[aeadTagSize - 1] = {};
    EXPECT_FALSE(opener.open(tooShort, first, 0, Bytes(tooShort, sizeof tooShort)));
}

TEST(PacketAead, SealsAndOpensWithoutAllocating)
{
    if (!countingCryptoAllocations)
        GTEST_SKIP() << "libcrypto allocated before the test could count";
    const Key key = hash({text("k")});
    PacketAead sealer, opener;
    std::vector<std::uint8_t> packet(1392, 0xab), sealed(1392 + aeadTagSize);
    sealer.seal(sealed.data(), key, 0, packet);
    ASSERT_TRUE(opener.open(packet.data(), key, 0, sealed));
    const std::uint64_t before = cryptoAllocations.load();
    for (std::uint64_t counter = 1; counter < 1000; ++counter) {
        sealer.seal(sealed.data(), key, counter, Bytes(packet.data(), packet.size()));
        ASSERT_TRUE(opener.open(packet.data(), key, counter, sealed));
    }
    EXPECT_EQ(cryptoAllocations.load() - before, 0u);
    EXPECT_GT(before, 0u) << "the counter saw no allocation at all";
}

} // namespace
} // namespace korvel::wg::test
