/*
 * Turns a tunnel configuration into the settings of the virtual interface, after refusing one that
 * is not strict enough. Two predicates, one for routes and one for DNS, compare the policy with
 * the core profile and with fixed addresses, and the first to fail decides the error. The builders
 * check nothing themselves and partly use constants instead of configuration values, so their
 * result matches the configuration only once the check has passed.
 */
#include "extension/provider/TunnelNetworkSettings.h"

#include "extension/core/TunnelCoreError.h"
#include "extension/policy/TunnelRuntimePolicyValidator.h"

#include <algorithm>

namespace korvel {
namespace {

constexpr const char* kTunnelIPv6Address = "fd00:6b6f:7276::2";
constexpr int kTunnelIPv6PrefixLength = 64;
constexpr const char* kTunnelDNSServer = "10.255.0.1";

bool contains(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool routesAreStrict(const TunnelConfiguration& c)
{
    const auto& route = c.routePolicy;
    const auto& profile = c.coreProfile;
    return route.mode == "full_tunnel" && contains(route.includedRoutes, "0.0.0.0/0") && route.excludedRoutes.empty() &&
           !route.allowLocalNetwork && route.killSwitch == "block_on_disconnect" &&
           profile.killSwitchPolicy.mode == route.killSwitch && !profile.killSwitchPolicy.allowLocalNetwork &&
           TunnelRuntimePolicyValidator::isReviewSafeInterfaceValid(c) &&
           profile.ipv4.includedRoutes == route.includedRoutes && profile.ipv4.excludedRoutes.empty() &&
           profile.ipv6.mode == "block" && profile.ipv6.address == kTunnelIPv6Address &&
           profile.ipv6.prefixLength == kTunnelIPv6PrefixLength;
}

std::string asciiLowercase(std::string text)
{
    for (auto& ch : text) {
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    }
    return text;
}

// Matches anywhere in the text and in any ASCII case: "korvel-dns-shield-smoke-01" has a valid
// shape for isShieldVersion but is refused here for "smoke".
bool namesUnfinishedWork(const std::string& version)
{
    const auto lower = asciiLowercase(version);
    for (const char* word :
         {"replace", "placeholder", "pending", "example", "local-development", "localsmoke", "smoke"}) {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// ^korvel-dns-shield-[a-z0-9][a-z0-9-]{3,63}$
bool isShieldVersion(const std::string& version)
{
    static const std::string prefix = "korvel-dns-shield-";
    if (version.rfind(prefix, 0) != 0)
        return false;
    const auto rest = std::string_view(version).substr(prefix.size());
    // The bounds cover the first character plus the 3 to 63 after it: "korvel-dns-shield-2b7c"
    // leaves 4 characters and passes, "korvel-dns-shield-v1" leaves 2 and fails. They also
    // guarantee that rest[0] exists.
    if (rest.size() < 4 || rest.size() > 64)
        return false;
    const auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
    if (!alnum(rest[0]))
        return false;
    return std::all_of(rest.begin() + 1, rest.end(), [&](char ch) { return alnum(ch) || ch == '-'; });
}

// The server list must be exactly the one tunnel resolver, in both the policy and the profile's
// DNS section; a second server fails even if its address is private. The shield categories are a
// minimum, so further ones are allowed.
bool dnsIsStrict(const TunnelConfiguration& c)
{
    const auto& policy = c.dnsPolicy;
    const auto& shield = policy.shield;
    return policy.mode == "in_tunnel" && policy.leakProtection == "strict" && policy.blockIpv6 && c.dns.blockIpv6 &&
           !policy.servers.empty() &&
           std::all_of(policy.servers.begin(), policy.servers.end(),
                       [](const std::string& s) { return TunnelRuntimePolicyValidator::isPrivateIPv4Address(s); }) &&
           policy.servers == std::vector<std::string>{kTunnelDNSServer} && c.dns.servers == policy.servers &&
           shield.mode == "privacy" && shield.resolver == "korvel_private_dns" && shield.queryLogging == "disabled" &&
           !namesUnfinishedWork(shield.blocklistPolicyVersion) && shield.blocklistPolicyVersion.size() <= 96 &&
           isShieldVersion(shield.blocklistPolicyVersion) &&
           TunnelRuntimePolicyValidator::isConcreteTimestamp(shield.blocklistUpdatedAt) &&
           contains(shield.categories, "malware") && contains(shield.categories, "trackers") &&
           contains(shield.categories, "ads") && c.connectionStrategy.dnsShield == "privacy";
}

} // namespace

// Routes are checked first, so a configuration that fails both checks reports only the route
// error.
void validateNetworkSettingsPolicy(const TunnelConfiguration& configuration)
{
    if (!routesAreStrict(configuration))
        throw TunnelCoreError::runtimePolicyRejected("weak network route settings");
    if (!dnsIsStrict(configuration))
        throw TunnelCoreError::runtimePolicyRejected("weak network DNS settings");
}

platform::IPv4Settings makeIPv4Settings(const TunnelConfiguration& configuration)
{
    platform::IPv4Settings settings;
    settings.addresses = {configuration.coreProfile.ipv4.address};
    settings.subnetMasks = {configuration.coreProfile.ipv4.subnetMask};
    // The default route is installed whatever the configuration lists. Excluded routes are not
    // carried over, which loses nothing after the check, since it demands that they be empty.
    settings.includedRoutes = {platform::IPv4Route::defaultRoute()};
    return settings;
}

platform::IPv6Settings makeIPv6Settings(const TunnelConfiguration&)
{
    platform::IPv6Settings settings;
    // Address and prefix are the constants routesAreStrict compares the profile with; changing one
    // here changes what is accepted too.
    settings.addresses = {kTunnelIPv6Address};
    settings.networkPrefixLengths = {kTunnelIPv6PrefixLength};
    // Everything IPv6 goes into the tunnel, where the packet bridge drops it.
    settings.includedRoutes = {platform::IPv6Route::defaultRoute()};
    return settings;
}

platform::DNSSettings makeDNSSettings(const TunnelConfiguration& configuration)
{
    platform::DNSSettings settings;
    settings.servers = configuration.dnsPolicy.servers;
    settings.matchDomains = std::vector<std::string>{""};
    settings.matchDomainsNoSearch = true;
    return settings;
}

platform::PacketTunnelNetworkSettings makeTunnelNetworkSettings(const TunnelConfiguration& configuration)
{
    // Must stay ahead of the builders: a refused configuration throws before any settings object
    // exists.
    validateNetworkSettingsPolicy(configuration);
    platform::PacketTunnelNetworkSettings settings(configuration.selectedRuntime.endpoint.host);
    settings.mtu = configuration.coreProfile.packetBridge.mtu;
    settings.ipv4Settings = makeIPv4Settings(configuration);
    settings.ipv6Settings = makeIPv6Settings(configuration);
    settings.dnsSettings = makeDNSSettings(configuration);
    return settings;
}

} // namespace korvel
