/*
 * Pins the exact bytes the JSON writer produces, since canonical text is only useful if the same
 * value gives the same bytes every time. It covers the key order used for sorting, the plain,
 * pretty and canonical forms of one shared sample value, and the text chosen for doubles. Where
 * possible the written text is parsed and written again, to show that it is stable. Values that
 * have no JSON form, such as NaN or broken UTF-8, must throw and not be written in some altered
 * way.
 */
#include "platform/json/Json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korvel {
namespace {

TEST(JsonSortedKeyLess, ComparesIgnoringCaseWithNumericDigitRunsThenExactly)
{
    // A pair of keys and whether the first sorts before the second. Most pairs appear in both
    // directions, because an ordering that answered true both ways would break sorting.
    struct Case {
        std::string a;
        std::string b;
        bool less;
    };
    // Digit runs compare by value: "a2" is before "a10" as 2 < 10. In the long rows 39 nines are
    // less than 1 followed by 39 zeros by the count of digits, and leading zeros carry no weight,
    // so 5 after 30 zeros is still greater than 4 after 40 zeros.
    const std::vector<Case> cases = {
        {"appleTeamSignature", "appStoreDistributionRights", true}, // byte order would say the opposite
        {"appStoreDistributionRights", "appleTeamSignature", false},
        {"a2", "a10", true},
        {"a10", "a2", false},
        {"key9", "key10", true},
        {"Key9", "key9", true}, // equal ignoring case: exact characters decide
        {"key9", "Key9", false},
        {"a01", "a1", true}, // equal numerically: exact characters decide
        {"a1", "a01", false},
        {"a", "ab", true},
        {"", "a", true},
        {"A", "b", true},
        {"b", "A", false},
        {"a_b", "aBc", true}, // case folds to lower case, so "_" sorts before letters
        {"same", "same", false},
        {"v1.10", "v1.9", false},
        // Digit runs longer than any integer type compare without overflow.
        {"x" + std::string(39, '9'), "x1" + std::string(39, '0'), true},
        {"x" + std::string(30, '0') + "5", "x" + std::string(40, '0') + "4", false},
        {"x" + std::string(50, '7') + "a", "x" + std::string(50, '7') + "B", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonSortedKeyLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(JsonWriter, SortedKeysOrderARealisticTopLevelObject)
{
    const std::vector<std::string> expected = {"city",
                                               "connectionStrategy",
                                               "core",
                                               "coreArtifact",
                                               "corePlan",
                                               "coreProfile",
                                               "coreVersion",
                                               "countryCode",
                                               "dataPlanePolicy",
                                               "dns",
                                               "dnsPolicy",
                                               "expiresAt",
                                               "fallbacks",
                                               "laneArtifacts",
                                               "nodeId",
                                               "nodeSelectionPolicy",
                                               "privacyPolicy",
                                               "protectionEvidence",
                                               "protocol",
                                               "region",
                                               "resiliencePolicy",
                                               "reviewSafeBaseline",
                                               "routePolicy",
                                               "runtimeLane",
                                               "selectedRuntime",
                                               "sessionId",
                                               "xray"};
    auto shuffled = expected;
    // The seeded generator gives the same shuffled order on each run, so a failure can be
    // repeated.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    JsonValue object = JsonValue::object();
    std::string want = "{";
    for (const auto& key : shuffled)
        object[key] = 0;
    // Builds the wanted text from the list in its written order. At the first key the text is just
    // the opening brace, of size 1, so no comma is put in front; from then on each key gets one.
    for (const auto& key : expected)
        want += (want.size() > 1 ? ",\"" : "\"") + key + "\":0";
    want += "}";
    EXPECT_EQ(canonicalJson(object), want);

    // The names differ first at the fourth letter, l against S. Ignoring case l sorts before s,
    // but by byte value S (0x53) comes before l (0x6c), so a bytewise sort would swap the two.
    const auto evidence = JsonObjectWriter()
                              .set("packetCallbackApi", true)
                              .set("noPostReviewCoreSwap", true)
                              .set("appStoreDistributionRights", true)
                              .set("appleTeamSignature", true)
                              .take();
    EXPECT_EQ(canonicalJson(evidence), "{\"appleTeamSignature\":true,\"appStoreDistributionRights\":true,"
                                       "\"noPostReviewCoreSwap\":true,\"packetCallbackApi\":true}");
}

// A value whose members are inserted out of sorted order at both levels, so that sorted and
// unsorted output must differ. It also holds what is easily written wrongly: the largest uint64, a
// whole-valued double, empty containers, a slash, and a string with quotes, control characters and
// UTF-8 sequences of two, three and four bytes.
JsonValue sampleValue()
{
    JsonValue inner = JsonValue::object();
    inner["key10"] = "x";
    inner["key9"] = "y";
    inner["Key9"] = "z";
    inner["appStoreDistributionRights"] = true;
    inner["appleTeamSignature"] = "sig";
    JsonValue root = JsonValue::object();
    root["zeta"] = "10.0.0.0/8";
    root["Beta"] =
        JsonValue::array({1, -2, std::numeric_limits<std::uint64_t>::max(), true, false, nullptr, 0.95, 2.0});
    root["alpha"] = inner;
    root["text"] = "Z\xc3\xbcrich \"q\" back\\slash \n\t\r\b\f \x01\x1f\x7f \xe2\x9c\x93 \xf0\x9f\x98\x80";
    root["empty"] = {{"arr", JsonValue::array()}, {"obj", JsonValue::object()}};
    return root;
}

// The expected bytes are written out by hand, not produced by the writer.
TEST(JsonWriter, CanonicalTextMatchesHandWrittenBytes)
{
    const std::string expected =
        R"({"alpha":{"appleTeamSignature":"sig","appStoreDistributionRights":true,"Key9":"z","key9":"y",)"
        R"("key10":"x"},"Beta":[1,-2,18446744073709551615,true,false,null,0.95,2],"empty":{"arr":[],"obj":{}},)"
        R"("text":"Z)"
        "\xc3\xbc"
        R"(rich \"q\" back\\slash \n\t\r\b\f \u0001\u001f)"
        "\x7f"
        " \xe2\x9c\x93 \xf0\x9f\x98\x80"
        R"(","zeta":"10.0.0.0/8"})";
    EXPECT_EQ(canonicalJson(sampleValue()), expected);
    EXPECT_EQ(canonicalJsonBytes(sampleValue()), bytesFromString(expected));
    // Reading the canonical text back gives the same value.
    EXPECT_EQ(canonicalJson(parseJson(expected)), expected);
}

TEST(JsonWriter, DefaultOptionsKeepDeclaredOrderAndEscapeSlashes)
{
    const std::string expected =
        R"({"zeta":"10.0.0.0\/8","Beta":[1,-2,18446744073709551615,true,false,null,0.95,2],)"
        R"("alpha":{"key10":"x","key9":"y","Key9":"z","appStoreDistributionRights":true,"appleTeamSignature":"sig"},)"
        R"("text":"Z)"
        "\xc3\xbc"
        R"(rich \"q\" back\\slash \n\t\r\b\f \u0001\u001f)"
        "\x7f"
        " \xe2\x9c\x93 \xf0\x9f\x98\x80"
        R"(","empty":{"arr":[],"obj":{}}})";
    EXPECT_EQ(writeJson(sampleValue()), expected);
    EXPECT_EQ(writeJsonBytes(sampleValue()), bytesFromString(expected));
}

TEST(JsonWriter, PrettyPrintsWithTwoSpaceIndent)
{
    JsonValue v = JsonValue::object();
    v["b"] = JsonValue::array({1, JsonValue::object()});
    v["a"] = JsonValue::object();
    JsonWriteOptions options;
    options.prettyPrinted = true;
    options.sortedKeys = true;
    // Empty containers stay on one line as {}, with no line break inside, and a space stands on
    // both sides of the colon. The text ends without a newline.
    EXPECT_EQ(writeJson(v, options), "{\n  \"a\" : {},\n  \"b\" : [\n    1,\n    {}\n  ]\n}");
}

TEST(JsonWriter, DoublesUseTheShortestTextThatReadsBackEqual)
{
    struct Case {
        double value;
        const char* text;
    };
    // The rows mark where the notation changes: 0.0001 is written in plain digits and 0.00001 with
    // an exponent; at the upper end 2^53 = 9007199254740992 is still in plain digits, the next
    // double, 2^53 + 2, is not. Whole values lose their fraction, so 1.0 is written as 1.
    const std::vector<Case> cases = {
        {0.1, "0.1"},
        {0.95, "0.95"},
        {1.0, "1"},
        {-2.0, "-2"},
        {0.0, "0"},
        {-0.0, "0"}, // "-0" would read back as the integer 0 and so not write the same text twice
        {-1.5, "-1.5"},
        {123.456, "123.456"},
        {0.30000000000000004, "0.30000000000000004"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1e-7, "1e-07"},
        {5e-324, "5e-324"},
        {9007199254740992.0, "9007199254740992"},
        {9007199254740994.0, "9.007199254740994e+15"},
        {1e16, "1e+16"},
        {1e21, "1e+21"},
        {1e300, "1e+300"},
        {-1e300, "-1e+300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        const auto text = writeJson(JsonValue(c.value));
        EXPECT_EQ(text, c.text) << c.value;
        // Compares as doubles, so the -0.0 row passes: 0.0 == -0.0 holds.
        EXPECT_EQ(decodeJson<double>(parseJson(text)), c.value) << text;
        // A whole value such as 1.0 comes back from its text as an integer and no longer as a
        // double. Writing that integer must still give the same text, or canonical text would
        // change on a round trip.
        EXPECT_EQ(writeJson(parseJson(text)), text) << "written text is stable";
    }
}

TEST(JsonWriter, RefusesNonFiniteNumbersAndInvalidUtf8)
{
    // Building such values succeeds; the check comes when they are written. The list includes an
    // infinity inside an array, a sequence cut off at the end, an encoded surrogate, a code point
    // above U+10FFFF and a bad byte in a key, so values at depth and member names have to be
    // checked as well.
    const std::vector<JsonValue> invalid = {
        JsonValue(std::numeric_limits<double>::quiet_NaN()),
        JsonValue(std::numeric_limits<double>::infinity()),
        JsonValue::array({1, -std::numeric_limits<double>::infinity()}),
        JsonValue("\xff"),
        JsonValue("ok\xc3"),
        JsonValue("\xed\xa0\x80"),
        JsonValue("\xc0\xaf"),
        JsonValue("\xf4\x90\x80\x80"),
        JsonValue::object({{"\xfe", 1}}),
    };
    for (const auto& v : invalid) {
        EXPECT_THROW(writeJson(v), EncodingError);
        EXPECT_THROW(canonicalJson(v), EncodingError);
    }
}

} // namespace
} // namespace korvel
