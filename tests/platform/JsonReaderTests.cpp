/*
 * Checks the JSON layer from text to typed value and back: strict parsing, decoding into C++ types
 * with the right kind of error, and writing objects through a builder. Bad input is run inside
 * decodingErrorOf, which turns the thrown DecodingError into a value whose kind and coding path
 * are then compared. A few small nested structs give those paths something to pass through. The
 * cases share no mutable state, so they can run in any order.
 */
#include "platform/json/Json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace korvel {
namespace {

// Runs the action and hands back a copy of the DecodingError it throws, so that a test can look at
// its kind and path after the stack has unwound. Exceptions of other types are not caught and fail
// the test that raised them.
DecodingError decodingErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const DecodingError& e) {
        return e;
    }
    // Reached only when the action returned normally. The failure has to be recorded here, because
    // the function must still return something and the dataCorrupted placeholder below would
    // satisfy many callers' check of the kind.
    ADD_FAILURE() << "no DecodingError thrown";
    return DecodingError(DecodingError::Case::dataCorrupted, "<none>", "");
}

TEST(JsonParse, RefusesAnythingButOneStrictJsonText)
{
    // The last three texts contain a NUL byte, so they are built with an explicit length. A plain
    // literal "1\0" converted to std::string would end at the NUL and become the valid text 1, and
    // the case would no longer test anything.
    const std::vector<std::string> invalid = {
        "",
        "   ",
        "{} x",
        "{}{}",
        "[1,]",
        "{\"a\":1,}",
        "// note\n1",
        "/* note */ 1",
        "'a'",
        "NaN",
        "01",
        "1.",
        ".5",
        "+1",
        "\"a\tb\"",           // raw control character
        "\"\\ud800\"",        // unpaired high surrogate escape
        "\"\\udc00\"",        // unpaired low surrogate escape
        "\"\\ud800\\u0041\"", // high surrogate followed by a non-surrogate
        "\"\xff\"",           // not UTF-8
        "\"\xc0\xaf\"",       // overlong encoding
        "\"\xed\xa0\x80\"",   // encoded surrogate
        "\"\xe2\x82\"",       // truncated sequence
        "{\"a\" 1}",
        "[1 2]",
        "tru",
        std::string("1\0", 2),
        std::string("{}\0{", 4),
        std::string("\"a\0\"", 4),
    };
    for (const auto& text : invalid) {
        SCOPED_TRACE(text);
        // Texts that begin with a complete value, such as {} x or {}{}, must be refused as a whole
        // and not answered with their first value.
        const auto error = decodingErrorOf([&] { parseJson(text); });
        EXPECT_EQ(error.kind(), DecodingError::Case::dataCorrupted) << text;
    }
}

TEST(JsonParse, AcceptsWhiteSpaceAroundValueAndPairedSurrogates)
{
    // All four JSON white space characters stand before the value. The expected side comes from
    // JsonValue::parse directly, so the comparison covers the stricter entry point against the
    // plain parser.
    EXPECT_EQ(parseJson(" \t\r\n{\"a\":[1,2]} \n"), JsonValue::parse("{\"a\":[1,2]}"));
    // The two escapes are one character: 0x10000 + (0x03d << 10) + 0x200 = 0x1F600, whose UTF-8
    // form is the four bytes on the right.
    EXPECT_EQ(parseJson("\"\\ud83d\\ude00\"").get<std::string>(), "\xf0\x9f\x98\x80");
    // The same parser also takes bytes. The two bytes c3 a9 are a well-formed sequence and must
    // come through unchanged.
    EXPECT_EQ(parseJson(bytesFromString("\"h\xc3\xa9\"")).get<std::string>(), "h\xc3\xa9");
}

TEST(JsonParse, RefusesNestingDeeperThanTheLimitWithoutCrashing)
{
    // 500 levels must be accepted and 100000 refused, so the limit may be moved between these two
    // without touching the test. Refusal has to be an ordinary DecodingError; recursion without a
    // limit could exhaust the stack at the second depth.
    EXPECT_NO_THROW(parseJson(std::string(500, '[') + std::string(500, ']')));
    const auto error = decodingErrorOf([] { parseJson(std::string(100000, '[') + std::string(100000, ']')); });
    EXPECT_EQ(error.kind(), DecodingError::Case::dataCorrupted);
    // Brackets inside strings do not count.
    EXPECT_NO_THROW(parseJson("\"" + std::string(1000, '[') + "\""));
}

TEST(JsonParse, RepeatedKeyKeepsTheLastValue)
{
    const auto v = parseJson("{\"a\":1,\"b\":2,\"a\":3}");
    // Three members in the text, but two distinct keys: the second "a" replaces the value of the
    // first and adds no member.
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(decodeJson<std::int64_t>(v["a"]), 3);
}

TEST(JsonParse, LargeObjectsKeepOrderAndRepeatedKeysKeepTheirFirstPlace)
{
    // Large enough that repeated keys are found through the index rather than by a scan.
    std::string text = "{";
    for (int i = 0; i < 1000; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Two keys of the thousand come again, one early and one last, each with a value of another
    // type. The value for "k999" is an object that repeats a key of its own, so the bookkeeping
    // for repeated keys has to be kept separately for each nesting level.
    text += "\"k5\":\"five\",\"k999\":{\"k1\":1,\"k1\":[2]},\"last\":null}";
    const auto v = parseJson(text);
    // 1000 numbered keys plus "last"; the two repeats add nothing.
    ASSERT_EQ(v.size(), 1001u);
    auto it = v.begin();
    // Walks the object in its stored order. If a repeated key moved to the end, "k5" would be
    // missing at i = 5 and the comparison would stop there, thanks to the ASSERT.
    for (int i = 0; i < 1000; ++i, ++it) {
        const std::string number = std::to_string(i);
        ASSERT_EQ(it.key(), "k" + number);
    }
    EXPECT_EQ(it.key(), "last");
    EXPECT_EQ(v["k5"], "five");
    EXPECT_EQ(v["k6"], 6);
    // The outer object has a "k1" too, with the value 1. The inner repeat must change the inner
    // member only, which then holds [2].
    EXPECT_EQ(writeJson(v["k999"]), "{\"k1\":[2]}");
}

TEST(JsonParse, RefusesALeadingByteOrderMark)
{
    // The three bytes EF BB BF are U+FEFF in UTF-8. They are refused before an object as well as
    // before a string, so the result does not depend on what follows.
    EXPECT_EQ(decodingErrorOf([] { parseJson("\xEF\xBB\xBF{}"); }).kind(), DecodingError::Case::dataCorrupted);
    EXPECT_EQ(decodingErrorOf([] { parseJson("\xEF\xBB\xBF\"a\""); }).kind(), DecodingError::Case::dataCorrupted);
    // Inside a string it is an ordinary character.
    EXPECT_EQ(parseJson("\"\xEF\xBB\xBF\""), "\xEF\xBB\xBF");
}

TEST(JsonParse, KeepsIntegerRangesApart)
{
    // 18446744073709551615 is 2^64 - 1. It must be held as an unsigned integer, since a double
    // would round it to 2^64 and the text written back would differ.
    const auto max = parseJson("18446744073709551615");
    ASSERT_TRUE(max.is_number_unsigned());
    EXPECT_EQ(decodeJson<std::uint64_t>(max), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(writeJson(max), "18446744073709551615");
    EXPECT_EQ(writeJson(encodeJson(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");

    // -2^63 is the smallest int64. Its magnitude does not fit in an int64, so a parser that reads
    // the digits first and negates afterwards would overflow here.
    const auto min = parseJson("-9223372036854775808");
    EXPECT_EQ(decodeJson<std::int64_t>(min), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(writeJson(min), "-9223372036854775808");

    // One beyond uint64 is only a double, and no longer an integer.
    const auto beyond = parseJson("18446744073709551616");
    EXPECT_TRUE(beyond.is_number_float());
    // The value is a number, so the error is dataCorrupted and not typeMismatch: the type fits but
    // the value cannot be represented.
    EXPECT_EQ(decodingErrorOf([&] { decodeJson<std::uint64_t>(beyond); }).kind(), DecodingError::Case::dataCorrupted);
    EXPECT_DOUBLE_EQ(decodeJson<double>(beyond), 18446744073709551616.0);
}

// One number text and whether it decodes as int64, uint64 and int. The flags are independent:
// 9223372036854775808 fits uint64 alone, -2147483649 fits int64 alone.
struct NumberCase {
    const char* text;
    bool int64Ok;
    bool uint64Ok;
    bool intOk;
};

TEST(JsonCoders, IntegersAreStrictAndRangeChecked)
{
    // The rows sit on both sides of each range end. The texts with a fraction or exponent arrive
    // as doubles: 9007199254740993.0 rounds to 9007199254740992 while parsing, so accepting it
    // would return a neighbour of the number in the text. For the same reason
    // -9.223372036854775808e18 is refused, although it equals the smallest int64. -0.0 is accepted
    // as unsigned too, as it is plain zero.
    const std::vector<NumberCase> cases = {
        {"0", true, true, true},
        {"-1", true, false, true},
        {"2147483647", true, true, true},
        {"2147483648", true, true, false},
        {"-2147483649", true, false, false},
        {"9223372036854775807", true, true, false},
        {"9223372036854775808", false, true, false},
        {"-9223372036854775809", false, false, false},
        {"1.5", false, false, false},
        {"-1.5", false, false, false},
        {"1e-1", false, false, false},
        // A zero fraction or an exponent still names an integer.
        {"3.0", true, true, true},
        {"3e0", true, true, true},
        {"1e2", true, true, true},
        {"-2.5e1", true, false, true},
        {"-0.0", true, true, true},
        {"-3.0", true, false, true},
        {"2147483648.0", true, true, false},
        // Beyond 2^53 the double no longer tells which integer the text named.
        {"9007199254740991.0", true, true, false},
        {"9007199254740993.0", false, false, false},
        {"-9.223372036854775808e18", false, false, false},
        {"1.8446744073709551615e19", false, false, false},
    };
    for (const auto& c : cases) {
        const auto v = parseJson(c.text);
        // The lambda is called on the spot and turns "decoded or threw" into a bool for the
        // comparison. It also checks that each refusal is dataCorrupted; an exception of another
        // type escapes and fails the test.
        EXPECT_EQ(c.int64Ok, [&] {
            try {
                decodeJson<std::int64_t>(v);
                return true;
            } catch (const DecodingError& e) {
                EXPECT_EQ(e.kind(), DecodingError::Case::dataCorrupted) << c.text;
                return false;
            }
        }()) << c.text;
        EXPECT_EQ(c.uint64Ok, [&] {
            try {
                decodeJson<std::uint64_t>(v);
                return true;
            } catch (const DecodingError&) {
                return false;
            }
        }()) << c.text;
        EXPECT_EQ(c.intOk, [&] {
            try {
                decodeJson<int>(v);
                return true;
            } catch (const DecodingError&) {
                return false;
            }
        }()) << c.text;
    }
}

TEST(JsonCoders, NarrowerIntegersAreRangeChecked)
{
    EXPECT_EQ(decodeJson<std::uint16_t>(parseJson("65535")), 65535);
    EXPECT_EQ(decodeJson<std::int8_t>(parseJson("-128")), -128);
    EXPECT_EQ(decodeJson<std::uint32_t>(parseJson("4294967295")), 4294967295u);
    // 443.0 passes for a narrow type too, so the rule for whole-valued doubles applies before the
    // range check of the target type.
    EXPECT_EQ(decodeJson<std::uint16_t>(parseJson("443.0")), 443);
    // One value past the top, one below zero, one with a fraction, and one past the top that
    // arrives as a double. A narrowing cast without a check would turn 65536 into 0 and -1 into
    // 65535.
    for (const char* text : {"65536", "-1", "1.5", "65536.0"}) {
        EXPECT_EQ(decodingErrorOf([&] { decodeJson<std::uint16_t>(parseJson(text)); }).kind(),
                  DecodingError::Case::dataCorrupted)
            << text;
    }
    EXPECT_EQ(decodingErrorOf([] { decodeJson<std::int8_t>(parseJson("128")); }).kind(),
              DecodingError::Case::dataCorrupted);
    EXPECT_EQ(writeJson(encodeJson(std::uint16_t{443})), "443");
    EXPECT_EQ(writeJson(encodeJson(std::int16_t{-7})), "-7");
}

TEST(JsonCoders, WrongTypesAreTypeMismatchAndNullIsValueNotFound)
{
    // No conversion between JSON types takes place: 1 is not true, "1" is not 1 and true is not
    // 1.0. Null gets its own kind, so a caller can tell an empty value from a wrong one.
    EXPECT_EQ(decodingErrorOf([] { decodeJson<bool>(parseJson("1")); }).kind(), DecodingError::Case::typeMismatch);
    EXPECT_EQ(decodingErrorOf([] { decodeJson<std::int64_t>(parseJson("\"1\"")); }).kind(),
              DecodingError::Case::typeMismatch);
    EXPECT_EQ(decodingErrorOf([] { decodeJson<double>(parseJson("true")); }).kind(), DecodingError::Case::typeMismatch);
    EXPECT_EQ(decodingErrorOf([] { decodeJson<std::string>(parseJson("null")); }).kind(),
              DecodingError::Case::valueNotFound);
    // Integers are accepted where a double is wanted, since JSON has a single number type. The
    // signed case is checked apart from the unsigned one.
    EXPECT_EQ(decodeJson<double>(parseJson("3")), 3.0);
    EXPECT_EQ(decodeJson<double>(parseJson("-3")), -3.0);
    // Null is an error for a plain type but a value for an optional element; the element stays in
    // place as nullopt and is not dropped from the vector.
    EXPECT_EQ(decodeJson<std::vector<std::optional<int>>>(parseJson("[1,null]")),
              (std::vector<std::optional<int>>{1, std::nullopt}));
    EXPECT_EQ((decodeJson<std::map<std::string, std::string>>(parseJson("{\"b\":\"x\",\"a\":\"y\"}"))),
              (std::map<std::string, std::string>{{"a", "y"}, {"b", "x"}}));
}

// Innermost level of the path tests. decode reads one required integer, and encode writes the same
// key, which lets JsonObjectWriter take a vector of Leaf.
struct Leaf {
    std::int64_t c = 0;
    static Leaf decode(const JsonValue& v) { return {JsonObjectReader(v).required<std::int64_t>("c")}; }
    JsonValue encode() const { return JsonObjectWriter().set("c", c).take(); }
};

// Middle level: its only field is an array of Leaf, which contributes the key and the index, as in
// b[2], to the path.
struct Middle {
    std::vector<Leaf> b;
    static Middle decode(const JsonValue& v) { return {JsonObjectReader(v).required<std::vector<Leaf>>("b")}; }
};

// Outermost level. Decoding it calls down through Middle to Leaf, and an error coming back up
// gathers one path piece at each level.
struct Root {
    Middle a;
    static Root decode(const JsonValue& v) { return {JsonObjectReader(v).required<Middle>("a")}; }
};

TEST(JsonObjectReader, ErrorsCarryTheCodingPath)
{
    // The first two elements decode, the third holds a string. The path is put together from the
    // levels passed on the way: key a, key b, index 2, key c, giving a.b[2].c.
    const auto error = decodingErrorOf([] { decodeJson<Root>("{\"a\":{\"b\":[{\"c\":1},{\"c\":2},{\"c\":\"x\"}]}}"); });
    EXPECT_EQ(error.kind(), DecodingError::Case::typeMismatch);
    EXPECT_EQ(error.path(), "a.b[2].c");
    EXPECT_NE(error.errorDescription().find("a.b[2].c"), std::string::npos);

    // For a missing key the path ends with the key that was looked for, although no such member
    // exists.
    const auto missing = decodingErrorOf([] { decodeJson<Root>("{\"a\":{\"b\":[{}]}}"); });
    EXPECT_EQ(missing.kind(), DecodingError::Case::keyNotFound);
    EXPECT_EQ(missing.path(), "a.b[0].c");

    // The 7 is refused when JsonObjectReader is constructed on it, before a key is asked for, so
    // the path stops at the element and has no .c.
    const auto notObject = decodingErrorOf([] { decodeJson<Root>("{\"a\":{\"b\":[7]}}"); });
    EXPECT_EQ(notObject.kind(), DecodingError::Case::typeMismatch);
    EXPECT_EQ(notObject.path(), "a.b[0]");

    // Map keys are path pieces like object keys. 1.5 is a number but no integer, hence
    // dataCorrupted where the string "x" above gave typeMismatch.
    const auto mapEntry = decodingErrorOf([] { decodeJson<std::map<std::string, Leaf>>("{\"k\":{\"c\":1.5}}"); });
    EXPECT_EQ(mapEntry.path(), "k.c");
    EXPECT_EQ(mapEntry.kind(), DecodingError::Case::dataCorrupted);
}

// What each reader mode makes of a missing key, a null and a value of the wrong type.
TEST(JsonObjectReader, ModesTellMissingNullAndWrongTypeApart)
{
    // One object with a good, a null and a wrong member; "missing" is left out on purpose. Every
    // mode below is asked about these same four names.
    const JsonValue object = parseJson("{\"present\":5,\"null\":null,\"wrong\":\"five\"}");
    const JsonObjectReader reader(object);

    const auto requiredMissing = decodingErrorOf([&] { reader.required<std::int64_t>("missing"); });
    EXPECT_EQ(requiredMissing.kind(), DecodingError::Case::keyNotFound);
    EXPECT_EQ(requiredMissing.path(), "missing");
    const auto requiredNull = decodingErrorOf([&] { reader.required<std::int64_t>("null"); });
    EXPECT_EQ(requiredNull.kind(), DecodingError::Case::valueNotFound);
    EXPECT_EQ(requiredNull.path(), "null");
    const auto requiredWrong = decodingErrorOf([&] { reader.required<std::int64_t>("wrong"); });
    EXPECT_EQ(requiredWrong.kind(), DecodingError::Case::typeMismatch);
    EXPECT_EQ(requiredWrong.path(), "wrong");
    EXPECT_EQ(reader.required<std::int64_t>("present"), 5);

    // optional folds a missing key and a null into nullopt, but a value of the wrong type still
    // throws. It must not be mistaken for an absent one.
    EXPECT_EQ(reader.optional<std::int64_t>("missing"), std::nullopt);
    EXPECT_EQ(reader.optional<std::int64_t>("null"), std::nullopt);
    EXPECT_EQ(reader.optional<std::int64_t>("present"), 5);
    EXPECT_EQ(decodingErrorOf([&] { reader.optional<std::int64_t>("wrong"); }).path(), "wrong");

    // presence is the only mode that keeps missing and null apart in its result, for callers to
    // whom "not mentioned" and "cleared" differ.
    EXPECT_EQ(reader.presence<std::int64_t>("missing"), Presence<std::int64_t>::absent());
    EXPECT_EQ(reader.presence<std::int64_t>("null"), Presence<std::int64_t>::null());
    EXPECT_EQ(reader.presence<std::int64_t>("present"), Presence<std::int64_t>::of(5));
    EXPECT_EQ(decodingErrorOf([&] { reader.presence<std::int64_t>("wrong"); }).kind(),
              DecodingError::Case::typeMismatch);

    // The fallback 9 stands in for missing and null only. A wrong type throws even though a
    // fallback is at hand.
    EXPECT_EQ(reader.value<std::int64_t>("missing", 9), 9);
    EXPECT_EQ(reader.value<std::int64_t>("null", 9), 9);
    EXPECT_EQ(reader.value<std::int64_t>("present", 9), 5);
    EXPECT_EQ(decodingErrorOf([&] { reader.value<std::int64_t>("wrong", 9); }).kind(),
              DecodingError::Case::typeMismatch);

    // contains asks about the key and not the value, so a member that is null counts as contained.
    EXPECT_TRUE(reader.contains("null"));
    EXPECT_FALSE(reader.contains("missing"));
    // An array is refused at construction, so no reader over a non-object exists on which a lookup
    // could be made.
    EXPECT_EQ(decodingErrorOf([] {
                  const JsonValue array = parseJson("[]");
                  JsonObjectReader arrayReader(array);
              }).kind(),
              DecodingError::Case::typeMismatch);
}

TEST(JsonObjectWriter, PresenceAndOptionalsWriteWhatTheyCarry)
{
    // setIfPresent leaves the key out for an empty optional, while setOrNull writes null.
    // setPresence does one or the other according to the three states, and a carried false is
    // written as a value and not taken for absent.
    const auto v = JsonObjectWriter()
                       .set("z", "first")
                       .setIfPresent("absent", std::optional<int>())
                       .setIfPresent("present", std::optional<int>(1))
                       .setOrNull("nulled", std::optional<int>())
                       .setPresence("pAbsent", Presence<bool>::absent())
                       .setPresence("pNull", Presence<bool>::null())
                       .setPresence("pValue", Presence<bool>::of(false))
                       .set("leaves", std::vector<Leaf>{{1}})
                       .take();
    EXPECT_EQ(writeJson(v), "{\"z\":\"first\",\"present\":1,\"nulled\":null,\"pNull\":null,\"pValue\":false,"
                            "\"leaves\":[{\"c\":1}]}");
}

TEST(JsonObjectWriter, AKeySetAgainKeepsItsPlaceAndTakesTheLastValue)
{
    // Both keys are set twice, once through set and once through setOrNull, and the second value
    // may be of another type or null. The place in the text remains that of the first call, so b
    // stays before a.
    const auto v = JsonObjectWriter()
                       .set("b", 1)
                       .set("a", 2)
                       .set("b", "again")
                       .setOrNull("a", std::optional<int>())
                       .set("c", std::map<std::string, int>{{"y", 1}, {"x", 2}})
                       .take();
    // The members of "c" come out as x, y although given as y, x: std::map iterates in key order,
    // and the writer keeps the order it is handed.
    EXPECT_EQ(writeJson(v), "{\"b\":\"again\",\"a\":null,\"c\":{\"x\":2,\"y\":1}}");
}

} // namespace
} // namespace korvel
