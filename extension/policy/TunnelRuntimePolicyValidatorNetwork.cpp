// DNS, route and privacy stages of the runtime policy.
#include "extension/policy/RuntimePolicyChecks.h"
#include "extension/policy/TunnelRuntimePolicyValidator.h"

namespace korvel {

using namespace policycheck;

namespace {

// "^korvel-dns-shield-[a-z0-9][a-z0-9-]{3,63}$"
bool isShieldPolicyVersion(std::string_view s)
{
    constexpr std::string_view prefix = "korvel-dns-shield-";
    if (s.substr(0, prefix.size()) != prefix)
        return false;
    const std::string_view rest = s.substr(prefix.size());
    if (rest.size() < 4 || rest.size() > 64)
        return false;
    const auto lowerAlnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lowerAlnum(rest.front()))
        return false;
    return std::all_of(rest.begin(), rest.end(), [&](char c) { return lowerAlnum(c) || c == '-'; });
}

} // namespace

void TunnelRuntimePolicyValidator::validateDNSPolicy() const
{
    const TunnelDNSPolicy& policy = configuration.dnsPolicy;
    const TunnelDNSShieldPolicy& shield = policy.shield;
    constexpr const char* reason = "weak DNS policy";
    require(policy.mode == "in_tunnel" && policy.leakProtection == "strict" && policy.blockIpv6 &&
                configuration.dns.blockIpv6,
            reason);
    require(std::all_of(policy.servers.begin(), policy.servers.end(),
                        [](const std::string& s) { return isPrivateIPv4Address(s); }),
            reason);
    require(equalsList(policy.servers, {"10.255.0.1"}), reason);
    require(!policy.servers.empty() && configuration.dns.servers == policy.servers, reason);
    require(shield.mode == "privacy" && shield.resolver == "korvel_private_dns" && shield.queryLogging == "disabled",
            reason);
    require(!containsPlaceholder(shield.blocklistPolicyVersion) && isShieldPolicyVersion(shield.blocklistPolicyVersion),
            reason);
    require(isConcreteTimestamp(shield.blocklistUpdatedAt), reason);
    require(containsAll(shield.categories, {"malware", "trackers", "ads"}), reason);
    require(configuration.connectionStrategy.dnsShield == "privacy", reason);
}

void TunnelRuntimePolicyValidator::validateRoutePolicy() const
{
    const TunnelRoutePolicy& route = configuration.routePolicy;
    const TunnelCoreProfile& profile = configuration.coreProfile;
    constexpr const char* reason = "weak route policy";
    require(route.mode == "full_tunnel" && contains(route.includedRoutes, "0.0.0.0/0") &&
                route.excludedRoutes.empty() && !route.allowLocalNetwork && route.killSwitch == "block_on_disconnect",
            reason);
    require(profile.killSwitchPolicy.mode == route.killSwitch && !profile.killSwitchPolicy.allowLocalNetwork, reason);
    require(isReviewSafeInterfaceValid(configuration), reason);
    require(profile.ipv4.includedRoutes == route.includedRoutes && profile.ipv4.excludedRoutes.empty(), reason);
    require(profile.ipv6.mode == "block" && profile.ipv6.address == "fd00:6b6f:7276::2" &&
                profile.ipv6.prefixLength == 64,
            reason);
}

void TunnelRuntimePolicyValidator::validatePrivacyPolicy() const
{
    const TunnelPrivacyPolicy& p = configuration.privacyPolicy;
    require(p.dataPlaneLogging == "disabled" && p.dnsQueryLogging == "disabled" &&
                p.browsingHistoryLogging == "disabled" && p.sourceIpRetention == "not_stored" &&
                p.diagnostics == "minimal_redacted" && p.tunnelLeaseRetention == "active_lease_only" &&
                p.leaseExpiryJitter == "enabled",
            "weak privacy policy");
}

} // namespace korvel
