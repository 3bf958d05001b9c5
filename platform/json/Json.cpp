#include "platform/json/Json.h"

#include "platform/text/Text.h"

#include <algorithm>
#include <charconv>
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
    case Case::keyNotFound:
        kindText = "key not found";
        break;
    case Case::valueNotFound:
        kindText = "value not found";
        break;
    case Case::typeMismatch:
        kindText = "type mismatch";
        break;
    case Case::dataCorrupted:
        kindText = "data corrupted";
        break;
    }
    std::string text = "JSON decoding failed (" + kindText + ")";
    if (!path_.empty())
        text += " at \"" + path_ + "\"";
    if (!description_.empty())
        text += ": " + description_;
    return text;
}

DecodingError DecodingError::prefixed(std::string_view component) const
{
    std::string path(component);
    if (!path_.empty()) {
        if (path_.front() != '[')
            path += '.';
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
            for (std::size_t i = 0; i < members.size(); ++i)
                frame.index->emplace(members[i].first, i);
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

// A direct reader for the common case: well-formed text. It accepts a subset of what the general parser
// accepts and builds the same value (numbers of the same kind, first place and last value for a repeated key);
// anything it is not sure of (any error, numbers the conversions below leave in doubt) it gives up on, and the
// general parser reads the text again, so errors and their messages stay the general parser's.
class StrictJsonFastReader {
public:
    explicit StrictJsonFastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(JsonValue& out)
    {
        if (!readValue(out))
            return false;
        skipWhiteSpace();
        return p_ == end_;
    }

private:
    // Members of the objects being read; one object's members sit at the end until it is closed. Their keys are
    // not const, so the list grows by moving, and each object's member vector is filled once at its final size.
    using PendingMember = std::pair<std::string, JsonValue>;

    void skipWhiteSpace()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    bool readValue(JsonValue& out)
    {
        skipWhiteSpace();
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '{':
            return readObject(out);
        case '[':
            return readArray(out);
        case '"': {
            out = JsonValue::string_t();
            return readString(out.get_ref<JsonValue::string_t&>());
        }
        case 't':
            return readLiteral("true", JsonValue(true), out);
        case 'f':
            return readLiteral("false", JsonValue(false), out);
        case 'n':
            return readLiteral("null", JsonValue(nullptr), out);
        default:
            return readNumber(out);
        }
    }

    bool readLiteral(std::string_view literal, JsonValue value, JsonValue& out)
    {
        if (static_cast<std::size_t>(end_ - p_) < literal.size() || std::string_view(p_, literal.size()) != literal) {
            return false;
        }
        p_ += literal.size();
        out = std::move(value);
        return true;
    }

    bool enter()
    {
        ++p_;
        return ++depth_ <= maxNestingDepth;
    }

    bool readArray(JsonValue& out)
    {
        if (!enter())
            return false;
        out = JsonValue::array();
        auto& items = out.get_ref<JsonValue::array_t&>();
        skipWhiteSpace();
        bool more = true;
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            more = false;
        }
        while (more) {
            items.emplace_back();
            if (!readValue(items.back()) || !readSeparator(']', more))
                return false;
        }
        --depth_;
        return true;
    }

    // After an item or a member: a comma (more follow) or the closing bracket.
    bool readSeparator(char close, bool& more)
    {
        skipWhiteSpace();
        if (p_ == end_ || (*p_ != ',' && *p_ != close))
            return false;
        more = *p_++ == ',';
        return true;
    }

    bool readObject(JsonValue& out)
    {
        if (!enter())
            return false;
        const std::size_t first = pending_.size();
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
        skipWhiteSpace();
        bool more = true;
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            more = false;
        }
        while (more) {
            skipWhiteSpace();
            if (p_ == end_ || *p_ != '"')
                return false;
            std::string key;
            if (!readString(key))
                return false;
            skipWhiteSpace();
            if (p_ == end_ || *p_ != ':')
                return false;
            ++p_;
            const std::size_t count = pending_.size() - first;
            if (!index && count >= linearKeySearchLimit) {
                index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                index->reserve(count * 2);
                for (std::size_t i = first; i < pending_.size(); ++i)
                    index->emplace(pending_[i].first, i);
            }
            std::optional<std::size_t> repeated;
            if (index) {
                const auto [it, inserted] = index->emplace(key, pending_.size());
                if (!inserted)
                    repeated = it->second;
            } else {
                for (std::size_t i = first; i < pending_.size(); ++i) {
                    if (pending_[i].first == key) {
                        repeated = i;
                        break;
                    }
                }
            }
            // The value is read into a local: nested objects add to the list while it is read.
            JsonValue value;
            if (!readValue(value))
                return false;
            if (repeated) {
                pending_[*repeated].second = std::move(value);
            } else {
                pending_.emplace_back(std::move(key), std::move(value));
            }
            if (!readSeparator('}', more))
                return false;
        }
        out = JsonValue::object();
        auto& members = static_cast<JsonValue::object_t::Container&>(out.get_ref<JsonValue::object_t&>());
        members.reserve(pending_.size() - first);
        for (std::size_t i = first; i < pending_.size(); ++i) {
            members.emplace_back(std::move(pending_[i].first), std::move(pending_[i].second));
        }
        pending_.resize(first);
        --depth_;
        return true;
    }

    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u", or -1.
    long readHexQuad()
    {
        if (end_ - p_ < 4)
            return -1;
        long value = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = hexValue(p_[k]);
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        p_ += 4;
        return value;
    }

    static void appendUtf8(std::string& out, std::uint32_t cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // After "\": one escape, appended to out.
    bool readEscape(std::string& out)
    {
        if (p_ == end_)
            return false;
        const char c = *p_++;
        switch (c) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        const long unit = readHexQuad();
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
            return false;
        if (unit < 0xD800 || unit > 0xDBFF) {
            appendUtf8(out, static_cast<std::uint32_t>(unit));
            return true;
        }
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
            return false;
        p_ += 2;
        const long low = readHexQuad();
        if (low < 0xDC00 || low > 0xDFFF)
            return false;
        appendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                            (static_cast<std::uint32_t>(low) - 0xDC00));
        return true;
    }

    // At the opening quote; the decoded text replaces out.
    bool readString(std::string& out)
    {
        ++p_;
        // Most strings are plain ASCII: found whole and copied in one go.
        const char* run = p_;
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.assign(run, p_);
                ++p_;
                return true;
            }
            if (c == '\\' || c < 0x20 || c >= 0x80)
                break;
            ++p_;
        }
        out.assign(run, p_);
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                ++p_;
                if (!readEscape(out))
                    return false;
                continue;
            }
            if (c >= 0x80) {
                const std::size_t length =
                    jsondetail::utf8SequenceLength(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
                if (length == 0)
                    return false;
                out.append(p_, length);
                p_ += length;
                continue;
            }
            run = p_;
            while (p_ != end_) {
                const auto d = static_cast<unsigned char>(*p_);
                if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80)
                    break;
                ++p_;
            }
            out.append(run, p_);
        }
        return false;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // The JSON number grammar. Integers without fraction or exponent become unsigned (or, with a minus sign,
    // signed) integers when they fit, else doubles, as the general parser makes them.
    bool readNumber(JsonValue& out)
    {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative)
            ++p_;
        if (p_ == end_)
            return false;
        if (*p_ == '0') {
            ++p_;
        } else if (isDigit(*p_)) {
            while (p_ != end_ && isDigit(*p_))
                ++p_;
        } else {
            return false;
        }
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || !isDigit(*p_))
                return false;
            while (p_ != end_ && isDigit(*p_))
                ++p_;
        }
        const char* mantissaEnd = p_;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (p_ == end_ || !isDigit(*p_))
                return false;
            while (p_ != end_ && isDigit(*p_))
                ++p_;
        }
        if (integral) {
            if (negative) {
                std::int64_t i = 0;
                const auto result = std::from_chars(start, p_, i);
                if (result.ec == std::errc() && result.ptr == p_) {
                    out = JsonValue(static_cast<JsonValue::number_integer_t>(i));
                    return true;
                }
            } else {
                std::uint64_t u = 0;
                const auto result = std::from_chars(start, p_, u);
                if (result.ec == std::errc() && result.ptr == p_) {
                    out = JsonValue(static_cast<JsonValue::number_unsigned_t>(u));
                    return true;
                }
            }
            // Out of range: a double, as below.
        }
        double d = 0;
        const auto result = std::from_chars(start, p_, d);
        if (result.ec != std::errc() || result.ptr != p_ || !std::isfinite(d))
            return false;
        // A zero or subnormal result from non-zero digits is left to the general parser's own conversion.
        if (std::fabs(d) < std::numeric_limits<double>::min() &&
            std::any_of(start, mantissaEnd, [](char c) { return c >= '1' && c <= '9'; })) {
            return false;
        }
        out = JsonValue(d);
        return true;
    }

    const char* p_;
    const char* end_;
    std::size_t depth_ = 0;
    std::vector<PendingMember> pending_;
};

void refuseNulAndByteOrderMark(std::string_view text)
{
    // The parser takes a NUL byte for the end of the input, which would let anything after it through. A NUL
    // is never valid in JSON text (inside strings it must be escaped), so it is refused here.
    if (text.find('\0') != std::string_view::npos)
        notValidJson("NUL byte");
    // The parser skips a byte-order mark; JSON exchanged between systems must not begin with one.
    if (text.starts_with("\xEF\xBB\xBF"))
        notValidJson("byte-order mark");
}

JsonValue parseWithBuilder(std::string_view text);

} // namespace

namespace jsondetail {

JsonValue parseJsonGeneral(std::string_view text)
{
    refuseNulAndByteOrderMark(text);
    return parseWithBuilder(text);
}

} // namespace jsondetail

namespace {

JsonValue parseWithBuilder(std::string_view text)
{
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
        if (builder.tooDeep())
            notValidJson("nesting deeper than " + std::to_string(maxNestingDepth) + " levels");
        notValidJson(builder.error().empty() ? "unexpected end" : builder.error());
    }
    return builder.take();
}

} // namespace

JsonValue parseJson(std::string_view text)
{
    refuseNulAndByteOrderMark(text);
    JsonValue value;
    if (StrictJsonFastReader(text).read(value))
        return value;
    return parseWithBuilder(text);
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
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "an integer";
    case nlohmann::json::value_t::number_float:
        return "a number";
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::object:
        return "an object";
    case nlohmann::json::value_t::binary:
        return "binary data";
    case nlohmann::json::value_t::discarded:
        return "a discarded value";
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
    if (!v.is_boolean())
        jsondetail::typeMismatch("Bool", v);
    return v.get<bool>();
}

std::int64_t JsonCoder<std::int64_t>::decode(const JsonValue& v)
{
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            numberDoesNotFit(v, "Int64");
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (isWhole(d))
            return static_cast<std::int64_t>(d);
        numberDoesNotFit(v, "Int64");
    }
    jsondetail::typeMismatch("Int64", v);
}

std::uint64_t JsonCoder<std::uint64_t>::decode(const JsonValue& v)
{
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0)
            numberDoesNotFit(v, "UInt64");
        return static_cast<std::uint64_t>(i);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (isWhole(d) && d >= 0)
            return static_cast<std::uint64_t>(d);
        numberDoesNotFit(v, "UInt64");
    }
    jsondetail::typeMismatch("UInt64", v);
}

int JsonCoder<int>::decode(const JsonValue& v)
{
    if (!v.is_number())
        jsondetail::typeMismatch("Int", v);
    std::int64_t i = 0;
    try {
        i = JsonCoder<std::int64_t>::decode(v);
    } catch (const DecodingError&) {
        numberDoesNotFit(v, "Int");
    }
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
        numberDoesNotFit(v, "Int");
    return static_cast<int>(i);
}

double JsonCoder<double>::decode(const JsonValue& v)
{
    if (v.is_number_float())
        return v.get<double>();
    if (v.is_number_unsigned())
        return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return static_cast<double>(v.get<std::int64_t>());
    jsondetail::typeMismatch("Double", v);
}

std::string JsonCoder<std::string>::decode(const JsonValue& v)
{
    if (!v.is_string())
        jsondetail::typeMismatch("String", v);
    return v.get<std::string>();
}

// ---- Object reader ----

JsonObjectReader::JsonObjectReader(const JsonValue& v) : object_(v)
{
    if (!v.is_object())
        jsondetail::typeMismatch("object", v);
}

bool JsonObjectReader::contains(std::string_view key) const
{
    return find(key) != nullptr;
}

const JsonValue* JsonObjectReader::find(std::string_view key) const
{
    // A scan with string_view comparisons: the ordered object is a vector either way, and no key copy is made.
    for (const auto& member : object_.get_ref<const JsonValue::object_t&>()) {
        if (member.first == key)
            return &member.second;
    }
    return nullptr;
}

// ---- Object writer ----

JsonValue& JsonObjectWriter::slot(std::string_view key)
{
    for (auto& member : members_) {
        if (member.first == key)
            return member.second;
    }
    return members_.emplace_back(std::string(key), JsonValue()).second;
}

JsonValue JsonObjectWriter::take()
{
    JsonValue object = JsonValue::object();
    auto& members = static_cast<JsonValue::object_t::Container&>(object.get_ref<JsonValue::object_t&>());
    members.reserve(members_.size());
    for (auto& member : members_)
        members.emplace_back(std::move(member.first), std::move(member.second));
    members_.clear();
    return object;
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
    case JsonDateStrategy::iso8601:
        return JsonValue(formatIsoWholeSeconds(date));
    case JsonDateStrategy::secondsSinceReferenceDate:
        return JsonValue(date.secondsSinceReferenceDate);
    case JsonDateStrategy::millisecondsSince1970:
        return JsonValue(date.timeIntervalSince1970() * 1000.0);
    }
    throw EncodingError("unknown date strategy");
}

Date decodeDate(const JsonValue& v, JsonDateStrategy strategy)
{
    switch (strategy) {
    case JsonDateStrategy::iso8601: {
        const auto text = JsonCoder<std::string>::decode(v);
        if (auto date = text::parseISO8601(text, text::FractionalSeconds::none))
            return *date;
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
    if (auto bytes = text::base64Decode(JsonCoder<std::string>::decode(v)))
        return std::move(*bytes);
    throw DecodingError(DecodingError::Case::dataCorrupted, "", "Encountered Data is not valid Base64.");
}

} // namespace korvel
