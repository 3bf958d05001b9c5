#pragma once

#include "platform/json/Json.h"
#include "platform/types/Date.h"
#include "platform/url/URL.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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
    JsonValue take() { return std::move(object_); }

private:
    JsonValue object_ = JsonValue::object();
};

} // namespace korvel::modelcoding
