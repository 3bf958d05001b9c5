/*
 * Pins down how URL text is split, rebuilt, resolved, extended and percent-encoded. Most tests are
 * tables of input and expected text run through one loop, and failures name the row. Two
 * distinctions run through them: an absent component differs from an empty one, and encoded text
 * differs from decoded text. Parsing and forming from parts give an empty optional for bad input,
 * while the appending and with-style calls return a new URL.
 */
#include "platform/url/URL.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {
namespace {

using std::nullopt;
using OptString = std::optional<std::string>;

// One input and what each accessor must return. A nullopt means the component is absent; an empty
// string means its delimiter was there with nothing after it. User, password and fragment are
// expected decoded, path and query still encoded.
struct ComponentCase {
    std::string text;
    OptString scheme;
    OptString host;
    std::optional<int> port;
    OptString user;
    OptString password;
    std::string encodedPath;
    OptString encodedQuery;
    OptString fragment;
};

TEST(URLParse, ComponentsKeepAbsentApartFromEmpty)
{
    const std::vector<ComponentCase> cases = {
        {"https://api.example.com", "https", "api.example.com", nullopt, nullopt, nullopt, "", nullopt, nullopt},
        {"https://api.example.com/", "https", "api.example.com", nullopt, nullopt, nullopt, "/", nullopt, nullopt},
        {"https://h/a?", "https", "h", nullopt, nullopt, nullopt, "/a", "", nullopt},
        {"https://h/a#", "https", "h", nullopt, nullopt, nullopt, "/a", nullopt, ""},
        {"https://h/a?#", "https", "h", nullopt, nullopt, nullopt, "/a", "", ""},
        {"https://h/a?x=1#f", "https", "h", nullopt, nullopt, nullopt, "/a", "x=1", "f"},
        {"https://[::1]:8443/v1", "https", "::1", 8443, nullopt, nullopt, "/v1", nullopt, nullopt},
        {"https://[2001:DB8::1]", "https", "2001:db8::1", nullopt, nullopt, nullopt, "", nullopt, nullopt},
        {"HTTPS://Us%40r:Pa:ss@Example.COM:443/p%2Fq?a=%20#x%20y", "https", "example.com", 443, "Us@r", "Pa:ss",
         "/p%2Fq", "a=%20", "x y"},
        {"https://u@h", "https", "h", nullopt, "u", nullopt, "", nullopt, nullopt},
        {"https://h:/x", "https", "h", nullopt, nullopt, nullopt, "/x", nullopt, nullopt},
        {"https://h?q", "https", "h", nullopt, nullopt, nullopt, "", "q", nullopt},
        {"https://h/a?b?c/d", "https", "h", nullopt, nullopt, nullopt, "/a", "b?c/d", nullopt},
        {"file:///etc/hosts", "file", "", nullopt, nullopt, nullopt, "/etc/hosts", nullopt, nullopt},
        {"mailto:a@b.example", "mailto", nullopt, nullopt, nullopt, nullopt, "a@b.example", nullopt, nullopt},
        {"v1/tunnel/config?x", nullopt, nullopt, nullopt, nullopt, nullopt, "v1/tunnel/config", "x", nullopt},
        {"//h:8080", nullopt, "h", 8080, nullopt, nullopt, "", nullopt, nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = URL::parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        // An empty host still counts as an authority, so the file row expects true and the mailto
        // row false.
        EXPECT_EQ(url->hasAuthority(), c.host.has_value());
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->user(), c.user);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->percentEncodedPath(), c.encodedPath);
        EXPECT_EQ(url->percentEncodedQuery(), c.encodedQuery);
        EXPECT_EQ(url->fragment(), c.fragment);
        // Re-forming from the components gives the same text.
        const auto reformed = URL::fromParts(url->parts());
        ASSERT_TRUE(reformed.has_value());
        // The parts must therefore keep details the accessors hide, such as capital letters in the
        // scheme or the colon before an empty port.
        EXPECT_EQ(reformed->absoluteString(), c.text);
    }
}

TEST(URLParse, DecodedAccessors)
{
    const auto url = URL::parse("https://h/a%20b/%C3%A9?q=%26x#%7E");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), "/a b/\xC3\xA9");
    // Decoding the whole query loses structure: "%26" becomes a plain ampersand that looks like a
    // separator. Splitting into items has to start from the encoded query.
    EXPECT_EQ(url->query(), "q=&x");
    EXPECT_EQ(url->fragment(), "~");
    EXPECT_EQ(url->percentEncodedFragment(), "%7E");
    EXPECT_TRUE(URL::parse("file:///tmp/x")->isFileURL());
}

TEST(URLParse, RejectsMalformedText)
{
    // Covers raw characters that must be escaped, broken escapes, ports that are not numbers or
    // exceed 65535, and malformed bracketed hosts. "1a:b" fails both ways: a scheme cannot start
    // with a digit, and the first segment of a relative path cannot contain a colon.
    const std::vector<std::string> invalid = {
        "",
        "https://h/a b",
        "https://h/%zz",
        "https://h/%4",
        "https://h:99999/",
        "https://h:8a/",
        "https://h:-1/",
        "http://[::1/",
        "http://[zz::1]/",
        "http://[::1]x/",
        "http://a:b:c/",
        "1a:b",
        "https://h/\xC3\xA9",
        "https://h/a\"b",
        "https://h/a<b>",
        "https://h/a\\b",
        "https://h/a#b#c",
        "https://h/a{b}",
        "https://us er@h/",
    };
    for (const auto& text : invalid) {
        EXPECT_FALSE(URL::parse(text).has_value()) << text;
    }
}

TEST(URLParts, FromPartsRefusesComponentsThatCannotFormAURL)
{
    URL::Parts portWithoutHost;
    portWithoutHost.scheme = "https";
    // The port is text here, unlike the number the accessor returns, which leaves room for an
    // empty port.
    portWithoutHost.port = "443";
    EXPECT_FALSE(URL::fromParts(portWithoutHost));

    URL::Parts relativePathAfterAuthority;
    relativePathAfterAuthority.scheme = "https";
    relativePathAfterAuthority.host = "h";
    relativePathAfterAuthority.path = "a";
    EXPECT_FALSE(URL::fromParts(relativePathAfterAuthority));

    URL::Parts doubleSlashWithoutAuthority;
    doubleSlashWithoutAuthority.scheme = "https";
    doubleSlashWithoutAuthority.path = "//x";
    EXPECT_FALSE(URL::fromParts(doubleSlashWithoutAuthority));

    URL::Parts passwordWithoutUser;
    passwordWithoutUser.scheme = "https";
    passwordWithoutUser.host = "h";
    passwordWithoutUser.password = "p";
    EXPECT_FALSE(URL::fromParts(passwordWithoutUser));

    // Parts are taken as already encoded: a raw space is refused, not escaped.
    URL::Parts rawSpace;
    rawSpace.scheme = "https";
    rawSpace.host = "h";
    rawSpace.path = "/a b";
    EXPECT_FALSE(URL::fromParts(rawSpace));

    // The executor's rewrite: endpoint scheme and host, no user, password or fragment.
    auto parts = URL::parse("http://u:p@old.example:8080/v1/x?y=1#frag")->parts();
    parts.scheme = "https";
    // The host is given without brackets, and forming the URL adds them, as the expected text
    // shows.
    parts.host = "::1";
    parts.port.reset();
    parts.user.reset();
    parts.password.reset();
    parts.fragment.reset();
    EXPECT_EQ(URL::fromParts(parts)->absoluteString(), "https://[::1]/v1/x?y=1");
}

// RFC 3986 section 5.4.
TEST(URLResolution, ReferenceExamples)
{
    // A relative path replaces what follows the last slash of the base path, then dot segments are
    // removed: "../g" against "/b/c/d;p" gives "/b/c/../g" and so "/b/g". Surplus ".." steps stop
    // at the root, so "../../../g" gives "/g". Dots in a query or fragment are left alone, as in
    // "g?y/./x".
    const auto base = *URL::parse("http://a/b/c/d;p?q");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
    };
    for (const auto& [reference, expected] : cases) {
        const auto resolved = URL::parse(reference, base);
        ASSERT_TRUE(resolved.has_value()) << reference;
        EXPECT_EQ(resolved->absoluteString(), expected) << reference;
    }
}

TEST(URLResolution, AgainstAnEndpointWithoutPathAndWithInvalidReference)
{
    const auto endpoint = *URL::parse("https://api.example.com");
    // The base path is empty, so there is no last slash to merge at; a slash must be supplied, or
    // the text would run on from the host.
    EXPECT_EQ(URL::parse("v1/status", endpoint)->absoluteString(), "https://api.example.com/v1/status");
    EXPECT_EQ(URL::parse("/v1/status?x=1", endpoint)->absoluteString(), "https://api.example.com/v1/status?x=1");
    // A lone question mark is a present but empty query, so it stays in the result, and the empty
    // path stays empty.
    EXPECT_EQ(URL::parse("?", endpoint)->absoluteString(), "https://api.example.com?");
    EXPECT_FALSE(URL::parse("v1/a b", endpoint));
}

TEST(URLAppending, PathComponentIsEncodedAsOneSegment)
{
    // The component is raw text: its slash, question mark, hash and percent sign are all escaped,
    // so "a/b?c#d" stays one segment. An already encoded component would be encoded twice. Exactly
    // one slash joins base and component, whether or not the base ends in one, and an existing
    // query and fragment stay behind the longer path.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"https://h", "x", "https://h/x"},
        {"https://h/", "x", "https://h/x"},
        {"https://h/api", "x", "https://h/api/x"},
        {"https://h/api/", "a/b?c#d", "https://h/api/a%2Fb%3Fc%23d"},
        {"https://h/api", "a b%", "https://h/api/a%20b%25"},
        {"https://h/api", "a..b", "https://h/api/a..b"},
        {"https://h/api", "\xC3\xA9:@!", "https://h/api/%C3%A9:@!"},
        {"https://h/a?q=1#f", "b", "https://h/a/b?q=1#f"},
        {"https://[::1]:8443", "x", "https://[::1]:8443/x"},
    };
    for (const auto& [base, component, expected] : cases) {
        EXPECT_EQ(URL::parse(base)->appendingPathComponent(component).absoluteString(), expected) << component;
    }
}

TEST(URLAppending, RelativePathKeepsItsSeparators)
{
    EXPECT_EQ(URL::parse("https://h")->appendingPath("v1/tunnel/config").absoluteString(),
              "https://h/v1/tunnel/config");
    // A slash on both sides of the join must collapse into one, or the path would gain an empty
    // segment.
    EXPECT_EQ(URL::parse("https://h/")->appendingPath("/v1/x").absoluteString(), "https://h/v1/x");
    EXPECT_EQ(URL::parse("https://h/base")->appendingPath("v1/a b?").absoluteString(), "https://h/base/v1/a%20b%3F");
    // A trailing slash is not a component of its own, so "/a/b/" and "/a/b" both lose "b" and end
    // as "/a/".
    EXPECT_EQ(URL::parse("https://h/a/b/")->deletingLastPathComponent().absoluteString(), "https://h/a/");
    EXPECT_EQ(URL::parse("https://h/a/b")->deletingLastPathComponent().absoluteString(), "https://h/a/");
}

TEST(URLQueryItems, DecodingKeepsPlusAndAbsentValues)
{
    // Items are split at the separators before decoding, which is how "e=%26%3D" yields the value
    // "&=". A name without an equals sign has no value, one with nothing after it has an empty
    // value, and a plus stays a plus.
    const auto url = URL::parse("https://h/?a=1&b&c=&d=x%20y+z&e=%26%3D&=v");
    const std::vector<URLQueryItem> expected = {
        {"a", "1"}, {"b", nullopt}, {"c", ""}, {"d", "x y+z"}, {"e", "&="}, {"", "v"},
    };
    EXPECT_EQ(url->queryItems(), expected);
    // An empty query gives no items, not one item with an empty name.
    EXPECT_TRUE(URL::parse("https://h/?")->queryItems().empty());
    EXPECT_TRUE(URL::parse("https://h/")->queryItems().empty());
}

TEST(URLQueryItems, EncodingEscapesSeparatorsAndRoundTrips)
{
    const std::vector<URLQueryItem> items = {{"q", "a&b=c+d"}, {"flag", nullopt}, {"\xC3\xA9", "x y/?"}};
    // The new items replace the whole old query, so "old=1" is gone, while the path and fragment
    // stay.
    const auto url = URL::parse("https://h/p?old=1#f")->withQueryItems(items);
    // The plus is escaped as well, so a reader that takes plus for a space still gets the right
    // value. Slash and question mark are legal in a query and stay raw.
    EXPECT_EQ(url.absoluteString(), "https://h/p?q=a%26b%3Dc%2Bd&flag&%C3%A9=x%20y/?#f");
    EXPECT_EQ(url.queryItems(), items);
    // An empty list removes the query together with its question mark, instead of leaving an empty
    // one.
    EXPECT_EQ(url.withQueryItems({}).absoluteString(), "https://h/p#f");
    // The fragment is passed as raw text and encoded here; nullopt removes it along with the hash.
    EXPECT_EQ(url.withFragment(nullopt).withFragment("a b").absoluteString(),
              "https://h/p?q=a%26b%3Dc%2Bd&flag&%C3%A9=x%20y/?#a%20b");
}

TEST(URLPercentEncoding, CharacterSets)
{
    // One input goes through each set so that the differences stand out. The path set escapes the
    // question mark, which would start a query; the query set lets it through. The host set keeps
    // brackets and colon for IPv6 literals, and the user set escapes the colon because it
    // separates user from password.
    const std::string input = "a-._~!$&'()*+,;=:@/?#[] %\xC3\xA9";
    EXPECT_EQ(percentEncode(input, URLCharacterSet::unreserved),
              "a-._~%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40%2F%3F%23%5B%5D%20%25%C3%A9");
    EXPECT_EQ(percentEncode(input, URLCharacterSet::urlPathAllowed), "a-._~!$&'()*+,;=:@/%3F%23%5B%5D%20%25%C3%A9");
    EXPECT_EQ(percentEncode(input, URLCharacterSet::urlQueryAllowed), "a-._~!$&'()*+,;=:@/?%23%5B%5D%20%25%C3%A9");
    EXPECT_EQ(percentEncode(input, URLCharacterSet::urlHostAllowed), "a-._~!$&'()*+,;=:%40%2F%3F%23[]%20%25%C3%A9");
    EXPECT_EQ(percentEncode(input, URLCharacterSet::urlUserAllowed),
              "a-._~!$&'()*+,;=%3A%40%2F%3F%23%5B%5D%20%25%C3%A9");
    // A plain string can serve as the allowed set, and then even the letter c is escaped, to
    // "%63".
    EXPECT_EQ(percentEncode("ab c", "ab"), "ab%20%63");
    // The explicit length is needed because a plain literal would end at the null byte. Small
    // values keep two digits, as in "%00".
    EXPECT_EQ(percentEncode(std::string("\x00\x7F", 2), URLCharacterSet::unreserved), "%00%7F");
}

TEST(URLPercentEncoding, DecodingRefusesBrokenEscapes)
{
    // Hex digits are accepted in either case.
    EXPECT_EQ(percentDecode("a%20b%2f%2F"), "a b//");
    EXPECT_EQ(percentDecode("+"), "+");
    EXPECT_EQ(percentDecode("%"), nullopt);
    EXPECT_EQ(percentDecode("%2"), nullopt);
    EXPECT_EQ(percentDecode("%G0"), nullopt);
    // Empty input is valid and decodes to an empty string, which callers must keep apart from the
    // nullopt that marks a broken escape.
    EXPECT_EQ(percentDecode(""), "");
}

} // namespace
} // namespace korvel::platform
