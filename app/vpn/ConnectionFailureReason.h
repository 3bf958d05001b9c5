#pragma once

#include <exception>
#include <string>

namespace korvel {

// Short codes for why a tunnel attempt failed; sent to the service in the network profile and the tunnel
// signal.
namespace failureReason {
inline constexpr const char* networkReasserted = "network_reasserted";
inline constexpr const char* timeout = "timeout";
inline constexpr const char* probeFailed = "probe_failed";
inline constexpr const char* capacity = "capacity";
inline constexpr const char* connectRetry = "connect_retry";
inline constexpr const char* dns = "dns";
inline constexpr const char* tls = "tls";
} // namespace failureReason

// The reason code of a failed attempt, one of the seven above. Only error kinds, codes and the system's own
// fixed English texts are read, never a text that depends on the user's language or one the service sent, so
// the same failure always gives the same code.
std::string normalizedFailureReason(const std::exception& error);
std::string normalizedFailureReason(const std::exception_ptr& error);

// Whether a failed attempt is worth another try after a delay. Cancellation never is.
bool isNetworkFailure(const std::exception& error);
bool isNetworkFailure(const std::exception_ptr& error);

} // namespace korvel
