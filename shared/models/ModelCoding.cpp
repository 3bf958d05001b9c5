/*
 * Converts date and URL members in two steps: the reader hands over the raw JSON value, then a
 * file-local helper decodes it and puts the member's key on any failure. Record tables reach these
 * functions through their codings, which also use the shown-text functions here.
 */
#include "shared/models/ModelCoding.h"

#include "platform/text/Text.h"

namespace korvel::modelcoding {

namespace {

Date dateMember(std::string_view key, const JsonValue& value)
{
    try {
        return decodeDate(value, JsonDateStrategy::iso8601);
    } catch (const DecodingError& e) {
        // The value's decoder does not know which member it was given, so the key is added on the
        // way out.
        throw e.prefixed(key);
    }
}

platform::URL urlMember(std::string_view key, const JsonValue& value)
{
    std::string text;
    try {
        text = JsonCoder<std::string>::decode(value);
    } catch (const DecodingError& e) {
        throw e.prefixed(key);
    }
    // RFC 3986 counts the empty text as a valid relative reference, so it is turned away before
    // the parser sees it.
    auto url = text.empty() ? std::nullopt : platform::URL::parse(text);
    if (!url)
        throw DecodingError(DecodingError::Case::dataCorrupted, std::string(key), "Invalid URL string.");
    return *url;
}

} // namespace

std::string shownTextOf(std::string text)
{
    // UTF-8 never needs fewer bytes than UTF-16 needs units, so a text within the limit in bytes
    // needs no unit count.
    if (text.size() <= maximumShownTextLength)
        return text;
    return text::cutToUTF16Units(text, maximumShownTextLength);
}

void checkShownTextLength(const std::string& text, std::string_view key)
{
    if (text.size() > maximumShownTextLength && shownTextOf(text).size() != text.size())
        throw DecodingError(DecodingError::Case::dataCorrupted, std::string(key),
                            "Longer than any text the service shows.");
}

Date requiredDate(const JsonObjectReader& reader, std::string_view key)
{
    return dateMember(key, reader.required<JsonValue>(key));
}

std::optional<Date> optionalDate(const JsonObjectReader& reader, std::string_view key)
{
    auto value = reader.optional<JsonValue>(key);
    if (!value)
        return std::nullopt;
    return dateMember(key, *value);
}

JsonValue encodeDate(Date date)
{
    return korvel::encodeDate(date, JsonDateStrategy::iso8601);
}

platform::URL requiredURL(const JsonObjectReader& reader, std::string_view key)
{
    return urlMember(key, reader.required<JsonValue>(key));
}

std::optional<platform::URL> optionalURL(const JsonObjectReader& reader, std::string_view key)
{
    auto value = reader.optional<JsonValue>(key);
    if (!value)
        return std::nullopt;
    return urlMember(key, *value);
}

JsonValue encodeURL(const platform::URL& url)
{
    return JsonValue(url.absoluteString());
}

} // namespace korvel::modelcoding
