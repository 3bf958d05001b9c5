/*
 * Splits, checks, resolves and re-forms URL references. Text is cut into raw parts by
 * splitReference and judged by validParts, and only what passes both is stored, so later calls can
 * rely on the stored text being well formed. Accessors split that text anew on each call instead
 * of caching parts, and they decode percent escapes only after the split, so an escaped delimiter
 * cannot move a boundary. Editing methods change a copy of the parts and send it back through
 * fromParts, which validates it again and composes new text, leaving the original URL untouched.
 */
#include "platform/url/URL.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace korvel::platform {

namespace {

// Plain ASCII ranges rather than the C library's tests: the answer does not depend on the locale,
// and a negative char from a non-ASCII byte is simply refused.
bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c)
{
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c)
{
    switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}
bool isPchar(char c)
{
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

// The caller must have checked isHexDigit first: whatever is neither a digit nor a-f is computed
// as upper case. 'B' gives 66 - 65 + 10 = 11.
int hexValue(char c)
{
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c - 'A' + 10;
}

// True when every character passes `allowed` or starts a well-formed %XX escape.
template <class Pred> bool validComponent(std::string_view s, Pred allowed)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the text. "%41" has size 3 and passes at i = 0, while
            // "%4" has size 2 and is refused before s[2] is read.
            if (i + 2 >= s.size()) {
                return false;
            }
            if (!isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
                return false;
            }
            // Steps over the two digits; the loop's own increment steps over the third character
            // of the escape.
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool validScheme(std::string_view s)
{
    if (s.empty() || !isAlpha(s[0])) {
        return false;
    }
    for (char c : s) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// The first ":" divides user from password, so a user may not hold a bare one, but a password may.
bool validUserInfoPart(std::string_view s, bool allowColon)
{
    return validComponent(s, [&](char c) { return isUnreserved(c) || isSubDelim(c) || (allowColon && c == ':'); });
}

bool validRegName(std::string_view s)
{
    return validComponent(s, [](char c) { return isUnreserved(c) || isSubDelim(c); });
}

// The inside of "[...]": an IPv6 address (optionally with a "%25" zone) or an IPvFuture literal.
bool validIPLiteral(std::string_view s)
{
    if (s.empty()) {
        return false;
    }
    if (s[0] == 'v' || s[0] == 'V') {
        const auto dot = s.find('.');
        // Needs a hex digit between "v" and the dot and something after the dot: in "v1.a:b" the
        // dot is at 2, while "v.a:b" has it at 1 and fails.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) {
            return false;
        }
        for (std::size_t i = 1; i < dot; ++i) {
            if (!isHexDigit(s[i])) {
                return false;
            }
        }
        for (char c : s.substr(dot + 1)) {
            if (!isUnreserved(c) && !isSubDelim(c) && c != ':') {
                return false;
            }
        }
        return true;
    }
    std::string_view address = s;
    // The zone is cut off before the address check. "fe80::1%25eth0" leaves "fe80::1" as the
    // address and "eth0" as the zone.
    const auto zone = s.find("%25");
    if (zone != std::string_view::npos) {
        address = s.substr(0, zone);
        const auto zoneId = s.substr(zone + 3);
        if (zoneId.empty() || !validComponent(zoneId, isUnreserved)) {
            return false;
        }
    }
    if (address.size() > 45) {
        return false;
    }
    std::array<unsigned char, 16> buffer{};
    // inet_pton reads a NUL-terminated string, which a view does not promise, so the address is
    // copied first.
    const std::string text(address);
    return ::inet_pton(AF_INET6, text.c_str(), buffer.data()) == 1;
}

bool validPath(std::string_view s)
{
    return validComponent(s, [](char c) { return isPchar(c) || c == '/'; });
}
bool validQueryOrFragment(std::string_view s)
{
    return validComponent(s, [](char c) { return isPchar(c) || c == '/' || c == '?'; });
}

std::string asciiLower(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Cuts the text at its delimiters and leaves the character checks to validParts. It fails by
// itself only on a malformed bracketed host, since brackets are dropped here and could not be
// judged later.
std::optional<URL::Parts> splitReference(std::string_view text)
{
    URL::Parts parts;
    std::string_view rest = text;

    // The colon must come before any other delimiter to end a scheme: "a/b:c" stops at the "/" and
    // has none. A bad scheme such as "1a:" stays in the path, where validParts refuses it for its
    // colon.
    const auto schemeEnd = rest.find_first_of(":/?#");
    if (schemeEnd != std::string_view::npos && rest[schemeEnd] == ':' && validScheme(rest.substr(0, schemeEnd))) {
        parts.scheme = std::string(rest.substr(0, schemeEnd));
        rest.remove_prefix(schemeEnd + 1);
    }

    // The fragment goes first because it may contain "?": "a#b?c" has the fragment "b?c" and no
    // query. The query goes next because it may contain "/", which would otherwise disturb the
    // search for the authority's end.
    const auto fragmentStart = rest.find('#');
    if (fragmentStart != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(fragmentStart + 1));
        rest = rest.substr(0, fragmentStart);
    }
    const auto queryStart = rest.find('?');
    if (queryStart != std::string_view::npos) {
        parts.query = std::string(rest.substr(queryStart + 1));
        rest = rest.substr(0, queryStart);
    }

    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto authorityEnd = rest.find('/');
        std::string_view authority = rest.substr(0, authorityEnd);
        rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);

        // Splitting at the last "@" leaves an earlier bare one in the user or password, where
        // validation refuses it, so it cannot shift the host.
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            // Without a colon the whole text is the user and the password stays absent; "u:@h" has
            // an empty password instead.
            const auto colon = userInfo.find(':');
            parts.user = std::string(userInfo.substr(0, colon));
            if (colon != std::string_view::npos) {
                parts.password = std::string(userInfo.substr(colon + 1));
            }
        }
        if (!authority.empty() && authority[0] == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            parts.host = std::string(authority.substr(1, close - 1));
            if (parts.host->find(':') == std::string::npos) {
                return std::nullopt; // an IP literal always holds a colon; keeps re-forming unambiguous
            }
            // After the bracket only a port may follow, or nothing.
            authority.remove_prefix(close + 1);
            if (!authority.empty()) {
                if (authority[0] != ':') {
                    return std::nullopt;
                }
                parts.port = std::string(authority.substr(1));
            }
        } else {
            // With no colon, substr takes the whole authority as host and the port stays absent;
            // "h:" gives an empty port.
            const auto colon = authority.rfind(':');
            parts.host = std::string(authority.substr(0, colon));
            if (colon != std::string_view::npos) {
                parts.port = std::string(authority.substr(colon + 1));
            }
        }
    }
    parts.path = std::string(rest);
    return parts;
}

// Checks each part's characters and also the combinations, so that composed text splits back into
// the same parts. Everything that becomes a URL passes through here.
bool validParts(const URL::Parts& p)
{
    if (p.scheme && !validScheme(*p.scheme)) {
        return false;
    }
    if (p.host) {
        // A colon marks an IP literal, as the brackets were removed by the split; compose uses the
        // same test to put them back.
        if (p.host->find(':') != std::string::npos) {
            if (!validIPLiteral(*p.host)) {
                return false;
            }
        } else if (!validRegName(*p.host)) {
            return false;
        }
        if (p.user && !validUserInfoPart(*p.user, false)) {
            return false;
        }
        if (p.password && !validUserInfoPart(*p.password, true)) {
            return false;
        }
        if (p.port) {
            // The length limit and the digit check come before stoi, so it sees at most 99999 and
            // cannot throw. An empty port is skipped because stoi would throw on it; 65536 is
            // refused.
            if (p.port->size() > 5) {
                return false;
            }
            for (char c : *p.port) {
                if (!isDigit(c)) {
                    return false;
                }
            }
            if (!p.port->empty() && std::stoi(*p.port) > 65535) {
                return false;
            }
        }
        // Without the slash, host "h" and path "x" would run together as "//hx".
        if (!p.path.empty() && p.path[0] != '/') {
            return false;
        }
    } else {
        // These are written only inside an authority, so without a host compose would silently
        // lose them.
        if (p.user || p.password || p.port) {
            return false;
        }
        // Such a path would be read back as the start of an authority.
        if (p.path.substr(0, 2) == "//") {
            return false;
        }
        // With no scheme before it, "a:b" would be read back as scheme "a". A colon in a later
        // segment, as in "x/a:b", is harmless.
        if (!p.scheme) {
            const auto firstSegment = std::string_view(p.path).substr(0, p.path.find('/'));
            if (firstSegment.find(':') != std::string_view::npos) {
                return false;
            }
        }
    }
    if (p.password && !p.user) {
        return false;
    }
    if (!validPath(p.path)) {
        return false;
    }
    if (p.query && !validQueryOrFragment(*p.query)) {
        return false;
    }
    if (p.fragment && !validQueryOrFragment(*p.fragment)) {
        return false;
    }
    return true;
}

// Expects parts that passed validParts. Present but empty parts still write their delimiter, so
// "a?" does not turn into "a".
std::string compose(const URL::Parts& p)
{
    std::string out;
    if (p.scheme) {
        out += *p.scheme;
        out += ':';
    }
    if (p.host) {
        out += "//";
        if (p.user) {
            out += *p.user;
            if (p.password) {
                out += ':';
                out += *p.password;
            }
            out += '@';
        }
        if (p.host->find(':') != std::string::npos) {
            out += '[' + *p.host + ']';
        } else {
            out += *p.host;
        }
        if (p.port) {
            out += ':';
            out += *p.port;
        }
    }
    out += p.path;
    if (p.query) {
        out += '?';
        out += *p.query;
    }
    if (p.fragment) {
        out += '#';
        out += *p.fragment;
    }
    return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input)
{
    std::string output;
    while (!input.empty()) {
        if (input.substr(0, 3) == "../") {
            input.remove_prefix(3);
        } else if (input.substr(0, 2) == "./") {
            input.remove_prefix(2);
        } else if (input.substr(0, 3) == "/./") {
            // Removes only "/.", keeping the second slash as the start of the next segment.
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.substr(0, 4) == "/../") {
            // Drops "/.." and the last segment already written. For "/b/c/../g" the output "/b/c"
            // shrinks to "/b" and then takes "/g", giving "/b/g". A ".." above the root finds
            // nothing left to remove.
            input.remove_prefix(3);
            const auto slash = output.rfind('/');
            output.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "/..") {
            // A final ".." leaves a slash behind, so "/a/.." becomes "/" rather than an empty
            // path.
            input = "/";
            const auto slash = output.rfind('/');
            output.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search starts past a leading slash; otherwise it would find that slash at 0,
            // move nothing and loop forever.
            const auto next = input.find('/', input[0] == '/' ? 1 : 0);
            output += input.substr(0, next);
            input = next == std::string_view::npos ? std::string_view{} : input.substr(next);
        }
    }
    return output;
}

// Replaces what follows the base's last slash: "/b/c/d" with "g" gives "/b/c/g". A base with a
// host and an empty path gets a "/" first, as a path after an authority must start with one.
std::string mergePaths(const URL::Parts& base, const std::string& reference)
{
    if (base.host && base.path.empty()) {
        return "/" + reference;
    }
    const auto slash = base.path.rfind('/');
    if (slash == std::string::npos) {
        return reference;
    }
    return base.path.substr(0, slash + 1) + reference;
}

// "%" is in none of these sets, so percentEncode escapes it too.
bool allowedBySet(char c, URLCharacterSet set)
{
    switch (set) {
    case URLCharacterSet::urlPathAllowed:
        return isPchar(c) || c == '/';
    case URLCharacterSet::urlQueryAllowed:
    case URLCharacterSet::urlFragmentAllowed:
        return isPchar(c) || c == '/' || c == '?';
    case URLCharacterSet::urlHostAllowed:
        return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '[' || c == ']';
    case URLCharacterSet::urlUserAllowed:
        return isUnreserved(c) || isSubDelim(c);
    case URLCharacterSet::unreserved:
        return isUnreserved(c);
    }
    return false;
}

// Expects raw text. Unless the predicate allows "%", an existing escape is escaped again: "%20"
// becomes "%2520".
template <class Pred> std::string encodeWith(std::string_view s, Pred allowed)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // The unsigned copy keeps the shift and the table index from going negative. Byte 0xC3
        // becomes "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && allowed(c)) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

bool isSegmentChar(char c)
{
    return isPchar(c);
}
// Leaves out the characters with a meaning between items: "&" ends an item, "=" ends a name, and
// "+" is taken for a space by form decoders.
bool isQueryItemChar(char c)
{
    return (isPchar(c) || c == '/' || c == '?') && c != '&' && c != '=' && c != '+';
}

std::string encodeSegment(std::string_view segment)
{
    return encodeWith(segment, isSegmentChar);
}

// Puts exactly one slash between the two when the base path has none at its end. An empty relative
// part therefore adds a trailing slash: "/a" becomes "/a/".
std::string joinPaths(const URL::Parts& base, const std::string& relative)
{
    std::string path = base.path;
    if (path.empty()) {
        return base.host ? "/" + relative : relative;
    }
    if (path.back() == '/') {
        return path + relative;
    }
    return path + "/" + relative;
}

// Lets the editing methods return a plain URL: parts that cannot form one give an empty URL, not
// an error.
URL urlFromValidParts(const URL::Parts& parts)
{
    auto url = URL::fromParts(parts);
    return url ? *url : URL();
}

} // namespace

// Keeps the text exactly as written, including letter case, and comparisons work on that text.
// Empty text is refused here, though the overload with a base accepts it.
std::optional<URL> URL::parse(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    auto parts = splitReference(text);
    if (!parts || !validParts(*parts)) {
        return std::nullopt;
    }
    URL url;
    url.text_ = std::string(text);
    return url;
}

// Takes over from the base what the reference lacks, from the scheme down to the query. Empty text
// resolves to the base without its fragment.
std::optional<URL> URL::parse(std::string_view text, const URL& base)
{
    auto reference = splitReference(text);
    if (!reference || !validParts(*reference)) {
        return std::nullopt;
    }
    const Parts b = base.parts();
    const Parts& r = *reference;
    Parts t;
    if (r.scheme) {
        t = r;
        t.path = removeDotSegments(r.path);
    } else {
        if (r.host) {
            t = r;
            t.path = removeDotSegments(r.path);
        } else {
            if (r.path.empty()) {
                t.path = b.path;
                // Only an absent query takes the base's; a reference of "?" replaces it with an
                // empty one.
                t.query = r.query ? r.query : b.query;
            } else {
                // A rooted path replaces the base's path, another is merged with it. Dot segments
                // go after the merge, so that ".." can climb into the base: "../g" against
                // "/b/c/d" gives "/b/g".
                t.path = removeDotSegments(r.path[0] == '/' ? r.path : mergePaths(b, r.path));
                t.query = r.query;
            }
            t.user = b.user;
            t.password = b.password;
            t.host = b.host;
            t.port = b.port;
        }
        t.scheme = b.scheme;
    }
    // The fragment comes from the reference alone; the base's is never inherited.
    t.fragment = r.fragment;
    // The combined parts have not been checked together yet, so the result may still be nullopt.
    return fromParts(t);
}

URL::Parts URL::parts() const
{
    auto parts = splitReference(text_);
    return parts ? *parts : Parts{};
}

std::optional<URL> URL::fromParts(const Parts& parts)
{
    if (!validParts(parts)) {
        return std::nullopt;
    }
    URL url;
    url.text_ = compose(parts);
    return url;
}

// Lower-casing lets callers compare with a literal such as "https" however the scheme was written.
std::optional<std::string> URL::scheme() const
{
    auto s = parts().scheme;
    if (!s) {
        return std::nullopt;
    }
    return asciiLower(*s);
}

// Decodes before lower-casing, so letters that were written as escapes are folded too: "%41"
// becomes "a".
std::optional<std::string> URL::host() const
{
    auto h = parts().host;
    if (!h) {
        return std::nullopt;
    }
    auto decoded = percentDecode(*h);
    return asciiLower(decoded ? *decoded : *h);
}

std::optional<std::string> URL::percentEncodedHost() const
{
    return parts().host;
}

// An absent port and an empty one, as in "h:", both give nullopt; no default is filled in from the
// scheme.
std::optional<int> URL::port() const
{
    auto p = parts().port;
    if (!p || p->empty()) {
        return std::nullopt;
    }
    // Validation has limited the text to five digits, so the conversion fits an int. Leading zeros
    // are accepted: "0080" gives 80.
    int value = 0;
    std::from_chars(p->data(), p->data() + p->size(), value);
    return value;
}

std::optional<std::string> URL::user() const
{
    auto u = parts().user;
    return u ? percentDecode(*u) : std::nullopt;
}

std::optional<std::string> URL::password() const
{
    auto p = parts().password;
    return p ? percentDecode(*p) : std::nullopt;
}

// Decoding loses the difference between "/" and "%2F"; code that splits the path into segments
// needs percentEncodedPath.
std::string URL::path() const
{
    auto decoded = percentDecode(percentEncodedPath());
    return decoded ? *decoded : std::string();
}

std::string URL::percentEncodedPath() const
{
    return parts().path;
}

std::optional<std::string> URL::query() const
{
    auto q = parts().query;
    return q ? percentDecode(*q) : std::nullopt;
}

std::optional<std::string> URL::percentEncodedQuery() const
{
    return parts().query;
}

std::optional<std::string> URL::fragment() const
{
    auto f = parts().fragment;
    return f ? percentDecode(*f) : std::nullopt;
}

std::optional<std::string> URL::percentEncodedFragment() const
{
    return parts().fragment;
}

// Keeps order, duplicates and empty items: "a=1&&b" gives "a" with "1", an empty name without a
// value, and "b" without a value.
std::vector<URLQueryItem> URL::queryItems() const
{
    std::vector<URLQueryItem> items;
    const auto query = parts().query;
    if (!query || query->empty()) {
        return items;
    }
    std::string_view rest = *query;
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        // Only the first "=" divides, so "a=b=c" has the value "b=c". Splitting comes before
        // decoding, so "%26" and "%3D" stay inside their item.
        const auto eq = item.find('=');
        URLQueryItem decoded;
        decoded.name = percentDecode(item.substr(0, eq)).value_or(std::string());
        if (eq != std::string_view::npos) {
            decoded.value = percentDecode(item.substr(eq + 1)).value_or(std::string());
        }
        items.push_back(std::move(decoded));
        if (amp == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(amp + 1);
    }
    return items;
}

bool URL::hasAuthority() const
{
    return parts().host.has_value();
}

URL URL::appendingPathComponent(std::string_view component) const
{
    Parts p = parts();
    // Encoding as a segment turns "/" into "%2F", so the component cannot add levels to the path.
    std::string segment = encodeSegment(component);
    if (!p.scheme && !p.host && p.path.empty()) {
        // A first segment with ":" would read as a scheme.
        segment = encodeWith(component, [](char c) { return isSegmentChar(c) && c != ':'; });
    }
    p.path = joinPaths(p, segment);
    return urlFromValidParts(p);
}

// Encodes piece by piece so the slashes survive. A leading slash does not replace the existing
// path; it only joins.
URL URL::appendingPath(std::string_view path) const
{
    Parts p = parts();
    std::string encoded;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        // On the last piece slash is npos, so the length is far too large and substr cuts it at
        // the end of the text.
        encoded += encodeWith(path.substr(start, slash - start), isSegmentChar);
        if (slash == std::string_view::npos) {
            break;
        }
        encoded += '/';
        start = slash + 1;
    }
    // Avoids a doubled slash: "/a/" with "/b" drops one and gives "/a/b". When the path has no
    // final slash, the one being appended serves as the separator.
    if (!encoded.empty() && encoded[0] == '/' && !p.path.empty() && p.path.back() == '/') {
        encoded.erase(0, 1);
    } else if (!encoded.empty() && encoded[0] == '/') {
        p.path += encoded;
        return urlFromValidParts(p);
    }
    p.path = joinPaths(p, encoded);
    return urlFromValidParts(p);
}

URL URL::withQueryItems(const std::vector<URLQueryItem>& items) const
{
    Parts p = parts();
    if (items.empty()) {
        p.query.reset();
        return urlFromValidParts(p);
    }
    std::string query;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (i > 0) {
            query += '&';
        }
        query += encodeWith(item.name, isQueryItemChar);
        // A present but empty value still writes "=", so queryItems gives back the same items.
        if (item.value) {
            query += '=';
            query += encodeWith(*item.value, isQueryItemChar);
        }
    }
    p.query = std::move(query);
    return urlFromValidParts(p);
}

// Takes unescaped text. An empty string leaves a bare "#", while nullopt removes the fragment.
URL URL::withFragment(std::optional<std::string> fragment) const
{
    Parts p = parts();
    if (fragment) {
        p.fragment = percentEncode(*fragment, URLCharacterSet::urlFragmentAllowed);
    } else {
        p.fragment.reset();
    }
    return urlFromValidParts(p);
}

// The result keeps its final slash: "/a/b" and "/a/b/" both give "/a/". Query and fragment are
// left as they are.
URL URL::deletingLastPathComponent() const
{
    Parts p = parts();
    std::string path = p.path;
    // Without this, the last slash of "/a/b/" would be the one found below and nothing would be
    // removed.
    if (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        // Built, not assigned from a literal: GCC 12 at -O3 warns falsely on that assignment's copy.
        p.path = std::string(p.host ? 1 : 0, '/');
    } else {
        p.path = path.substr(0, slash + 1);
    }
    return urlFromValidParts(p);
}

std::string percentEncode(std::string_view s, URLCharacterSet allowed)
{
    return encodeWith(s, [allowed](char c) { return allowedBySet(c, allowed); });
}

// Non-ASCII bytes are escaped even if listed. Listing "%" lets it through unchanged, so text that
// already holds escapes is not escaped twice.
std::string percentEncode(std::string_view s, std::string_view allowedAsciiCharacters)
{
    return encodeWith(
        s, [allowedAsciiCharacters](char c) { return allowedAsciiCharacters.find(c) != std::string_view::npos; });
}

// One bad escape makes the whole result nullopt, never a partly decoded string. The result is raw
// bytes and need not be valid UTF-8; "+" stays "+".
std::optional<std::string> percentDecode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) {
            return std::nullopt;
        }
        if (!isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
            return std::nullopt;
        }
        // "%2F" gives 2 * 16 + 15 = 47, the "/" character. The decoded byte is not scanned again,
        // so "%2541" yields "%41".
        out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
        i += 2;
    }
    return out;
}

} // namespace korvel::platform
