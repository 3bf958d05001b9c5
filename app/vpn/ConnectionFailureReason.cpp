/*
 * Sorts a failed attempt in two independent ways: into a reason code for the service, and into
 * whether to retry. Both work by testing the dynamic type of the exception, from specific types to
 * a fallback, and then its kind or code; normalizedFailureReason searches the error's text where
 * those do not settle the reason. The exception_ptr overloads rethrow to recover the object and
 * hand it to the reference overloads. The fallbacks lean towards retrying: an unrecognised failure
 * gives connect_retry and counts as a network failure.
 */
#include "app/vpn/ConnectionFailureReason.h"

#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/http/HTTP.h"
#include "platform/text/Text.h"
#include "shared/models/KorvelAPIError.h"

#include <system_error>

namespace korvel {
namespace {

// The search is case-sensitive and matches inside words, so callers pass lowercased text and the
// needles must be lowercase.
bool containsAny(const std::string& text, std::initializer_list<const char*> needles)
{
    for (const char* needle : needles)
        if (text.find(needle) != std::string::npos)
            return true;
    return false;
}

// The order decides when a text matches several groups: the cause wins over the time-out. "tls
// handshake timed out" gives tls, and "dns timeout" gives dns.
std::string reasonFromText(const std::string& lowercased)
{
    if (containsAny(lowercased, {"dns", "name resolution"}))
        return failureReason::dns;
    if (containsAny(lowercased, {"tls", "ssl", "certificate", "handshake"}))
        return failureReason::tls;
    if (containsAny(lowercased, {"timed out", "timeout", "deadline"}))
        return failureReason::timeout;
    return failureReason::connectRetry;
}

std::string urlErrorReason(const platform::URLError& error)
{
    using platform::URLError;
    switch (error.code()) {
    case URLError::timedOut:
        return failureReason::timeout;
    case URLError::cannotFindHost:
    case URLError::dnsLookupFailed:
        return failureReason::dns;
    case URLError::secureConnectionFailed:
    case URLError::serverCertificateHasBadDate:
    case URLError::serverCertificateUntrusted:
    case URLError::serverCertificateHasUnknownRoot:
    case URLError::serverCertificateNotYetValid:
    case URLError::clientCertificateRejected:
    case URLError::clientCertificateRequired:
        return failureReason::tls;
    default:
        // The domain is part of the searched text, so a needle found in it would decide the reason
        // for every code that reaches this default.
        return reasonFromText(text::lowercased(std::string(URLError::domain) + " " + error.errorDescription()));
    }
}

} // namespace

std::string normalizedFailureReason(const std::exception& error)
{
    if (const auto* controller = dynamic_cast<const VPNControllerError*>(&error)) {
        switch (controller->kind()) {
        case VPNControllerError::Case::connectionInterrupted:
            return failureReason::networkReasserted;
        case VPNControllerError::Case::connectionTimedOut:
            return failureReason::timeout;
        case VPNControllerError::Case::runtimeDiagnosticsUnavailable:
        case VPNControllerError::Case::dataPlaneAuthenticationFailed:
            return failureReason::probeFailed;
        default:
            return reasonFromText(text::lowercased(controller->errorDescription()));
        }
    }
    if (const auto* api = dynamic_cast<const KorvelAPIError*>(&error)) {
        if (api->kind() == KorvelAPIError::Case::requestFailed) {
            // Either sign is enough for capacity: a 503 with any code, or no_available_node with
            // any status. A plain 500 gives connect_retry. customerFacingErrorMessage is stricter
            // and shows its capacity text only when both hold.
            const bool noNode = api->code() == "no_available_node" || api->message() == "no_available_node";
            return api->statusCode() == 503 || noNode ? failureReason::capacity : failureReason::connectRetry;
        }
        return reasonFromText(text::lowercased(api->errorDescription()));
    }
    if (const auto* url = dynamic_cast<const platform::URLError*>(&error))
        return urlErrorReason(*url);
    // The message of a system error comes from the C library in the user's language: only its code counts.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return system->code() == std::errc::timed_out ? failureReason::timeout : failureReason::connectRetry;
    // Tested after the specific types, so one that derives from KorvelError keeps its own mapping
    // above.
    if (const auto* korvel = dynamic_cast<const KorvelError*>(&error))
        return reasonFromText(text::lowercased(korvel->errorDescription()));
    return reasonFromText(text::lowercased(error.what()));
}

std::string normalizedFailureReason(const std::exception_ptr& error)
{
    // std::rethrow_exception requires a non-null pointer, so null has to be answered before the
    // try.
    if (!error)
        return failureReason::connectRetry;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Caught by reference, the exception keeps its dynamic type, which the casts in the other
        // overload depend on.
        return normalizedFailureReason(e);
    } catch (...) {
        return failureReason::connectRetry;
    }
}

bool isNetworkFailure(const std::exception& error)
{
    // Must come before the final return, which would otherwise let a cancelled attempt be retried.
    if (dynamic_cast<const CancellationError*>(&error))
        return false;
    if (const auto* url = dynamic_cast<const platform::URLError*>(&error))
        return url->code() != platform::URLError::cancelled;
    if (const auto* controller = dynamic_cast<const VPNControllerError*>(&error)) {
        // These four kinds are the ones normalizedFailureReason maps without reading text. A newly
        // added kind is not retried until it is listed here.
        switch (controller->kind()) {
        case VPNControllerError::Case::connectionInterrupted:
        case VPNControllerError::Case::connectionTimedOut:
        case VPNControllerError::Case::runtimeDiagnosticsUnavailable:
        case VPNControllerError::Case::dataPlaneAuthenticationFailed:
            return true;
        default:
            return false;
        }
    }
    if (const auto* api = dynamic_cast<const KorvelAPIError*>(&error)) {
        switch (api->kind()) {
        case KorvelAPIError::Case::allEndpointsUnavailable:
            return true;
        case KorvelAPIError::Case::invalidURL:
        case KorvelAPIError::Case::invalidResponse:
            return false;
        case KorvelAPIError::Case::requestFailed: {
            const auto status = api->statusCode();
            // Request time-out, too early, too many requests and server errors may pass with time;
            // other statuses would likely repeat. So 429 and 500 are retried, 404 is not.
            return status == 408 || status == 425 || status == 429 || status > 499;
        }
        }
        return false;
    }
    // Everything not recognised above, such as a std::system_error, is retried.
    return true;
}

bool isNetworkFailure(const std::exception_ptr& error)
{
    if (!error)
        return true;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isNetworkFailure(e);
    } catch (...) {
        return true;
    }
}

} // namespace korvel
