/*
 * Runs the Noise IKpsk2 handshake with one peer in either role and ends in a pair of transport
 * keys. An initiator calls createInitiation, which leaves the hash, chaining key and ephemeral key
 * in the object, then consumeResponse, which continues from them; a responder does its whole part
 * in consumeInitiation. Both ends must mix the same values in the same order, or the next aeadOpen
 * fails. addMacs finishes both outgoing messages, adding MAC2 while a cookie stored by
 * consumeCookieReply is fresh; cookieReply and hasValidMac2 are the responder's half of that
 * exchange.
 */
#include "core/wireguard/Handshake.h"

#include <sodium.h>

#include <chrono>
#include <cstring>
#include <string_view>

namespace korvel::wg {

namespace {

// Hashed into the starting state and the MAC and cookie keys, so both ends must use these strings
// byte for byte.
constexpr std::string_view construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view labelMac1 = "mac1----";
constexpr std::string_view labelCookie = "cookie--";

Bytes text(std::string_view s)
{
    return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

Key keyAt(const std::uint8_t* p)
{
    Key k;
    std::memcpy(k.data(), p, k.size());
    return k;
}

// Chaining key and hash after mixing in the responder's static key.
void initialState(Key& chainingKey, Key& hashValue, const Key& responderStatic)
{
    // Made of constants and one public key, so both ends reach the same state before any byte is
    // exchanged: the initiator passes the peer's key, the responder its own.
    chainingKey = hash({text(construction)});
    hashValue = hash({hash({chainingKey, text(identifier)}), responderStatic});
}

// Wipes a set of keys when it leaves scope.
template <std::size_t N> class Scrub {
public:
    // Keeps pointers, not copies: declare the keys before the Scrub, so that it is destroyed first
    // and wipes them while they still exist, on early returns too.
    template <typename... K> explicit Scrub(K*... keys) : keys_{keys...} {}
    ~Scrub()
    {
        for (Key* k : keys_)
            wipe(*k);
    }

private:
    std::array<Key*, N> keys_;
};
template <typename... K> Scrub(K*...) -> Scrub<sizeof...(K)>;

} // namespace

Timestamp tai64nNow()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
    const std::uint64_t s = (std::uint64_t(1) << 62) + static_cast<std::uint64_t>(secs.count());
    const auto n = static_cast<std::uint32_t>(nanos.count());
    Timestamp t;
    // Big-endian, top byte first (shift 56 for i = 0, shift 0 for i = 7), with the nanoseconds
    // after the seconds, so the memcmp in consumeInitiation orders two stamps by time.
    for (int i = 0; i < 8; ++i)
        t[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i)
        t[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return t;
}

// Derives once what depends only on the long-term keys. The keys made from the peer's public key
// serve MAC1 on what we send and the cookies we receive; those made from ours serve the opposite
// direction.
Handshake::Handshake(const Key& localPrivate, const Key& peerPublic, const Key& presharedKey)
    : localPrivate_(localPrivate), localPublic_(publicKeyOf(localPrivate)), peerPublic_(peerPublic),
      presharedKey_(presharedKey)
{
    if (!dh(staticShared_, localPrivate_, peerPublic_))
        staticShared_.fill(0);
    peerMac1Key_ = hash({text(labelMac1), peerPublic_});
    localMac1Key_ = hash({text(labelMac1), localPublic_});
    peerCookieKey_ = hash({text(labelCookie), peerPublic_});
    localCookieKey_ = hash({text(labelCookie), localPublic_});
}

Handshake::~Handshake()
{
    clear();
    wipe(localPrivate_);
    wipe(presharedKey_);
    wipe(staticShared_);
}

// Leaves greatestTimestamp_ alone, so an initiation accepted before the call is still refused as a
// replay after it.
void Handshake::clear()
{
    state_ = State::none;
    wipe(hash_);
    wipe(chainingKey_);
    wipe(ephemeralPrivate_);
    wipe(remoteEphemeral_);
    wipe(cookie_);
    cookieReceivedAt_.reset();
    wipe(cookieSecret_);
    cookieSecretAt_.reset();
}

// The key comes from our public key, so a match shows that the sender knows that key, not who the
// sender is. Callers check the message size first, which keeps macOffset + 16 inside the message.
bool Handshake::checkMac1(Bytes message, std::size_t macOffset) const
{
    const Mac expected = mac(localMac1Key_, message.first(macOffset));
    return equalConstantTime(expected, message.subspan(macOffset, 16));
}

Mac Handshake::cookieFor(Bytes source, TimePoint now)
{
    // One secret serves all sources, so nothing is stored per source: the cookie is computed again
    // when it comes back. A new secret voids the cookies given out under the old one.
    if (!cookieSecretAt_ || now - *cookieSecretAt_ >= cookieRefreshTime) {
        randombytes_buf(cookieSecret_.data(), cookieSecret_.size());
        cookieSecretAt_ = now;
    }
    return mac(cookieSecret_, source);
}

bool Handshake::hasValidMac2(Bytes message, Bytes source, TimePoint now)
{
    if (message.size() < 32)
        return false;
    // MAC2 is the last 16 bytes and covers all before it, MAC1 included.
    const std::size_t mac2At = message.size() - 16;
    Mac cookie = cookieFor(source, now);
    const Mac expected = mac(cookie, message.first(mac2At));
    wipe(cookie);
    return equalConstantTime(expected, message.subspan(mac2At, 16));
}

std::optional<CookieReplyMessage> Handshake::cookieReply(Bytes message, Bytes source, TimePoint now)
{
    if (message.size() != initiationSize || !checkMac1(message, initiationSize - 32))
        return std::nullopt;
    CookieReplyMessage reply{};
    reply[0] = static_cast<std::uint8_t>(MessageType::cookieReply);
    // Echoes the sender's index, by which consumeCookieReply matches the reply to its pending
    // initiation.
    std::memcpy(&reply[4], &message[4], 4);
    randombytes_buf(&reply[8], 24);
    Mac cookie = cookieFor(source, now);
    // The initiation's MAC1 is the associated data, so the reply opens only for the sender of that
    // very message, which kept it in lastSentMac1_.
    xaeadSeal(&reply[32], localCookieKey_, &reply[8], cookie, message.subspan(initiationSize - 32, 16));
    wipe(cookie);
    return reply;
}

// Must come last, when the rest of the message is final: MAC1 covers everything before the closing
// 32 bytes, and MAC2 covers MAC1 as well.
void Handshake::addMacs(std::uint8_t* message, std::size_t size, TimePoint now)
{
    const std::size_t mac1At = size - 32;
    lastSentMac1_ = mac(peerMac1Key_, Bytes(message, mac1At));
    std::memcpy(message + mac1At, lastSentMac1_.data(), 16);
    if (cookieReceivedAt_ && now - *cookieReceivedAt_ < cookieRefreshTime) {
        const Mac mac2 = mac(cookie_, Bytes(message, mac1At + 16));
        std::memcpy(message + mac1At + 16, mac2.data(), 16);
    } else {
        std::memset(message + mac1At + 16, 0, 16);
    }
}

InitiationMessage Handshake::createInitiation(std::uint32_t localIndex, const Timestamp& timestamp, TimePoint now,
                                              const Key* ephemeral)
{
    InitiationMessage m{};
    m[0] = static_cast<std::uint8_t>(MessageType::initiation);
    putLE32(&m[4], localIndex);
    initialState(chainingKey_, hash_, peerPublic_);
    ephemeralPrivate_ = ephemeral ? *ephemeral : generatePrivateKey();
    const Key ephemeralPublic = publicKeyOf(ephemeralPrivate_);
    std::memcpy(&m[8], ephemeralPublic.data(), 32);
    hash_ = hash({hash_, ephemeralPublic});
    // The chaining key is both input and output here: each step replaces it, so later keys depend
    // on everything mixed in so far.
    kdf(chainingKey_, ephemeralPublic, &chainingKey_);

    Key shared, key;
    Scrub scrub(&shared, &key);
    if (!dh(shared, ephemeralPrivate_, peerPublic_))
        shared.fill(0);
    kdf(chainingKey_, shared, &chainingKey_, &key);
    // Nonce 0 can be used for each seal because kdf has just produced a new key. The 32-byte
    // static key and its tag fill bytes 40 to 87; hash_ authenticates all before them and takes in
    // the ciphertext only afterwards.
    aeadSeal(&m[40], key, 0, localPublic_, hash_);
    hash_ = hash({hash_, Bytes(&m[40], 48)});

    kdf(chainingKey_, staticShared_, &chainingKey_, &key);
    aeadSeal(&m[88], key, 0, timestamp, hash_);
    hash_ = hash({hash_, Bytes(&m[88], 28)});

    addMacs(m.data(), m.size(), now);
    localIndex_ = localIndex;
    state_ = State::initiationSent;
    return m;
}

std::optional<SessionKeys> Handshake::consumeResponse(Bytes message)
{
    // The state and index checks drop responses to no initiation or to an older one before any
    // costly key agreement.
    if (message.size() != responseSize || message[0] != static_cast<std::uint8_t>(MessageType::response) ||
        state_ != State::initiationSent || getLE32(&message[8]) != localIndex_ || !checkMac1(message, 60))
        return std::nullopt;
    // Works on copies, so a forged or damaged response leaves the pending handshake intact and the
    // real one can still complete it.
    Key h = hash_, c = chainingKey_, shared, tau, key;
    Scrub scrub(&h, &c, &shared, &tau, &key);
    const Key ephemeral = keyAt(&message[12]);
    h = hash({h, ephemeral});
    kdf(c, ephemeral, &c);
    if (!dh(shared, ephemeralPrivate_, ephemeral))
        return std::nullopt;
    kdf(c, shared, &c);
    if (!dh(shared, localPrivate_, ephemeral))
        return std::nullopt;
    kdf(c, shared, &c);
    kdf(c, presharedKey_, &c, &tau, &key);
    h = hash({h, tau});
    // The sealed payload is empty: the 16 bytes at 44 are just the tag, which proves that both
    // ends hold the same keys, the preshared one included.
    std::uint8_t nothing[1];
    if (!aeadOpen(nothing, key, 0, message.subspan(44, 16), h))
        return std::nullopt;

    SessionKeys keys;
    keys.localIndex = localIndex_;
    keys.remoteIndex = getLE32(&message[4]);
    keys.initiator = true;
    kdf(c, Bytes(), &keys.sending, &keys.receiving);
    // With the state reset and its secrets wiped, a second copy of the response is refused.
    state_ = State::none;
    wipe(hash_);
    wipe(chainingKey_);
    wipe(ephemeralPrivate_);
    return keys;
}

bool Handshake::consumeCookieReply(Bytes message, TimePoint now)
{
    if (message.size() != cookieReplySize || message[0] != static_cast<std::uint8_t>(MessageType::cookieReply) ||
        state_ != State::initiationSent || getLE32(&message[4]) != localIndex_)
        return false;
    Mac cookie;
    // Opens into a local, so a reply that fails leaves the cookie already held in place.
    if (!xaeadOpen(cookie.data(), peerCookieKey_, &message[8], message.subspan(32, 32), lastSentMac1_))
        return false;
    cookie_ = cookie;
    cookieReceivedAt_ = now;
    return true;
}

std::optional<ResponseMessage> Handshake::consumeInitiation(Bytes message, std::uint32_t localIndex, TimePoint now,
                                                            SessionKeys& keys, const Key* ephemeral)
{
    if (message.size() != initiationSize || message[0] != static_cast<std::uint8_t>(MessageType::initiation) ||
        !checkMac1(message, 116))
        return std::nullopt;
    Key h, c, shared, key, tau, ourEphemeral;
    Scrub scrub(&h, &c, &shared, &key, &tau, &ourEphemeral);
    initialState(c, h, localPublic_);
    const Key theirEphemeral = keyAt(&message[8]);
    h = hash({h, theirEphemeral});
    kdf(c, theirEphemeral, &c);
    if (!dh(shared, localPrivate_, theirEphemeral))
        return std::nullopt;
    kdf(c, shared, &c, &key);
    Key theirStatic;
    // The static key arrives encrypted; a valid one that is not our configured peer's is refused
    // as well.
    if (!aeadOpen(theirStatic.data(), key, 0, message.subspan(40, 48), h) ||
        !equalConstantTime(theirStatic, peerPublic_))
        return std::nullopt;
    h = hash({h, message.subspan(40, 48)});
    kdf(c, staticShared_, &c, &key);
    Timestamp timestamp;
    if (!aeadOpen(timestamp.data(), key, 0, message.subspan(88, 28), h))
        return std::nullopt;
    // Must be strictly newer: an equal timestamp is a replayed initiation.
    if (std::memcmp(timestamp.data(), greatestTimestamp_.data(), timestamp.size()) <= 0)
        return std::nullopt;
    h = hash({h, message.subspan(88, 28)});

    ResponseMessage r{};
    r[0] = static_cast<std::uint8_t>(MessageType::response);
    putLE32(&r[4], localIndex);
    std::memcpy(&r[8], &message[4], 4);
    ourEphemeral = ephemeral ? *ephemeral : generatePrivateKey();
    const Key ourEphemeralPublic = publicKeyOf(ourEphemeral);
    std::memcpy(&r[12], ourEphemeralPublic.data(), 32);
    h = hash({h, ourEphemeralPublic});
    kdf(c, ourEphemeralPublic, &c);
    if (!dh(shared, ourEphemeral, theirEphemeral))
        return std::nullopt;
    kdf(c, shared, &c);
    if (!dh(shared, ourEphemeral, peerPublic_))
        return std::nullopt;
    kdf(c, shared, &c);
    kdf(c, presharedKey_, &c, &tau, &key);
    h = hash({h, tau});
    aeadSeal(&r[44], key, 0, Bytes(), h);
    addMacs(r.data(), r.size(), now);

    // Set only after every check has passed, so a refused initiation neither advances the
    // timestamp nor disturbs our own handshake in flight.
    greatestTimestamp_ = timestamp;
    // An initiation of ours still in flight loses to the peer's.
    state_ = State::none;
    keys.localIndex = localIndex;
    keys.remoteIndex = getLE32(&message[4]);
    keys.initiator = false;
    // Outputs in the reverse order of consumeResponse: the initiator's sending key is our
    // receiving key.
    kdf(c, Bytes(), &keys.receiving, &keys.sending);
    return r;
}

} // namespace korvel::wg
