/*
 * Supplies the text primitives of the platform layer over UTF-8 input: normalization,
 * case-insensitive search and order, length counts, trimming, base64 and hex, ISO 8601 dates and
 * strict number parsing. Functions that need Unicode data convert to ICU's UTF-16 strings, work
 * there and convert back; several first test for ASCII and then answer with byte operations alone.
 * Parsers and decoders return nothing on bad input, whereas missing ICU data for normalization,
 * cluster breaks or date formats throws. The state kept between calls is a break iterator for each
 * thread and one constant empty string.
 */
#include "platform/text/Text.h"

#include <sodium.h>
#include <unicode/brkiter.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace korvel::text {

namespace {

icu::UnicodeString toUnicode(std::string_view s)
{
    // fromUTF8 substitutes U+FFFD for every ill-formed sequence.
    return icu::UnicodeString::fromUTF8(s);
}

std::string toUtf8(const icu::UnicodeString& u)
{
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Returns a shared instance that ICU owns, so callers must not delete it.
const icu::Normalizer2& normalizer(bool composed)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n =
        composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || n == nullptr) {
        throw std::runtime_error("ICU normalization data is unavailable");
    }
    return *n;
}

// If ICU fails to normalize, the text comes back as it was, so callers get a usable string and no
// error.
icu::UnicodeString normalized(const icu::UnicodeString& u, bool composed)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = normalizer(composed).normalize(u, status);
    return U_FAILURE(status) ? u : out;
}

// Canonical, case-folded form used for the case-insensitive comparisons.
icu::UnicodeString caseFolded(std::string_view s)
{
    // Folding can leave text out of normal form, so it is normalized again afterwards. Without the
    // second pass, equal texts could differ in how their accents are encoded.
    icu::UnicodeString u = normalized(toUnicode(s), true);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return normalized(u, true);
}

// Case folding followed by removal of nonspacing marks from the decomposed form: "Tōkyō" -> "tokyo".
// Done by hand rather than with a Transliterator, whose instances are not safe to share between threads.
icu::UnicodeString searchKey(std::string_view s)
{
    // Decomposing first splits a letter such as U+014D into "o" and U+0304, so that the loop can
    // drop the mark. The second decomposition is needed because folding may undo the normal form.
    icu::UnicodeString u = normalized(toUnicode(s), false);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    u = normalized(u, false);
    icu::UnicodeString stripped;
    for (std::int32_t i = 0; i < u.length();) {
        // Reads whole code points, so a surrogate pair is classified once and the index moves on
        // by two units. A text made only of nonspacing marks ends up empty.
        const UChar32 c = u.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) {
            stripped.append(c);
        }
        i += U16_LENGTH(c);
    }
    return normalized(stripped, true);
}

// An empty needle counts as not found, although indexOf would not be asked to decide that. This
// also covers a needle that searchKey has stripped down to nothing.
bool contains(const icu::UnicodeString& haystack, const icu::UnicodeString& needle)
{
    if (needle.isEmpty()) {
        return false;
    }
    return haystack.indexOf(needle) >= 0;
}

// Accepts "zh_Hans" as well as "zh-Hans". A tag that still does not parse is handed in its first
// spelling to ICU's own locale id constructor, which reports no error.
icu::Locale localeFor(std::string_view languageTag)
{
    std::string tag(languageTag);
    for (char& c : tag) {
        if (c == '_') {
            c = '-';
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    if (U_SUCCESS(status) && !locale.isBogus()) {
        return locale;
    }
    return icu::Locale(std::string(languageTag).c_str());
}

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// ASCII text takes the short ways below: the results are ICU's, without loading ICU's code and data (the tunnel
// host checks identifiers and protocol words, all ASCII, and its memory is counted).
bool isAscii(std::string_view s)
{
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison. An empty text counts as ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// General category of an ASCII code point, as ICU has it.
int asciiGeneralCategory(char32_t c)
{
    if (c < 0x20 || c == 0x7F)
        return U_CONTROL_CHAR;
    if (c == ' ')
        return U_SPACE_SEPARATOR;
    if (c >= '0' && c <= '9')
        return U_DECIMAL_DIGIT_NUMBER;
    if (c >= 'A' && c <= 'Z')
        return U_UPPERCASE_LETTER;
    if (c >= 'a' && c <= 'z')
        return U_LOWERCASE_LETTER;
    switch (c) {
    case '$':
        return U_CURRENCY_SYMBOL;
    case '(':
    case '[':
    case '{':
        return U_START_PUNCTUATION;
    case ')':
    case ']':
    case '}':
        return U_END_PUNCTUATION;
    case '+':
    case '<':
    case '=':
    case '>':
    case '|':
    case '~':
        return U_MATH_SYMBOL;
    case '-':
        return U_DASH_PUNCTUATION;
    case '^':
    case '`':
        return U_MODIFIER_SYMBOL;
    case '_':
        return U_CONNECTOR_PUNCTUATION;
    default:
        return U_OTHER_PUNCTUATION; // the rest of the marks: ! " # % & ' * , . / : ; ? @ and the backslash
    }
}

bool isAsciiAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char asciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The value 0..63 of one base64 character, or 0xFF outside the alphabet. Branch-free and without a table
// indexed by the input, so decoding secrets leaks nothing through timing or the cache (as libsodium's decoder).
// 16-bit arithmetic lets the compiler run it over many characters at once.
inline std::uint16_t base64CharValue(std::uint16_t c, std::uint16_t c62, std::uint16_t c63)
{
    // Each mask is 0xFF when the condition holds, else 0.
    const auto ge = [](std::uint16_t x, std::uint16_t y) {
        // Holds for operands up to 255: when x is smaller, the 16-bit difference wraps to
        // 0xFF01..0xFFFF, its high byte is 0xFF and the final XOR clears the mask. For x equal to
        // y the difference is 0 and the mask is 0xFF.
        return static_cast<std::uint16_t>(((static_cast<std::uint16_t>(x - y) >> 8) & 0xFFU) ^ 0xFFU);
    };
    const auto eq = [](std::uint16_t x, std::uint16_t y) {
        // Any difference of 1..255, negated in 16 bits, has the high byte 0xFF, which the XOR
        // turns into 0; equal operands give 0 and so 0xFF.
        return static_cast<std::uint16_t>(((static_cast<std::uint16_t>(0U - (x ^ y)) >> 8) & 0xFFU) ^ 0xFFU);
    };
    // At most one term survives its mask, so OR picks the matching range. For example, "b" is 98,
    // and 98 - (97 - 26) gives 27; "0" is 48 and gives 52.
    const auto x = static_cast<std::uint16_t>(
        (ge(c, 'A') & ge('Z', c) & (c - 'A')) | (ge(c, 'a') & ge('z', c) & (c - ('a' - 26))) |
        (ge(c, '0') & ge('9', c) & (c + (52 - '0'))) | (eq(c, c62) & 62U) | (eq(c, c63) & 63U));
    // Zero is ambiguous: it is the value of "A" and also what remains when no range matched. The
    // second mask turns the latter into 0xFF.
    return static_cast<std::uint16_t>(x | (eq(x, 0) & (eq(c, 'A') ^ 0xFFU)));
}

// Strict decoding: only alphabet characters, then exactly the padding the length calls for (none when
// unpadded), zero trailing bits, nothing after. Same acceptance as libsodium's decoder without ignored
// characters for ASCII input; bytes above 0x7F are refused.
std::optional<Bytes> base64DecodeStrict(std::string_view s, bool urlSafe, bool padded)
{
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t valid = n;
    if (padded) {
        // Removes two "=" at most. One that remains further in is outside the alphabet and is
        // caught through the bad mask.
        if (valid > 0 && in[valid - 1] == '=')
            --valid;
        if (valid > 0 && in[valid - 1] == '=')
            --valid;
    }
    // A group of four characters holds three bytes, two characters hold one and three hold two.
    // One character alone carries just six bits, so no byte string encodes to that length.
    const std::size_t rest = valid % 4;
    if (rest == 1)
        return std::nullopt;
    // With two characters left over exactly two "=" must follow, with three exactly one, with none
    // none: "QQ==" passes and "QQ=" is refused.
    if (padded && n - valid != (rest == 2 ? 2U : rest == 3 ? 1U : 0U))
        return std::nullopt;

    const std::uint16_t c62 = urlSafe ? '-' : '+';
    const std::uint16_t c63 = urlSafe ? '_' : '/';
    // The two extra bytes leave room for a partial last group; the final resize cuts what was not
    // written. Empty input therefore yields empty bytes, not a failure.
    Bytes out(valid / 4 * 3 + 2);
    std::uint8_t* o = out.data();
    // Characters are mapped in blocks (vectorised), then packed four to three bytes.
    constexpr std::size_t block = 256;
    std::uint8_t values[block];
    std::uint16_t bad = 0;
    // Because the block size is a multiple of four, no group straddles two blocks, and a remainder
    // can occur only in the last block.
    for (std::size_t start = 0; start < valid; start += block) {
        const std::size_t count = std::min(block, valid - start);
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint16_t v = base64CharValue(in[start + k], c62, c63);
            // Errors are gathered here and tested once after the loop, so the mapping loop has no
            // exit that depends on the data.
            bad |= v;
            values[k] = static_cast<std::uint8_t>(v);
        }
        std::size_t k = 0;
        for (; k + 4 <= count; k += 4) {
            const std::uint32_t v = (std::uint32_t{values[k]} << 18) | (std::uint32_t{values[k + 1]} << 12) |
                                    (std::uint32_t{values[k + 2]} << 6) | values[k + 3];
            o[0] = static_cast<std::uint8_t>(v >> 16);
            o[1] = static_cast<std::uint8_t>(v >> 8);
            o[2] = static_cast<std::uint8_t>(v);
            o += 3;
        }
        // Traced: in "QQ==" both characters are 16, so v is 0x410000, the byte is 0x41 and the
        // bits below are zero. "QR==" gives 0x411000, whose leftover bits are set, and is refused,
        // so each byte string has a single accepted spelling per alphabet and padding.
        if (k < count) {
            // The last two or three characters (block is a multiple of four).
            const std::uint32_t v = (std::uint32_t{values[k]} << 18) | (std::uint32_t{values[k + 1]} << 12) |
                                    (rest == 3 ? std::uint32_t{values[k + 2]} << 6 : 0U);
            // Bits beyond the last whole byte must be zero.
            if ((rest == 2 && (v & 0xFFFFU) != 0) || (rest == 3 && (v & 0xFFU) != 0))
                return std::nullopt;
            *o++ = static_cast<std::uint8_t>(v >> 16);
            if (rest == 3)
                *o++ = static_cast<std::uint8_t>(v >> 8);
        }
    }
    // Valid values stay below 64 and never set bit 0x80, while the 0xFF of a foreign character
    // does.
    if ((bad & 0x80U) != 0)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

std::string base64EncodeVariant(const Bytes& data, int variant)
{
    // The length libsodium reports includes the terminating NUL, which is why the buffer is that
    // long and the last character is removed afterwards.
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    out.pop_back(); // terminating NUL
    return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so the leap day falls at the end and January and February
    // belong to the year before. 1970-01-01 becomes year 1969, era 4, year of era 369 and day 306,
    // which is day 719468 before the subtraction and 0 after it.
    y -= m <= 2 ? 1 : 0;
    // Adding -399 before the truncating division makes it round down for negative years: -1
    // belongs to era -1, not 0, and yoe stays in 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of daysFromCivil. Day 0 becomes 719468, that is era 4 and day of era 135080, hence year
// 369, day of year 306 and month index 10, which the last lines map to 1 January 1970.
Civil civilFromDays(std::int64_t z)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing by 365; without them the last days of a
    // long run of years would be counted in the following year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February sit at the end of a March-based year, so the calendar year is one
    // higher.
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool isLeapYear(std::int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(std::int64_t y, unsigned m)
{
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Precondition: m is 1..12, since it indexes the table. parseISO8601 relies on testing the
    // month first in its condition.
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

// C++ division truncates toward zero, which is wrong for instants before 1970. Here -1 by 1000
// gives -1, leaving a remainder of 999 instead of -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// Reads exactly `count` ASCII digits at `pos`.
bool readDigits(std::string_view s, std::size_t& pos, std::size_t count, int& value)
{
    // On failure pos stays where it was, but value may already hold the digits read so far, so
    // callers must use it only after success.
    if (pos + count > s.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = s[pos + i];
        if (!isAsciiDigit(c)) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c)
{
    if (pos >= s.size() || s[pos] != c) {
        return false;
    }
    ++pos;
    return true;
}

// Drops one leading "+" (a sign the C library accepts but from_chars does not); "+-1" stays invalid.
std::string_view withoutPlus(std::string_view s)
{
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') {
        s.remove_prefix(1);
    }
    return s;
}

// The whole text must be consumed: "12 " and "12x" yield nothing, and so does a number out of
// range for T. from_chars ignores the C locale, so the decimal point is the same everywhere.
template <typename T> std::optional<T> parseWhole(std::string_view s)
{
    s = withoutPlus(s);
    if (s.empty()) {
        return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::string nfc(std::string_view s)
{
    if (isAscii(s))
        return std::string(s);
    return toUtf8(normalized(toUnicode(s), true));
}

bool canonicallyEqual(std::string_view a, std::string_view b)
{
    // Equal bytes settle the common case without ICU. Otherwise both sides are composed, so U+00E9
    // equals "e" followed by U+0301.
    if (a == b)
        return true;
    // ASCII text is its own normal form.
    if (isAscii(a) && isAscii(b))
        return false;
    return normalized(toUnicode(a), true) == normalized(toUnicode(b), true);
}

std::size_t graphemeCount(std::string_view s)
{
    if (s.empty()) {
        return 0;
    }
    if (isAscii(s)) {
        // Every ASCII character is a cluster of its own, but for CR LF.
        std::size_t pairs = 0;
        // "a\r\nb" has four bytes and one pair, which makes three clusters.
        for (std::size_t i = 1; i < s.size(); ++i)
            pairs += s[i - 1] == '\r' && s[i] == '\n';
        return s.size() - pairs;
    }
    // Creating a break iterator loads rules; each thread keeps its own since instances are not shareable.
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    if (!iterator) {
        UErrorCode status = U_ZERO_ERROR;
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !iterator) {
            // Cleared so that a later call on this thread tries again instead of using a broken
            // iterator.
            iterator.reset();
            throw std::runtime_error("ICU break iterator data is unavailable");
        }
    }
    const icu::UnicodeString u = toUnicode(s);
    iterator->setText(u);
    std::size_t count = 0;
    iterator->first();
    // The first boundary is the start of the text, so each further one ends a cluster and the
    // count of steps is the count of clusters.
    while (iterator->next() != icu::BreakIterator::DONE) {
        ++count;
    }
    // The iterator refers to the text it was given; leave it on a string that outlives this call.
    static const icu::UnicodeString empty;
    iterator->setText(empty);
    return count;
}

std::size_t utf16Length(std::string_view s)
{
    if (isAscii(s))
        return s.size();
    // A code point above U+FFFF counts as two units, and an ill-formed sequence as the single unit
    // of U+FFFD.
    return static_cast<std::size_t>(toUnicode(s).length());
}

std::string cutToUTF16Units(std::string_view s, std::size_t maximumUnits)
{
    // Each UTF-8 byte is at most one UTF-16 unit: a text of few bytes needs no count.
    if (s.size() <= maximumUnits)
        return std::string(s);
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int64_t>(s.size());
    std::size_t units = 0;
    // Steps by code point, so neither a UTF-8 sequence nor a surrogate pair is split. With a limit
    // of 2, "a", U+1F600 and "b" count 1 and then 3 units, so the cut falls before the second
    // character and gives "a" and the ellipsis. Ill-formed bytes make c negative and count as one
    // unit.
    for (std::int64_t i = 0; i < length;) {
        const std::int64_t start = i;
        UChar32 c = 0;
        U8_NEXT(p, i, length, c);
        units += c > 0xFFFF ? 2 : 1;
        if (units > maximumUnits)
            return std::string(s.substr(0, std::size_t(start))) + "\u2026";
    }
    return std::string(s);
}

bool isValidUtf8(std::string_view s)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int64_t>(s.size());
    for (std::int64_t i = 0; i < length;) {
        UChar32 c = 0;
        // U8_NEXT yields a negative value for truncated, overlong and surrogate encodings alike
        // and moves on, so the loop ends. Empty text is valid.
        U8_NEXT(p, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

bool isWhitespaceOrNewline(char32_t c)
{
    // The range from tab to carriage return takes in line feed, vertical tab and form feed.
    if (c < 0x80)
        return c == ' ' || (c >= '\t' && c <= '\r');
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

namespace {

bool isWhitespaceOnly(char32_t c)
{
    // Line breaks are control characters, not space separators, so they stop this trim; tab is
    // also a control character and has to be named.
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Works on code points so that multi-byte spaces such as U+00A0 are seen whole. The text is
// encoded anew, so ill-formed bytes come back as U+FFFD even if nothing is trimmed. Text made only
// of trimmed characters gives an empty string.
template <typename Predicate> std::string trimmed(std::string_view s, Predicate isTrimmed)
{
    const std::u32string points = codePoints(s);
    std::size_t begin = 0;
    std::size_t end = points.size();
    while (begin < end && isTrimmed(points[begin])) {
        ++begin;
    }
    while (end > begin && isTrimmed(points[end - 1])) {
        --end;
    }
    return fromCodePoints(std::u32string_view(points).substr(begin, end - begin));
}

} // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view s)
{
    return trimmed(s, isWhitespaceOrNewline);
}

std::string trimmingWhitespace(std::string_view s)
{
    return trimmed(s, isWhitespaceOnly);
}

std::string lowercased(std::string_view s)
{
    if (isAscii(s))
        return asciiLowercased(s);
    icu::UnicodeString u = toUnicode(s);
    // The root locale keeps the result independent of the user's language: "I" becomes "i" even on
    // a Turkish system.
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string uppercased(std::string_view s)
{
    if (isAscii(s)) {
        std::string out(s);
        for (char& c : out)
            c = asciiUpper(c);
        return out;
    }
    icu::UnicodeString u = toUnicode(s);
    // Full case mapping may lengthen the text: U+00DF becomes "SS".
    u.toUpper(icu::Locale::getRoot());
    return toUtf8(u);
}

int generalCategory(char32_t c)
{
    if (c < 0x80)
        return asciiGeneralCategory(c);
    return u_charType(static_cast<UChar32>(c));
}

std::u32string codePoints(std::string_view s)
{
    std::u32string out;
    // Every code point takes at least one byte, so the byte count is an upper bound and the string
    // does not grow again.
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int64_t>(s.size());
    for (std::int64_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(p, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string fromCodePoints(std::u32string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        // Must come before the append: U8_APPEND_UNSAFE does no checking, and a value above
        // U+10FFFF or a surrogate would be written as invalid UTF-8.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = U'\uFFFD';
        }
        std::uint8_t buffer[4];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, static_cast<UChar32>(c));
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return out;
}

bool containsIgnoringCaseAndDiacritics(std::string_view haystack, std::string_view needle)
{
    return contains(searchKey(haystack), searchKey(needle));
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle)
{
    if (isAscii(haystack) && isAscii(needle)) {
        // The empty test keeps the rule of contains, since find would report an empty needle at
        // position 0.
        return !needle.empty() && asciiLowercased(haystack).find(asciiLowercased(needle)) != std::string::npos;
    }
    return contains(caseFolded(haystack), caseFolded(needle));
}

int compareIgnoringCase(std::string_view a, std::string_view b)
{
    // Code point order of the folded forms (UTF-16 compareCodePointOrder, not code unit order).
    if (isAscii(a) && isAscii(b)) {
        const int r = asciiLowercased(a).compare(asciiLowercased(b));
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    // The two orders differ above U+FFFF: U+1F600 starts with the unit 0xD83D and would sort
    // before U+FF5E by units, but sorts after it by code point. That keeps this branch consistent
    // with the byte order of the ASCII one.
    const std::int8_t r = caseFolded(a).compareCodePointOrder(caseFolded(b));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::optional<std::string> regionDisplayName(std::string_view regionCode, std::string_view languageTag)
{
    // Accepts two letters or three digits, such as "de" or "419", and leaves any other shape
    // without a name before ICU sees it.
    const bool alpha2 = regionCode.size() == 2 && isAsciiAlpha(regionCode[0]) && isAsciiAlpha(regionCode[1]);
    const bool numeric3 = regionCode.size() == 3 && isAsciiDigit(regionCode[0]) && isAsciiDigit(regionCode[1]) &&
                          isAsciiDigit(regionCode[2]);
    if (!alpha2 && !numeric3) {
        return std::nullopt;
    }
    std::string code;
    // Upper case is needed for the echo test below, which compares ICU's answer with this
    // spelling.
    for (char c : regionCode) {
        code.push_back(asciiUpper(c));
    }
    const icu::Locale region("", code.c_str());
    icu::UnicodeString name;
    region.getDisplayCountry(localeFor(languageTag), name);
    // ICU echoes the code back when it has no name for it.
    if (name.isEmpty() || name == icu::UnicodeString(code.c_str(), -1, US_INV)) {
        return std::nullopt;
    }
    return toUtf8(name);
}

std::string shortTime(Date date, std::string_view languageTag, std::string_view timeZoneId)
{
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, localeFor(languageTag)));
    if (!format) {
        throw std::runtime_error("ICU date format data is unavailable");
    }
    // An empty id keeps the default zone. The format owns the zone it adopts, and an id unknown to
    // ICU gives a zone that behaves as GMT rather than an error.
    if (!timeZoneId.empty()) {
        format->adoptTimeZone(icu::TimeZone::createTimeZone(toUnicode(timeZoneId)));
    }
    icu::UnicodeString out;
    format->format(static_cast<UDate>(date.timeIntervalSince1970() * 1000.0), out);
    return toUtf8(out);
}

std::string abbreviatedDate(Date date, std::string_view languageTag, bool withShortTime, std::string_view timeZoneId)
{
    // With kNone the time part is left out altogether, so one call serves both forms. The overload
    // in LocaleFormat.cpp has no such flag.
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, withShortTime ? icu::DateFormat::kShort : icu::DateFormat::kNone,
        localeFor(languageTag)));
    if (!format) {
        throw std::runtime_error("ICU date format data is unavailable");
    }
    if (!timeZoneId.empty()) {
        format->adoptTimeZone(icu::TimeZone::createTimeZone(toUnicode(timeZoneId)));
    }
    icu::UnicodeString out;
    format->format(static_cast<UDate>(date.timeIntervalSince1970() * 1000.0), out);
    return toUtf8(out);
}

bool matchesWholeRegex(std::string_view s, std::string_view pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to its input instead of copying it, so the converted text needs a name
    // and must live as long as the matcher.
    const icu::UnicodeString input = toUnicode(s);
    icu::RegexMatcher matcher(toUnicode(pattern), input, 0, status);
    if (U_FAILURE(status)) {
        return false;
    }
    // The pattern has to cover the whole input: "ab" does not match "abc". A pattern that does not
    // compile is answered with false above, the same as a mismatch.
    const bool result = matcher.matches(status);
    return U_SUCCESS(status) && result;
}

bool isLowerHex(std::string_view s, std::size_t length)
{
    // The length must fit exactly; a text of length 0 passes when 0 is asked for.
    return s.size() == length &&
           std::all_of(s.begin(), s.end(), [](char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f'); });
}

bool isLowerHexUUID(std::string_view s, std::string_view versions)
{
    if (s.size() != 36)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Dashes are required at these four positions and refused elsewhere, because a dash is not
        // a hex digit.
        if (dash ? s[i] != '-' : !isLowerHex(s.substr(i, 1), 1))
            return false;
    }
    const char variant = s[19];
    // Position 14 is the first digit after the second dash and names the version, so versions "47"
    // takes 4 and 7, and an empty list takes none. Position 19 follows the third dash and must be
    // 8, 9, a or b.
    return versions.find(s[14]) != std::string_view::npos &&
           (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::optional<Bytes> base64Decode(std::string_view s)
{
    return base64DecodeStrict(s, false, true);
}

std::string base64Encode(const Bytes& data)
{
    return base64EncodeVariant(data, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<Bytes> base64UrlDecode(std::string_view s)
{
    // The last character decides which rule applies: "QQ" and "QQ==" both decode to 0x41, while
    // "QQ=" is held to full padding and refused.
    const bool padded = !s.empty() && s.back() == '=';
    return base64DecodeStrict(s, true, padded);
}

std::string base64UrlEncode(const Bytes& data)
{
    return base64EncodeVariant(data, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string hexLower(const Bytes& data)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string hexLower(std::string_view data)
{
    // Copying into unsigned bytes first keeps the shift and the table index from going negative
    // for characters above 0x7F.
    return hexLower(Bytes(data.begin(), data.end()));
}

std::optional<Bytes> hexDecode(std::string_view s)
{
    // Two digits make a byte, so an odd length cannot be decoded; this also lets the loop read s[i
    // + 1] without a bounds check. Empty text gives empty bytes.
    if (s.size() % 2 != 0) {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        c = asciiLower(c);
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    Bytes out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int high = nibble(s[i]);
        const int low = nibble(s[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Either case is accepted: "4F" and "4f" both give 4 * 16 + 15, which is 79.
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

std::optional<Date> parseISO8601(std::string_view s, FractionalSeconds fraction)
{
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Each step runs only if the one before succeeded, and pos moves along with it, so the layout
    // is fixed: four-digit year, two digits for the rest, an upper-case "T" and no omitted parts.
    if (!readDigits(s, pos, 4, year) || !expect(s, pos, '-') || !readDigits(s, pos, 2, month) || !expect(s, pos, '-') ||
        !readDigits(s, pos, 2, day) || !expect(s, pos, 'T') || !readDigits(s, pos, 2, hour) || !expect(s, pos, ':') ||
        !readDigits(s, pos, 2, minute) || !expect(s, pos, ':') || !readDigits(s, pos, 2, second)) {
        return std::nullopt;
    }
    // The month is tested before daysInMonth uses it as an index. A second of 60 is refused, so
    // leap seconds do not parse.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }

    std::int64_t fractionNumerator = 0;
    std::int64_t fractionDenominator = 1;
    if (pos < s.size() && s[pos] == '.') {
        if (fraction == FractionalSeconds::none) {
            return std::nullopt;
        }
        ++pos;
        const std::size_t start = pos;
        while (pos < s.size() && isAsciiDigit(s[pos])) {
            // Digits past nanoseconds are read but cannot change a double-precision date.
            if (pos - start < 9) {
                // The cap of nine digits keeps both numbers within 64 bits. ".25" gives 25 over
                // 100.
                fractionNumerator = fractionNumerator * 10 + (s[pos] - '0');
                fractionDenominator *= 10;
            }
            ++pos;
        }
        // A point without a digit after it is refused.
        if (pos == start) {
            return std::nullopt;
        }
    } else if (fraction == FractionalSeconds::required) {
        return std::nullopt;
    }

    int offsetSeconds = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int offsetHours = 0, offsetMinutes = 0;
        if (!readDigits(s, pos, 2, offsetHours) || !expect(s, pos, ':') || !readDigits(s, pos, 2, offsetMinutes) ||
            offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        // The offset is how far local time runs ahead of UTC, so it is subtracted below:
        // 12:00:00+02:00 is 7200 seconds less, 10:00:00Z.
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    } else {
        return std::nullopt;
    }
    // Nothing may follow the zone, not even a space.
    if (pos != s.size()) {
        return std::nullopt;
    }

    const std::int64_t unixSeconds =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
        minute * 60 + second - offsetSeconds;
    // An offset can carry the instant out of the four-digit years, which the writer cannot write back.
    if (unixSeconds < daysFromCivil(0, 1, 1) * 86400 || unixSeconds >= daysFromCivil(10000, 1, 1) * 86400)
        return std::nullopt;
    // Whole seconds are subtracted as integers and the fraction is added last, so it loses no more
    // precision than the double itself imposes.
    const auto referenceSeconds = unixSeconds - static_cast<std::int64_t>(Date::referenceDateUnixSeconds);
    return Date{static_cast<double>(referenceSeconds) +
                static_cast<double>(fractionNumerator) / static_cast<double>(fractionDenominator)};
}

std::string formatISO8601(Date date, bool withFractionalSeconds)
{
    // Round to whole microseconds first so a date read from "...19.123Z" writes back ".123" despite binary
    // floating point, then truncate as the platform formatter does.
    const double micros = std::round(date.secondsSinceReferenceDate * 1e6);
    const auto totalMicros =
        static_cast<std::int64_t>(micros) + static_cast<std::int64_t>(Date::referenceDateUnixSeconds) * 1'000'000;
    // Rounding down matters before 1970: one millisecond before the epoch gives second -1 and 999
    // milliseconds, then day -1 and second of day 86399, written as 1969-12-31T23:59:59.999Z.
    const std::int64_t totalMillis = floorDiv(totalMicros, 1000);
    const std::int64_t totalSeconds = floorDiv(totalMillis, 1000);
    // Milliseconds are cut, not rounded: 0.9996 seconds writes ".999" and does not carry into the
    // next second.
    const auto millis = static_cast<int>(totalMillis - totalSeconds * 1000);
    const std::int64_t days = floorDiv(totalSeconds, 86400);
    const auto secondOfDay = static_cast<int>(totalSeconds - days * 86400);
    const Civil civil = civilFromDays(days);

    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(civil.year),
                          civil.month, civil.day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
    std::string out(buffer, static_cast<std::size_t>(n));
    if (withFractionalSeconds) {
        n = std::snprintf(buffer, sizeof buffer, ".%03d", millis);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    out.push_back('Z');
    return out;
}

std::optional<std::int64_t> parseInt64(std::string_view s)
{
    return parseWhole<std::int64_t>(s);
}

std::optional<std::uint64_t> parseUInt64(std::string_view s)
{
    // from_chars takes no minus sign for unsigned types, so "-1" yields nothing instead of
    // wrapping around.
    return parseWhole<std::uint64_t>(s);
}

std::optional<double> parseDouble(std::string_view s)
{
    // Exponents are accepted, as in "1e3", and so are the texts "inf" and "nan"; a magnitude too
    // large for a double yields nothing.
    return parseWhole<double>(s);
}

bool hasPrefix(std::string_view s, std::string_view prefix)
{
    return s.starts_with(prefix);
}

bool hasSuffix(std::string_view s, std::string_view suffix)
{
    return s.ends_with(suffix);
}

// Bytes from 0x80 up are left alone, so UTF-8 sequences stay intact in mixed text.
std::string asciiLowercased(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        c = asciiLower(c);
    }
    return out;
}

} // namespace korvel::text
