#pragma once

#include "platform/json/Json.h"
#include "platform/types/Bytes.h"
#include "platform/vpn/PacketTunnelProvider.h"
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

// Splits a byte stream into frames.
class FrameReader {
public:
    explicit FrameReader(std::size_t maximumFrameBytes = defaultMaximumFrameBytes) : maximum_(maximumFrameBytes) {}

    // Appends received bytes. False when the stream announced a frame of zero or more than the limit: the
    // connection must end.
    bool append(const char* data, std::size_t size);
    // The next complete body, parsed. Throws DecodingError for a body that is not a JSON object.
    std::optional<JsonValue> next();
    // Bytes of an unfinished frame are waiting.
    bool partial() const { return !buffer_.empty(); }

private:
    std::uint32_t announcedLength();

    std::size_t maximum_;
    std::string buffer_;
    bool broken_ = false;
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

// An error as {"domain", "case", "detail"}: VPN connection and preference errors keep their case; any other
// error becomes domain "other" with its text.
JsonValue encodeError(std::exception_ptr error);
// The error to throw on this side.
std::exception_ptr decodeError(const JsonValue& value);

} // namespace korvel::platform::vpncontrol
