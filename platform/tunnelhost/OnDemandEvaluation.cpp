#include "platform/tunnelhost/OnDemandEvaluation.h"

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

bool matches(const OnDemandRule& rule, const CurrentNetwork& network)
{
    if (!interfaceMatches(rule.interfaceTypeMatch, network.type))
        return false;
    if (!rule.ssidMatch)
        return true;
    return network.type == CurrentNetwork::Type::wiFi && network.ssid &&
           std::find(rule.ssidMatch->begin(), rule.ssidMatch->end(), *network.ssid) != rule.ssidMatch->end();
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
