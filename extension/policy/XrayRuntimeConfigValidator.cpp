#include "extension/policy/XrayRuntimeConfigValidator.h"

#include "extension/policy/RuntimePolicyChecks.h"
#include "platform/text/Text.h"

namespace korvel {

using namespace policycheck;

namespace {

// Lookups by exact key that also demand a kind; anything else (absent, null, another kind) is nullptr.
const JsonValue* member(const JsonValue& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const JsonValue* objectMember(const JsonValue& object, const char* key)
{
    const JsonValue* v = member(object, key);
    return v && v->is_object() ? v : nullptr;
}

bool stringEquals(const JsonValue& object, const char* key, std::string_view expected)
{
    const JsonValue* v = member(object, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

std::optional<std::int64_t> integerMember(const JsonValue& object, const char* key)
{
    const JsonValue* v = member(object, key);
    if (!v)
        return std::nullopt;
    if (v->is_number_integer()) {
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        return v->get<std::int64_t>();
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
            d == static_cast<double>(static_cast<std::int64_t>(d))) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

bool booleanEquals(const JsonValue& object, const char* key, bool expected)
{
    const JsonValue* v = member(object, key);
    return v && v->is_boolean() && v->get<bool>() == expected;
}

const JsonValue* listOfObjects(const JsonValue& object, const char* key)
{
    const JsonValue* v = member(object, key);
    if (!v || !v->is_array())
        return nullptr;
    for (const auto& element : *v) {
        if (!element.is_object())
            return nullptr;
    }
    return v;
}

std::optional<std::vector<std::string>> listOfStrings(const JsonValue& object, const char* key)
{
    const JsonValue* v = member(object, key);
    if (!v || !v->is_array())
        return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& element : *v) {
        if (!element.is_string())
            return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

} // namespace

const TunnelCoreProfile& XrayRuntimeConfigValidator::selectedCoreProfile() const
{
    return runtimeProfile ? runtimeProfile->coreProfile : configuration.coreProfile;
}

const XrayRealityConfiguration& XrayRuntimeConfigValidator::selectedRealityConfiguration() const
{
    return runtimeProfile ? runtimeProfile->xray : configuration.xray;
}

void XrayRuntimeConfigValidator::validate() const
{
    const JsonValue document = parseRuntimeDocument();
    validateLogging(document);
    validateDNS(document);
    validateInbound(document);
    const JsonValue& primary = validateOutbounds(document);
    validateRealityStreamSettings(primary);
    validateUser(primary);
    validateFallbackEvidence(document);
    validateRouting(document);
}

JsonValue XrayRuntimeConfigValidator::parseRuntimeDocument() const
{
    const XrayRuntimeProfile& p = xrayRuntimeProfile();
    constexpr const char* reason = "invalid Xray runtime profile";
    require(p.socksInboundTag == "korvel-tun-socks-in" && p.realityOutboundTag == "korvel-reality-vless-out" &&
                p.fallbackOutboundTags.empty() && p.selectorMode == "primary_only" && !p.balancerTag &&
                p.blockOutboundTag == "korvel-block" && p.logPolicy == "none" && p.sniffing == "disabled",
            reason);
    const auto data = text::base64Decode(p.configJSONBase64);
    require(data.has_value(), reason);
    // The platform reader takes an array or an object at the top level; anything else is its own error.
    JsonValue document = parseJson(*data);
    if (!document.is_object() && !document.is_array()) {
        throw DecodingError(DecodingError::Case::dataCorrupted, "",
                            "The JSON text did not start with an array or an object.");
    }
    require(document.is_object(), reason);
    return document;
}

void XrayRuntimeConfigValidator::validateLogging(const JsonValue& document) const
{
    const JsonValue* log = objectMember(document, "log");
    require(log && stringEquals(*log, "loglevel", "none") && stringEquals(*log, "access", "none") &&
                stringEquals(*log, "error", "none"),
            "Xray runtime logging enabled");
}

void XrayRuntimeConfigValidator::validateDNS(const JsonValue& document) const
{
    const JsonValue* dns = objectMember(document, "dns");
    require(dns && stringEquals(*dns, "queryStrategy", "UseIPv4"), "Xray runtime DNS mismatch");
    const auto servers = listOfStrings(*dns, "servers");
    require(servers && *servers == configuration.dnsPolicy.servers, "Xray runtime DNS mismatch");
}

void XrayRuntimeConfigValidator::validateInbound(const JsonValue& document) const
{
    constexpr const char* reason = "Xray runtime inbound mismatch";
    const JsonValue* inbounds = listOfObjects(document, "inbounds");
    require(inbounds, reason);
    const std::string& tag = xrayRuntimeProfile().socksInboundTag;
    const JsonValue* socks = nullptr;
    for (const auto& inbound : *inbounds) {
        if (stringEquals(inbound, "tag", tag)) {
            socks = &inbound;
            break;
        }
    }
    require(socks, reason);
    const PacketBridgeConfiguration& bridge = selectedCoreProfile().packetBridge;
    require(stringEquals(*socks, "protocol", "socks") && stringEquals(*socks, "listen", bridge.socksListenHost),
            reason);
    const auto port = integerMember(*socks, "port");
    require(port && *port == bridge.socksListenPort, reason);
    const JsonValue* sniffing = objectMember(*socks, "sniffing");
    require(sniffing && booleanEquals(*sniffing, "enabled", false), reason);
    const JsonValue* settings = objectMember(*socks, "settings");
    require(settings && booleanEquals(*settings, "udp", true), reason);
}

const JsonValue& XrayRuntimeConfigValidator::validateOutbounds(const JsonValue& document) const
{
    constexpr const char* reason = "Xray runtime outbound mismatch";
    const JsonValue* outbounds = listOfObjects(document, "outbounds");
    require(outbounds && outbounds->size() == 2, reason);
    const JsonValue& first = (*outbounds)[0];
    const JsonValue& second = (*outbounds)[1];
    const bool firstVless = stringEquals(first, "protocol", "vless");
    const bool secondVless = stringEquals(second, "protocol", "vless");
    require(firstVless != secondVless, reason);
    const XrayRuntimeProfile& p = xrayRuntimeProfile();
    const JsonValue* primary = nullptr;
    if (stringEquals(first, "tag", p.realityOutboundTag)) {
        primary = &first;
    } else if (stringEquals(second, "tag", p.realityOutboundTag)) {
        primary = &second;
    }
    require(primary, reason);
    const bool hasBlock = std::any_of(outbounds->begin(), outbounds->end(), [&](const JsonValue& o) {
        return stringEquals(o, "tag", p.blockOutboundTag) && stringEquals(o, "protocol", "blackhole");
    });
    require(hasBlock, reason);
    require(stringEquals(*primary, "protocol", "vless"), reason);
    require(!stringEquals(first, "protocol", "freedom") && !stringEquals(second, "protocol", "freedom"), reason);
    return *primary;
}

void XrayRuntimeConfigValidator::validateRealityStreamSettings(const JsonValue& outbound) const
{
    constexpr const char* reason = "Xray runtime Reality settings mismatch";
    const JsonValue* stream = objectMember(outbound, "streamSettings");
    require(stream && stringEquals(*stream, "network", "tcp") && stringEquals(*stream, "security", "reality"), reason);
    const JsonValue* reality = objectMember(*stream, "realitySettings");
    const XrayRealityConfiguration& x = selectedRealityConfiguration();
    require(reality && stringEquals(*reality, "fingerprint", x.fingerprint) &&
                stringEquals(*reality, "serverName", x.serverName) &&
                stringEquals(*reality, "publicKey", x.publicKey) && stringEquals(*reality, "shortId", x.shortId) &&
                stringEquals(*reality, "spiderX", x.spiderX),
            reason);
}

void XrayRuntimeConfigValidator::validateUser(const JsonValue& outbound) const
{
    constexpr const char* reason = "Xray runtime user mismatch";
    const XrayRealityConfiguration& x = selectedRealityConfiguration();
    const JsonValue* settings = objectMember(outbound, "settings");
    require(settings, reason);
    const JsonValue* vnext = listOfObjects(*settings, "vnext");
    require(vnext && !vnext->empty(), reason);
    const JsonValue& server = vnext->front();
    require(stringEquals(server, "address", x.address), reason);
    const auto port = integerMember(server, "port");
    require(port && *port == x.port, reason);
    const JsonValue* users = listOfObjects(server, "users");
    require(users && !users->empty(), reason);
    const JsonValue& user = users->front();
    require(stringEquals(user, "id", x.uuid) && stringEquals(user, "flow", x.flow) &&
                stringEquals(user, "encryption", "none"),
            reason);
}

void XrayRuntimeConfigValidator::validateFallbackEvidence(const JsonValue& document) const
{
    const auto& fallbacks = configuration.fallbacks;
    std::vector<const TunnelFallback*> active;
    for (const auto& f : fallbacks) {
        if (f.enabled && f.readiness == "active")
            active.push_back(&f);
    }
    const TunnelDataPlanePolicy& dataPlane = configuration.dataPlanePolicy;
    const bool flexiblePortEvidence = dataPlane.schemaVersion == 2 && active.size() == 1 &&
                                      active.front()->protocolName == "reality-vless-flexible-port" &&
                                      active.front()->activation == "signed_same_session_flexible_port" &&
                                      active.front()->evidenceGate == "domain_backed_listener_attestation" &&
                                      dataPlane.fallback && dataPlane.fallback->runtimeProfile;
    const bool allReserved = std::all_of(fallbacks.begin(), fallbacks.end(), [](const TunnelFallback& f) {
        return !f.enabled && f.readiness == "reserved";
    });
    const bool acceptable = (active.empty() && allReserved) || flexiblePortEvidence;

    const JsonValue* outbounds = listOfObjects(document, "outbounds");
    const auto vlessCount = outbounds
                                ? std::count_if(outbounds->begin(), outbounds->end(),
                                                [](const JsonValue& o) { return stringEquals(o, "protocol", "vless"); })
                                : 0;
    require(outbounds && !outbounds->empty() && xrayRuntimeProfile().fallbackOutboundTags.empty() && vlessCount == 1 &&
                acceptable,
            "same-path adaptation cannot be fallback evidence");
}

bool XrayRuntimeConfigValidator::isDNSRouteRule(const JsonValue& rule) const
{
    const XrayRuntimeProfile& p = xrayRuntimeProfile();
    if (!stringEquals(rule, "type", "field") || !stringEquals(rule, "outboundTag", p.realityOutboundTag))
        return false;
    if (member(rule, "balancerTag"))
        return false;
    const auto inbound = listOfStrings(rule, "inboundTag");
    if (!inbound || inbound->size() != 1 || inbound->front() != p.socksInboundTag)
        return false;
    const auto ip = listOfStrings(rule, "ip");
    return ip && *ip == configuration.dnsPolicy.servers;
}

bool XrayRuntimeConfigValidator::isPrivateIPBlockRule(const JsonValue& rule) const
{
    if (!stringEquals(rule, "type", "field") ||
        !stringEquals(rule, "outboundTag", xrayRuntimeProfile().blockOutboundTag)) {
        return false;
    }
    const auto ip = listOfStrings(rule, "ip");
    return ip && contains(*ip, "geoip:private");
}

bool XrayRuntimeConfigValidator::isSocksRouteRule(const JsonValue& rule) const
{
    const XrayRuntimeProfile& p = xrayRuntimeProfile();
    if (!stringEquals(rule, "type", "field") || !stringEquals(rule, "outboundTag", p.realityOutboundTag))
        return false;
    if (member(rule, "balancerTag"))
        return false;
    const auto inbound = listOfStrings(rule, "inboundTag");
    return inbound && contains(*inbound, p.socksInboundTag);
}

void XrayRuntimeConfigValidator::validateRouting(const JsonValue& document) const
{
    constexpr const char* mismatch = "Xray runtime routing mismatch";
    constexpr const char* primaryOnly = "Xray runtime must route only to the issued primary outbound";
    const JsonValue* routing = objectMember(document, "routing");
    require(routing && stringEquals(*routing, "domainStrategy", "AsIs"), mismatch);
    const JsonValue* rules = listOfObjects(*routing, "rules");
    require(rules, mismatch);
    std::optional<std::size_t> dnsIndex;
    std::optional<std::size_t> privateIndex;
    for (std::size_t i = 0; i < rules->size(); ++i) {
        if (!dnsIndex && isDNSRouteRule((*rules)[i]))
            dnsIndex = i;
        if (!privateIndex && isPrivateIPBlockRule((*rules)[i]))
            privateIndex = i;
    }
    require(dnsIndex.has_value(), mismatch);
    require(privateIndex.has_value() && *privateIndex > *dnsIndex, mismatch);
    require(std::any_of(rules->begin(), rules->end(), [&](const JsonValue& r) { return isSocksRouteRule(r); }),
            primaryOnly);
    require(!routing->contains("balancers"), primaryOnly);
    require(!document.contains("burstObservatory"), primaryOnly);
}

} // namespace korvel
