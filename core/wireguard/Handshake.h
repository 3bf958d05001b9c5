#pragma once

#include "core/wireguard/Crypto.h"
#include "core/wireguard/Protocol.h"

#include <array>
#include <optional>

namespace korvel::wg {

// Transport keys that one completed handshake yields.
struct SessionKeys {
    Key sending{};
    Key receiving{};
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;
    bool initiator = false;
    SessionKeys() = default;
    SessionKeys(const SessionKeys&) = default;
    SessionKeys& operator=(const SessionKeys&) = default;
    ~SessionKeys()
    {
        wipe(sending);
        wipe(receiving);
    }
};

using Timestamp = std::array<std::uint8_t, 12>;
using InitiationMessage = std::array<std::uint8_t, initiationSize>;
using ResponseMessage = std::array<std::uint8_t, responseSize>;
using CookieReplyMessage = std::array<std::uint8_t, cookieReplySize>;

Timestamp tai64nNow();

// Noise_IKpsk2 with one peer: initiation and response in both roles, MAC1/MAC2 and the cookie.
class Handshake {
public:
    Handshake(const Key& localPrivate, const Key& peerPublic, const Key& presharedKey);
    ~Handshake();
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    // `ephemeral` fixes the ephemeral key (known-answer tests); production passes none.
    InitiationMessage createInitiation(std::uint32_t localIndex, const Timestamp& timestamp, TimePoint now,
                                       const Key* ephemeral = nullptr);
    std::optional<SessionKeys> consumeResponse(Bytes message);
    bool consumeCookieReply(Bytes message, TimePoint now);

    // Responder side. Fills `keys` and returns the response when the initiation is from our peer and newer
    // than every one before it.
    std::optional<ResponseMessage> consumeInitiation(Bytes message, std::uint32_t localIndex, TimePoint now,
                                                     SessionKeys& keys, const Key* ephemeral = nullptr);

    // Responder under load: whether MAC2 carries the cookie we would give `source` (its address and port).
    bool hasValidMac2(Bytes message, Bytes source, TimePoint now);
    // The cookie reply for an initiation with a valid MAC1; none otherwise.
    std::optional<CookieReplyMessage> cookieReply(Bytes message, Bytes source, TimePoint now);

    bool awaitingResponse() const { return state_ == State::initiationSent; }
    std::uint32_t pendingIndex() const { return localIndex_; }
    // Forgets the handshake in flight, the cookie and the ephemeral secrets.
    void clear();

    const Key& localPublic() const { return localPublic_; }

private:
    enum class State { none, initiationSent };

    bool checkMac1(Bytes message, std::size_t macOffset) const;
    void addMacs(std::uint8_t* message, std::size_t size, TimePoint now);
    Mac cookieFor(Bytes source, TimePoint now);

    Key localPrivate_;
    Key localPublic_;
    Key peerPublic_;
    Key presharedKey_;
    Key staticShared_{};
    Key peerMac1Key_;
    Key localMac1Key_;
    Key peerCookieKey_;
    Key localCookieKey_;

    State state_ = State::none;
    Key hash_{};
    Key chainingKey_{};
    Key ephemeralPrivate_{};
    Key remoteEphemeral_{};
    std::uint32_t localIndex_ = 0;
    Mac lastSentMac1_{};
    Mac cookie_{};
    std::optional<TimePoint> cookieReceivedAt_;
    Timestamp greatestTimestamp_{};
    Key cookieSecret_{};
    std::optional<TimePoint> cookieSecretAt_;
};

} // namespace korvel::wg
