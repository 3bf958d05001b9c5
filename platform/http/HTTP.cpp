/*
 * Handles the header lists of requests and responses and gives URLError its readable text. Lookup,
 * replacement and removal all go through headerNamesEqual(), so they agree on which names are the
 * same. A header list keeps its order and may hold a name more than once: reading gives the first
 * occurrence, while setHeader() and removeHeader() deal with all of them.
 */
#include "platform/http/HTTP.h"

#include <algorithm>

namespace korvel::platform {

bool headerNamesEqual(std::string_view a, std::string_view b)
{
    // Given both ends, std::equal compares lengths as well, so "Accept" does not match
    // "Accept-Language".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Folds only A to Z, so the result does not depend on the locale as std::tolower would.
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

namespace {

// Returns a copy, which stays valid when the list changes. A header present with an empty value
// gives an empty string, not nullopt.
std::optional<std::string> firstHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name)
{
    for (const auto& [key, value] : headers) {
        if (headerNamesEqual(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace

void HTTPRequest::setHeader(std::string_view name, std::string value)
{
    auto first = std::find_if(headers.begin(), headers.end(),
                              [&](const auto& header) { return headerNamesEqual(header.first, name); });
    if (first == headers.end()) {
        headers.emplace_back(std::string(name), std::move(value));
        return;
    }
    // Keeps the position of the first occurrence so the order callers chose stays stable.
    first->second = std::move(value);
    // Drops the later duplicates: setting "accept" on Accept, Host, ACCEPT leaves Accept, Host,
    // with the first entry's spelling of the name kept.
    const auto index = first - headers.begin();
    headers.erase(std::remove_if(headers.begin() + index + 1, headers.end(),
                                 [&](const auto& header) { return headerNamesEqual(header.first, name); }),
                  headers.end());
}

std::optional<std::string> HTTPRequest::header(std::string_view name) const
{
    return firstHeader(headers, name);
}

void HTTPRequest::removeHeader(std::string_view name)
{
    // With no match, remove_if returns the end and nothing is erased.
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& header) { return headerNamesEqual(header.first, name); }),
                  headers.end());
}

std::optional<std::string> HTTPResponse::header(std::string_view name) const
{
    return firstHeader(headers, name);
}

std::string URLError::errorDescription() const
{
    // code_ is a plain int, so a value without its own text here can arrive: -1020 gives "A
    // network error occurred (NSURLErrorDomain -1020)."
    switch (code_) {
    case cancelled:
        return "The request was cancelled.";
    case badURL:
        return "The URL is not valid.";
    case timedOut:
        return "The request timed out.";
    case unsupportedURL:
        return "The URL is not supported.";
    case cannotFindHost:
        return "No server with that host name could be found.";
    case cannotConnectToHost:
        return "Could not connect to the server.";
    case networkConnectionLost:
        return "The network connection was lost.";
    case dnsLookupFailed:
        return "The host name could not be resolved.";
    case httpTooManyRedirects:
        return "There were too many redirects.";
    case notConnectedToInternet:
        return "The Internet connection appears to be offline.";
    case badServerResponse:
        return "The server sent a response that could not be read.";
    case cannotParseResponse:
        return "The response could not be parsed.";
    case dataLengthExceedsMaximum:
        return "The response is larger than allowed.";
    case secureConnectionFailed:
        return "A secure connection to the server could not be made.";
    case serverCertificateHasBadDate:
        return "The server's certificate has expired.";
    case serverCertificateUntrusted:
        return "The server's certificate is not trusted.";
    case serverCertificateHasUnknownRoot:
        return "The server's certificate was signed by an unknown authority.";
    case serverCertificateNotYetValid:
        return "The server's certificate is not yet valid.";
    default:
        return "A network error occurred (" + std::string(domain) + " " + std::to_string(code_) + ").";
    }
}

} // namespace korvel::platform
