#pragma once

#include "platform/json/Json.h"
#include "platform/types/Date.h"
#include "platform/url/URL.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

// Coding of the service's date and URL members, shared by the catalog and account records.
namespace korvel::modelcoding {

// Dates travel as ISO 8601 internet date-times to the second (Z or a numeric offset); fractions fail.
Date requiredDate(const JsonObjectReader& reader, std::string_view key);
std::optional<Date> optionalDate(const JsonObjectReader& reader, std::string_view key);
// Written in UTC with "Z".
JsonValue encodeDate(Date date);

// URLs travel as RFC 3986 references (relative ones included); the empty text and unparsable text fail.
platform::URL requiredURL(const JsonObjectReader& reader, std::string_view key);
std::optional<platform::URL> optionalURL(const JsonObjectReader& reader, std::string_view key);
JsonValue encodeURL(const platform::URL& url);

// JsonObjectWriter with the member count reserved up front. Ordered JSON objects copy rather than move their
// members when they grow, which made every nested record of the tunnel configuration be copied several times
// per encode.
class ObjectWriter {
public:
    explicit ObjectWriter(std::size_t memberCount) { object_.get_ref<JsonValue::object_t&>().reserve(memberCount); }

    template <class T> ObjectWriter& set(std::string_view key, const T& value)
    {
        object_.get_ref<JsonValue::object_t&>().emplace(std::string(key), JsonCoder<T>::encode(value));
        return *this;
    }
    // Writes the key only when the value is present.
    template <class T> ObjectWriter& setIfPresent(std::string_view key, const std::optional<T>& value)
    {
        if (value)
            set(key, *value);
        return *this;
    }
    // Writes null for nullopt.
    template <class T> ObjectWriter& setOrNull(std::string_view key, const std::optional<T>& value)
    {
        object_.get_ref<JsonValue::object_t&>().emplace(std::string(key),
                                                        value ? JsonCoder<T>::encode(*value) : JsonValue(nullptr));
        return *this;
    }
    // Writes an already encoded value without copying it.
    ObjectWriter& setEncoded(std::string_view key, JsonValue value)
    {
        object_.get_ref<JsonValue::object_t&>().emplace(std::string(key), std::move(value));
        return *this;
    }
    JsonValue take() { return std::move(object_); }

private:
    JsonValue object_ = JsonValue::object();
};

// ---- Member tables ----
//
// A record names each JSON key once, in a table of its members that drives both decode and encode:
//
//     constexpr auto members = std::tuple{modelcoding::required("mode", &TunnelDNSPolicy::mode),
//                                         modelcoding::optional("note", &TunnelDNSPolicy::note)};
//     decodeRecord<TunnelDNSPolicy>(json, members);  encodeRecord(policy, members);
//
// Members are read in table order (so the first bad member is the one reported) and written in table order.

// How a member travels: plain values through JsonCoder, dates as ISO 8601 texts, URLs as references.
struct PlainCoding {
    template <class T> static T required(const JsonObjectReader& r, std::string_view key) { return r.required<T>(key); }
    template <class T> static std::optional<T> optional(const JsonObjectReader& r, std::string_view key)
    {
        return r.optional<T>(key);
    }
    template <class T> static JsonValue encode(const T& value) { return JsonCoder<T>::encode(value); }
};
struct DateCoding {
    template <class T> static Date required(const JsonObjectReader& r, std::string_view key)
    {
        return requiredDate(r, key);
    }
    template <class T> static std::optional<Date> optional(const JsonObjectReader& r, std::string_view key)
    {
        return optionalDate(r, key);
    }
    static JsonValue encode(Date date) { return encodeDate(date); }
};
struct URLCoding {
    template <class T> static platform::URL required(const JsonObjectReader& r, std::string_view key)
    {
        return requiredURL(r, key);
    }
    template <class T> static std::optional<platform::URL> optional(const JsonObjectReader& r, std::string_view key)
    {
        return optionalURL(r, key);
    }
    static JsonValue encode(const platform::URL& url) { return encodeURL(url); }
};
inline constexpr DateCoding isoDate{};
inline constexpr URLCoding urlReference{};

// A text of the service that a screen shows (a subject, a message, a city, a name, a state shown as it is): a
// longer one, which no person writes, is cut to this many UTF-16 units and ends in an ellipsis, so laying it out
// or searching it stays quick. Decoding cuts it; what is written back is the cut text.
inline constexpr std::size_t maximumShownTextLength = 16000;
std::string shownTextOf(std::string text);
struct ShownTextCoding {
    template <class T> static std::string required(const JsonObjectReader& r, std::string_view key)
    {
        return shownTextOf(r.required<std::string>(key));
    }
    template <class T> static std::optional<std::string> optional(const JsonObjectReader& r, std::string_view key)
    {
        auto text = r.optional<std::string>(key);
        if (text)
            *text = shownTextOf(std::move(*text));
        return text;
    }
    static JsonValue encode(const std::string& text) { return text; }
};
// A shown text that means nothing cut (a link): a longer one fails the decode as a broken answer.
void checkShownTextLength(const std::string& text, std::string_view key);
struct WholeShownTextCoding {
    template <class T> static std::string required(const JsonObjectReader& r, std::string_view key)
    {
        auto text = r.required<std::string>(key);
        checkShownTextLength(text, key);
        return text;
    }
    template <class T> static std::optional<std::string> optional(const JsonObjectReader& r, std::string_view key)
    {
        auto text = r.optional<std::string>(key);
        if (text)
            checkShownTextLength(*text, key);
        return text;
    }
    static JsonValue encode(const std::string& text) { return text; }
};
inline constexpr ShownTextCoding shownText{};
inline constexpr WholeShownTextCoding wholeShownText{};

// required: missing, null or the wrong type fails. optional: missing or null reads as absent, absent is left out
// when writing. optionalOrNull: as optional, but absent is written as null.
enum class Absence { fails, leftOut, writtenAsNull };

template <class Record, class Field, Absence rule, class Coding> struct Member {
    std::string_view key;
    Field Record::*field;
};

template <class Record, class T, class Coding = PlainCoding>
constexpr Member<Record, T, Absence::fails, Coding> required(std::string_view key, T Record::*field, Coding = {})
{
    return {key, field};
}
template <class Record, class T, class Coding = PlainCoding>
constexpr Member<Record, std::optional<T>, Absence::leftOut, Coding>
optional(std::string_view key, std::optional<T> Record::*field, Coding = {})
{
    return {key, field};
}
template <class Record, class T, class Coding = PlainCoding>
constexpr Member<Record, std::optional<T>, Absence::writtenAsNull, Coding>
optionalOrNull(std::string_view key, std::optional<T> Record::*field, Coding = {})
{
    return {key, field};
}

// An optional member that also remembers whether its key was there (null included): absent and never seen is
// left out when writing, seen is written back (as null when it held null).
template <class Record, class T> struct KeptMember {
    std::string_view key;
    std::optional<T> Record::*field;
    bool Record::*wasPresent;
};

template <class Record, class T>
constexpr KeptMember<Record, T> optionalKeepingPresence(std::string_view key, std::optional<T> Record::*field,
                                                        bool Record::*wasPresent)
{
    return {key, field, wasPresent};
}

template <class Record, class T>
void readMember(const JsonObjectReader& r, Record& out, const KeptMember<Record, T>& member)
{
    out.*member.wasPresent = r.contains(member.key);
    out.*member.field = r.optional<T>(member.key);
}

template <class Record, class T>
void writeMember(ObjectWriter& w, const Record& value, const KeptMember<Record, T>& member)
{
    if (value.*member.wasPresent)
        w.setOrNull(member.key, value.*member.field);
}

// The keys of a member table, in its order.
template <class... Members> constexpr auto memberKeys(const std::tuple<Members...>& members)
{
    return std::apply(
        [](const auto&... member) { return std::array<std::string_view, sizeof...(Members)>{member.key...}; }, members);
}

template <class Record, class Field, Absence rule, class Coding>
void readMember(const JsonObjectReader& r, Record& out, const Member<Record, Field, rule, Coding>& member)
{
    if constexpr (rule == Absence::fails) {
        out.*member.field = Coding::template required<Field>(r, member.key);
    } else {
        out.*member.field = Coding::template optional<typename Field::value_type>(r, member.key);
    }
}

template <class Record, class Field, Absence rule, class Coding>
void writeMember(ObjectWriter& w, const Record& value, const Member<Record, Field, rule, Coding>& member)
{
    const Field& field = value.*member.field;
    if constexpr (rule == Absence::fails) {
        w.setEncoded(member.key, Coding::encode(field));
    } else if constexpr (rule == Absence::leftOut) {
        if (field)
            w.setEncoded(member.key, Coding::encode(*field));
    } else {
        w.setEncoded(member.key, field ? Coding::encode(*field) : JsonValue(nullptr));
    }
}

// The same members listed to a canonical writer, values referenced rather than encoded up front (dates and URLs
// are encoded as they go).
template <class Record, class Field, Absence rule, class Coding>
void writeMember(CanonicalJsonObjectWriter& w, const Record& value, const Member<Record, Field, rule, Coding>& member)
{
    const auto put = [&](const auto& present) {
        if constexpr (std::is_same_v<Coding, PlainCoding>) {
            w.set(member.key, present);
        } else {
            w.setEncoded(member.key, Coding::encode(present));
        }
    };
    const Field& field = value.*member.field;
    if constexpr (rule == Absence::fails) {
        put(field);
    } else if (field) {
        put(*field);
    } else if constexpr (rule == Absence::writtenAsNull) {
        w.setEncoded(member.key, JsonValue(nullptr));
    }
}

template <class Record, class T>
void writeMember(CanonicalJsonObjectWriter& w, const Record& value, const KeptMember<Record, T>& member)
{
    if (value.*member.wasPresent)
        w.setOrNull(member.key, value.*member.field);
}

template <class Record, class... Members>
Record decodeRecord(const JsonValue& json, const std::tuple<Members...>& members)
{
    JsonObjectReader r(json);
    Record out;
    std::apply([&](const auto&... member) { (readMember(r, out, member), ...); }, members);
    return out;
}

template <class Record, class... Members>
JsonValue encodeRecord(const Record& value, const std::tuple<Members...>& members)
{
    ObjectWriter w(sizeof...(Members));
    std::apply([&](const auto&... member) { (writeMember(w, value, member), ...); }, members);
    return w.take();
}

template <class Record, class... Members>
void writeRecord(CanonicalJsonObjectWriter& w, const Record& value, const std::tuple<Members...>& members)
{
    std::apply([&](const auto&... member) { (writeMember(w, value, member), ...); }, members);
}

} // namespace korvel::modelcoding
