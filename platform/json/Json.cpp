#include "platform/json/Json.h"

#include "platform/text/Text.h"

#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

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

// Deeper nesting is refused while parsing so that no recursive walk over the value can exhaust the stack.
constexpr std::size_t maxNestingDepth = 512;
// Objects up to this many members are searched for a repeated key in place; larger ones get a hash index,
// so reading an object costs time linear in its size.
constexpr std::size_t linearKeySearchLimit = 32;

[[noreturn]] void notValidJson(const std::string& reason)
{
    throw DecodingError(DecodingError::Case::dataCorrupted, "", "The given data was not valid JSON: " + reason);
}

// Builds the value from the parser's events. The stock builder inserts every member through the ordered
// object's own insert, which searches all earlier members (quadratic time in the member count).
class ValueBuilder {
public:
    using number_integer_t = JsonValue::number_integer_t;
    using number_unsigned_t = JsonValue::number_unsigned_t;
    using number_float_t = JsonValue::number_float_t;
    using string_t = JsonValue::string_t;
    using binary_t = JsonValue::binary_t;

    bool null() { return place(JsonValue(nullptr)) != nullptr; }
    bool boolean(bool b) { return place(JsonValue(b)) != nullptr; }
    bool number_integer(number_integer_t i) { return place(JsonValue(i)) != nullptr; }
    bool number_unsigned(number_unsigned_t u) { return place(JsonValue(u)) != nullptr; }
    bool number_float(number_float_t d, const string_t&) { return place(JsonValue(d)) != nullptr; }
    bool string(string_t& s) { return place(JsonValue(std::move(s))) != nullptr; }
    bool binary(binary_t&) { return false; } // never produced by JSON text

    bool start_object(std::size_t) { return open(JsonValue::object()); }
    bool start_array(std::size_t) { return open(JsonValue::array()); }
    bool end_object()
    {
        stack_.pop_back();
        return true;
    }
    bool end_array()
    {
        stack_.pop_back();
        return true;
    }

    // A repeated key keeps the place of its first occurrence and the last value.
    bool key(string_t& k)
    {
        Frame& frame = stack_.back();
        // The ordered object is a vector of members underneath; its own insert would search them all.
        auto& members = static_cast<JsonValue::object_t::Container&>(frame.value->get_ref<JsonValue::object_t&>());
        if (!frame.index && members.size() >= linearKeySearchLimit) {
            frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            frame.index->reserve(members.size() * 2);
            for (std::size_t i = 0; i < members.size(); ++i) frame.index->emplace(members[i].first, i);
        }
        if (frame.index) {
            const auto [it, inserted] = frame.index->emplace(k, members.size());
            if (!inserted) {
                pendingMember_ = &members[it->second].second;
                return true;
            }
        } else {
            for (auto& member : members) {
                if (member.first == k) {
                    pendingMember_ = &member.second;
                    return true;
                }
            }
        }
        members.emplace_back(std::move(k), JsonValue());
        pendingMember_ = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        error_ = e.what();
        return false;
    }

    JsonValue take() { return std::move(root_); }
    bool tooDeep() const { return tooDeep_; }
    const std::string& error() const { return error_; }

private:
    struct Frame {
        JsonValue* value;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    JsonValue* place(JsonValue v)
    {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        JsonValue& top = *stack_.back().value;
        if (top.is_array()) {
            auto& items = top.get_ref<JsonValue::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *pendingMember_ = std::move(v);
        return pendingMember_;
    }

    bool open(JsonValue container)
    {
        if (stack_.size() >= maxNestingDepth) {
            tooDeep_ = true;
            return false;
        }
        JsonValue* placed = place(std::move(container));
        stack_.push_back(Frame{placed, nullptr});
        return true;
    }

    JsonValue root_;
    std::vector<Frame> stack_;
    JsonValue* pendingMember_ = nullptr;
    bool tooDeep_ = false;
    std::string error_;
};

} // namespace

JsonValue parseJson(std::string_view text)
{
    // The parser takes a NUL byte for the end of the input, which would let anything after it through. A NUL
    // is never valid in JSON text (inside strings it must be escaped), so it is refused here.
    if (text.find('\0') != std::string_view::npos) notValidJson("NUL byte");
    // The parser skips a byte-order mark; JSON exchanged between systems must not begin with one.
    if (text.starts_with("\xEF\xBB\xBF")) notValidJson("byte-order mark");
    ValueBuilder builder;
    // Strict: no comments, nothing but white space after the value. Invalid UTF-8 and unpaired surrogate
    // escapes in strings are refused by the lexer.
    bool ok = false;
    try {
        ok = JsonValue::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true,
                                  false);
    } catch (const nlohmann::json::exception& e) {
        notValidJson(e.what());
    }
    if (!ok) {
        if (builder.tooDeep()) notValidJson("nesting deeper than " + std::to_string(maxNestingDepth) + " levels");
        notValidJson(builder.error().empty() ? "unexpected end" : builder.error());
    }
    return builder.take();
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

// "yyyy-MM-ddTHH:mm:ssZ", seconds truncated toward the past.
std::string formatIsoWholeSeconds(Date date)
{
    const double unix = std::floor(date.timeIntervalSince1970());
    // Four-digit years only: 0001-01-01 to 9999-12-31.
    if (!std::isfinite(unix) || unix < -62135596800.0 || unix > 253402300799.0) {
        throw EncodingError("date outside the years 1 to 9999 cannot be written as ISO 8601");
    }
    return text::formatISO8601(Date::fromUnixSeconds(unix));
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
        if (auto date = text::parseISO8601(text, text::FractionalSeconds::none)) return *date;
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

JsonValue encodeData(const Bytes& data)
{
    return JsonValue(text::base64Encode(data));
}

Bytes decodeData(const JsonValue& v)
{
    // No ignored characters: white space or line breaks make the text invalid, as does missing padding.
    if (auto bytes = text::base64Decode(JsonCoder<std::string>::decode(v))) return std::move(*bytes);
    throw DecodingError(DecodingError::Case::dataCorrupted, "", "Encountered Data is not valid Base64.");
}

} // namespace korvel
