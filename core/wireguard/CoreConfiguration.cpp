/*
 * Turns the host's JSON text and the optional socket mark into a checked CoreConfiguration, or
 * into the first refusal met. Checks run in a fixed order: document, lane and schema, keys,
 * endpoint, MTU, allowed addresses, keepalive and mark. Each value is range-checked before it is
 * narrowed and stored, so a caller gets either a complete configuration or one status with a fixed
 * reason, never a partly filled result.
 */
#include "core/wireguard/CoreConfiguration.h"

#include "core/wireguard/Json.h"

#include <sodium.h>

#include <charconv>

namespace korvel::wg {

namespace {

constexpr std::string_view wireGuardLane = "review_safe_standard";
constexpr int minimumMtu = 576;
constexpr int maximumMtu = 65535 - 80;

// A missing node, a node of another type and a malformed key all give nullopt; the caller picks
// the reason to report.
std::optional<Key> keyFromBase64(const Json* node)
{
    if (!node || !node->isString())
        return std::nullopt;
    const std::string text = *node->string();
    // The decoder underneath takes bytes outside the alphabet (above 0x7f) as letters; a key is plain base64.
    for (const char c : text) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/' || c == '=';
        if (!letter)
            return std::nullopt;
    }
    Key key;
    std::size_t length = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, the decoder can succeed while stopping before the end of
    // the text, so the end is compared as well. The length test catches keys that are too short;
    // longer ones do not fit the buffer and fail in the decoder.
    if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != key.size() || end != text.data() + text.size())
        return std::nullopt;
    return key;
}

// Reads decimal, or hexadecimal after 0x: "16" and "0x10" both give 16, while "010" gives 10.
// Signs, spaces, trailing text, a bare "0x" and values above 32 bits give nullopt.
std::optional<std::uint32_t> parseMark(std::string_view text)
{
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::variant<CoreConfiguration, StartRefusal> CoreConfiguration::read(std::string_view json, const char* socketMark)
{
    const std::optional<Json> root = Json::parse(json);
    if (!root || root->type() != Json::Type::object)
        return StartRefusal{StartStatus::configurationUnreadable, "configuration-unreadable"};

    const Json* lane = root->at({"runtimeLane", "selectedLane"});
    if (!lane || lane->string() != std::string(wireGuardLane))
        return StartRefusal{StartStatus::laneUnsupported, "lane-unsupported"};
    const Json* schema = root->at({"dataPlanePolicy", "schemaVersion"});
    // A missing version counts as 1.
    if (schema && schema->integer().value_or(1) != 1)
        return StartRefusal{StartStatus::laneUnsupported, "flexible-port-unsupported"};

    const Json* baseline = root->member("reviewSafeBaseline");
    if (!baseline)
        return StartRefusal{StartStatus::configurationUnreadable, "wireguard-profile-missing"};

    CoreConfiguration c;
    const std::optional<Key> peerKey = keyFromBase64(baseline->at({"peer", "publicKey"}));
    if (!peerKey)
        return StartRefusal{StartStatus::keyInvalid, "peer-public-key-invalid"};
    c.peerPublicKey = *peerKey;

    const Json* identity = root->member("localWireGuardIdentity");
    if (!identity)
        return StartRefusal{StartStatus::keyInvalid, "local-identity-missing"};
    std::optional<Key> privateKey = keyFromBase64(identity->member("privateKey"));
    const std::optional<Key> publicKey = keyFromBase64(identity->member("publicKey"));
    if (!privateKey || !publicKey)
        return StartRefusal{StartStatus::keyInvalid, "local-identity-invalid"};
    c.privateKey = *privateKey;
    // This copy has no destructor that clears it, so it is wiped by hand. The copy in c is wiped
    // when c is destroyed, also when a later check refuses.
    wipe(*privateKey);
    // The stored public key must be the one derived from the private key; a mixed-up pair is
    // refused here instead of failing later in the handshake.
    if (!equalConstantTime(publicKeyOf(c.privateKey), *publicKey))
        return StartRefusal{StartStatus::keyInvalid, "local-identity-mismatch"};

    const Json* host = baseline->at({"endpoint", "host"});
    const Json* port = baseline->at({"endpoint", "port"});
    // The range is tested on the wide integer, since 65536 cast to 16 bits would become port 0.
    if (!host || !host->isString() || host->string()->empty() || !port || !port->integer() || *port->integer() < 1 ||
        *port->integer() > 65535)
        return StartRefusal{StartStatus::endpointInvalid, "endpoint-invalid"};
    c.endpointHost = *host->string();
    c.endpointPort = static_cast<std::uint16_t>(*port->integer());

    const Json* mtu = baseline->at({"interface", "mtu"});
    // Both limits are allowed: 576 to 65455.
    if (!mtu || !mtu->integer() || *mtu->integer() < minimumMtu || *mtu->integer() > maximumMtu)
        return StartRefusal{StartStatus::configurationUnreadable, "mtu-invalid"};
    c.mtu = static_cast<int>(*mtu->integer());

    const Json* allowed = baseline->at({"peer", "allowedIps"});
    if (!allowed || allowed->type() != Json::Type::array)
        return StartRefusal{StartStatus::configurationUnreadable, "allowed-ips-invalid"};
    // One bad entry refuses the whole list. An empty array passes, and then no source address is
    // allowed.
    for (const Json& item : allowed->items())
        if (!item.isString() || !c.allowedIPs.add(*item.string()))
            return StartRefusal{StartStatus::configurationUnreadable, "allowed-ips-invalid"};

    const Json* keepalive = baseline->at({"peer", "persistentKeepaliveSeconds"});
    // Without this setting the interval stays 0.
    if (keepalive) {
        if (!keepalive->integer() || *keepalive->integer() < 0 || *keepalive->integer() > 65535)
            return StartRefusal{StartStatus::configurationUnreadable, "persistent-keepalive-invalid"};
        c.persistentKeepaliveSeconds = static_cast<int>(*keepalive->integer());
    }

    // An unset or empty variable means no mark. A malformed one refuses the start, because running
    // without the mark could route the core's own UDP traffic back into the tunnel.
    if (socketMark && *socketMark) {
        c.socketMark = parseMark(socketMark);
        if (!c.socketMark)
            return StartRefusal{StartStatus::socketFailed, "socket-mark-invalid"};
    }
    return c;
}

} // namespace korvel::wg
