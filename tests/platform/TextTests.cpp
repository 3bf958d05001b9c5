/*
 * Holds the text helpers of korvel::text to tables of inputs and expected results, from grapheme
 * counts and case mapping to Base64, dates and number parsing. Most expected values are literals.
 * For ASCII text, and for the hex and UUID checks, the answer is also worked out a second way, by
 * calling ICU directly or by a regular expression, and the two must agree. The tests share
 * constant strings and no changing state, so their order does not matter.
 */
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::text {
namespace {

// Four code points above U+FFFF take two UTF-16 units each and the three joiners one each: 4 * 2 +
// 3 = 11 units in one grapheme.
const std::string family =
    "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"; // man ZWJ woman ZWJ girl ZWJ boy
// Two regional indicators make one flag, and each is a surrogate pair, hence 4 UTF-16 units. Four
// indicators in a row pair up from the left into two flags.
const std::string flagJP = "\U0001F1EF\U0001F1F5";
const std::string flagUS = "\U0001F1FA\U0001F1F8";

TEST(TextGraphemes, CountsUserPerceivedCharacters)
{
    struct Case {
        std::string text;
        std::size_t graphemes;
        std::size_t utf16;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {family, 1, 11},
        {flagJP, 1, 4},
        {flagJP + flagUS, 2, 8},
        {"\U0001F44D\U0001F3FD", 1, 4}, // thumbs up with skin tone
        {"e\u0301", 1, 2},              // e + combining acute
        {"e\u0301\u0323x", 2, 4},       // two marks on one base, then x
        {"\u1100\u1161\u11A8", 1, 3},   // Hangul jamo syllable
        {"\r\n", 1, 2},
    };
    for (const auto& c : cases) {
        // Traced as hex, because joiners, combining marks and line ends would not be readable in a
        // failure message.
        SCOPED_TRACE(hexLower(std::string_view(c.text)));
        EXPECT_EQ(graphemeCount(c.text), c.graphemes);
        EXPECT_EQ(utf16Length(c.text), c.utf16);
    }
}

// ICU's own answers, for the functions that answer ASCII text without it.
std::size_t icuGraphemeCount(const std::string& s)
{
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the result independent of the language settings of the machine.
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    // The iterator keeps a reference to the string, so u is a named local that lives through the
    // loop.
    it->setText(u);
    std::size_t count = 0;
    // Each next() moves to the end of one more cluster until DONE: "ab" stops at 1 and 2 and
    // counts 2, an empty string counts 0.
    for (it->first(); it->next() != icu::BreakIterator::DONE;)
        ++count;
    return count;
}

std::string icuUtf8(const icu::UnicodeString& u)
{
    std::string out;
    u.toUTF8String(out);
    return out;
}

TEST(TextAscii, ShortWaysForAsciiGiveICUsAnswers)
{
    // ascii[c] is the string holding just character c. Count and character are given to the
    // constructor so that NUL gives a string of length 1 as well.
    std::vector<std::string> ascii;
    for (int c = 0; c < 0x80; ++c)
        ascii.emplace_back(1, static_cast<char>(c));
    // Goes through all 128 characters and all 128 * 128 = 16384 ordered pairs. Pairs are needed
    // because a cluster boundary depends on both neighbours: CR LF stays together, the other ASCII
    // pairs come apart.
    for (int c = 0; c < 0x80; ++c) {
        SCOPED_TRACE(c);
        const auto point = static_cast<char32_t>(c);
        EXPECT_EQ(generalCategory(point), u_charType(c));
        EXPECT_EQ(isWhitespaceOrNewline(point), static_cast<bool>(u_isUWhiteSpace(c)));
        const icu::UnicodeString u = icu::UnicodeString::fromUTF8(ascii[c]);
        // toLower, toUpper and foldCase change the string they are called on, so each works on a
        // copy and u stays as it was for the next comparison.
        EXPECT_EQ(lowercased(ascii[c]), icuUtf8(icu::UnicodeString(u).toLower(icu::Locale::getRoot())));
        EXPECT_EQ(uppercased(ascii[c]), icuUtf8(icu::UnicodeString(u).toUpper(icu::Locale::getRoot())));
        for (int d = 0; d < 0x80; ++d) {
            const std::string pair = ascii[c] + ascii[d];
            // ASSERT ends the test at the first differing pair instead of listing thousands. The
            // trace names c, the streamed value d.
            ASSERT_EQ(graphemeCount(pair), icuGraphemeCount(pair)) << d;
            const icu::UnicodeString foldedC = icu::UnicodeString(u).foldCase(U_FOLD_CASE_DEFAULT);
            const icu::UnicodeString foldedD = icu::UnicodeString::fromUTF8(ascii[d]).foldCase(U_FOLD_CASE_DEFAULT);
            // The returned numbers are compared, not just their signs, so the short way has to
            // give the same value as ICU for "less" and "greater" too.
            ASSERT_EQ(compareIgnoringCase(ascii[c], ascii[d]), foldedC.compareCodePointOrder(foldedD)) << d;
            ASSERT_EQ(containsIgnoringCase(pair, ascii[d]), true) << d;
            // With one character on each side, containing means being equal after folding: "A"
            // contains "a" but not "b".
            ASSERT_EQ(containsIgnoringCase(ascii[c], ascii[d]), foldedC == foldedD) << d;
        }
    }
    // Line ends in runs: CR LF is one cluster, LF CR two.
    for (const std::string& s : {std::string("a\r\n\r\nb"), std::string("\n\r\n\r"), std::string("\r\r\n\n"),
                                 std::string("x\r\ny\rz\n"), std::string(300, 'k')}) {
        // Longer runs show what pairs cannot: after a joined CR LF the next CR has to start
        // afresh, so "a\r\n\r\nb" has 4 clusters and "\n\r\n\r" has 3.
        EXPECT_EQ(graphemeCount(s), icuGraphemeCount(s)) << hexLower(std::string_view(s));
    }
    std::string all;
    for (const auto& c : ascii)
        all += c;
    UErrorCode status = U_ZERO_ERROR;
    // Checks the premise first: ICU itself finds the 128 characters in a row already normalized,
    // so nfc may return ASCII text unchanged.
    EXPECT_TRUE(icu::Normalizer2::getNFCInstance(status)->isNormalized(icu::UnicodeString::fromUTF8(all), status));
    EXPECT_EQ(nfc(all), all);
    EXPECT_EQ(utf16Length(all), all.size());
    EXPECT_FALSE(canonicallyEqual("abc", "abd"));
    EXPECT_TRUE(canonicallyEqual("abc", "abc"));
}

TEST(TextTrimming, WhitespaceAndNewlinesIncludeNextLineAndLineSeparator)
{
    struct Case {
        std::string input;
        std::string both;
        // What trimmingWhitespace leaves. Tabs, U+3000 and U+00A0 go, but a line end stops the
        // trimming at that end, so in "x\t\r\n" the tab before the line end stays too.
        std::string spacesOnly;
    };
    const Case cases[] = {
        {"  a b  ", "a b", "a b"},
        {"\u0085abc\u2028", "abc", "\u0085abc\u2028"},
        {"\u2029\u3000\u00A0x\t\r\n", "x", "\u2029\u3000\u00A0x\t\r\n"},
        {"\t\u3000x\u00A0 ", "x", "x"},
        {"\n \u0085", "", "\n \u0085"},
        {"", "", ""},
        {"a\u200Bb", "a\u200Bb", "a\u200Bb"}, // zero width space is not white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hexLower(std::string_view(c.input)));
        EXPECT_EQ(trimmingWhitespaceAndNewlines(c.input), c.both);
        EXPECT_EQ(trimmingWhitespace(c.input), c.spacesOnly);
    }
    EXPECT_TRUE(isWhitespaceOrNewline(U'\u0085'));
    EXPECT_TRUE(isWhitespaceOrNewline(U'\u2028'));
    EXPECT_FALSE(isWhitespaceOrNewline(U'x'));
}

TEST(TextNormalization, PrecomposedAndDecomposedAreCanonicallyEqual)
{
    const std::string precomposed = "\u00E9";
    const std::string decomposed = "e\u0301";
    // The bytes differ, C3 A9 against 65 CC 81, so the equality below can come from normalization
    // alone.
    EXPECT_NE(precomposed, decomposed);
    EXPECT_TRUE(canonicallyEqual(precomposed, decomposed));
    EXPECT_EQ(nfc(decomposed), precomposed);
    EXPECT_TRUE(canonicallyEqual("\u212B", "\u00C5")); // angstrom sign and A with ring
    EXPECT_FALSE(canonicallyEqual("e", precomposed));
    EXPECT_FALSE(canonicallyEqual("\uFB01", "fi")); // compatibility, not canonical
}

TEST(TextCase, FullMappingIndependentOfLocale)
{
    // Full mapping can change the length: the sharp s becomes SS and six characters turn into
    // seven, so mapping one character to one would not do.
    EXPECT_EQ(uppercased("stra\u00DFe"), "STRASSE");
    EXPECT_EQ(lowercased("TITLE"), "title");
    EXPECT_EQ(lowercased("I"), "i"); // never the dotless Turkish form
    // One code point becomes two, i and a combining dot above, which keeps the dot of the capital
    // letter.
    EXPECT_EQ(lowercased("\u0130"), "i\u0307");
    // The digraph goes to its upper-case form, not to the title-case form U+01C5.
    EXPECT_EQ(uppercased("\u01C6"), "\u01C4");
    // A to Z change and other bytes stay, so U+00C4 is left alone where a full mapping would give
    // U+00E4.
    EXPECT_EQ(asciiLowercased("HoSt.EXAMPLE \u00C4"), "host.example \u00C4");
}

TEST(TextSearch, ContainsIgnoringCaseAndDiacritics)
{
    struct Case {
        std::string haystack;
        std::string needle;
        bool diacriticInsensitive;
        bool caseOnly;
    };
    const Case cases[] = {
        {"T\u014Dky\u014D", "tokyo", true, false},
        {"T\u014Dky\u014D", "T\u014DKY\u014D", true, true},
        {"tokyo", "T\u014Dky\u014D", true, false},
        {"To\u0304kyo\u0304", "T\u014Dky\u014D", true, true}, // decomposed haystack
        {"S\u00E3o Paulo", "SAO P", true, false},
        {"Z\u00FCrich", "zur", true, false},
        {"Stra\u00DFe", "STRASSE", true, true},
        {"Kyoto", "tokyo", false, false},
        {"Tokyo", "", false, false},
        {"", "a", false, false},
        {"\u65E5\u672C", "\u672C", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.haystack + " / " + c.needle);
        // An empty needle is found nowhere, unlike with std::string::find, which finds it at
        // position 0.
        EXPECT_EQ(containsIgnoringCaseAndDiacritics(c.haystack, c.needle), c.diacriticInsensitive);
        // Marks count here, but their spelling does not: o followed by U+0304 in the haystack has
        // to match the single U+014D in the needle, so normalization is needed along with case
        // folding.
        EXPECT_EQ(containsIgnoringCase(c.haystack, c.needle), c.caseOnly);
    }
}

TEST(TextSearch, CompareIgnoringCase)
{
    EXPECT_EQ(compareIgnoringCase("Alpha", "aLPHA"), 0);
    EXPECT_EQ(compareIgnoringCase("stra\u00DFe", "STRASSE"), 0);
    // Byte order would put "Banana" first, as B is 0x42 and a is 0x61; folding turns that round.
    EXPECT_LT(compareIgnoringCase("apple", "Banana"), 0);
    EXPECT_GT(compareIgnoringCase("b", "A"), 0);
    // In UTF-16 the second string starts with 0xD83D, which is below 0xFFFD and would reverse the
    // result.
    EXPECT_LT(compareIgnoringCase("\uFFFD", "\U0001F600"), 0); // code point order, not UTF-16 unit order
}

TEST(TextLocale, RegionDisplayNamesInEachLanguageTagForm)
{
    struct Case {
        const char* region;
        const char* language;
        std::optional<std::string> name;
    };
    // A region is named if it has two letters, in either case, and ICU knows it. QQ has the right
    // form but no name, the last three have the wrong length; all of these give nullopt. ICU by
    // itself returns the code when it has no name, so that answer must not be passed on as a name.
    const Case cases[] = {
        {"JP", "zh-Hans", "\u65E5\u672C"},
        {"JP", "zh_Hans", "\u65E5\u672C"},
        {"JP", "en", "Japan"},
        {"JP", "en_US", "Japan"},
        {"JP", "ja", "\u65E5\u672C"},
        {"JP", "ja_JP", "\u65E5\u672C"},
        {"jp", "en", "Japan"},
        {"US", "zh-Hans", "\u7F8E\u56FD"},
        {"QQ", "en", std::nullopt},
        {"J", "en", std::nullopt},
        {"JPN", "en", std::nullopt},
        {"", "en", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.region) + " in " + c.language);
        EXPECT_EQ(regionDisplayName(c.region, c.language), c.name);
    }
}

TEST(TextLocale, ShortTimePerLanguageAndTimeZone)
{
    // value() throws if the text does not parse, which ends the test before any time is compared.
    const Date evening = parseISO8601("2026-12-17T21:41:00Z").value();
    // ICU 72 puts a narrow no-break space before the English day period.
    EXPECT_EQ(shortTime(evening, "en", "UTC"), "9:41\u202FPM");
    // Tokyo is nine hours ahead of UTC, so 21:41 becomes 6:41 on the next day.
    EXPECT_EQ(shortTime(evening, "en_US", "Asia/Tokyo"), "6:41\u202FAM");
    EXPECT_EQ(shortTime(evening, "zh-Hans", "UTC"), "21:41");
    EXPECT_EQ(shortTime(evening, "ja", "UTC"), "21:41");
    EXPECT_EQ(shortTime(evening, "ja", "Asia/Tokyo"), "6:41");
    EXPECT_FALSE(shortTime(evening, "en").empty());
}

TEST(TextRegex, MatchesWholeStringOnly)
{
    const std::string digest(64, 'a');
    EXPECT_TRUE(matchesWholeRegex(digest, "^[a-f0-9]{64}$"));
    EXPECT_TRUE(matchesWholeRegex(digest, "[a-f0-9]{64}"));
    EXPECT_FALSE(matchesWholeRegex(std::string(64, 'A'), "^[a-f0-9]{64}$"));
    // The 65 characters contain a run of 64 that matches, so a search would accept them while a
    // whole match must not.
    EXPECT_FALSE(matchesWholeRegex(digest + "0", "[a-f0-9]{64}"));
    EXPECT_FALSE(matchesWholeRegex("xabcx", "abc"));
    // Two characters in six bytes: the pattern has to see code points, not bytes.
    EXPECT_TRUE(matchesWholeRegex("\u65E5\u672C", "\\p{Han}+"));
    // A pattern that does not compile counts as no match, and no exception reaches the caller.
    EXPECT_FALSE(matchesWholeRegex("abc", "(")); // invalid pattern
}

TEST(TextRegex, HexAndUUIDChecksAcceptWhatTheirPatternsMatch)
{
    const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct HexCase {
        std::string text;
        bool accepted;
    };
    // Built in place: GCC 12 at -O3 misreads moving the temporary of "+" into the table.
    const auto aRunThen = [](std::size_t count, std::string_view tail) {
        // Most tails are one byte long, which brings the text to the wanted 64 bytes, so it is the
        // last character and not the length that has to cause the refusal. A final newline counts
        // as a character like any other.
        std::string text(count, 'a');
        text += tail;
        return text;
    };
    const HexCase hexCases[] = {
        {hex64, true},
        {std::string(64, 'f'), true},
        {"", false},
        {hex64.substr(1), false},
        {hex64 + "0", false},
        {aRunThen(63, "A"), false},
        {aRunThen(63, "g"), false},
        {aRunThen(63, "\n"), false},
        {aRunThen(63, std::string_view("", 1)), false},
        {aRunThen(62, "\u00E9"), false}, // 64 bytes, 63 characters
        {std::string(" ").append(63, 'a'), false},
    };
    for (const auto& c : hexCases) {
        SCOPED_TRACE(hexLower(std::string_view(c.text)));
        EXPECT_EQ(isLowerHex(c.text, 64), c.accepted);
        // The same table is put to the regular expression, so a change to either way of checking
        // that makes them differ shows up here.
        EXPECT_EQ(matchesWholeRegex(c.text, "[a-f0-9]{64}"), c.accepted);
    }
    // No digits asked for and none given is accepted, while the table refuses the same empty text
    // when 64 are asked for.
    EXPECT_TRUE(isLowerHex("", 0));

    // This pattern has anchors and the next has none; matchesWholeRegex has to treat both as
    // covering the whole text.
    const char* v45 = "^[0-9a-f]{8}-[0-9a-f]{4}-[45][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$";
    const char* v8 = "[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
    struct UUIDCase {
        std::string text;
        bool version45;
        bool version8;
    };
    // The version is the first digit of the third group, the variant the first of the fourth,
    // where 8, 9, a and b are allowed. "469f-a165" is thus version 4 with variant a.
    const UUIDCase uuidCases[] = {
        {"1f8fad5b-d9cb-469f-a165-70867728950e", true, false},
        {"1f8fad5b-d9cb-569f-b165-70867728950e", true, false},
        {"00000000-0000-8000-8000-000000000000", false, true},
        {"00000000-0000-8000-9fff-ffffffffffff", false, true},
        {"1f8fad5b-d9cb-369f-a165-70867728950e", false, false},  // version 3
        {"1f8fad5b-d9cb-469f-c165-70867728950e", false, false},  // variant c
        {"1f8fad5b-d9cb-469f-7165-70867728950e", false, false},  // variant 7
        {"1F8FAD5B-D9CB-469F-A165-70867728950E", false, false},  // upper case
        {"1f8fad5bd9cb469fa16570867728950e", false, false},      // no dashes
        {"1f8fad5b-d9cb-469f-a165-70867728950", false, false},   // short
        {"1f8fad5b-d9cb-469f-a165-70867728950e0", false, false}, // long
        {"1f8fad5-bd9cb-469f-a165-70867728950e", false, false},  // dash moved
        {"1f8fad5b-d9cb-469f-a165-7086772895-e", false, false},  // dash in the last group
        {"1f8fad5b-d9cb-469f-a165-70867728950g", false, false},
        {"{1f8fad5b-d9cb-469f-a165-70867728950}", false, false},
        {"", false, false},
    };
    for (const auto& c : uuidCases) {
        SCOPED_TRACE(c.text);
        // The second argument is a set of accepted version digits: "45" takes 4 or 5, not the
        // number 45.
        EXPECT_EQ(isLowerHexUUID(c.text, "45"), c.version45);
        EXPECT_EQ(matchesWholeRegex(c.text, v45), c.version45);
        EXPECT_EQ(isLowerHexUUID(c.text, "8"), c.version8);
        EXPECT_EQ(matchesWholeRegex(c.text, v8), c.version8);
    }
}

TEST(TextBase64, StrictStandardAlphabet)
{
    struct Case {
        const char* input;
        std::optional<std::string> decoded;
    };
    // Two characters carry 12 bits, of which one byte takes 8 and 4 remain. In "YQ==" the values
    // 24 and 16 give 011000 010000, so 0x61 and a rest of 0000. In "YR==" the second value is 17
    // and the rest 0001; accepting it would give "a" a second spelling.
    const Case cases[] = {
        {"", ""},
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YQ==", "a"},
        {"YQ", std::nullopt},       // padding required
        {"YQ=", std::nullopt},      // short padding
        {"YQ===", std::nullopt},    // extra padding
        {"YW\nJj", std::nullopt},   // line break
        {"YWJj\r\n", std::nullopt}, // trailing line break
        {" YWJj", std::nullopt},    // white space
        {"YW-j", std::nullopt},     // URL-safe character
        {"YR==", std::nullopt},     // non-zero trailing bits
        {"YWJj=", std::nullopt},
        {"Y", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto decoded = base64Decode(c.input);
        // Compared before the contents, so a wrong refusal is reported and the dereference below
        // is reached just when both sides have a value.
        EXPECT_EQ(decoded.has_value(), c.decoded.has_value());
        if (decoded && c.decoded) {
            EXPECT_EQ(stringFromBytes(*decoded), *c.decoded);
        }
    }

    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    // 256 bytes are 85 groups of three and one byte over, so the round trip covers padding as well
    // as each byte value.
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
    // The bits 111110 111111 111100 are 62, 63 and 60: the two values on which the standard and
    // URL alphabets differ, then 8.
    EXPECT_EQ(base64Encode(Bytes{0xFB, 0xFF}), "+/8=");
    EXPECT_EQ(base64Encode(Bytes{}), "");
}

TEST(TextBase64, UrlAlphabetWithOrWithoutPadding)
{
    EXPECT_EQ(base64UrlEncode(Bytes{0xFB, 0xFF}), "-_8");
    EXPECT_EQ(base64UrlDecode("-_8"), (Bytes{0xFB, 0xFF}));
    EXPECT_EQ(base64UrlDecode("-_8="), (Bytes{0xFB, 0xFF}));
    EXPECT_EQ(base64UrlDecode("YQ"), bytesFromString("a"));
    EXPECT_EQ(base64UrlDecode("YQ=="), bytesFromString("a"));
    // Padding may be left out whole but not in part, so "YQ=" fails where "YQ" and "YQ==" pass. A
    // single character holds 6 bits, too few for a byte.
    for (const char* bad : {"+/8=", "+/8", "YQ=", "YQ\n", "Y"}) {
        EXPECT_FALSE(base64UrlDecode(bad).has_value()) << bad;
    }
}

TEST(TextHex, LowerCaseOutMixedCaseIn)
{
    EXPECT_EQ(hexLower(Bytes{0x00, 0xAB, 0xFF}), "00abff");
    // The escape ends before Z, which is no hex digit, so the input is the two bytes 01 and 5A.
    EXPECT_EQ(hexLower(std::string_view("\x01Z")), "015a");
    EXPECT_EQ(hexDecode("00aBfF"), (Bytes{0x00, 0xAB, 0xFF}));
    // Empty text decodes to no bytes, which is a success and differs from nullopt.
    EXPECT_EQ(hexDecode(""), Bytes{});
    for (const char* bad : {"0", "abc", "0g", " 00", "00 "}) {
        EXPECT_FALSE(hexDecode(bad).has_value()) << bad;
    }
}

TEST(TextISO8601, ParsesPerFractionMode)
{
    using F = FractionalSeconds;
    // 2026-12-17T09:08:19Z is 1797498499 Unix seconds.
    constexpr std::int64_t base = 1797498499000;
    struct Case {
        const char* input;
        F mode;
        std::optional<std::int64_t> unixMillis;
    };
    // The offset is subtracted to reach UTC: 18:08:19+09:00 and 04:38:19-04:30 are both 09:08:19Z.
    // Fractions are scaled to milliseconds and further digits dropped, so .5 is 500 and .123456789
    // is 123. At the upper year limit, 23:00 with -02:00 would be 01:00 UTC on the first day of
    // year 10000 and is refused.
    const Case cases[] = {
        {"2026-12-17T09:08:19Z", F::none, base},
        {"2026-12-17T09:08:19Z", F::optional, base},
        {"2026-12-17T09:08:19Z", F::required, std::nullopt},
        {"2026-12-17T09:08:19.123Z", F::required, base + 123},
        {"2026-12-17T09:08:19.123Z", F::optional, base + 123},
        {"2026-12-17T09:08:19.123Z", F::none, std::nullopt},
        {"2026-12-17T09:08:19.5Z", F::required, base + 500},
        {"2026-12-17T09:08:19.123456789Z", F::required, base + 123},
        {"2026-12-17T09:08:19.Z", F::optional, std::nullopt},
        {"2026-12-17T18:08:19+09:00", F::none, base},
        {"2026-12-17T04:38:19-04:30", F::none, base},
        {"2026-12-17T18:08:19.250+09:00", F::required, base + 250},
        {"2024-02-29T00:00:00Z", F::none, 1709164800000},
        {"1970-01-01T00:00:00Z", F::none, 0},
        // Out-of-range fields.
        {"2025-02-29T00:00:00Z", F::none, std::nullopt},
        {"2026-13-01T00:00:00Z", F::none, std::nullopt},
        {"2026-00-01T00:00:00Z", F::none, std::nullopt},
        {"2026-04-31T00:00:00Z", F::none, std::nullopt},
        {"2026-12-17T24:00:00Z", F::none, std::nullopt},
        {"2026-12-17T09:60:00Z", F::none, std::nullopt},
        {"2026-12-17T09:08:60Z", F::none, std::nullopt},
        {"2026-12-17T09:08:19+24:00", F::none, std::nullopt},
        {"2026-12-17T09:08:19+09:60", F::none, std::nullopt},
        // The four-digit years hold, in UTC; an offset that carries the instant past them is refused, since
        // the writer could not write it back.
        {"0000-01-01T00:00:00Z", F::none, -62167219200000},
        {"9999-12-31T23:59:59Z", F::none, 253402300799000},
        {"0000-01-01T01:08:19.123+09:30", F::optional, std::nullopt},
        {"9999-12-31T23:00:00-02:00", F::none, std::nullopt},
        // Malformed.
        {"2026-12-17T09:08:19", F::none, std::nullopt},
        {"2026-12-17 09:08:19Z", F::none, std::nullopt},
        {"2026-12-17T09:08:19+0900", F::none, std::nullopt},
        {"2026-12-17T09:08:19Zx", F::none, std::nullopt},
        {"2026-12-17T9:08:19Z", F::none, std::nullopt},
        {"2026-12-17", F::none, std::nullopt},
        {" 2026-12-17T09:08:19Z", F::none, std::nullopt},
        {"", F::optional, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto date = parseISO8601(c.input, c.mode);
        // ASSERT, because the comparison below dereferences both sides after testing one.
        ASSERT_EQ(date.has_value(), c.unixMillis.has_value());
        if (date) {
            EXPECT_EQ(date->unixMilliseconds(), *c.unixMillis);
        }
    }
}

TEST(TextISO8601, FormatsUtcWithOptionalMilliseconds)
{
    const Date date = Date::fromUnixMilliseconds(1797498499123);
    EXPECT_EQ(formatISO8601(date), "2026-12-17T09:08:19Z");
    EXPECT_EQ(formatISO8601(date, true), "2026-12-17T09:08:19.123Z");
    // A default Date is zero, and zero is the start of 2001 in UTC, not 1970; fromUnixMilliseconds
    // bridges the two.
    EXPECT_EQ(formatISO8601(Date{}, true), "2001-01-01T00:00:00.000Z");
    // Before the zero point the second has to be rounded down, to -1, leaving 750 milliseconds.
    // Rounding towards zero would leave a negative fraction.
    EXPECT_EQ(formatISO8601(Date{-0.25}, true), "2000-12-31T23:59:59.750Z");
    EXPECT_EQ(formatISO8601(Date{-0.25}), "2000-12-31T23:59:59Z"); // truncated, not rounded up

    // .999 and .001 have no exact binary fraction, yet reading and writing must return to the same
    // millisecond.
    for (const char* text : {"2026-12-17T09:08:19.123Z", "1999-12-31T23:59:59.999Z", "2024-02-29T12:00:00.001Z"}) {
        const auto parsed = parseISO8601(text, FractionalSeconds::required);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(formatISO8601(*parsed, true), text);
    }
}

TEST(TextNumbers, WholeStringCLocaleParsing)
{
    EXPECT_EQ(parseInt64("42"), 42);
    EXPECT_EQ(parseInt64("-42"), -42);
    EXPECT_EQ(parseInt64("+42"), 42);
    EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
    // The long number is INT64_MAX + 1 and must be refused, not clamped or wrapped. One sign is
    // allowed, so "+42" passes and "+-1" does not.
    for (const char* bad : {"", "+", "-", " 1", "1 ", "1.0", "0x10", "9223372036854775808", "+-1", "1e3", "1_000"}) {
        EXPECT_FALSE(parseInt64(bad).has_value()) << bad;
    }

    EXPECT_EQ(parseUInt64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parseUInt64("0"), 0u);
    // "-1" has to be refused here; strtoull, for one, would wrap it to the largest value.
    for (const char* bad : {"-1", "18446744073709551616", "", "1a"}) {
        EXPECT_FALSE(parseUInt64(bad).has_value()) << bad;
    }

    EXPECT_EQ(parseDouble("1.5"), 1.5);
    EXPECT_EQ(parseDouble("-0.25"), -0.25);
    EXPECT_EQ(parseDouble("+2e3"), 2000.0);
    EXPECT_EQ(parseDouble("3"), 3.0);
    // 1e400 is beyond the range of a double and is refused rather than returned as infinity.
    for (const char* bad : {"", "1,5", " 1.5", "1.5 ", "1e400", "abc", "1.5.2"}) {
        EXPECT_FALSE(parseDouble(bad).has_value()) << bad;
    }
}

TEST(TextCodePoints, InvalidUtf8BecomesReplacementCharacter)
{
    EXPECT_TRUE(isValidUtf8("a\u00E9\u65E5\U0001F600"));
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF"}) {
        EXPECT_FALSE(isValidUtf8(bad)) << hexLower(std::string_view(bad));
    }
    EXPECT_EQ(codePoints("a\u00E9\U0001F600"), U"a\u00E9\U0001F600");
    EXPECT_EQ(codePoints("a\xC3"), U"a\uFFFD");
    EXPECT_EQ(fromCodePoints(U"a\u00E9\U0001F600"), "a\u00E9\U0001F600");
    // Neither a surrogate nor a value above 0x10FFFF can be encoded, so each is replaced by one
    // U+FFFD.
    EXPECT_EQ(fromCodePoints(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
    // Normalizing also repairs: the invalid byte is replaced, not passed through.
    EXPECT_EQ(nfc("a\xFF"), "a\uFFFD");
    EXPECT_EQ(generalCategory(U'\0'), U_CONTROL_CHAR);
    EXPECT_EQ(generalCategory(U'\u200B'), U_FORMAT_CHAR);
    EXPECT_EQ(generalCategory(U'a'), U_LOWERCASE_LETTER);
    EXPECT_TRUE(hasPrefix("korvel://x", "korvel://"));
    EXPECT_TRUE(hasSuffix("file.json", ".json"));
    // The suffix is longer than the text, so the lengths must be compared before one is subtracted
    // from the other.
    EXPECT_FALSE(hasSuffix("json", "file.json"));
}

} // namespace
} // namespace korvel::text
