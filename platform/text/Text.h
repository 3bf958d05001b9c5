#pragma once

#include "platform/types/Bytes.h"
#include "platform/types/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Unicode and text helpers over ICU. Every string is UTF-8; invalid UTF-8 input is treated as U+FFFD.
namespace korvel::text {

std::string nfc(std::string_view s);
// Canonical equivalence (NFC of both compare equal), as the platform compares strings.
bool canonicallyEqual(std::string_view a, std::string_view b);
// Extended grapheme clusters.
std::size_t graphemeCount(std::string_view s);
std::size_t utf16Length(std::string_view s);
// The first code points of s that fit in maximumUnits UTF-16 units, then "\u2026" when anything was left out
// (the ellipsis beyond the count); s itself when it fits. Reads no further than the cut.
std::string cutToUTF16Units(std::string_view s, std::size_t maximumUnits);
bool isValidUtf8(std::string_view s);

// Trims Unicode white space and newlines (White_Space property: includes U+0085, U+00A0, U+2028, U+2029, U+3000).
std::string trimmingWhitespaceAndNewlines(std::string_view s);
// Trims white space without newlines (Zs and tab).
std::string trimmingWhitespace(std::string_view s);
bool isWhitespaceOrNewline(char32_t c);

// Full Unicode lower/upper-casing, locale-independent ("ß".uppercased() == "SS").
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);

// ICU general category of a code point (UCharCategory values, e.g. U_CONTROL_CHAR).
int generalCategory(char32_t c);
// Decodes UTF-8 into code points.
std::u32string codePoints(std::string_view s);
std::string fromCodePoints(std::u32string_view s);

// Case- and diacritic-insensitive containment ("Tōkyō" contains "tokyo"). An empty needle is not contained.
// Compares full case folds with nonspacing marks removed from the canonical decomposition.
bool containsIgnoringCaseAndDiacritics(std::string_view haystack, std::string_view needle);
// Case-insensitive containment (full case folding). An empty needle is not contained.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);
// Case-insensitive comparison (full case folding): <0, 0, >0.
int compareIgnoringCase(std::string_view a, std::string_view b);

// Display name of a region code in a language ("JP" in "zh-Hans" is "日本"); nullopt when ICU has none.
std::optional<std::string> regionDisplayName(std::string_view regionCode, std::string_view languageTag);
// Short time of day ("9:41 AM", "9:41", "21:41") for a language tag in a time zone (IANA id; empty = local).
// ICU 72 data: English separates the day period with U+202F NARROW NO-BREAK SPACE ("9:41\u202FPM").
std::string shortTime(Date date, std::string_view languageTag, std::string_view timeZoneId = {});
// Abbreviated date ("Dec 18, 2026"), with the short time after it when asked, in the language's order and
// punctuation, in a time zone (IANA id; empty = local).
std::string abbreviatedDate(Date date, std::string_view languageTag, bool withShortTime,
                            std::string_view timeZoneId = {});

// Whole-string match of an ICU regular expression.
bool matchesWholeRegex(std::string_view s, std::string_view pattern);
// Exactly `length` characters of 0-9 and a-f, as "[a-f0-9]{length}" matches (a digest's lower-case hex).
bool isLowerHex(std::string_view s, std::size_t length);
// Lower-case UUID text, 8-4-4-4-12 digits of 0-9 and a-f, whose version digit (the first of the third group) is
// one of `versions` and whose variant digit (the first of the fourth) is 8, 9, a or b.
bool isLowerHexUUID(std::string_view s, std::string_view versions);

// Strict base64 (RFC 4648 alphabet, padding required, no white space or line breaks); nullopt on any fault.
std::optional<Bytes> base64Decode(std::string_view s);
std::string base64Encode(const Bytes& data);
// base64url without padding on output; input accepts with or without padding, rejects "+" and "/".
std::optional<Bytes> base64UrlDecode(std::string_view s);
std::string base64UrlEncode(const Bytes& data);
std::string hexLower(const Bytes& data);
std::string hexLower(std::string_view data);
// Accepts upper or lower case, even length.
std::optional<Bytes> hexDecode(std::string_view s);

// ISO 8601 / internet date-time.
enum class FractionalSeconds { required, optional, none };
// Parses "2026-12-17T09:08:19Z" or with an offset "+09:00"; fraction per mode. nullopt on any fault.
std::optional<Date> parseISO8601(std::string_view s, FractionalSeconds fraction = FractionalSeconds::none);
// UTC with "Z"; with fraction writes exactly three digits (milliseconds).
std::string formatISO8601(Date date, bool withFractionalSeconds = false);

// C-locale number parsing of the whole string (no surrounding space); nullopt on any fault or overflow.
std::optional<std::int64_t> parseInt64(std::string_view s);
std::optional<std::uint64_t> parseUInt64(std::string_view s);
std::optional<double> parseDouble(std::string_view s);

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
// ASCII-only lower-casing, for protocol tokens and host names.
std::string asciiLowercased(std::string_view s);

} // namespace korvel::text
