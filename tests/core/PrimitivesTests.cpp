/*
 * Checks the tunnel's building blocks against fixed answers: hashing, key derivation, key
 * agreement, sealing, replay filtering, source address matching and JSON parsing. The tests share
 * nothing but libsodium's one-time start, so their order does not matter. Cryptographic results
 * are compared as lowercase hex, which makes a mismatch readable in the log. The replay and
 * address tests instead drive one object through several calls, where an answer depends on what
 * was accepted or added before.
 */
#include "core/wireguard/AllowedIPs.h"
#include "core/wireguard/Crypto.h"
#include "core/wireguard/Json.h"
#include "core/wireguard/Protocol.h"
#include "core/wireguard/ReplayWindow.h"
#include "tests/core/WgTestSupport.h"

#include <blake2.h>
#include <gtest/gtest.h>
#include <sodium.h>

namespace korvel::wg::test {
namespace {

class Primitives : public ::testing::Test {
protected:
    // Runs once before the suite's first test. sodium_init() returns 0 on the first start and 1
    // when the library is already running, so both pass; only a negative result is a failure.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// RFC 7693 Appendix B and the grand hash of Appendix E over keyed and unkeyed digests of several lengths.
TEST_F(Primitives, Blake2sMatchesRfc7693)
{
    EXPECT_EQ(toHex(hash({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

    // Fibonacci-style generator that gives the top byte of each sum; the 32-bit wrap-around is
    // part of it. With seed 3, a starts as 0x9C07E307 and the first three bytes are 9c, 9c, 38.
    const auto sequence = [](std::uint8_t* out, std::size_t length, std::uint32_t seed) {
        std::uint32_t a = 0xDEAD4BAD * seed, b = 1;
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint32_t t = a + b;
            a = b;
            b = t;
            out[i] = static_cast<std::uint8_t>(t >> 24);
        }
    };
    blake2s_state grand;
    blake2s_init(&grand, 32);
    std::uint8_t in[1024], md[32], key[32];
    for (std::size_t outlen : {16, 20, 28, 32}) {
        // 64 fills exactly one BLAKE2s block and 65 spills into a second, so the lengths cover
        // both sides of the block edge. With four digest sizes, each unkeyed and keyed, 48 digests
        // go into the grand hash, and their order decides its value.
        for (std::size_t inlen : {0, 3, 64, 65, 255, 1024}) {
            sequence(in, inlen, static_cast<std::uint32_t>(inlen));
            blake2s(md, in, nullptr, outlen, inlen, 0);
            // Feeds just the outlen bytes written now; the rest of md may still hold an earlier
            // digest.
            blake2s_update(&grand, md, outlen);
            // The key is as long as the digest, so 32 bytes is the longest that key[] must hold.
            sequence(key, outlen, static_cast<std::uint32_t>(outlen));
            blake2s(md, in, key, outlen, inlen, outlen);
            blake2s_update(&grand, md, outlen);
        }
    }
    blake2s_final(&grand, md, 32);
    EXPECT_EQ(toHex(md), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

// Expected values come from an independent HMAC and BLAKE2s implementation.
TEST_F(Primitives, HmacKdfAndMacKnownAnswers)
{
    std::vector<std::uint8_t> key(32), longKey(100);
    for (std::size_t i = 0; i < longKey.size(); ++i)
        longKey[i] = static_cast<std::uint8_t>(i);
    // The short key is the bytes 0 to 31. The long one, 100 bytes, exceeds the 64-byte block, so
    // HMAC must hash it down before use.
    std::copy(longKey.begin(), longKey.begin() + 32, key.begin());
    const Bytes message = text("korvel handshake vector");

    struct Case {
        const char* name;
        Key actual;
        const char* expected;
    };
    Key k1, k2, k3, e1, e2, e3;
    kdf(key, message, &k1, &k2, &k3);
    const Key chaining = hash({text("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
    kdf(chaining, Bytes(), &e1, &e2, &e3);
    // The split case cuts the message after 5 bytes and expects the same digest as the whole, so
    // the parts must be joined without separators or lengths. The initial hash takes the chaining
    // key as its first part, so an error in that key shows up in both rows.
    const Case cases[] = {
        {"hmac 32-byte key", hmac(key, {message}), "0cd5b3633c4660d783c431e8c41a8c99818d4bc22d8bc9cd9c337ac180b46664"},
        {"hmac long key", hmac(longKey, {message}), "6b9d3ef803045bcba03fcabb8990f06e5c50ddf04228c80297e54361cb6d5830"},
        {"hmac split input", hmac(key, {message.first(5), message.subspan(5)}),
         "0cd5b3633c4660d783c431e8c41a8c99818d4bc22d8bc9cd9c337ac180b46664"},
        {"hmac empty", hmac(Bytes(), {Bytes()}), "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
        {"kdf 1", k1, "82ec5d7cc2e6b7cbd5fe670556fa3be3b5286d267065c3a966dcbe06a2e5d81b"},
        {"kdf 2", k2, "33a91bfeec584e471de8f990259612864f3b24aedde716c8942efcfefe1b44eb"},
        {"kdf 3", k3, "8039c28d0faeb91b545cb1ede66bd846fe5a80d9cea6ae6b7bad3476eb3e3646"},
        {"kdf empty input 1", e1, "bd968725a9177942a8c2e4253d1dde31cf7b19ec001b4a3a3d141cd9d998d3ba"},
        {"kdf empty input 2", e2, "aab5462b323780fa615bf80ffe469510239ff361575a663968e686a7ae41d693"},
        {"kdf empty input 3", e3, "ae1e06e0931da10b9971bab8e282b42307522b38c0f4492cdd1bf44298126887"},
        {"initial chaining key", chaining, "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36"},
        {"initial hash", hash({chaining, text("WireGuard v1 zx2c4 Jason@zx2c4.com")}),
         "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toHex(c.actual), c.expected) << c.name;
    // Kept out of the table because this tag has 16 bytes, while the table's values are full keys.
    EXPECT_EQ(toHex(mac(key, message)), "11427611cb25b6052ee41afd04addad2");
}

// RFC 7748 section 5.2 and the Diffie-Hellman example of section 6.1.
TEST_F(Primitives, X25519MatchesRfc7748)
{
    Key out;
    ASSERT_TRUE(dh(out, keyFromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                   keyFromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
    EXPECT_EQ(toHex(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

    const Key alice = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Key bob = keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(toHex(publicKeyOf(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(publicKeyOf(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Uses the public key derived from bob's private key, checked just above, so derivation and
    // agreement are tested together.
    ASSERT_TRUE(dh(out, alice, publicKeyOf(bob)));
    EXPECT_EQ(toHex(out), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    // A low-order point gives the all-zero secret, which the handshake refuses.
    EXPECT_FALSE(dh(out, alice, Key{}));
}

TEST_F(Primitives, AeadNonceCarriesTheCounterLittleEndian)
{
    const Key key = hash({text("k")});
    std::uint8_t sealed[4 + aeadTagSize], opened[4];
    // The counter has eight different bytes, so any change in their order alters the nonce.
    // Opening must then fail when either the counter or the associated data differs in its last
    // byte.
    aeadSeal(sealed, key, 0x0102030405060708ull, text("data"), text("ad"));
    EXPECT_TRUE(aeadOpen(opened, key, 0x0102030405060708ull, Bytes(sealed, sizeof sealed), text("ad")));
    EXPECT_FALSE(aeadOpen(opened, key, 0x0102030405060709ull, Bytes(sealed, sizeof sealed), text("ad")));
    EXPECT_FALSE(aeadOpen(opened, key, 0x0102030405060708ull, Bytes(sealed, sizeof sealed), text("ae")));

    // Independent check of the nonce layout: 4 zero bytes, then the counter little-endian.
    std::uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    std::uint8_t direct[4 + aeadTagSize];
    crypto_aead_chacha20poly1305_ietf_encrypt(direct, nullptr, text("data").data(), 4, text("ad").data(), 2, nullptr,
                                              nonce, key.data());
    EXPECT_EQ(toHex(direct), toHex(sealed));
}

TEST_F(Primitives, ReplayWindow)
{
    struct Step {
        std::uint64_t counter;
        bool accepted;
    };
    // The steps run in order on one window. After 5000, a late 4999 still passes once; 3017 is
    // 1983 behind and passes, while 3016 is 1984 behind and is refused. The jump to 10000 moves
    // the edge to 8017. The last two counters are new but refused, since the message limit itself
    // is already out of range.
    const Step steps[] = {
        {0, true},
        {0, false},
        {1, true},
        {5, true},
        {3, true},
        {3, false},
        {5000, true},
        {4999, true},
        {5000, false},
        {3017, true},
        {3016, false}, // 5000 - 1984
        {2000, false},
        {10000, true},
        {8017, true},
        {8016, false},
        {rejectAfterMessages - 1, true},
        {rejectAfterMessages, false},
        {~0ull, false},
    };
    ReplayWindow window;
    for (const Step& s : steps)
        EXPECT_EQ(window.accept(s.counter), s.accepted) << s.counter;
}

TEST_F(Primitives, AllowedIPsMatchSourceAddresses)
{
    AllowedIPs allowed;
    ASSERT_TRUE(allowed.add("10.66.0.0/16"));
    ASSERT_TRUE(allowed.add("192.0.2.1/32"));
    ASSERT_TRUE(allowed.add("fd00:6b6f::/32"));
    // Refused here are a missing, empty or non-numeric prefix length, lengths above 32 and 128
    // bits, a host name and an address of three parts.
    for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "::/129", "host/8", "1.2.3/8"})
        EXPECT_FALSE(allowed.add(bad)) << bad;

    // The smallest IPv4 header: 0x45 means version 4 with five 32-bit words, and the source
    // address sits at bytes 12 to 15.
    const auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        std::vector<std::uint8_t> p(20, 0);
        p[0] = 0x45;
        p[12] = a, p[13] = b, p[14] = c, p[15] = d;
        return p;
    };
    // A bare IPv6 header with its source at byte 8. Filling the first 32 bits is enough to decide
    // a /32 match.
    const auto v6 = [](std::uint16_t first, std::uint16_t second) {
        std::vector<std::uint8_t> p(40, 0);
        p[0] = 0x60;
        p[8] = first >> 8, p[9] = first & 0xff, p[10] = second >> 8, p[11] = second & 0xff;
        return p;
    };
    EXPECT_TRUE(allowed.allowsSourceOf(v4(10, 66, 200, 1)));
    EXPECT_FALSE(allowed.allowsSourceOf(v4(10, 67, 0, 1)));
    EXPECT_TRUE(allowed.allowsSourceOf(v4(192, 0, 2, 1)));
    EXPECT_FALSE(allowed.allowsSourceOf(v4(192, 0, 2, 2)));
    EXPECT_TRUE(allowed.allowsSourceOf(v6(0xfd00, 0x6b6f)));
    EXPECT_FALSE(allowed.allowsSourceOf(v6(0xfd00, 0x6b70)));

    // A zero-length IPv4 prefix matches any IPv4 source but must not let IPv6 through: the
    // families are kept apart.
    AllowedIPs everything;
    ASSERT_TRUE(everything.add("0.0.0.0/0"));
    EXPECT_TRUE(everything.allowsSourceOf(v4(8, 8, 8, 8)));
    EXPECT_FALSE(everything.allowsSourceOf(v6(0x2001, 0xdb8)));
}

TEST_F(Primitives, JsonReader)
{
    // The raw literal leaves the escapes to the parser. The surrogate pair d83d de00 must become
    // one code point, U+1F600, which is four bytes in UTF-8.
    const auto doc = Json::parse(R"({"a":{"b":[1,"x\u00e9\ud83d\ude00",true,null]},"n":-12,"f":1.5,"a2":1e3})");
    ASSERT_TRUE(doc);
    const Json* list = doc->at({"a", "b"});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->items().size(), 4u);
    EXPECT_EQ(list->items()[0].integer(), 1);
    EXPECT_EQ(list->items()[1].string(), "x\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(list->items()[2].boolean(), true);
    EXPECT_EQ(doc->member("n")->integer(), -12);
    // Neither a fraction nor an exponent counts as an integer, even where the value is whole, as
    // in 1e3.
    EXPECT_FALSE(doc->member("f")->integer());
    EXPECT_FALSE(doc->member("a2")->integer());
    for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "01", "\"\\ud800\"", "{\"a\":1}x", "tru", "\"\x01\""})
        EXPECT_FALSE(Json::parse(bad)) << bad;
    // A hundred nested arrays, all properly closed, so nothing but their depth can be the reason
    // for refusal.
    std::string deep(100, '[');
    deep += std::string(100, ']');
    EXPECT_FALSE(Json::parse(deep));
}

} // namespace
} // namespace korvel::wg::test
