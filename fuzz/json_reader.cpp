// The strict JSON reader and the canonical writer: no crash, the reader's direct and general paths agree, and
// canonical text is stable (writing what was read back from canonical text gives the same bytes).
#include "fuzz/FuzzSupport.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = fuzz::textOf(data, size);
    const auto value = fuzz::parsed(text);
    // parseJson's direct reader and the general parser read every text alike.
    std::optional<JsonValue> general;
    try {
        general = jsondetail::parseJsonGeneral(text);
    } catch (const DecodingError&) {
    }
    if (value.has_value() != general.has_value() || (value && value->dump() != general->dump())) {
        fuzz::finding("parseJson and the general parser disagree");
    }
    if (!value)
        return 0;
    std::string canonical;
    try {
        canonical = canonicalJson(*value);
        (void)writeJson(*value);
        (void)writeJson(*value, JsonWriteOptions{false, true, true});
    } catch (const EncodingError&) {
        return 0;
    }
    JsonValue again;
    try {
        again = parseJson(canonical);
    } catch (const DecodingError&) {
        fuzz::finding("canonical text does not read back");
    }
    if (canonicalJson(again) != canonical)
        fuzz::finding("canonical text is not stable");
    return 0;
}
