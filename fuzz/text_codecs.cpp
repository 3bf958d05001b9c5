// Strict base64, base64url and ISO 8601 parsing. What a strict decoder accepts, its encoder writes back
// unchanged; a parsed date formats and parses to the same instant.
#include "fuzz/FuzzSupport.h"

#include "platform/text/Text.h"

#include <cmath>

using namespace korvel;

// Runs one text through the base64, base64url and ISO 8601 readers in turn, independently of one
// another. Accepted values are written back and compared, and the JSON readers for data and dates
// must accept and refuse the same texts as the plain ones.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = fuzz::textOf(data, size);

    if (auto bytes = text::base64Decode(text)) {
        // Catches spare bits that a lax decoder drops: "Zh==" would give the same byte as "Zg==",
        // and the encoder writes only "Zg==".
        if (text::base64Encode(*bytes) != text)
            fuzz::finding("base64 accepted a text it does not write");
        try {
            if (decodeData(JsonValue(std::string(text))) != *bytes)
                fuzz::finding("JSON data decodes differently");
        } catch (const DecodingError&) {
            fuzz::finding("JSON data refuses what base64 accepts");
        }
    } else {
        try {
            (void)decodeData(JsonValue(std::string(text)));
            // Reached only when decodeData did not throw.
            fuzz::finding("JSON data accepts what base64 refuses");
        } catch (const DecodingError&) {
        }
    }
    if (auto bytes = text::base64UrlDecode(text)) {
        // The comparison is made without padding, so "Zg==" is held against "Zg".
        std::string unpadded(text);
        while (!unpadded.empty() && unpadded.back() == '=')
            unpadded.pop_back();
        if (text::base64UrlEncode(*bytes) != unpadded)
            fuzz::finding("base64url accepted a text it does not write");
    }

    for (auto mode :
         {text::FractionalSeconds::none, text::FractionalSeconds::optional, text::FractionalSeconds::required}) {
        const auto date = text::parseISO8601(text, mode);
        if (!date)
            continue;
        if (!std::isfinite(date->secondsSinceReferenceDate))
            fuzz::finding("ISO 8601 date is not finite");
        // Drops the fraction, since the text is read back in the mode without one. floor also
        // rounds down before the reference date: -0.25 becomes -1, not 0.
        const auto whole = Date{std::floor(date->secondsSinceReferenceDate)};
        const auto again = text::parseISO8601(text::formatISO8601(whole), text::FractionalSeconds::none);
        if (!again || *again != whole)
            fuzz::finding("ISO 8601 date does not survive format and parse");
    }
    try {
        const Date date = decodeDate(JsonValue(std::string(text)), JsonDateStrategy::iso8601);
        // An empty optional differs from any date, so a refusal by the ISO 8601 reader is reported
        // here too.
        if (text::parseISO8601(text, text::FractionalSeconds::none) != date)
            fuzz::finding("the JSON date reader and the ISO 8601 reader disagree");
    } catch (const DecodingError&) {
        if (text::parseISO8601(text, text::FractionalSeconds::none))
            fuzz::finding("the JSON date reader refuses a date the ISO 8601 reader accepts");
    }
    return 0;
}
