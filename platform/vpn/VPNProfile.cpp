/*
 * Turns a VPN profile into JSON and back. Encoding stops at the first value that JSON could not
 * give back unchanged and throws an error naming where it sits, so a caller gets a whole encoding
 * or none. The provider configuration, whose shape is free, is wrapped value by value with its
 * kind; encodeValue and decodeValue walk it recursively and mirror each other, so a kind added to
 * one has to be added to the other. The remaining fields go through the object writer and reader
 * under fixed member names, which must match on both sides for stored profiles to load.
 */
#include "platform/vpn/VPNProfile.h"

#include "platform/text/Text.h"

#include <cmath>
#include <vector>

namespace korvel::platform {
namespace {

// Being noreturn, it can end encodeValue, which has no value to return for a null.
[[noreturn]] void refuse(const std::string& path, const std::string& why)
{
    throw VPNPreferencesError(VPNPreferencesError::Case::invalidProfile, path + ": " + why);
}

void requireText(const std::string& text, const std::string& path)
{
    if (!text::isValidUtf8(text))
        refuse(path, "text that is not UTF-8");
}

// Where a value sits, as a chain of steps on the stack: the text is made only for a refusal, so encoding
// stays linear in the size of the value however deep it nests.
struct ValuePath {
    // Null marks the root. The root must have a key, since text() reads it there without a check.
    const ValuePath* parent = nullptr;
    // Borrowed, so the string must outlive the step. Null under a parent means an array element,
    // and only then does index count.
    const std::string* key = nullptr;
    std::size_t index = 0;

    std::string text() const
    {
        // The steps link from the value up to the root, so they are collected first and read in
        // reverse. A root "providerConfiguration", a key "servers" and an index 2 give
        // "providerConfiguration.servers[2]".
        std::vector<const ValuePath*> steps;
        for (const auto* step = this; step; step = step->parent)
            steps.push_back(step);
        std::string out;
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            const auto* step = *it;
            // Appended piece by piece: GCC 12 at -O3 reports an overlap that cannot happen in `"[" + text`.
            if (!step->parent) {
                out += *step->key;
            } else if (step->key) {
                out += '.';
                out += *step->key;
            } else {
                out += '[';
                out += std::to_string(step->index);
                out += ']';
            }
        }
        return out;
    }
};

void requireText(const std::string& text, const ValuePath& path)
{
    if (!text::isValidUtf8(text))
        refuse(path.text(), "text that is not UTF-8");
}

// Each value is written with its kind, so binary data, integers and doubles come back as they were saved.
JsonValue encodeValue(const JsonValue& value, const ValuePath& path)
{
    // Each result is an object with exactly one member, the kind: {"port": 443} becomes
    // {"dictionary": {"port": {"integer": 443}}}.
    switch (value.type()) {
    case JsonValue::value_t::string:
        requireText(value.get_ref<const std::string&>(), path);
        return JsonValue{{"string", value}};
    case JsonValue::value_t::boolean:
        return JsonValue{{"bool", value}};
    // Signed and unsigned share one kind, because the is_number_integer() test in decodeValue is
    // true for both.
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
        return JsonValue{{"integer", value}};
    case JsonValue::value_t::number_float:
        // JSON has no notation for NaN or infinity, and the library would write null in their
        // place.
        if (!std::isfinite(value.get<double>()))
            refuse(path.text(), "a number that is not finite");
        return JsonValue{{"double", value}};
    case JsonValue::value_t::binary: {
        const auto& binary = value.get_binary();
        // JSON text has no binary type, so the bytes travel as base64; the kind "data" keeps them
        // apart from an ordinary string.
        return JsonValue{{"data", text::base64Encode(Bytes(binary.begin(), binary.end()))}};
    }
    case JsonValue::value_t::array: {
        auto items = JsonValue::array();
        // The temporary step lives until the full expression ends, so the pointer to it stays
        // valid through the whole nested call.
        for (std::size_t i = 0; i < value.size(); ++i)
            items.push_back(encodeValue(value[i], ValuePath{&path, nullptr, i}));
        return JsonValue{{"array", std::move(items)}};
    }
    case JsonValue::value_t::object: {
        auto members = JsonValue::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The key is checked before it becomes a step of the path, so a refusal names the
            // enclosing object and never carries the malformed text itself.
            requireText(it.key(), path);
            members[it.key()] = encodeValue(it.value(), ValuePath{&path, &it.key(), 0});
        }
        return JsonValue{{"dictionary", std::move(members)}};
    }
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
        break;
    }
    // Null and discarded values leave the switch and end here, at any depth; one null member
    // refuses the whole profile.
    refuse(path.text(), "a null value");
}

// The path stays "providerConfiguration" however deep the bad value sits; VPNProfile::decode adds
// the outer "protocolConfiguration".
[[noreturn]] void corrupt(const std::string& why)
{
    throw DecodingError(DecodingError::Case::dataCorrupted, "providerConfiguration", why);
}

JsonValue decodeValue(const JsonValue& tagged)
{
    // Exactly one member is the rule encodeValue keeps. It also guarantees that begin() below
    // points at a member, which an empty object would not have.
    if (!tagged.is_object() || tagged.size() != 1)
        corrupt("A value without its kind");
    // An iterator, not items(): the pair items() hands out lives only as long as its proxy.
    const auto member = tagged.begin();
    const std::string& kind = member.key();
    const JsonValue& value = member.value();
    // Kind and JSON type have to agree. {"integer": 1.5} passes none of these tests and falls
    // through to the refusal at the end.
    if (kind == "string" && value.is_string())
        return value;
    if (kind == "bool" && value.is_boolean())
        return value;
    if (kind == "integer" && value.is_number_integer())
        return value;
    // Any number is taken, as a double may be stored without a fraction: {"double": 5} comes back
    // as the floating-point 5.0, not as an integer.
    if (kind == "double" && value.is_number())
        return JsonValue(value.get<double>());
    if (kind == "data" && value.is_string()) {
        auto bytes = text::base64Decode(value.get_ref<const std::string&>());
        if (!bytes)
            corrupt("Binary data that is not base64");
        return JsonValue::binary(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    }
    if (kind == "array" && value.is_array()) {
        auto items = JsonValue::array();
        for (const auto& item : value)
            items.push_back(decodeValue(item));
        return items;
    }
    if (kind == "dictionary" && value.is_object()) {
        auto members = JsonValue::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            members[it.key()] = decodeValue(it.value());
        return members;
    }
    // A known kind with the wrong type of value ends here too, so {"bool": "yes"} is reported as
    // unknown kind bool.
    corrupt("A value of unknown kind " + kind);
}

JsonValue encodeProtocol(const TunnelProviderProtocol& protocol)
{
    JsonObjectWriter writer;
    if (protocol.providerBundleIdentifier)
        requireText(*protocol.providerBundleIdentifier, "providerBundleIdentifier");
    if (protocol.serverAddress)
        requireText(*protocol.serverAddress, "serverAddress");
    writer.setIfPresent("providerBundleIdentifier", protocol.providerBundleIdentifier)
        .setIfPresent("serverAddress", protocol.serverAddress)
        .set("includeAllNetworks", protocol.includeAllNetworks)
        .set("enforceRoutes", protocol.enforceRoutes)
        .set("excludeLocalNetworks", protocol.excludeLocalNetworks);
    if (protocol.providerConfiguration) {
        // Only the outermost value has to be an object. An empty one passes and is written as
        // {"dictionary": {}}, which keeps it distinct from an absent configuration.
        if (!protocol.providerConfiguration->is_object())
            refuse("providerConfiguration", "not an object");
        const std::string root = "providerConfiguration";
        // The path borrows root, which outlives the call; this is the one step without a parent.
        writer.set("providerConfiguration", encodeValue(*protocol.providerConfiguration, ValuePath{nullptr, &root, 0}));
    }
    return writer.take();
}

TunnelProviderProtocol decodeProtocol(const JsonValue& value)
{
    JsonObjectReader reader(value);
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = reader.optional<std::string>("providerBundleIdentifier");
    protocol.serverAddress = reader.optional<std::string>("serverAddress");
    protocol.includeAllNetworks = reader.value("includeAllNetworks", false);
    protocol.enforceRoutes = reader.value("enforceRoutes", false);
    protocol.excludeLocalNetworks = reader.value("excludeLocalNetworks", false);
    if (const JsonValue* configuration = reader.find("providerConfiguration")) {
        protocol.providerConfiguration = decodeValue(*configuration);
        // Checked after decoding, because a tagged value such as {"array": []} is well formed and
        // still no configuration.
        if (!protocol.providerConfiguration->is_object())
            corrupt("Not an object");
    }
    return protocol;
}

} // namespace

std::string VPNPreferencesError::errorDescription() const
{
    switch (kind) {
    case Case::unreadable:
        return "The VPN profiles could not be read: " + detail;
    case Case::invalidProfile:
        return "The VPN profile cannot be saved: " + detail;
    case Case::notFound:
        return "No such VPN profile: " + detail;
    case Case::writeFailed:
        return "The VPN profiles could not be saved: " + detail;
    case Case::notPermitted:
        return "The VPN profile belongs to another user: " + detail;
    }
    // Each case above returns; this serves a kind outside the enumeration and keeps every path
    // returning a text.
    return detail;
}

JsonValue VPNProfile::encode() const
{
    // An empty identifier passes: a profile never saved has one, and the member is written all the
    // same because decode requires it.
    requireText(identifier, "identifier");
    if (localizedDescription)
        requireText(*localizedDescription, "localizedDescription");
    JsonObjectWriter writer;
    writer.set("identifier", identifier);
    if (protocolConfiguration)
        writer.set("protocolConfiguration", encodeProtocol(*protocolConfiguration));
    writer.setIfPresent("localizedDescription", localizedDescription)
        .set("isEnabled", isEnabled)
        .set("isOnDemandEnabled", isOnDemandEnabled);
    // An empty list is still written, while an absent one leaves the member out.
    if (onDemandRules) {
        // value_or returns a temporary list that the loop keeps alive; a rule without ssidMatch
        // adds nothing to check. A refusal names the list, not the rule.
        for (const auto& rule : *onDemandRules)
            for (const auto& ssid : rule.ssidMatch.value_or(std::vector<std::string>{}))
                requireText(ssid, "onDemandRules");
        writer.set("onDemandRules", *onDemandRules);
    }
    return writer.take();
}

VPNProfile VPNProfile::decode(const JsonValue& value)
{
    JsonObjectReader reader(value);
    VPNProfile profile;
    profile.identifier = reader.required<std::string>("identifier");
    if (const JsonValue* protocol = reader.find("protocolConfiguration")) {
        // decodeProtocol knows only paths inside the protocol, so the error gets its outer step
        // here and names the place as seen from the profile.
        try {
            profile.protocolConfiguration = decodeProtocol(*protocol);
        } catch (const DecodingError& e) {
            throw e.prefixed("protocolConfiguration");
        }
    }
    profile.localizedDescription = reader.optional<std::string>("localizedDescription");
    profile.isEnabled = reader.value("isEnabled", false);
    profile.isOnDemandEnabled = reader.value("isOnDemandEnabled", false);
    profile.onDemandRules = reader.optional<std::vector<OnDemandRule>>("onDemandRules");
    return profile;
}

} // namespace korvel::platform
