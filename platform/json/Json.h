#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/types/Bytes.h"
#include "platform/types/Date.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace korvel {

// The JSON value model. Members keep the order in which they were inserted, so a record's encode() gives
// its declared order; the sorted (canonical) order is applied by the writer.
using JsonValue = nlohmann::ordered_json;

// Thrown by the reader. path is the coding path from the root ("tunnel.dns.servers[2]").
class DecodingError : public KorvelError {
public:
    enum class Case { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
    DecodingError(Case c, std::string path, std::string description);

    Case kind() const { return case_; }
    const std::string& path() const { return path_; }
    const std::string& description() const { return description_; }
    std::string errorDescription() const override;

    // Returns this error with a component put in front of its path ("key" or "[3]").
    DecodingError prefixed(std::string_view component) const;

private:
    Case case_;
    std::string path_;
    std::string description_;
};

class EncodingError : public KorvelError {
public:
    explicit EncodingError(std::string description) : description_(std::move(description)) {}
    std::string errorDescription() const override { return "JSON encoding failed: " + description_; }

private:
    std::string description_;
};

// Strict parse of a complete JSON text (UTF-8; one value, nothing but white space after it; no byte-order mark;
// at most 512 levels; linear in its input). Throws DecodingError(dataCorrupted) for anything else. The one reader
// of outside input: a fast reader takes well-formed text in one pass and hands anything it is unsure of to the
// general parser, so what is refused and every error message are that parser's.
JsonValue parseJson(std::string_view text);
JsonValue parseJson(const Bytes& data);

// A value decoded with presence kept: absent, null and a value stay apart.
template <class T> struct Presence {
    enum class State { absent, null, value };
    State state = State::absent;
    std::optional<T> value;

    bool isPresent() const { return state != State::absent; }
    bool isNull() const { return state == State::null; }
    bool operator==(const Presence&) const = default;

    static Presence absent() { return {}; }
    static Presence null() { return {State::null, std::nullopt}; }
    static Presence of(T v) { return {State::value, std::move(v)}; }
};

// How a type is read from and written to a JsonValue. Specialised for bool, std::int64_t, std::uint64_t,
// int, double, std::string, JsonValue, std::vector<T>, std::map<std::string, T> and std::optional<T> (inside
// containers, null reads as nullopt). Every other type uses its static T decode(const JsonValue&) and
// JsonValue encode() const.
template <class T, class Enable = void> struct JsonCoder {
    static T decode(const JsonValue& v) { return T::decode(v); }
    static JsonValue encode(const T& value) { return value.encode(); }
};

namespace jsondetail {
[[noreturn]] void typeMismatch(std::string_view expected, const JsonValue& v);
// DecodingError(dataCorrupted) for a number that is not an integer or lies outside the type's range.
[[noreturn]] void numberDoesNotFit(const JsonValue& v, std::string_view type);
std::string_view typeName(const JsonValue& v);
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one (overlong, surrogate, above U+10FFFF,
// truncated).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);
// parseJson without its fast reader: the general parser alone, which reports every error. For tests that hold
// the two to the same results.
JsonValue parseJsonGeneral(std::string_view text);
} // namespace jsondetail

template <> struct JsonCoder<bool> {
    static bool decode(const JsonValue& v);
    static JsonValue encode(bool b) { return JsonValue(b); }
};
// Integers are strict: a non-zero fraction or a value out of range is refused; "3.0" and "3e0" read as 3.
template <> struct JsonCoder<std::int64_t> {
    static std::int64_t decode(const JsonValue& v);
    static JsonValue encode(std::int64_t i) { return JsonValue(i); }
};
template <> struct JsonCoder<std::uint64_t> {
    static std::uint64_t decode(const JsonValue& v);
    static JsonValue encode(std::uint64_t i) { return JsonValue(i); }
};
template <> struct JsonCoder<int> {
    static int decode(const JsonValue& v);
    static JsonValue encode(int i) { return JsonValue(static_cast<std::int64_t>(i)); }
};
// Other integer widths (ports, counts, ...) read through the 64-bit coders with a range check.
template <class T>
struct JsonCoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                                     !std::is_same_v<T, std::int64_t> && !std::is_same_v<T, std::uint64_t> &&
                                     !std::is_same_v<T, int>>> {
    static T decode(const JsonValue& v)
    {
        if constexpr (std::is_signed_v<T>) {
            const std::int64_t i = JsonCoder<std::int64_t>::decode(v);
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                jsondetail::numberDoesNotFit(v, "an integer of this width");
            }
            return static_cast<T>(i);
        } else {
            const std::uint64_t u = JsonCoder<std::uint64_t>::decode(v);
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                jsondetail::numberDoesNotFit(v, "an unsigned integer of this width");
            }
            return static_cast<T>(u);
        }
    }
    static JsonValue encode(T i)
    {
        if constexpr (std::is_signed_v<T>) {
            return JsonValue(static_cast<std::int64_t>(i));
        } else {
            return JsonValue(static_cast<std::uint64_t>(i));
        }
    }
};
// Doubles accept integers too.
template <> struct JsonCoder<double> {
    static double decode(const JsonValue& v);
    static JsonValue encode(double d) { return JsonValue(d); }
};
template <> struct JsonCoder<std::string> {
    static std::string decode(const JsonValue& v);
    static JsonValue encode(const std::string& s) { return JsonValue(s); }
};
template <> struct JsonCoder<JsonValue> {
    static JsonValue decode(const JsonValue& v) { return v; }
    static JsonValue encode(const JsonValue& v) { return v; }
};
template <class T> struct JsonCoder<std::optional<T>> {
    static std::optional<T> decode(const JsonValue& v)
    {
        if (v.is_null())
            return std::nullopt;
        return JsonCoder<T>::decode(v);
    }
    static JsonValue encode(const std::optional<T>& o) { return o ? JsonCoder<T>::encode(*o) : JsonValue(nullptr); }
};
template <class T> struct JsonCoder<std::vector<T>> {
    static std::vector<T> decode(const JsonValue& v)
    {
        if (!v.is_array())
            jsondetail::typeMismatch("array", v);
        std::vector<T> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            try {
                out.push_back(JsonCoder<T>::decode(v[i]));
            } catch (const DecodingError& e) {
                throw e.prefixed("[" + std::to_string(i) + "]");
            }
        }
        return out;
    }
    static JsonValue encode(const std::vector<T>& items)
    {
        JsonValue a = JsonValue::array();
        a.get_ref<JsonValue::array_t&>().reserve(items.size());
        for (const auto& item : items)
            a.push_back(JsonCoder<T>::encode(item));
        return a;
    }
};
template <class T> struct JsonCoder<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const JsonValue& v)
    {
        if (!v.is_object())
            jsondetail::typeMismatch("object", v);
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            try {
                out.emplace(it.key(), JsonCoder<T>::decode(it.value()));
            } catch (const DecodingError& e) {
                throw e.prefixed(it.key());
            }
        }
        return out;
    }
    static JsonValue encode(const std::map<std::string, T>& items)
    {
        // The keys are distinct already: appended in place, with no search and no regrowth.
        JsonValue o = JsonValue::object();
        auto& members = static_cast<JsonValue::object_t::Container&>(o.get_ref<JsonValue::object_t&>());
        members.reserve(items.size());
        for (const auto& [k, value] : items)
            members.emplace_back(k, JsonCoder<T>::encode(value));
        return o;
    }
};

// Reads the members of one JSON object. Unknown keys are ignored. Errors carry the key in their path.
class JsonObjectReader {
public:
    // Throws DecodingError(typeMismatch) when v is not an object.
    explicit JsonObjectReader(const JsonValue& v);
    // The reader keeps a reference: a temporary value would dangle.
    explicit JsonObjectReader(JsonValue&&) = delete;

    bool contains(std::string_view key) const;
    // The raw member, or nullptr when absent.
    const JsonValue* find(std::string_view key) const;

    // Missing, null or wrong type fails.
    template <class T> T required(std::string_view key) const
    {
        const JsonValue* v = find(key);
        if (!v)
            throw DecodingError(DecodingError::Case::keyNotFound, std::string(key), "No value for key");
        if (v->is_null())
            throw DecodingError(DecodingError::Case::valueNotFound, std::string(key), "Value is null");
        return decodeMember<T>(key, *v);
    }
    // Missing or null is absent; a wrong type fails.
    template <class T> std::optional<T> optional(std::string_view key) const
    {
        const JsonValue* v = find(key);
        if (!v || v->is_null())
            return std::nullopt;
        return decodeMember<T>(key, *v);
    }
    // Absent, null and a value stay apart; a wrong type fails.
    template <class T> Presence<T> presence(std::string_view key) const
    {
        const JsonValue* v = find(key);
        if (!v)
            return Presence<T>::absent();
        if (v->is_null())
            return Presence<T>::null();
        return Presence<T>::of(decodeMember<T>(key, *v));
    }
    // The value when present and not null, else the fallback; a wrong type still fails.
    template <class T> T value(std::string_view key, T fallback) const
    {
        auto o = optional<T>(key);
        return o ? std::move(*o) : std::move(fallback);
    }

private:
    template <class T> static T decodeMember(std::string_view key, const JsonValue& v)
    {
        try {
            return JsonCoder<T>::decode(v);
        } catch (const DecodingError& e) {
            throw e.prefixed(key);
        }
    }
    const JsonValue& object_;
};

// Builds an object in declared member order.
class JsonObjectWriter {
public:
    // A string literal is a string value.
    JsonObjectWriter& set(std::string_view key, const char* value)
    {
        slot(key) = JsonValue(std::string(value));
        return *this;
    }
    template <class T> JsonObjectWriter& set(std::string_view key, const T& value)
    {
        slot(key) = JsonCoder<T>::encode(value);
        return *this;
    }
    // Writes the key only when the value is present.
    template <class T> JsonObjectWriter& setIfPresent(std::string_view key, const std::optional<T>& value)
    {
        if (value)
            set(key, *value);
        return *this;
    }
    // Writes null for nullopt.
    template <class T> JsonObjectWriter& setOrNull(std::string_view key, const std::optional<T>& value)
    {
        slot(key) = value ? JsonCoder<T>::encode(*value) : JsonValue(nullptr);
        return *this;
    }
    template <class T> JsonObjectWriter& setPresence(std::string_view key, const Presence<T>& p)
    {
        if (p.state == Presence<T>::State::absent)
            return *this;
        slot(key) = p.value ? JsonCoder<T>::encode(*p.value) : JsonValue(nullptr);
        return *this;
    }
    JsonValue take();

private:
    // The value of a key, added at the end the first time it is set.
    JsonValue& slot(std::string_view key);
    // The object's own member list has const keys, so each time it grew it would copy every value set so far;
    // the members wait here and move into it once, at their final count.
    std::vector<std::pair<std::string, JsonValue>> members_;
};

template <class T> T decodeJson(const JsonValue& v)
{
    return JsonCoder<T>::decode(v);
}
template <class T> T decodeJson(std::string_view text)
{
    return JsonCoder<T>::decode(parseJson(text));
}
// A string literal is JSON text (without this, it converts equally well to a JsonValue string).
template <class T> T decodeJson(const char* text)
{
    return decodeJson<T>(std::string_view(text));
}
template <class T> T decodeJson(const std::string& text)
{
    return decodeJson<T>(std::string_view(text));
}
template <class T> T decodeJson(const Bytes& data)
{
    return JsonCoder<T>::decode(parseJson(data));
}
template <class T> JsonValue encodeJson(const T& value)
{
    return JsonCoder<T>::encode(value);
}

// ---- Writer ----

struct JsonWriteOptions {
    // Members of every object in the sorted order: keys compared ignoring case, runs of decimal digits by
    // numeric value, ties by exact characters. Otherwise in stored (declared) order.
    bool sortedKeys = false;
    // The platform encoder's default writes "/" as "\/".
    bool escapeSlashes = true;
    bool prettyPrinted = false;
};

// Compact unless prettyPrinted; non-ASCII written as raw UTF-8; control characters escaped (\b \f \n \r \t,
// else \u00XX in lower-case hex); doubles in the shortest form that reads back equal, integral ones without
// a fraction ("2", "1e+21" style above 2^53). Throws EncodingError for a non-finite double or invalid UTF-8.
std::string writeJson(const JsonValue& value, const JsonWriteOptions& options = {});
Bytes writeJsonBytes(const JsonValue& value, const JsonWriteOptions& options = {});

// The canonical form used for signatures and digests: compact, sorted keys, "/" not escaped.
std::string canonicalJson(const JsonValue& value);
Bytes canonicalJsonBytes(const JsonValue& value);

// The key comparison of the sorted order; true when a sorts before b.
bool jsonSortedKeyLess(std::string_view a, std::string_view b);

// Appends the canonical text of a value, or of one string, to out.
void appendCanonicalJson(std::string& out, const JsonValue& value);
void appendCanonicalJsonString(std::string& out, std::string_view text);

// ---- Canonical text written member by member ----

// The canonical texts of values that several digests of one record cover, so that each is written once. Kept by
// the value's address and type, only for values named with share(); they must outlive the cache unchanged.
class CanonicalTextCache {
public:
    template <class T> void share(const T& value) { entries_.push_back(Entry{&value, &typeid(T), std::nullopt}); }
    // The slot of a shared value (empty until first written), or nullptr.
    std::optional<std::string>* find(const void* address, const std::type_info& type);

private:
    struct Entry {
        const void* address;
        const std::type_info* type;
        std::optional<std::string> text;
    };
    std::deque<Entry> entries_;
};

class CanonicalJsonObjectWriter;

namespace jsondetail {
// A record that lists its members to a canonical writer itself (so shared sections inside it are reused).
template <class T>
concept WritesCanonicalMembers = requires(const T& value, CanonicalJsonObjectWriter& writer)
{
    value.writeCanonical(writer);
};
template <class T> struct IsOptional : std::false_type {
};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {
};
} // namespace jsondetail

// Writes the canonical text of one object straight from the members' values, without building the object: the
// same bytes as canonicalJson of the JsonObjectWriter object with the same set() calls. Values are referenced, not
// copied, and written in the sorted key order when the text is taken, so a failing value throws the same
// EncodingError a whole-object write would throw first.
class CanonicalJsonObjectWriter {
public:
    explicit CanonicalJsonObjectWriter(CanonicalTextCache* cache = nullptr) : cache_(cache) {}

    CanonicalJsonObjectWriter& set(std::string_view key, const char* value)
    {
        return setEncoded(key, JsonValue(std::string(value)));
    }
    template <class T> CanonicalJsonObjectWriter& set(std::string_view key, const T& value)
    {
        return add(key, &value, &appendReferenced<T>);
    }
    // Values are written later: a temporary would dangle.
    template <class T> CanonicalJsonObjectWriter& set(std::string_view key, const T&& value) = delete;
    template <class T> CanonicalJsonObjectWriter& setOrNull(std::string_view key, const std::optional<T>& value)
    {
        return set(key, value);
    }
    // A value encoded already; the writer keeps it.
    CanonicalJsonObjectWriter& setEncoded(std::string_view key, JsonValue value)
    {
        owned_.push_back(std::move(value));
        return add(key, &owned_.back(), &appendReferenced<JsonValue>);
    }

    std::string take();
    void appendTo(std::string& out);

    // The canonical text of one value: kept text when the cache shares it, the record's own member list when it has
    // one, else canonicalJson of its encoding.
    template <class T> static void append(std::string& out, const T& value, CanonicalTextCache* cache)
    {
        std::optional<std::string>* kept = nullptr;
        if constexpr (std::is_class_v<T>) {
            if (cache)
                kept = cache->find(&value, typeid(T));
        }
        if (kept && *kept) {
            out += **kept;
            return;
        }
        const std::size_t start = out.size();
        if constexpr (jsondetail::IsOptional<T>::value) {
            if (value)
                append(out, *value, cache);
            else
                out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
            appendCanonicalJsonString(out, value);
        } else if constexpr (jsondetail::WritesCanonicalMembers<T>) {
            CanonicalJsonObjectWriter members(cache);
            value.writeCanonical(members);
            members.appendTo(out);
        } else {
            appendCanonicalJson(out, JsonCoder<T>::encode(value));
        }
        if (kept)
            *kept = out.substr(start);
    }

    CanonicalTextCache* cache() const { return cache_; }

private:
    using Append = void (*)(std::string&, const void*, CanonicalTextCache*);
    struct Member {
        std::string_view key;
        const void* value;
        Append append;
    };
    template <class T> static void appendReferenced(std::string& out, const void* value, CanonicalTextCache* cache)
    {
        append(out, *static_cast<const T*>(value), cache);
    }
    // A repeated key keeps its first place and takes the last value, as JsonObjectWriter does.
    CanonicalJsonObjectWriter& add(std::string_view key, const void* value, Append write);

    CanonicalTextCache* cache_;
    std::vector<Member> members_;
    std::deque<JsonValue> owned_;
};

// The canonical text of a value through the writer above, reusing the texts the cache shares.
template <class T> std::string canonicalJsonText(const T& value, CanonicalTextCache* cache = nullptr)
{
    std::string out;
    CanonicalJsonObjectWriter::append(out, value, cache);
    return out;
}

// ---- Dates ----

enum class JsonDateStrategy {
    iso8601,                   // "2026-12-17T09:08:19Z", whole seconds, UTC
    secondsSinceReferenceDate, // a double, seconds since 2001-01-01 (the platform default)
    millisecondsSince1970,     // a number of milliseconds since 1970
};
JsonValue encodeDate(Date date, JsonDateStrategy strategy);
// iso8601 accepts whole seconds only (as the platform decoder does); throws DecodingError.
Date decodeDate(const JsonValue& v, JsonDateStrategy strategy);

// ---- Binary data ----

// Data is written as standard base64 with padding (the platform default) and read strictly.
JsonValue encodeData(const Bytes& data);
Bytes decodeData(const JsonValue& v);

} // namespace korvel
