// parseJson reads well-formed text with a direct reader and leaves everything else to the general parser. These
// tests hold the two to the same outcome: the same value with the same number kinds, or the same error.
#include "platform/json/Json.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace korvel {
namespace {

// Exact equality: JsonValue's own == takes 1, 1u and 1.0 for one value, and 0.0 for -0.0.
::testing::AssertionResult sameTree(const JsonValue& a, const JsonValue& b, const std::string& at = "$")
{
    // Signed, unsigned and floating numbers are separate types here, so 1 against 1.0 already
    // fails at this point, before any values are compared.
    if (a.type() != b.type())
        return ::testing::AssertionFailure() << "kinds differ at " << at;
    switch (a.type()) {
    case JsonValue::value_t::number_float:
        // Comparing the bits tells -0.0 from 0.0 and notices a difference in the last digit of
        // rounding.
        if (std::bit_cast<std::uint64_t>(a.get<double>()) != std::bit_cast<std::uint64_t>(b.get<double>())) {
            return ::testing::AssertionFailure() << "doubles differ at " << at;
        }
        return ::testing::AssertionSuccess();
    case JsonValue::value_t::array:
        if (a.size() != b.size())
            return ::testing::AssertionFailure() << "lengths differ at " << at;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // The path grows with each level, so a failure deep inside is reported as, for
            // example, "$.n[2]". The first difference found ends the comparison.
            if (auto r = sameTree(a[i], b[i], at + "[" + std::to_string(i) + "]"); !r)
                return r;
        }
        return ::testing::AssertionSuccess();
    case JsonValue::value_t::object: {
        if (a.size() != b.size())
            return ::testing::AssertionFailure() << "member counts differ at " << at;
        // The two iterators move in step, which needs the equal sizes checked above. Keys are
        // compared by position, so the same members in another order count as a difference.
        auto ia = a.begin();
        auto ib = b.begin();
        for (; ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key())
                return ::testing::AssertionFailure() << "member order differs at " << at;
            if (auto r = sameTree(ia.value(), ib.value(), at + "." + ia.key()); !r)
                return r;
        }
        return ::testing::AssertionSuccess();
    }
    default:
        // Strings, booleans, nulls and integers end up here. Their types are known to match, so ==
        // no longer converts between number kinds and is exact.
        return a == b ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "values differ at " << at;
    }
}

// A value is present exactly when parsing succeeded. A parsed JSON null is a present value too, so
// it is not mistaken for a failure.
struct ParseOutcome {
    std::optional<JsonValue> value;
    std::string error;
};

template <class Parse> ParseOutcome outcomeOf(Parse parse, std::string_view text)
{
    try {
        return {parse(text), {}};
    } catch (const DecodingError& e) {
        // Only DecodingError counts as a refusal. Another exception from either parser passes
        // through and fails the test.
        return {std::nullopt, e.errorDescription()};
    }
}

::testing::AssertionResult readsAsTheGeneralParser(std::string_view text)
{
    const ParseOutcome fast = outcomeOf([](std::string_view t) { return parseJson(t); }, text);
    const ParseOutcome general = outcomeOf([](std::string_view t) { return jsondetail::parseJsonGeneral(t); }, text);
    // When only one side accepts the text, the message shows the error of the side that refused
    // it.
    if (fast.value.has_value() != general.value.has_value()) {
        return ::testing::AssertionFailure() << (fast.value ? "only parseJson accepts: "
                                                            : "only the general parser "
                                                              "accepts: ")
                                             << (fast.value ? general.error : fast.error);
    }
    if (!fast.value) {
        // Refusing the same text is not enough: the descriptions must match as well, so callers
        // cannot tell which reader turned the text down.
        if (fast.error != general.error) {
            return ::testing::AssertionFailure() << "errors differ: " << fast.error << " / " << general.error;
        }
        return ::testing::AssertionSuccess();
    }
    return sameTree(*fast.value, *general.value);
}

TEST(JsonFastReader, AgreesWithTheGeneralParserOnEveryForm)
{
    // The table gives no expected results; each text is only required to come out alike from both
    // parsers. Many number cases sit in pairs on either side of an edge: 18446744073709551615 is
    // the largest unsigned 64-bit value and the next one no longer fits, and the same goes for
    // -9223372036854775808 among signed values. The texts with a NUL byte are given an explicit
    // length, because a plain literal would end at the NUL.
    const std::vector<std::string> cases = {
        // Structure and white space.
        "{}", "[]", " \t\r\n[ 1 , {\"a\" : [ ] } ] \n", "{\"a\":{\"b\":{\"c\":[[],[{}]]}}}", "", " ", "[", "{", "]",
        "[1,]", "[,1]", "{,}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]", "{} x", "{}{}", "1 ",
        "\f1", "[1]\v",
        // Literals.
        "true", "false", "null", "tru", "nul", "truex", "[true,false,null]", "true false", "True",
        // Numbers: kinds, range edges, the grammar's corners.
        "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "99999999999999999999999", "1.5", "-1.5", "-0.0", "0.0", "3.0", "1e5", "1E5", "1e+5",
        "1e-5", "0e5", "-0e-0", "1e400", "-1e400", "1e-400", "-1e-400", "4.9e-324", "2.2250738585072014e-308",
        "2.2250738585072011e-308", "1.7976931348623157e308", "1.7976931348623159e308", "0.1", "123456789.987654321",
        "9007199254740993", "9007199254740993.0", "01", "-01", "00", "-", "-a", "1.", ".5", "+1", "1e", "1e+", "1e-",
        "0x1", "1.5e3.2", "1.e3", "--1", "1-", "Infinity", "NaN", "[1e5,-0,2]",
        // Strings: plain, every escape, surrogates, raw UTF-8 and what is not.
        "\"\"", "\"plain\"", "\"a\\\"b\\\\c\\/d\\be\\ff\\ng\\rh\\ti\"", "\"\\u0000\"", "\"\\u0041\\u00e9\\u20AC\"",
        "\"\\uFFFF\"", "\"\\ud83d\\ude00\"", "\"\\uD83D\\uDE00x\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
        "\"\\ud800\\\\u\"", "\"\\ud800x\"", "\"\\ud800\\udbff\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\x\"", "\"\\'\"",
        "\"\\\"", "\"abc", "\"a\tb\"", "\"a\nb\"", "\"\x1f\"", "\"\x7f\"", "\"h\xc3\xa9\"", "\"\xe2\x82\xac\"",
        "\"\xf0\x9f\x98\x80\"", "\"\xf4\x8f\xbf\xbf\"", "\"\xef\xbb\xbf\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xc1\xbf\"",
        "\"\xe0\x80\x80\"", "\"\xe0\x9f\xbf\"", "\"\xed\xa0\x80\"", "\"\xf0\x80\x80\x80\"", "\"\xf4\x90\x80\x80\"",
        "\"\xf5\x80\x80\x80\"", "\"\xe2\x82\"", "\"\xc3\"", "\"\x80\"", "\"ab\xc3\xa9\\n\xe2\x82\xac cd\"",
        "{\"k\\u00e9y\":1,\"k\xc3\xa9y\":2}", "'a'",
        // Repeated keys: first place, last value, nested objects kept apart.
        "{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":{\"x\":1},\"a\":[2]}", "{\"a\":{\"a\":1,\"b\":{\"a\":2}},\"b\":3,\"a\":4}",
        "[{\"a\":1},{\"a\":2,\"a\":{\"a\":3}}]",
        // The byte-order mark and NUL bytes are refused before either reader runs.
        "\xef\xbb\xbf{}", std::string("1\0", 2), std::string("\"a\0\"", 4)};
    for (const auto& text : cases)
        EXPECT_TRUE(readsAsTheGeneralParser(text)) << text;
}

TEST(JsonFastReader, AgreesOnLargeObjectsAndTheNestingLimit)
{
    // Past the size where repeated keys are found through an index.
    std::string large = "{";
    // Each member holds an object that uses the member's own key again, as in "k3":{"k3":3}, so
    // keys of an inner object must not be taken for repeats in the outer one.
    for (int i = 0; i < 100; ++i)
        large += "\"k" + std::to_string(i) + "\":{\"k" + std::to_string(i) + "\":" + std::to_string(i) + "},";
    // Repeats an early, a late and a middle key after all hundred, each with a value of another
    // shape; the new object for "k40" also repeats a key within itself.
    large += "\"k3\":\"three\",\"k99\":[1],\"k40\":{\"k40\":1,\"k40\":2},\"end\":null}";
    EXPECT_TRUE(readsAsTheGeneralParser(large));

    // One level below 512, exactly 512 and one above, so that a limit off by one in either reader
    // shows up.
    for (const std::size_t depth : {511, 512, 513}) {
        EXPECT_TRUE(readsAsTheGeneralParser(std::string(depth, '[') + std::string(depth, ']'))) << depth;
        std::string objects;
        // Opens depth - 1 objects, and the innermost "[]" adds the last level: for 512 that is 511
        // objects and one array. This way the limit is also tested across mixed containers.
        for (std::size_t i = 0; i + 1 < depth; ++i)
            objects += "{\"a\":";
        objects += "[]" + std::string(depth - 1, '}');
        EXPECT_TRUE(readsAsTheGeneralParser(objects)) << depth;
    }
}

// Every truncation and every one-byte change of a document that uses each form.
TEST(JsonFastReader, AgreesOnEveryCutAndOneByteChangeOfADocument)
{
    const std::string document =
        "{\"s\":\"a\\\"\\u00e9\\ud83d\\ude00\xc3\xa9\",\"n\":[0,-1,2.5e-3,18446744073709551615],"
        "\"t\":true,\"f\":false,\"z\":null,\"o\":{\"s\":\"x\",\"s\":\"y\"}}";
    // The unchanged document must parse. If it did not, nearly every comparison below would only
    // set one failure against another.
    ASSERT_TRUE(parseJson(document).is_object());
    // Quotes, brackets, number characters and letters of the literals can turn one form into
    // another; the rest are control characters and bytes that break or begin a UTF-8 sequence.
    const std::string_view replacements = "\"\\{}[],:0-1.eE+uatn \t\x01\x7f\xc3\xa9\xed\xff";
    for (std::size_t i = 0; i <= document.size(); ++i) {
        EXPECT_TRUE(readsAsTheGeneralParser(document.substr(0, i))) << "cut at " << i;
        // At the full length the cut is the whole document, and there is no byte left to remove or
        // change.
        if (i == document.size())
            break;
        std::string removed = document;
        removed.erase(i, 1);
        EXPECT_TRUE(readsAsTheGeneralParser(removed)) << "byte " << i << " removed";
        for (const char c : replacements) {
            std::string changed = document;
            changed[i] = c;
            // The cast prints the byte as a number, as many of these characters would be
            // unreadable in the output; where char is signed, bytes from 0x80 up show as negative,
            // 0xff as -1.
            EXPECT_TRUE(readsAsTheGeneralParser(changed)) << "byte " << i << " as " << static_cast<int>(c);
        }
    }
}

} // namespace
} // namespace korvel
