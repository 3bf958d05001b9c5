/*
 * Checks PacketAead in three ways: against published test vectors, against libsodium on generated
 * packets, and for heap use inside libgcrypt. Each test keeps one object for sealing and another
 * for opening across its whole loop, so every round also checks that nothing from the previous
 * key, nonce or packet carries over. sodiumSeal supplies the independent answer, and the first
 * test holds that answer to the vectors too. The allocation counter is shared by the process and
 * is hooked in during static initialisation, so the last test compares two readings of it and does
 * not expect a fixed total.
 */
#include "core/wireguard/Crypto.h"
#include "tests/core/WgTestSupport.h"

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <vector>

// The transport messages' cipher (libgcrypt, handle kept) against libsodium and RFC 8439.

namespace korvel::wg::test {
namespace {

// Counts calls to allocate or reallocate, not bytes, and frees leave it alone. Allocations by the
// tests' own vectors do not pass through it.
std::atomic<std::uint64_t> cryptoAllocations{0};

void* countedMalloc(std::size_t size)
{
    cryptoAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void* countedRealloc(void* p, std::size_t size)
{
    cryptoAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, size);
}
// Before libgcrypt's first allocation; its own secure memory is left as it is.
[[maybe_unused]] const bool countingCryptoAllocations =
    (gcry_set_allocation_handler(countedMalloc, nullptr, nullptr, countedRealloc, std::free), true);

// Returns the ciphertext with the tag directly behind it, the layout PacketAead::seal is compared
// with. The output length pointer can be null because that length is fixed at the text plus the
// tag. `nonce` must point to 12 bytes.
std::vector<std::uint8_t> sodiumSeal(const Key& key, const std::uint8_t* nonce, Bytes plain, Bytes aad)
{
    std::vector<std::uint8_t> out(plain.size() + aeadTagSize);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plain.data(), plain.size(), aad.data(), aad.size(),
                                              nullptr, nonce, key.data());
    return out;
}

// RFC 8439 section 2.8.2 and appendix A.5, one after the other on the same two handles, so a key, nonce or
// additional data left from the vector before would show.
TEST(PacketAead, MatchesRfc8439)
{
    // sodium_init gives 1 when the library was already initialised, for instance by another test
    // in the same process, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    struct Vector {
        const char* name;
        const char* key;
        const char* nonce;
        const char* aad;
        std::string plain;
        const char* sealed; // the text, then the tag
    };
    const Vector vectors[] = {
        {"2.8.2", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
         "50515253c0c1c2c3c4c5c6c7",
         "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
         "be it.",
         "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
         "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26"
         "586cec64b61161ae10b594f09e26a7e902ecbd0600691"},
        {"A.5", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000102030405060708",
         "f33388860000000000004e91",
         "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, replaced, or "
         "obsoleted by other documents at any time. It is inappropriate to use Internet-Drafts as reference material "
         "or to cite them other than as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d",
         "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b"
         "0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c186324e"
         "2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf45"
         "34d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a10"
         "73a672762709"
         "7a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709beead9d67890cbb22392336f"
         "e"
         "a1851f38"},
    };
    // Declared outside the loop on purpose: the second vector has to work on handles that still
    // carry the state of the first.
    PacketAead sealer, opener;
    EXPECT_TRUE(sealer.accelerated());
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        const Key key = keyFromHex(v.key);
        const std::vector<std::uint8_t> nonce = fromHex(v.nonce);
        const std::vector<std::uint8_t> aad = fromHex(v.aad);
        std::vector<std::uint8_t> sealed(v.plain.size() + aeadTagSize);
        sealer.seal(sealed.data(), key, nonce.data(), text(v.plain), aad);
        EXPECT_EQ(toHex(sealed), v.sealed);
        // Ties libsodium to the published bytes as well, so its answers can serve as the reference
        // where no vector exists.
        EXPECT_EQ(toHex(sodiumSeal(key, nonce.data(), text(v.plain), aad)), v.sealed);
        std::vector<std::uint8_t> opened(v.plain.size());
        ASSERT_TRUE(opener.open(opened.data(), key, nonce.data(), sealed, aad));
        EXPECT_EQ(std::string(opened.begin(), opened.end()), v.plain);
        // Opened in place, and refused with the additional data changed or left out.
        ASSERT_TRUE(opener.open(sealed.data(), key, nonce.data(), sealed, aad));
        EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(v.plain.size())), v.plain);
        // The open in place has overwritten `sealed` with plain text, so the refusals below need
        // the sealed bytes afresh from the vector.
        const std::vector<std::uint8_t> expected = fromHex(v.sealed);
        std::vector<std::uint8_t> otherAad = aad;
        otherAad.back() ^= 1;
        EXPECT_FALSE(opener.open(opened.data(), key, nonce.data(), expected, otherAad));
        EXPECT_FALSE(opener.open(opened.data(), key, nonce.data(), expected, Bytes()));
        // `opened` still held the right text from the successful open above, so zeros here show
        // that a refusal clears the output and does not merely leave it unwritten.
        EXPECT_EQ(opened, std::vector<std::uint8_t>(v.plain.size(), 0)) << "a refused open left its text";
    }
}

// Sizes, counters and keys as the tunnel uses them: the same bytes as libsodium's, opened in place; a context
// that refused a forgery still opens the next packet, and one that moves between keys uses the one it is given.
TEST(PacketAead, AgreesWithLibsodiumOnTransportMessages)
{
    ASSERT_GE(sodium_init(), 0);
    // Hashing fixed labels gives two different keys that are the same on every run.
    const Key first = hash({text("transport key")});
    const Key second = hash({text("next session")});
    struct Case {
        std::size_t size;
        std::uint64_t counter;
        const Key* key;
    };
    // The sizes include an empty text and both sides of 16 bytes, Poly1305's block. The keys both
    // repeat and change between neighbours. The largest counter is one below the maximum, so that
    // the `counter + 1` tried further down does not wrap to 0.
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
        // Four zero bytes, then the counter with its lowest byte first: counter 256 sets only
        // nonce[5] to 1, and 0x0102030405060708 fills bytes 4 to 11 with 08 07 06 05 04 03 02 01.
        std::uint8_t nonce[12] = {};
        for (int i = 0; i < 8; ++i)
            nonce[4 + i] = static_cast<std::uint8_t>(c.counter >> (8 * i));
        std::vector<std::uint8_t> sealed(c.size + aeadTagSize);
        sealer.seal(sealed.data(), key, c.counter, plain);
        EXPECT_EQ(toHex(sealed), toHex(sodiumSeal(key, nonce, plain, Bytes())));
        // In place, as the send queue seals.
        std::vector<std::uint8_t> inPlace = plain;
        // The buffer grows to make room for the tag, while the text passed to seal stays at c.size
        // bytes.
        inPlace.resize(c.size + aeadTagSize);
        sealer.seal(inPlace.data(), key, c.counter, Bytes(inPlace.data(), c.size));
        EXPECT_EQ(toHex(inPlace), toHex(sealed));

        std::vector<std::uint8_t> forged = sealed;
        // The middle byte falls in the tag for texts up to 16 bytes and in the ciphertext above
        // that: size 16 gives index 16, the first tag byte, and size 17 also gives 16, now the
        // last byte of the text.
        forged[forged.size() / 2] ^= 1;
        EXPECT_FALSE(opener.open(forged.data(), key, c.counter, forged));
        std::vector<std::uint8_t> copy = sealed;
        EXPECT_FALSE(opener.open(copy.data(), key, c.counter + 1, copy)) << "a wrong counter opened";
        // A refused open in place may have changed the buffer, so each attempt starts from an
        // intact copy; otherwise the next refusal would prove nothing about the key.
        copy = sealed;
        EXPECT_FALSE(opener.open(copy.data(), c.key == &first ? second : first, c.counter, copy))
            << "the other key opened";
        // Comes last, right after three refusals and a use of the other key, so it also shows that
        // the opener recovers from both.
        ASSERT_TRUE(opener.open(sealed.data(), key, c.counter, sealed));
        EXPECT_EQ(toHex(Bytes(sealed.data(), c.size)), toHex(plain));
    }
    // One byte less than a bare tag, so there is no valid text length to derive from it.
    std::uint8_t tooShort[aeadTagSize - 1] = {};
    EXPECT_FALSE(opener.open(tooShort, first, 0, Bytes(tooShort, sizeof tooShort)));
}

TEST(PacketAead, SealsAndOpensWithoutAllocating)
{
    const Key key = hash({text("k")});
    PacketAead sealer, opener;
    std::vector<std::uint8_t> packet(1392, 0xab), sealed(1392 + aeadTagSize);
    // One seal and one open before the first reading keep the allocations of first use out of the
    // measured rounds, which use counters 1 to 999.
    sealer.seal(sealed.data(), key, 0, packet);
    ASSERT_TRUE(opener.open(packet.data(), key, 0, sealed));
    const std::uint64_t before = cryptoAllocations.load();
    for (std::uint64_t counter = 1; counter < 1000; ++counter) {
        sealer.seal(sealed.data(), key, counter, Bytes(packet.data(), packet.size()));
        ASSERT_TRUE(opener.open(packet.data(), key, counter, sealed));
    }
    EXPECT_EQ(cryptoAllocations.load() - before, 0u);
    // Guards the check above: had the counting functions never been installed, the difference
    // would be 0 as well.
    EXPECT_GT(before, 0u) << "the counter saw no allocation at all";
}

} // namespace
} // namespace korvel::wg::test
