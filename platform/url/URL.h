#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform {

struct URLQueryItem {
    std::string name;
    std::optional<std::string> value; // nullopt: "name" without "="
    bool operator==(const URLQueryItem&) const = default;
};

// An RFC 3986 URL. Components are kept as written (percent-encoded); an absent query or fragment stays
// apart from an empty one ("a?" has an empty query, "a" none).
class URL {
public:
    URL() = default;
    // nullopt when the text is not a valid URL reference (spaces, bad percent escapes, bad port, ...).
    static std::optional<URL> parse(std::string_view text);
    // Relative resolution (RFC 3986 section 5) against a base.
    static std::optional<URL> parse(std::string_view text, const URL& base);

    const std::string& absoluteString() const { return text_; }
    std::optional<std::string> scheme() const; // lower-cased
    std::optional<std::string> host() const;   // without brackets for IPv6, percent-decoded, lower-cased
    std::optional<int> port() const;
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    std::string path() const; // percent-decoded
    std::string percentEncodedPath() const;
    std::optional<std::string> query() const; // percent-decoded
    std::optional<std::string> percentEncodedQuery() const;
    std::optional<std::string> fragment() const;
    std::vector<URLQueryItem> queryItems() const; // decoded; "+" is not a space
    bool hasAuthority() const;
    bool isFileURL() const { return scheme() == "file"; }

    // Appends one path component, percent-encoding anything outside the path-segment set; a "/" in the
    // component is encoded as "%2F". A component of "." or ".." stays a dot segment (escaping cannot change
    // that: "%2E" is "."), so callers validate identifiers before they append them.
    URL appendingPathComponent(std::string_view component) const;
    // Appends a relative path ("v1/tunnel/config"), keeping its "/" separators; other characters outside
    // the path set are percent-encoded.
    URL appendingPath(std::string_view path) const;
    // Replaces the query with the items, percent-encoded for a query component (also "&", "=", "+").
    // An empty list removes the query.
    URL withQueryItems(const std::vector<URLQueryItem>& items) const;
    URL withFragment(std::optional<std::string> fragment) const;
    URL deletingLastPathComponent() const;

    auto operator<=>(const URL& other) const { return text_ <=> other.text_; }
    bool operator==(const URL& other) const { return text_ == other.text_; }

    // The components as written (percent-encoded). An authority is present exactly when host is; an IP
    // literal's host is kept without its brackets.
    struct Parts {
        std::optional<std::string> scheme;
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::optional<std::string> host;
        std::optional<std::string> port; // digits as written; "" for "host:"
        std::string path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
        bool operator==(const Parts&) const = default;
    };
    Parts parts() const;
    // Forms a URL again from components; nullopt when they cannot form one (bad characters, a port
    // without a host, a relative path after an authority, ...).
    static std::optional<URL> fromParts(const Parts& parts);

    std::optional<std::string> percentEncodedHost() const; // as written, without brackets
    std::optional<std::string> percentEncodedFragment() const;

private:
    std::string text_;
};

// Characters left unescaped by percentEncode; everything else (and every non-ASCII byte) is escaped as
// %XX with upper-case hex.
enum class URLCharacterSet {
    urlPathAllowed,
    urlQueryAllowed,
    urlFragmentAllowed,
    urlHostAllowed,
    urlUserAllowed,
    unreserved
};
std::string percentEncode(std::string_view s, URLCharacterSet allowed);
std::string percentEncode(std::string_view s, std::string_view allowedAsciiCharacters);
std::optional<std::string> percentDecode(std::string_view s);

} // namespace korvel::platform
