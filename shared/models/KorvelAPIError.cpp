/*
 * Builds and describes service errors, and works out from them how long to wait and whether the
 * entitlement has lapsed.
 */
#include "shared/models/KorvelAPIError.h"

#include "platform/text/Text.h"

#include <cmath>

namespace korvel {

KorvelAPIError KorvelAPIError::requestFailed(std::int64_t statusCode, std::string code, std::string message,
                                             std::optional<double> retryAfterSeconds)
{
    KorvelAPIError error(Case::requestFailed);
    error.statusCode_ = statusCode;
    error.code_ = std::move(code);
    error.message_ = std::move(message);
    error.retryAfterSeconds_ = retryAfterSeconds;
    return error;
}

std::string KorvelAPIError::errorDescription() const
{
    switch (case_) {
    case Case::requestFailed:
        return message_;
    case Case::invalidURL:
        return "The service URL is not configured correctly.";
    case Case::invalidResponse:
        return "The service returned an unexpected response.";
    case Case::allEndpointsUnavailable:
        return "The service is not available right now.";
    }
    return {};
}

bool KorvelAPIError::operator==(const KorvelAPIError& other) const
{
    return case_ == other.case_ && statusCode_ == other.statusCode_ && code_ == other.code_ &&
           message_ == other.message_ && retryAfterSeconds_ == other.retryAfterSeconds_;
}

std::optional<double> retryAfterSeconds(const platform::HTTPResponse& response)
{
    auto value = response.header("Retry-After");
    if (!value)
        return std::nullopt;
    auto seconds = text::parseDouble(text::trimmingWhitespaceAndNewlines(*value));
    // Infinite, NaN and negative numbers count as no header at all; zero is let through and
    // handled by retryAfterDelayNanoseconds.
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0)
        return std::nullopt;
    return seconds;
}

std::uint64_t retryAfterDelayNanoseconds(std::optional<double> retryAfterSeconds, std::uint64_t minimumNanoseconds)
{
    if (!retryAfterSeconds || !std::isfinite(*retryAfterSeconds) || !(*retryAfterSeconds > 0)) {
        return minimumNanoseconds;
    }
    // Capping before the conversion keeps the product within the integer's range. A wait of 0.25
    // gives 250,000,000 and one of 60 gives 5,000,000,000.
    double seconds = std::min(*retryAfterSeconds, 5.0);
    auto nanoseconds = static_cast<std::uint64_t>(std::ceil(seconds * 1'000'000'000.0));
    // The minimum is applied after the cap, so a minimum above five seconds wins.
    return std::max(nanoseconds, minimumNanoseconds);
}

// Any one of three signs is enough, but only on a requestFailed error: status 402, the error code,
// or the exact message text.
bool isEntitlementInactiveError(const std::exception& error)
{
    const auto* api = dynamic_cast<const KorvelAPIError*>(&error);
    if (!api || api->kind() != KorvelAPIError::Case::requestFailed)
        return false;
    if (api->statusCode() == 402)
        return true;
    if (api->code() == "EntitlementInactiveError")
        return true;
    return api->message() == "entitlement_inactive";
}

bool isEntitlementInactiveError(const std::exception_ptr& error)
{
    // Rethrowing a null exception_ptr is undefined, so it is answered first.
    if (!error)
        return false;
    try {
        // An exception_ptr cannot be inspected directly; rethrowing it gives a reference whose
        // dynamic type the other overload can test.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isEntitlementInactiveError(e);
    } catch (...) {
        return false;
    }
}

} // namespace korvel
