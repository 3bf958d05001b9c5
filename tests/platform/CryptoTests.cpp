/*
 * Checks the hashing, signing, key agreement, random bytes and comparison of the crypto layer.
 * Published vectors, kept as hex text and decoded by one shared helper, pin the exact bytes; the
 * other tests compare two routes to one result, such as one-shot against incremental hashing or
 * the two ends of a key agreement. Bad input falls into two groups: keys of the wrong size and
 * low-order peers throw CryptoKitError, while a malformed signature just verifies as false. The
 * tests share no mutable state, so their order does not matter.
 */
#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvel::crypto {
namespace {

// Bad hex is reported as a test failure and then decoded as empty bytes, so the caller carries on.
// EXPECT is needed here because the ASSERT macros return without a value and cannot be used in a
// function that returns one.
Bytes hex(std::string_view s)
{
    auto bytes = text::hexDecode(s);
    EXPECT_TRUE(bytes.has_value()) << s;
    return bytes.value_or(Bytes{});
}

TEST(Sha256, KnownDigestsOneShotAndIncrementalAgree)
{
    EXPECT_EQ(sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // 56 bytes is a telling length: the 0x80 marker and the 8-byte length field bring it to 65,
    // one more than a block holds, so padding must spill into a second block.
    const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string expected = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    EXPECT_EQ(sha256Hex(message), expected);

    // Uneven chunks crossing the 64-byte block boundary.
    Sha256 hasher;
    // The pieces are 3, 0, 50 and 3 bytes, handed over as both string views and Bytes. The empty
    // one must leave the running state as it was.
    hasher.update(std::string_view(message).substr(0, 3));
    hasher.update(Bytes{});
    hasher.update(bytesFromString(message.substr(3, 50)));
    hasher.update(std::string_view(message).substr(53));
    const Sha256Digest digest = hasher.finalize();
    EXPECT_EQ(text::hexLower(Bytes(digest.begin(), digest.end())), expected);
    EXPECT_EQ(digest, sha256(message));
}

// The one-shot digest takes the processor's SHA instructions where it has them; the incremental one is the
// portable code. Every tail length around the block and padding boundaries, and a long message.
TEST(Sha256, OneShotAgreesWithIncrementalAtEveryLength)
{
    // A fixed seed gives the same bytes on each run, so a failing length can be reproduced. The
    // unsigned product wraps by definition, and the top byte is taken because the low bits of such
    // a generator repeat quickly.
    std::string message;
    std::uint32_t seed = 12345;
    for (int i = 0; i < 10000; ++i) {
        seed = seed * 1103515245U + 12345U;
        message.push_back(static_cast<char>(seed >> 24));
    }
    // 0 to 200 spans three blocks and with them each switch of padding: 55 to 56, 119 to 120 and
    // 183 to 184 bytes, where the length field no longer fits in the last block, and 64, 128 and
    // 192, where the data ends on a block.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    lengths.insert(lengths.end(), {511, 512, 513, 4095, 4096, 9999, 10000});
    for (const std::size_t n : lengths) {
        const std::string_view part = std::string_view(message).substr(0, n);
        Sha256 hasher;
        hasher.update(part);
        EXPECT_EQ(sha256(part), hasher.finalize()) << n;
    }
}

TEST(Sha256, FinalizeResetsForTheNextMessage)
{
    // One hasher takes both messages. If finalize left anything behind, the second digest would
    // cover more than "abc" and differ from the one-shot value.
    Sha256 hasher;
    hasher.update(std::string_view("ignored"));
    hasher.finalize();
    hasher.update(std::string_view("abc"));
    EXPECT_EQ(hasher.finalize(), sha256(std::string_view("abc")));
}

// All fields but the name are hex text. The secret key is the 32-byte seed, the signature is 64
// bytes, and the message may be empty. Long signatures are split into adjacent literals, which the
// language joins again.
struct Ed25519Vector {
    const char* name;
    const char* secretKey;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// RFC 8032, section 7.1, TEST 1 to 3.
const Ed25519Vector ed25519Vectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "5"
     "5141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "0"
     "0d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032VectorsSignAndVerify)
{
    for (const auto& v : ed25519Vectors) {
        SCOPED_TRACE(v.name);
        const Ed25519PrivateKey privateKey(hex(v.secretKey));
        const Bytes message = hex(v.message);
        const Bytes signature = hex(v.signature);
        // Ed25519 derives the public key from the seed and signs without randomness, so both
        // results can be compared byte for byte with the vector.
        EXPECT_EQ(privateKey.publicKey().rawRepresentation(), hex(v.publicKey));
        EXPECT_EQ(privateKey.signature(message), signature);

        const Ed25519PublicKey publicKey(hex(v.publicKey));
        EXPECT_TRUE(publicKey.isValidSignature(signature, message));

        // Adding a byte works for the empty message of TEST 1 too, where there would be no bit to
        // flip.
        Bytes otherMessage = message;
        otherMessage.push_back(0x00);
        EXPECT_FALSE(publicKey.isValidSignature(signature, otherMessage));
        Bytes flipped = signature;
        // Byte 10 lies in the first 32 bytes of the signature, the encoded point R; the length
        // stays 64, so the rejection comes from the check itself and not from a size test.
        flipped[10] ^= 0x01;
        EXPECT_FALSE(publicKey.isValidSignature(flipped, message));
    }
}

TEST(Ed25519, MalformedSignaturesAreFalseNotErrors)
{
    const auto& v = ed25519Vectors[1];
    const Ed25519PublicKey publicKey(hex(v.publicKey));
    const Bytes message = hex(v.message);
    Bytes signature = hex(v.signature);

    Bytes shorter(signature.begin(), signature.end() - 1);
    Bytes longer = signature;
    longer.push_back(0);
    // The sizes are 0, 63, 65 and 64. The last has the right length but is all zeros, so it gets
    // past a length check. The size is printed to tell which one failed.
    for (const Bytes& bad : {Bytes{}, shorter, longer, Bytes(64, 0x00)}) {
        EXPECT_FALSE(publicKey.isValidSignature(bad, message)) << bad.size();
    }
    // A signature from another key over the same message.
    EXPECT_FALSE(Ed25519PublicKey(hex(ed25519Vectors[0].publicKey)).isValidSignature(signature, message));
}

TEST(Ed25519, KeysOfTheWrongSizeThrowIncorrectKeySize)
{
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        // Caught by hand rather than with EXPECT_THROW so that the kind and the description can be
        // examined. ADD_FAILURE does not end the test, so the remaining sizes still run.
        try {
            Ed25519PublicKey key(Bytes(size, 1));
            ADD_FAILURE() << "public key of " << size << " bytes accepted";
        } catch (const CryptoKitError& error) {
            EXPECT_EQ(error.kind(), CryptoKitError::Case::incorrectKeySize);
            EXPECT_FALSE(error.errorDescription().empty());
        }
        EXPECT_THROW(Ed25519PrivateKey(Bytes(size, 1)), CryptoKitError);
    }
}

TEST(Ed25519, GeneratedKeySignsWhatItsPublicKeyVerifies)
{
    // Without an argument the constructor makes a fresh random key, which is why the last check
    // expects two such keys to have different seeds.
    const Ed25519PrivateKey key;
    EXPECT_EQ(key.seed().size(), 32u);
    const Bytes data = bytesFromString("{\"version\":1}");
    EXPECT_TRUE(key.publicKey().isValidSignature(key.signature(data), data));
    EXPECT_NE(Ed25519PrivateKey().seed(), key.seed());
}

TEST(X25519, Rfc7748ScalarMultiplicationVectors)
{
    // Section 5.2: unclamped scalars and a u-coordinate with the top bit set are handled as the RFC requires.
    struct Vector {
        const char* scalar;
        const char* u;
        const char* result;
    };
    // Numbers are little-endian, so the last byte is the highest. In the first scalar, clamping
    // turns the leading a5 into a0 and the final c4 into 44. In the second u the final 93 is read
    // as 13, since its top bit is ignored. The raw product is compared, with no hash applied.
    const Vector vectors[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.scalar);
        const X25519PrivateKey key(hex(v.scalar));
        EXPECT_EQ(text::hexLower(key.sharedSecret(X25519PublicKey(hex(v.u)))), v.result);
    }
}

TEST(X25519, Rfc7748AliceAndBobAgree)
{
    const X25519PrivateKey alice(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    const X25519PrivateKey bob(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    EXPECT_EQ(text::hexLower(alice.publicKey().rawRepresentation()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(text::hexLower(bob.publicKey().rawRepresentation()),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key; both orders must give
    // the same published value.
    EXPECT_EQ(text::hexLower(alice.sharedSecret(bob.publicKey())), shared);
    EXPECT_EQ(text::hexLower(bob.sharedSecret(alice.publicKey())), shared);
}

TEST(X25519, LowOrderPeerAndWrongSizesThrow)
{
    const X25519PrivateKey key;
    EXPECT_EQ(key.rawRepresentation().size(), 32u);
    // u = 0 and u = 1 are low-order points: the shared secret would be all zeros.
    Bytes one(32, 0);
    one[0] = 1;
    // Both peers have the correct length, so the error must come from the key agreement. That is
    // why the kind is checked: a size error would be a different case.
    for (const Bytes& peer : {Bytes(32, 0), one}) {
        try {
            (void)key.sharedSecret(X25519PublicKey(peer));
            ADD_FAILURE() << "all-zero shared secret returned";
        } catch (const CryptoKitError& error) {
            EXPECT_EQ(error.kind(), CryptoKitError::Case::underlyingCoreCryptoError);
        }
    }
    EXPECT_THROW(X25519PublicKey(Bytes(31, 9)), CryptoKitError);
    EXPECT_THROW(X25519PrivateKey(Bytes(33, 9)), CryptoKitError);
    // A generated key pair agrees with a second one.
    const X25519PrivateKey other;
    EXPECT_EQ(key.sharedSecret(other.publicKey()), other.sharedSecret(key.publicKey()));
}

TEST(SecureRandom, FillsRequestedCountWithSuccessStatus)
{
    // Starts with three bytes so that a final size of 32 shows the buffer was resized to the
    // request and not appended to.
    Bytes out{1, 2, 3};
    EXPECT_EQ(randomBytes(32, out), 0);
    EXPECT_EQ(out.size(), 32u);
    // This form returns the bytes instead of a status. Two draws of 32 bytes coincide with a
    // chance of 1 in 2^256.
    EXPECT_NE(randomBytes(32), randomBytes(32));
    EXPECT_TRUE(randomBytes(0).empty());
}

TEST(ConstantTime, EqualOnlyForSameLengthAndContent)
{
    EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
    EXPECT_TRUE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2}));
    EXPECT_FALSE(constantTimeEqual(Bytes{}, Bytes{0}));
    EXPECT_TRUE(constantTimeEqual(std::string_view("token"), std::string_view("token")));
    EXPECT_FALSE(constantTimeEqual(std::string_view("token"), std::string_view("tokem")));
    // The explicit length 6 keeps the trailing NUL in the view. A comparison that stopped at a NUL
    // would call these equal.
    EXPECT_FALSE(constantTimeEqual(std::string_view("token"), std::string_view("token\0", 6)));
}

TEST(CryptoInitialize, ConcurrentFirstUseIsSafe)
{
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the elements stay in place and each thread writes just
    // its own without a lock.
    std::vector<std::string> digests(8);
    for (std::size_t i = 0; i < digests.size(); ++i) {
        // The index is captured by value because the loop changes it while earlier threads may
        // still be running.
        threads.emplace_back([&digests, i] {
            initialize();
            digests[i] = sha256Hex(std::string_view("abc"));
        });
    }
    // Joining makes the threads' writes visible to the checks below; a thread still joinable when
    // destroyed would end the process.
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& d : digests) {
        EXPECT_EQ(d, sha256Hex(std::string_view("abc")));
    }
}

} // namespace
} // namespace korvel::crypto
