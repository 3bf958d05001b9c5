/*
 * Holds the timing limits, message sizes and little-endian helpers that the tunnel shares with its
 * replay window. The helpers work byte by byte, so neither alignment nor host byte order matters.
 * They check no length: the caller must supply 4 or 8 bytes.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvel::wg {

using Duration = std::chrono::milliseconds;
using std::chrono::seconds;

// Timers and limits of the protocol.
inline constexpr std::uint64_t rekeyAfterMessages = std::uint64_t(1) << 60;
// Senders take counters with an atomic add before comparing, so the gap of 8192 keeps adds made
// just past the limit from wrapping to zero.
inline constexpr std::uint64_t rejectAfterMessages = ~std::uint64_t(0) - (std::uint64_t(1) << 13);
inline constexpr Duration rekeyAfterTime = seconds(120);
inline constexpr Duration rejectAfterTime = seconds(180);
inline constexpr Duration rekeyAttemptTime = seconds(90);
inline constexpr Duration rekeyTimeout = seconds(5);
inline constexpr Duration keepaliveTimeout = seconds(10);
inline constexpr Duration cookieRefreshTime = seconds(120);
inline constexpr Duration initiationMinimumInterval = Duration(20);
// Exclusive bound: a retransmission waits 5000 to 5333 ms.
inline constexpr int rekeyTimeoutJitterMs = 334;

enum class MessageType : std::uint8_t { initiation = 1, response = 2, cookieReply = 3, transport = 4 };

inline constexpr std::size_t initiationSize = 148;
inline constexpr std::size_t responseSize = 92;
inline constexpr std::size_t cookieReplySize = 64;
inline constexpr std::size_t transportHeaderSize = 16;
// Header plus authentication tag, 32 bytes: a message of exactly this size is a keepalive.
inline constexpr std::size_t transportMinimumSize = transportHeaderSize + 16;
inline constexpr std::size_t paddingMultiple = 16;

inline void putLE32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void putLE64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t getLE32(const std::uint8_t* p)
{
    std::uint32_t v = 0;
    // Highest byte first, so p[0] ends lowest: 01 02 00 00 gives 513.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline std::uint64_t getLE64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace korvel::wg

namespace korvel::wg {
using TimePoint = std::chrono::steady_clock::time_point;
}
