/*
 * Runs two in-memory Handshake objects against each other, handing message buffers between them
 * without a socket. The initiator's createInitiation feeds the responder's consumeInitiation,
 * whose response goes to consumeResponse, after which both ends hold session keys to compare. Both
 * objects keep state between calls, so the order of steps within a test matters: an accepted
 * message changes what is accepted next.
 */
#include "core/wireguard/Handshake.h"
#include "tests/core/WgTestSupport.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

namespace korvel::wg::test {
namespace {

const Key initiatorStatic = keyFromHex("a8a7b2a0ba0d1b7b0f1e3a2c0a5e6c4d2f9e8b7a6c5d4e3f2a1b0c9d8e7f6a55");
const Key responderStatic = keyFromHex("d0c0ffee0badc0de1234567890abcdef00112233445566778899aabbccddee6f");
const Key initiatorEphemeral = keyFromHex("3011223344556677889900aabbccddeeff0011223344556677889900aabbcc4d");
const Key responderEphemeral = keyFromHex("40ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433224e");
// TAI64N: eight big-endian bytes of seconds, then four of nanoseconds, here 1.
const Timestamp fixedTimestamp = {0x40, 0, 0, 0, 0x65, 0x43, 0x21, 0x00, 0, 0, 0, 1};

class HandshakeTest : public ::testing::Test {
protected:
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

    // googletest builds a new fixture for each test, so no replay timestamp or cookie carries over
    // from one to the next.
    Handshake initiator{initiatorStatic, publicKeyOf(responderStatic), Key{}};
    Handshake responder{responderStatic, publicKeyOf(initiatorStatic), Key{}};
    // Time is passed in by hand, which lets the cookie test step past an expiry without sleeping.
    TimePoint now = TimePoint() + std::chrono::hours(1);
};

TEST_F(HandshakeTest, BothSidesDeriveTheSameTransportKeys)
{
    const auto initiation = initiator.createInitiation(0x11111111, tai64nNow(), now);
    SessionKeys responderKeys;
    const auto response = responder.consumeInitiation(initiation, 0x22222222, now, responderKeys);
    ASSERT_TRUE(response);
    const auto initiatorKeys = initiator.consumeResponse(*response);
    ASSERT_TRUE(initiatorKeys);
    // The directions cross: what one side seals with, the other opens with.
    EXPECT_EQ(initiatorKeys->sending, responderKeys.receiving);
    EXPECT_EQ(initiatorKeys->receiving, responderKeys.sending);
    // Both directions count nonces from zero, so a shared key would repeat a key and nonce pair.
    EXPECT_NE(initiatorKeys->sending, initiatorKeys->receiving);
    EXPECT_EQ(initiatorKeys->localIndex, 0x11111111u);
    EXPECT_EQ(initiatorKeys->remoteIndex, 0x22222222u);
    EXPECT_EQ(responderKeys.remoteIndex, 0x11111111u);
    EXPECT_TRUE(initiatorKeys->initiator);
    EXPECT_FALSE(responderKeys.initiator);
    EXPECT_FALSE(initiator.awaitingResponse());
}

// Regression vector frozen from this implementation after it completed handshakes with wireguard-go
// (the interoperation tests): fixed static and ephemeral keys and timestamp, no preshared key.
TEST_F(HandshakeTest, FixedInputsGiveFrozenMessagesAndKeys)
{
    // Passing the ephemeral key replaces the random one; without it the hashes below would differ
    // on each run.
    const auto initiation = initiator.createInitiation(0x01020304, fixedTimestamp, now, &initiatorEphemeral);
    SessionKeys responderKeys;
    const auto response = responder.consumeInitiation(initiation, 0x05060708, now, responderKeys, &responderEphemeral);
    ASSERT_TRUE(response);
    const auto keys = initiator.consumeResponse(*response);
    ASSERT_TRUE(keys);
    EXPECT_EQ(toHex(hash({initiation})), "6e0e427aa1dab65879529cf107e1adfc856158e315f68e03863f27da69d416b2");
    EXPECT_EQ(toHex(hash({*response})), "a9077da7698de100315ed65de5bc7669ac0c8f3b9fe44950bdc3992804c40482");
    EXPECT_EQ(toHex(keys->sending), "0e51c8fd7f25f59da7286f8d9a765a210f4e7d45a76f3c136985c2dd4b55db17");
    EXPECT_EQ(toHex(keys->receiving), "fbc953a50369a000a03fe623af3646a6ec56df42049cd213a90cfb8c9b7f37b2");
    // The message layout: type, reserved, little-endian sender index, and the ephemeral public key.
    EXPECT_EQ(toHex(Bytes(initiation.data(), 8)), "0100000004030201");
    EXPECT_EQ(toHex(Bytes(&initiation[8], 32)), toHex(publicKeyOf(initiatorEphemeral)));
    // A response carries two indices, the responder's 0x05060708 and then the echoed 0x01020304,
    // each low byte first.
    EXPECT_EQ(toHex(Bytes(response->data(), 12)), "020000000807060504030201");
    // No cookie yet: MAC2 is zero.
    EXPECT_EQ(toHex(Bytes(&initiation[132], 16)), std::string(32, '0'));
}

TEST_F(HandshakeTest, RejectsForgedAndStaleMessages)
{
    const auto initiation = initiator.createInitiation(1, tai64nNow(), now);
    struct Case {
        const char* name;
        std::size_t offset;
    };
    // Any flipped byte before MAC2 fails MAC1 or the AEAD.
    for (const Case& c : {Case{"type", 0}, Case{"sender", 4}, Case{"ephemeral", 8}, Case{"static", 40},
                          Case{"timestamp", 88}, Case{"mac1", 116}}) {
        auto forged = initiation;
        // The offsets are field starts: static is 8 + 32 = 40, timestamp 40 + 32 + 16 = 88, and
        // MAC1 88 + 12 + 16 = 116.
        forged[c.offset] ^= 0x01;
        SessionKeys keys;
        EXPECT_FALSE(responder.consumeInitiation(forged, 2, now, keys)) << c.name;
    }
    SessionKeys keys;
    // The untouched message must come after the forgeries: it shows they left the replay timestamp
    // alone, and once it is taken, they would be refused as replays anyway.
    ASSERT_TRUE(responder.consumeInitiation(initiation, 2, now, keys));
    EXPECT_FALSE(responder.consumeInitiation(initiation, 3, now, keys)) << "replayed initiation";

    // An initiation from a key other than the configured peer's.
    Handshake stranger(keyFromHex("7000000000000000000000000000000000000000000000000000000000000041"),
                       publicKeyOf(responderStatic), Key{});
    // The stranger knows the responder's public key, so MAC1 holds; the static key sealed inside
    // is what gives it away.
    EXPECT_FALSE(responder.consumeInitiation(stranger.createInitiation(9, tai64nNow(), now), 4, now, keys));

    // A response for another index, and one that is tampered, leave the initiator waiting.
    const auto second = initiator.createInitiation(7, tai64nNow(), now);
    SessionKeys responderKeys;
    const auto response = responder.consumeInitiation(second, 8, now, responderKeys);
    ASSERT_TRUE(response);
    auto otherIndex = *response;
    // Bytes 8 to 11 echo the initiator's index, so 7 becomes 6.
    otherIndex[8] ^= 1;
    EXPECT_FALSE(initiator.consumeResponse(otherIndex));
    auto tampered = *response;
    // Byte 50 lies in the AEAD tag at 44 to 59.
    tampered[50] ^= 1;
    EXPECT_FALSE(initiator.consumeResponse(tampered));
    EXPECT_TRUE(initiator.awaitingResponse());
    // Succeeds only if the two refused responses left the pending handshake state unchanged.
    EXPECT_TRUE(initiator.consumeResponse(*response));
}

TEST_F(HandshakeTest, CookieReplyAddsMac2UntilItExpires)
{
    const auto first = initiator.createInitiation(5, tai64nNow(), now);
    std::array<std::uint8_t, cookieReplySize> reply{};
    reply[0] = 3;
    putLE32(&reply[4], 5);
    randombytes_buf(&reply[8], 24);
    // The initiator treats the cookie as opaque, so any 16 bytes would do here.
    const Mac cookie = mac(text("server secret"), text("address"));
    const Key cookieKey = hash({text("cookie--"), publicKeyOf(responderStatic)});
    // MAC1 of the first initiation is the associated data, which ties the reply to that one
    // message.
    xaeadSeal(&reply[32], cookieKey, &reply[8], cookie, Bytes(&first[116], 16));

    auto wrongMac = reply;
    // Byte 40 is inside the sealed cookie at 32 to 47, so the tag no longer matches.
    wrongMac[40] ^= 1;
    EXPECT_FALSE(initiator.consumeCookieReply(wrongMac, now));
    ASSERT_TRUE(initiator.consumeCookieReply(reply, now));

    const auto withCookie = initiator.createInitiation(6, tai64nNow(), now + std::chrono::seconds(5));
    EXPECT_EQ(toHex(Bytes(&withCookie[132], 16)), toHex(mac(cookie, Bytes(withCookie.data(), 132))));
    // Cookie age counts from its receipt at now, so 121 seconds is just past the 120-second
    // lifetime.
    const auto expired = initiator.createInitiation(7, tai64nNow(), now + std::chrono::seconds(121));
    EXPECT_EQ(toHex(Bytes(&expired[132], 16)), std::string(32, '0'));
}

} // namespace
} // namespace korvel::wg::test
