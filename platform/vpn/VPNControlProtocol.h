#pragma once

#include "platform/json/Json.h"
#include "platform/types/Bytes.h"
#include "platform/vpn/ProviderOptions.h"
#include "platform/vpn/VPNService.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

// The control channel between the application and the tunnel host: a Unix stream socket carrying frames of a
// 4-byte big-endian length and that many bytes of UTF-8 JSON. The first frame of each side is its greeting
// (hello / welcome) with the protocol version; anything malformed ends that connection and nothing else.
namespace korvel::platform::vpncontrol {

inline constexpr std::int64_t protocolVersion = 1;
inline constexpr std::size_t defaultMaximumFrameBytes = 1 << 20;
inline constexpr const char* defaultSocketPath = "/run/korvelvpn/control.sock";

// The frame around a JSON body. Throws std::length_error when the body exceeds the limit.
Bytes frame(const JsonValue& body, std::size_t maximumFrameBytes = defaultMaximumFrameBytes);

// Splits a byte stream into frames. Every header is checked as soon as its four bytes arrive, also behind
// complete frames that still wait to be taken.
class FrameReader {
public:
    explicit FrameReader(std::size_t maximumFrameBytes = defaultMaximumFrameBytes) : maximum_(maximumFrameBytes) {}

    // Appends received bytes. False when the stream announced a frame of zero or more than the limit: the
    // connection must end at once (the reader then holds nothing and takes nothing more).
    bool append(const char* data, std::size_t size);
    // The next complete body, parsed. Throws DecodingError for a body that is not a JSON object.
    std::optional<JsonValue> next();
    // A complete frame waits to be taken.
    bool hasFrame() const { return complete_ > 0; }
    // Bytes of an unfinished frame are waiting.
    bool partial() const { return buffer_.size() > scanned_; }
    // The number of frames whose first byte has arrived: with partial(), it tells the unfinished frame of now
    // from an earlier one.
    std::uint64_t framesStarted() const { return completed_ + (partial() ? 1 : 0); }
    // What the reader holds.
    std::size_t bufferedBytes() const { return buffer_.size() - consumed_; }
    // The bytes that would let the unfinished frame, or the next header, complete.
    std::size_t bytesWanted() const;

private:
    std::uint32_t lengthAt(std::size_t offset) const;

    std::size_t maximum_;
    std::string buffer_;
    // Taken frames end here; complete frames end at scanned_, the unfinished one follows.
    std::size_t consumed_ = 0;
    std::size_t scanned_ = 0;
    std::size_t complete_ = 0;
    std::uint64_t completed_ = 0;
    bool broken_ = false;
};

// Times each unfinished frame from its own first byte: after every append and take, tells whether the frame
// timer is to start afresh, keep running or stop.
class FrameDeadline {
public:
    enum class Action { start, keep, stop };
    Action after(const FrameReader& reader);

private:
    std::uint64_t timed_ = 0;
};

// Start options keep their kinds: each value as {"kind": data|string|integer|double|bool, "value": ...}, data
// in base64.
JsonValue encodeOptions(const ProviderOptions& options);
// Throws DecodingError.
ProviderOptions decodeOptions(const JsonValue& value);

// A stop request's kind as its "replacing" member; a request without it (from an older peer) is a plain stop.
void encodeStopKind(JsonValue& request, TunnelStopKind kind);
// Throws DecodingError for a member that is not a Boolean.
TunnelStopKind decodeStopKind(const JsonValue& request);
// A plain stop that is a pause carries its end as "pausedUntil" (seconds since 1970); none for a plain stop.
void encodePauseEnd(JsonValue& request, std::optional<Date> until);
// Throws DecodingError for a member that is not a finite number.
std::optional<Date> decodePauseEnd(const JsonValue& request);

// An error as {"domain", "case", "detail"}: VPN connection and preference errors keep their case; any other
// error becomes domain "other" with its text.
JsonValue encodeError(std::exception_ptr error);
// The error to throw on this side.
std::exception_ptr decodeError(const JsonValue& value);

} // namespace korvel::platform::vpncontrol
