#include "platform/tunnelhost/OnDemandEvaluation.h"

#include "platform/text/Text.h"

#include <algorithm>

namespace korvel::platform {
namespace {

bool interfaceMatches(OnDemandInterfaceType rule, CurrentNetwork::Type network)
{
    switch (rule) {
    case OnDemandInterfaceType::any:
        return true;
    case OnDemandInterfaceType::ethernet:
        return network == CurrentNetwork::Type::ethernet;
    case OnDemandInterfaceType::wiFi:
        return network == CurrentNetwork::Type::wiFi;
    case OnDemandInterfaceType::cellular:
        return network == CurrentNetwork::Type::cellular;
    }
    return false;
}

// The names are stored in their composed form while an SSID arrives as the access point sends its bytes.
// Bytes that are not UTF-8 only match themselves, since the text comparison would read them as U+FFFD.
bool sameNetworkName(const std::string& name, const std::string& ssid)
{
    if (name == ssid)
        return true;
    return text::isValidUtf8(name) && text::isValidUtf8(ssid) && text::canonicallyEqual(name, ssid);
}

bool matches(const OnDemandRule& rule, const CurrentNetwork& network)
{
    if (!interfaceMatches(rule.interfaceTypeMatch, network.type))
        return false;
    if (!rule.ssidMatch)
        return true;
    if (network.type != CurrentNetwork::Type::wiFi || !network.ssid)
        return false;
    return std::any_of(rule.ssidMatch->begin(), rule.ssidMatch->end(),
                       [&](const std::string& name) { return sameNetworkName(name, *network.ssid); });
}

} // namespace

OnDemandDecision evaluateOnDemandRules(const std::optional<std::vector<OnDemandRule>>& rules,
                                       const CurrentNetwork& network)
{
    if (network.type == CurrentNetwork::Type::none)
        return OnDemandDecision::waitForNetwork;
    if (rules) {
        for (const auto& rule : *rules) {
            if (matches(rule, network))
                return rule.action == OnDemandRuleAction::disconnect ? OnDemandDecision::disconnect
                                                                     : OnDemandDecision::connect;
        }
    }
    return OnDemandDecision::connect;
}

} // namespace korvel::platform
