/*
 * Converts an on-demand rule to a JSON object and back. The names written by encode() come from
 * the two helpers; decode() spells the action names out itself, so a renamed action must change in
 * both places. An action or interface type outside the known names makes decode() throw, so no
 * half-read rule is returned.
 */
#include "platform/vpn/OnDemandRule.h"

namespace korvel::platform {
namespace {

const char* actionName(OnDemandRuleAction action)
{
    return action == OnDemandRuleAction::disconnect ? "disconnect" : "connect";
}

const char* interfaceName(OnDemandInterfaceType type)
{
    switch (type) {
    case OnDemandInterfaceType::ethernet:
        return "ethernet";
    case OnDemandInterfaceType::wiFi:
        return "wifi";
    case OnDemandInterfaceType::cellular:
        return "cellular";
    case OnDemandInterfaceType::any:
        break;
    }
    // Reached for "any" and for a value outside the enumeration.
    return "any";
}

} // namespace

JsonValue OnDemandRule::encode() const
{
    return JsonObjectWriter()
        .set("action", actionName(action))
        .set("interfaceTypeMatch", interfaceName(interfaceTypeMatch))
        .setIfPresent("ssidMatch", ssidMatch)
        .take();
}

OnDemandRule OnDemandRule::decode(const JsonValue& value)
{
    JsonObjectReader reader(value);
    OnDemandRule rule;
    const auto action = reader.required<std::string>("action");
    if (action == "connect") {
        rule.action = OnDemandRuleAction::connect;
    } else if (action == "disconnect") {
        rule.action = OnDemandRuleAction::disconnect;
    } else {
        throw DecodingError(DecodingError::Case::dataCorrupted, "action", "Unknown on-demand action " + action);
    }
    const auto type = reader.value<std::string>("interfaceTypeMatch", "any");
    bool known = false;
    for (auto candidate : {OnDemandInterfaceType::any, OnDemandInterfaceType::ethernet, OnDemandInterfaceType::wiFi,
                           OnDemandInterfaceType::cellular}) {
        // Comparing against interfaceName() keeps one spelling for both directions: "wifi" matches
        // at the third candidate. A new interface type must join this list, or its encoded name is
        // refused here.
        if (type == interfaceName(candidate)) {
            rule.interfaceTypeMatch = candidate;
            known = true;
        }
    }
    if (!known) {
        throw DecodingError(DecodingError::Case::dataCorrupted, "interfaceTypeMatch", "Unknown interface type " + type);
    }
    rule.ssidMatch = reader.optional<std::vector<std::string>>("ssidMatch");
    return rule;
}

} // namespace korvel::platform
