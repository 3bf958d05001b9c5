/*
 * Checks a tunnel configuration against fixed rules for its core, keys, addresses and data plane,
 * and throws a policy rejection at the first rule it breaks. validate() runs the steps in order
 * and returns nothing, so coming back without an exception is the sign of acceptance. The steps
 * report through require and reject, while the predicates below them answer true or false and
 * leave the throwing to their caller. The address and host-name predicates share small parsers in
 * the unnamed namespaces, which work on views of the caller's text and keep nothing.
 */
#include "extension/policy/TunnelRuntimePolicyValidator.h"

#include "extension/policy/RuntimePolicyChecks.h"
#include "extension/policy/XrayRuntimeConfigValidator.h"
#include "platform/text/Text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>

namespace korvel {

using namespace policycheck;

// The order decides which reason is reported when a configuration breaks several rules: a wrong
// core is named before a bad key, and a bad key before a bad data plane.
void TunnelRuntimePolicyValidator::validate() const
{
    validateCoreBinding();
    validateRealityProfile();
    validateDNSPolicy();
    validateRoutePolicy();
    validateRuntimeLane();
    validateReviewSafeBaseline();
    const TunnelCoreProductionPlan& plan = configuration.corePlan;
    validateCorePlan(plan);
    // The two lane requirements come from the plan, and are taken from it only once
    // validateCorePlan has accepted it; validateLaneEvidence then needs both.
    const auto [reviewSafe, restricted] = laneRequirements(plan);
    validateLaneEvidence(reviewSafe, restricted);
    validateLaneArtifacts();
    validateSelectedRuntime();
    validateConnectionStrategy();
    validatePrivacyPolicy();

    const TunnelDataPlanePolicy& dataPlane = configuration.dataPlanePolicy;
    // The primary path's binding is checked whatever the schema version; the switch then adds the
    // rules of the one layout that version stands for.
    validatePrimaryDataPlaneBinding(dataPlane.primary);
    switch (dataPlane.schemaVersion) {
    case 1:
        validateSinglePathDataPlanePolicy(dataPlane);
        break;
    case 2:
        validateFlexiblePortDataPlanePolicy(dataPlane);
        break;
    default:
        reject("unsupported data-plane schema");
    }
    validateNodeSelectionPolicy();
}

// ---- Core binding ----

void TunnelRuntimePolicyValidator::validateCoreBinding() const
{
    const TunnelConfiguration& c = configuration;
    // Core and protocol are stated twice in a configuration. Once both copies agree, the lane
    // checks below can read the outer one alone.
    require(c.core == c.selectedRuntime.core && c.protocol == c.selectedRuntime.protocol,
            "selected runtime binding mismatch");
    const TunnelCoreProfile& profile = c.coreProfile;
    if (c.runtimeLane.selectedLane == reviewSafeLane) {
        require(c.core == "wireguard-compatible" && c.protocol == "wireguard-compatible" &&
                    profile.id == "apple-wireguard-packet-core-v1" && profile.adapter == "wireguard-packet-core" &&
                    profile.packetBridge.type == "packet-callback",
                "unsupported review-safe core");
    } else {
        // A lane that is neither of the two known ones also lands here and fails on the first
        // comparison, so there is no lane without rules.
        require(c.runtimeLane.selectedLane == restrictedLane && c.core == "xray" &&
                    c.protocol == "xray-reality-vless" && profile.id == "apple-xray-tun-bridge-v1" &&
                    profile.adapter == "xray-tun-bridge" && profile.packetBridge.type == "tun2socks",
                "unsupported full core");
    }
    // Both ends are allowed: 1280, the smallest link MTU IPv6 permits, passes and 1279 does not.
    require(profile.packetBridge.mtu >= 1280 && profile.packetBridge.mtu <= 9000, "unsafe mtu");
    validateAuthenticatedCanary();
    XrayRuntimeConfigValidator{configuration, nullptr}.validate();
}

void TunnelRuntimePolicyValidator::validateAuthenticatedCanary() const
{
    // Whether a canary may be present depends on the data-plane schema: version 1 must come
    // without one, version 2 must carry one.
    const auto& canary = configuration.coreProfile.packetBridge.authenticatedCanary;
    switch (configuration.dataPlanePolicy.schemaVersion) {
    case 1:
        require(!canary.has_value(), "unissued authenticated canary");
        return;
    case 2:
        // Presence is tested first, since the comparisons after it dereference the optional. The
        // values are fixed rather than bounded, so a timeout of 3999 is refused just like a
        // missing canary.
        require(canary.has_value() && canary->mode == "https_204_over_local_socks" &&
                    canary->host == connectivityProbeHost && canary->port == 443 && canary->path == "/generate_204" &&
                    canary->expectedStatus == 204 && canary->tlsMinimum == "1.3" && canary->initialDelayMs == 250 &&
                    canary->intervalMs == 5000 && canary->timeoutMs == 4000,
                "unsafe authenticated canary");
        return;
    // validateCoreBinding gets here before validate() reaches its own switch on the schema, so an
    // unknown version is reported with this reason.
    default:
        reject("unsafe authenticated canary");
    }
}

// ---- Reality profile ----

void TunnelRuntimePolicyValidator::validateRealityProfile() const
{
    const XrayRealityConfiguration& xray = configuration.xray;
    require(xray.security == "reality" && xray.flow == "xtls-rprx-vision", "weak Reality profile");
    // The fallback skips the key, short id, server name and spider path only; security, flow and
    // fingerprint are checked either way.
    if (!allowsAppReviewFallback)
        validateRealityMaterial();
    require(isOneOf(xray.fingerprint, {"chrome", "safari", "firefox"}), "unsupported TLS fingerprint");
}

namespace {

bool isRealityPublicKeyText(std::string_view s)
{
    // Tests length and the unpadded base64url alphabet without decoding. A 32-byte key written
    // that way has 43 characters and passes; with a "=" added it fails.
    if (s.size() < 20 || s.size() > 96)
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// "\\s" of the regular-expression engine: tab, line feed, form feed, carriage return and the separators (Z).
bool containsWhitespaceQueryOrHash(std::string_view s)
{
    for (char32_t cp : text::codePoints(s)) {
        if (cp == '?' || cp == '#' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r')
            return true;
        // The ordinary space has no entry in the list above because it is caught here as Zs,
        // together with the no-break space.
        const int category = text::generalCategory(cp);
        if (category == 12 || category == 13 || category == 14)
            return true; // Zs, Zl, Zp
    }
    return false;
}

} // namespace

void TunnelRuntimePolicyValidator::validateRealityMaterial() const
{
    const XrayRealityConfiguration& xray = configuration.xray;
    require(!containsPlaceholder(xray.publicKey) && isRealityPublicKeyText(xray.publicKey),
            "invalid Reality public key");
    const std::string& shortId = xray.shortId;
    // An even count of hex digits makes whole bytes, one to eight of them: "a1" passes, "a1b" and
    // the empty string do not. Either letter case is accepted.
    require(!containsPlaceholder(shortId) && shortId.size() >= 2 && shortId.size() <= 16 && shortId.size() % 2 == 0 &&
                std::all_of(shortId.begin(), shortId.end(), [](char c) { return isHexDigit(c, true); }),
            "invalid Reality short id");
    require(isPublicHostName(xray.serverName), "invalid Reality server name");
    const std::string& spiderX = xray.spiderX;
    // The limit counts graphemes, not bytes, so a letter with a combining accent uses up one of
    // the 128. A lone "/" is enough.
    require(!containsPlaceholder(spiderX) && text::hasPrefix(spiderX, "/") && text::graphemeCount(spiderX) <= 128 &&
                !containsWhitespaceQueryOrHash(spiderX),
            "invalid Reality spider path");
}

// ---- Predicates ----

bool TunnelRuntimePolicyValidator::containsPlaceholder(std::string_view s)
{
    static constexpr std::array<std::string_view, 7> words = {"replace",           "placeholder", "pending", "example",
                                                              "local-development", "localsmoke",  "smoke"};
    const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        const std::string lower = text::asciiLowercased(s);
        return std::any_of(words.begin(), words.end(),
                           [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    }
    // Case folding of other scripts can map letters onto these words (the Kelvin sign onto k).
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text::containsIgnoringCase(s, w); });
}

bool TunnelRuntimePolicyValidator::isConcreteTimestamp(std::string_view s)
{
    return !containsPlaceholder(s) && text::parseISO8601(s, text::FractionalSeconds::required).has_value();
}

namespace {

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// With keepEmpty, "a..b" gives "a", "" and "b"; without it, "a" and "b". The parts point into s,
// so they must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char separator, bool keepEmpty)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.find(separator, start);
        const std::string_view part =
            s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (keepEmpty || !part.empty())
            parts.push_back(part);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return parts;
}

bool isDottedQuadShape(std::string_view s)
{
    const auto parts = split(s, '.', true);
    if (parts.size() != 4)
        return false;
    return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
        return !p.empty() && p.size() <= 3 && std::all_of(p.begin(), p.end(), isAsciiDigit);
    });
}

// A part of an address in plain decimal digits; a sign ("+10") is not an address part.
std::optional<std::int64_t> decimalPart(std::string_view p)
{
    if (p.empty() || !std::all_of(p.begin(), p.end(), isAsciiDigit))
        return std::nullopt;
    return text::parseInt64(p);
}

// Four octets, parts that do not read as numbers left out (the lenient reading of the private-address checks).
std::optional<std::array<std::int64_t, 4>> lenientOctets(std::string_view s)
{
    const auto parts = split(s, '.', false);
    if (parts.size() != 4)
        return std::nullopt;
    std::array<std::int64_t, 4> octets{};
    std::size_t count = 0;
    for (std::string_view p : parts) {
        auto value = decimalPart(p);
        if (!value)
            continue;
        // A number out of range ends the reading at once, unlike a part that is no number, which
        // is merely not counted.
        if (*value < 0 || *value > 255)
            return std::nullopt;
        octets[count++] = *value;
    }
    // "10.x.0.1" has four parts but only three numbers, so it ends here with no result instead of
    // a zero in the last place.
    if (count != 4)
        return std::nullopt;
    return octets;
}

bool inBlock(std::uint32_t address, std::uint32_t network, int prefix)
{
    // Prefix 0 is set apart because shifting a 32-bit value by 32 is undefined in C++.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == (network & mask);
}

// Does not check its arguments: a value above 255 would spill into the octet beside it, so callers
// pass octets already checked.
constexpr std::uint32_t ipv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

} // namespace

bool TunnelRuntimePolicyValidator::isPublicHostName(std::string_view s)
{
    if (containsPlaceholder(s))
        return false;
    // Host names compare without regard to case, so "printer.LOCAL" is as local as "printer.local".
    const std::string lower = text::asciiLowercased(s);
    if (lower == "localhost" || text::hasSuffix(lower, ".local"))
        return false;
    if (isDottedQuadShape(s))
        return false;
    if (s.size() > 253)
        return false;
    if (s.find('.') == std::string_view::npos)
        return false;
    const auto labels = split(s, '.', true);
    if (labels.size() < 2)
        return false;
    // The last label must be letters alone, which refuses "host.1a". A trailing dot fails as well,
    // as it leaves an empty last label.
    const std::string_view last = labels.back();
    if (last.size() < 2 || last.size() > 63 || !std::all_of(last.begin(), last.end(), isAsciiLetter))
        return false;
    // Stops before the last label, which has just passed the stricter test.
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        const std::string_view label = labels[i];
        if (label.empty() || label.size() > 63)
            return false;
        const auto alnum = [](char c) { return isAsciiLetter(c) || isAsciiDigit(c); };
        // The empty case is gone by now, so front() and back() are valid. A hyphen may stand
        // inside a label but not at either end: "a-b" passes, "-ab" does not.
        if (!alnum(label.front()) || !alnum(label.back()))
            return false;
        if (!std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; }))
            return false;
    }
    return true;
}

bool TunnelRuntimePolicyValidator::isPublicIPv4Address(std::string_view s)
{
    const auto parts = split(s, '.', true);
    if (parts.size() != 4)
        return false;
    std::uint32_t address = 0;
    std::string canonical;
    for (std::string_view p : parts) {
        auto value = text::parseInt64(p);
        if (!value || *value < 0 || *value > 255)
            return false;
        if (!canonical.empty())
            canonical += '.';
        canonical += std::to_string(*value);
        address = (address << 8) | static_cast<std::uint32_t>(*value);
    }
    if (canonical != s)
        return false;
    static constexpr std::array<std::pair<std::uint32_t, int>, 13> reserved = {{
        {ipv4(0, 0, 0, 0), 8},
        {ipv4(10, 0, 0, 0), 8},
        {ipv4(100, 64, 0, 0), 10},
        {ipv4(127, 0, 0, 0), 8},
        {ipv4(169, 254, 0, 0), 16},
        {ipv4(172, 16, 0, 0), 12},
        {ipv4(192, 0, 0, 0), 24},
        {ipv4(192, 0, 2, 0), 24},
        {ipv4(192, 88, 99, 0), 24},
        {ipv4(192, 168, 0, 0), 16},
        {ipv4(198, 18, 0, 0), 15},
        {ipv4(198, 51, 100, 0), 24},
        {ipv4(203, 0, 113, 0), 24},
    }};
    for (const auto& [network, prefix] : reserved) {
        if (inBlock(address, network, prefix))
            return false;
    }
    // From 224 upward lie multicast, the reserved range and broadcast, which one comparison
    // covers.
    return (address >> 24) < 224;
}

bool TunnelRuntimePolicyValidator::isPublicIPv6Address(std::string_view s)
{
    in6_addr address{};
    // inet_pton needs a terminated string, which a view does not promise, hence the copy; the
    // length is checked first so that an overlong text is never copied.
    if (s.size() > INET6_ADDRSTRLEN || ::inet_pton(AF_INET6, std::string(s).c_str(), &address) != 1)
        return false;
    const auto* b = address.s6_addr;
    // Only 2000::/3 is global unicast: loopback, mapped IPv4, link- and site-local and multicast lie outside.
    if ((b[0] & 0xe0) != 0x20)
        return false;
    // The top 32 bits are enough because no block in the table has a prefix longer than 32. The
    // /23 ends at 2001:1ff, so 2001:200:: passes.
    const std::uint32_t top =
        (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    static constexpr std::array<std::pair<std::uint32_t, int>, 4> reserved = {{
        {0x20010000u, 23}, // protocol assignments (Teredo, benchmarking, ...)
        {0x20010db8u, 32}, // documentation
        {0x20020000u, 16}, // 6to4, which can carry any IPv4 address
        {0x3fff0000u, 20}, // documentation
    }};
    for (const auto& [network, prefix] : reserved) {
        if (inBlock(top, network, prefix))
            return false;
    }
    return true;
}

bool TunnelRuntimePolicyValidator::isPrivateIPv4Address(std::string_view s)
{
    const auto octets = lenientOctets(s);
    if (!octets)
        return false;
    const std::uint32_t address =
        ipv4(static_cast<std::uint32_t>((*octets)[0]), static_cast<std::uint32_t>((*octets)[1]),
             static_cast<std::uint32_t>((*octets)[2]), static_cast<std::uint32_t>((*octets)[3]));
    return inBlock(address, ipv4(10, 0, 0, 0), 8) || inBlock(address, ipv4(172, 16, 0, 0), 12) ||
           inBlock(address, ipv4(192, 168, 0, 0), 16) || inBlock(address, ipv4(100, 64, 0, 0), 10);
}

bool TunnelRuntimePolicyValidator::isReviewSafeClientAddress(std::string_view s)
{
    const auto parts = split(s, '.', false);
    if (parts.size() != 4)
        return false;
    std::array<std::int64_t, 4> octets{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto value = decimalPart(parts[i]);
        if (!value || *value < 0 || *value > 255)
            return false;
        octets[i] = *value;
    }
    if (octets[0] != 10 || octets[1] != 66)
        return false;
    const std::int64_t host = octets[2] * 256 + octets[3];
    return host >= 2 && host <= 65534;
}

bool TunnelRuntimePolicyValidator::isReviewSafeInterfaceValid(const TunnelConfiguration& c)
{
    const IPv4TunnelPolicy& ipv4Policy = c.coreProfile.ipv4;
    // Outside the review-safe lane the interface has one fixed address and no lease, so nothing
    // further is looked at.
    if (c.runtimeLane.selectedLane != reviewSafeLane) {
        return ipv4Policy.address == "10.255.0.2" && ipv4Policy.subnetMask == "255.255.255.255";
    }
    const TunnelReviewSafeInterface& interface = c.reviewSafeBaseline.interface;
    // These three are optional and dereferenced below, so this test has to stay ahead of the
    // others.
    if (!interface.clientAddress || !interface.leaseExpiresAt || !interface.peerRevision)
        return false;
    if (*interface.clientAddress != ipv4Policy.address)
        return false;
    if (ipv4Policy.subnetMask != "255.255.255.255")
        return false;
    if (!isReviewSafeClientAddress(*interface.clientAddress))
        return false;
    // The lease must end with the configuration itself. The two are compared as text, so the same
    // moment written another way does not match.
    if (*interface.leaseExpiresAt != c.expiresAt)
        return false;
    if (!isConcreteTimestamp(*interface.leaseExpiresAt))
        return false;
    // A missing readiness flag counts as not ready.
    if (!interface.peerReady.value_or(false))
        return false;
    return isHexDigestIgnoringCase(*interface.peerRevision);
}

// Every class other than "restricted", an unknown or empty one included, gets the second list.
// "review_safe_standard_network" is valid in both, while "recent_failure_escalation" is refused on
// a restricted network.
bool TunnelRuntimePolicyValidator::isAllowedSelectionReason(std::string_view reason, std::string_view networkClass)
{
    if (networkClass == "restricted") {
        return isOneOf(reason, {"restricted_network_profile", "review_safe_standard_network"});
    }
    return isOneOf(reason, {"review_safe_standard_network", "recent_failure_escalation",
                            "staging_restricted_core_until_wireguard_artifact"});
}

} // namespace korvel
