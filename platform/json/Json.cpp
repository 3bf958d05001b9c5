#include "platform/json/Json.h"

#include <sodium.h>

#include <array>
#include <cmath>
#include <limits>

namespace korvel {

// ---- Errors ----

DecodingError::DecodingError(Case c, std::string path, std::string description)
    : case_(c), path_(std::move(path)), description_(std::move(description))
{
}

std::string DecodingError::errorDescription() const
{
    std::string kindText;
    switch (case_) {
    case Case::keyNotFound: kindText = "key not found"; break;
    case Case::valueNotFound: kindText = "value not found"; break;
    case Case::typeMismatch: kindText = "type mismatch"; break;
    case Case::dataCorrupted: kindText = "data corrupted"; break;
    }
    std::string text = "JSON decoding failed (" + kindText + ")";
    if (!path_.empty()) text += " at \"" + path_ + "\"";
    if (!description_.empty()) text += ": " + description_;
    return text;
}

DecodingError DecodingError::prefixed(std::string_view component) const
{
    std::string path(component);
    if (!path_.empty()) {
        if (path_.front() != '[') path += '.';
        path += path_;
    }
    return DecodingError(case_, std::move(path), description_);
}

// ---- Parsing ----

namespace {

// Deeper nesting is refused before parsing so that no recursive walk over the value can exhaust the stack.
constexpr int maxNestingDepth = 512;

// The parser takes a NUL byte for the end of the input, which would let anything after it through. A NUL is
// never valid in JSON text (inside strings it must be escaped), so it is refused here.
bool containsNul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

bool nestingWithinLimit(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxNestingDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

} // namespace

JsonValue parseJson(std::string_view text)
{
    if (containsNul(text)) {
        throw DecodingError(DecodingError::Case::dataCorrupted, "", "The given data was not valid JSON: NUL byte");
    }
    if (!nestingWithinLimit(text)) {
        throw DecodingError(DecodingError::Case::dataCorrupted, "",
                            "The given data was not valid JSON: nesting deeper than " +
                                std::to_string(maxNestingDepth) + " levels");
    }
    try {
        // Strict: no comments, nothing but white space after the value. Invalid UTF-8 and unpaired surrogate
        // escapes in strings are refused by the lexer. A repeated key keeps its last value.
        return JsonValue::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const nlohmann::json::exception& e) {
        throw DecodingError(DecodingError::Case::dataCorrupted, "",
                            std::string("The given data was not valid JSON: ") + e.what());
    }
}

JsonValue parseJson(const Bytes& data)
{
    return parseJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// ---- Coders ----

namespace jsondetail {

std::string_view typeName(const JsonValue& v)
{
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a number";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::binary: return "binary data";
    case nlohmann::json::value_t::discarded: return "a discarded value";
    }
    return "an unknown value";
}

void typeMismatch(std::string_view expected, const JsonValue& v)
{
    if (v.is_null()) {
        throw DecodingError(DecodingError::Case::valueNotFound, "",
                            "Expected " + std::string(expected) + " value but found null instead.");
    }
    throw DecodingError(DecodingError::Case::typeMismatch, "",
                        "Expected to decode " + std::string(expected) + " but found " + std::string(typeName(v)) +
                            " instead.");
}

} // namespace jsondetail

namespace jsondetail {

void numberDoesNotFit(const JsonValue& v, std::string_view type)
{
    std::string shown;
    try {
        shown = v.dump();
    } catch (...) {
        shown = "?";
    }
    throw DecodingError(DecodingError::Case::dataCorrupted, "",
                        "Parsed JSON number <" + shown + "> does not fit in " + std::string(type) + ".");
}

} // namespace jsondetail

using jsondetail::numberDoesNotFit;

namespace {

// A number written with a fraction or an exponent ("3.0", "3e0") still names an integer when its fraction
// is zero; the reader keeps it as a double. Only below 2^53 does the double say exactly which integer the text
// named (-9223372036854775809 reads as -2^63), so larger ones count as out of range.
bool isWhole(double d)
{
    return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 0x1p53;
}

} // namespace

bool JsonCoder<bool>::decode(const JsonValue& v)
{
    if (!v.is_boolean()) jsondetail::typeMismatch("Bool", v);
    return v.get<bool>();
}

std::int64_t JsonCoder<std::int64_t>::decode(const JsonValue& v)
{
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) numberDoesNotFit(v, "Int64");
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (isWhole(d)) return static_cast<std::int64_t>(d);
        numberDoesNotFit(v, "Int64");
    }
    jsondetail::typeMismatch("Int64", v);
}

std::uint64_t JsonCoder<std::uint64_t>::decode(const JsonValue& v)
{
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) numberDoesNotFit(v, "UInt64");
        return static_cast<std::uint64_t>(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (isWhole(d) && d >= 0) return static_cast<std::uint64_t>(d);
        numberDoesNotFit(v, "UInt64");
    }
    jsondetail::typeMismatch("UInt64", v);
}

int JsonCoder<int>::decode(const JsonValue& v)
{
    if (!v.is_number()) jsondetail::typeMismatch("Int", v);
    std::int64_t i = 0;
    try {
        i = JsonCoder<std::int64_t>::decode(v);
    } catch (const DecodingError&) {
        numberDoesNotFit(v, "Int");
    }
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) numberDoesNotFit(v, "Int");
    return static_cast<int>(i);
}

double JsonCoder<double>::decode(const JsonValue& v)
{
    if (v.is_number_float()) return v.get<double>();
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    jsondetail::typeMismatch("Double", v);
}

std::string JsonCoder<std::string>::decode(const JsonValue& v)
{
    if (!v.is_string()) jsondetail::typeMismatch("String", v);
    return v.get<std::string>();
}

// ---- Object reader ----

JsonObjectReader::JsonObjectReader(const JsonValue& v) : object_(v)
{
    if (!v.is_object()) jsondetail::typeMismatch("object", v);
}

bool JsonObjectReader::contains(std::string_view key) const
{
    return find(key) != nullptr;
}

const JsonValue* JsonObjectReader::find(std::string_view key) const
{
    // A scan with string_view comparisons: the ordered object is a vector either way, and no key copy is made.
    for (const auto& member : object_.get_ref<const JsonValue::object_t&>()) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

// ---- Dates ----

namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civilFromDays(std::int64_t z)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

bool isLeapYear(std::int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(std::int64_t y, unsigned m)
{
    static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

std::string twoDigits(unsigned v)
{
    return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

// "yyyy-MM-ddTHH:mm:ssZ", seconds truncated toward the past.
std::string formatIsoWholeSeconds(Date date)
{
    const double unix = std::floor(date.timeIntervalSince1970());
    // Four-digit years only: 0001-01-01 to 9999-12-31.
    if (!std::isfinite(unix) || unix < -62135596800.0 || unix > 253402300799.0) {
        throw EncodingError("date outside the years 1 to 9999 cannot be written as ISO 8601");
    }
    const auto seconds = static_cast<std::int64_t>(unix);
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const CivilDate c = civilFromDays(days);
    std::string year = std::to_string(c.year);
    year.insert(0, 4 - year.size(), '0');
    const auto r = static_cast<unsigned>(rest);
    return year + "-" + twoDigits(c.month) + "-" + twoDigits(c.day) + "T" + twoDigits(r / 3600) + ":" +
           twoDigits(r / 60 % 60) + ":" + twoDigits(r % 60) + "Z";
}

// Reads a fixed number of ASCII digits at pos.
bool readDigits(std::string_view s, std::size_t pos, std::size_t count, unsigned& out)
{
    if (pos + count > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

// Internet date-time with whole seconds and a "Z" or "+hh:mm" / "-hh:mm" zone.
std::optional<Date> parseIsoWholeSeconds(std::string_view s)
{
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (s.size() < 20) return std::nullopt;
    if (!readDigits(s, 0, 4, year) || s[4] != '-' || !readDigits(s, 5, 2, month) || s[7] != '-' ||
        !readDigits(s, 8, 2, day) || s[10] != 'T' || !readDigits(s, 11, 2, hour) || s[13] != ':' ||
        !readDigits(s, 14, 2, minute) || s[16] != ':' || !readDigits(s, 17, 2, second)) {
        return std::nullopt;
    }
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::int64_t offsetSeconds = 0;
    const std::string_view zone = s.substr(19);
    if (zone == "Z") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        unsigned oh = 0, om = 0;
        if (!readDigits(zone, 1, 2, oh) || !readDigits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offsetSeconds = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const std::int64_t unix = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                              offsetSeconds;
    return Date::fromUnixSeconds(static_cast<double>(unix));
}

} // namespace

JsonValue encodeDate(Date date, JsonDateStrategy strategy)
{
    switch (strategy) {
    case JsonDateStrategy::iso8601: return JsonValue(formatIsoWholeSeconds(date));
    case JsonDateStrategy::secondsSinceReferenceDate: return JsonValue(date.secondsSinceReferenceDate);
    case JsonDateStrategy::millisecondsSince1970: return JsonValue(date.timeIntervalSince1970() * 1000.0);
    }
    throw EncodingError("unknown date strategy");
}

Date decodeDate(const JsonValue& v, JsonDateStrategy strategy)
{
    switch (strategy) {
    case JsonDateStrategy::iso8601: {
        const auto text = JsonCoder<std::string>::decode(v);
        if (auto date = parseIsoWholeSeconds(text)) return *date;
        throw DecodingError(DecodingError::Case::dataCorrupted, "", "Expected date string to be ISO8601-formatted.");
    }
    case JsonDateStrategy::secondsSinceReferenceDate:
        return Date::fromReferenceSeconds(JsonCoder<double>::decode(v));
    case JsonDateStrategy::millisecondsSince1970:
        return Date::fromUnixSeconds(JsonCoder<double>::decode(v) / 1000.0);
    }
    throw DecodingError(DecodingError::Case::dataCorrupted, "", "Unknown date strategy.");
}

// ---- Binary data ----

namespace {

void ensureSodium()
{
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw EncodingError("libsodium could not be initialised");
}

} // namespace

JsonValue encodeData(const Bytes& data)
{
    ensureSodium();
    const std::size_t length = sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(length, '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back(); // the terminating NUL
    return JsonValue(std::move(out));
}

Bytes decodeData(const JsonValue& v)
{
    const auto text = JsonCoder<std::string>::decode(v);
    ensureSodium();
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No ignored characters: white space or line breaks make the text invalid, as does missing padding.
    const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                                     sodium_base64_VARIANT_ORIGINAL);
    if (rc != 0 || end != text.data() + text.size()) {
        throw DecodingError(DecodingError::Case::dataCorrupted, "", "Encountered Data is not valid Base64.");
    }
    out.resize(length);
    return out;
}

} // namespace korvel
