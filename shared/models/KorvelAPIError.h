#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/http/HTTP.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace korvel {

// The error of every service API call.
class KorvelAPIError : public KorvelError {
public:
    enum class Case { requestFailed, invalidURL, invalidResponse, allEndpointsUnavailable };

    static KorvelAPIError requestFailed(std::int64_t statusCode, std::string code, std::string message,
                                        std::optional<double> retryAfterSeconds);
    static KorvelAPIError invalidURL() { return KorvelAPIError(Case::invalidURL); }
    static KorvelAPIError invalidResponse() { return KorvelAPIError(Case::invalidResponse); }
    static KorvelAPIError allEndpointsUnavailable() { return KorvelAPIError(Case::allEndpointsUnavailable); }

    Case kind() const { return case_; }
    // Payload of requestFailed; zero, empty and absent for the other cases.
    std::int64_t statusCode() const { return statusCode_; }
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    std::optional<double> retryAfterSeconds() const { return retryAfterSeconds_; }

    std::string errorDescription() const override;

    bool operator==(const KorvelAPIError& other) const;

    // Used when the service gives no readable error body.
    static constexpr const char* defaultCode = "http_error";
    static constexpr const char* defaultMessage = "The service returned an error.";

private:
    explicit KorvelAPIError(Case c) : case_(c) {}

    Case case_;
    std::int64_t statusCode_ = 0;
    std::string code_;
    std::string message_;
    std::optional<double> retryAfterSeconds_;
};

// Seconds of a numeric "Retry-After" header; the HTTP-date form, negatives, inf and nan give nothing.
std::optional<double> retryAfterSeconds(const platform::HTTPResponse& response);

// The wait before a retry: the service's delay capped at 5 seconds, never below the minimum.
std::uint64_t retryAfterDelayNanoseconds(std::optional<double> retryAfterSeconds, std::uint64_t minimumNanoseconds);

// Whether the service refused the call because the account's plan is not active.
bool isEntitlementInactiveError(const std::exception& error);
bool isEntitlementInactiveError(const std::exception_ptr& error);

} // namespace korvel
