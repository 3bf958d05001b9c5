/*
 * Feeds rule lists and a current network to evaluateOnDemandRules and compares the decision. Rules
 * are tried in order, and the first whose interface type and SSID list both fit supplies its
 * action. Connecting is the result when none fits, and without a network the answer is to wait,
 * whatever the rules say.
 */
#include "platform/tunnelhost/OnDemandEvaluation.h"

#include <gtest/gtest.h>

using namespace korvel::platform;

namespace {

using Type = CurrentNetwork::Type;
using Rules = std::optional<std::vector<OnDemandRule>>;

// The SSID argument has three distinct meanings: nullopt places no limit on the name, an empty
// list matches nothing, and a filled list needs a Wi-Fi whose SSID is in it, even when the type is
// any.
OnDemandRule rule(OnDemandRuleAction action, OnDemandInterfaceType type,
                  std::optional<std::vector<std::string>> ssids = std::nullopt)
{
    return {action, type, std::move(ssids)};
}

// Bare actions for rule(). OnDemandRule::connect() and disconnect(), used in the rows, build whole
// rules that match any interface.
constexpr auto connect = OnDemandRuleAction::connect;
constexpr auto disconnect = OnDemandRuleAction::disconnect;

} // namespace

TEST(OnDemandEvaluationTest, TheFirstMatchingRuleDecides)
{
    const auto home = CurrentNetwork::wiFi("Home");
    const auto cafe = CurrentNetwork::wiFi("Cafe");
    // Wi-Fi whose name is not known: a rule without SSIDs still matches it, but one listing "Home"
    // does not.
    const auto wiFiWithoutSSID = CurrentNetwork::ofType(Type::wiFi);
    const auto ethernet = CurrentNetwork::ofType(Type::ethernet);
    const auto cellular = CurrentNetwork::ofType(Type::cellular);
    const auto none = CurrentNetwork::ofType(Type::none);
    // On home this rule disconnects before a following connect rule is reached; on cafe it is
    // passed over and the following rule decides.
    const auto disconnectAtHome = rule(disconnect, OnDemandInterfaceType::wiFi, std::vector<std::string>{"Home"});

    struct Case {
        const char* what;
        // Optional so that a row can tell absent rules from an empty list; both lead to connect.
        Rules rules;
        CurrentNetwork network;
        // Connect is also the outcome when nothing matches, so a row proving a mismatch uses
        // disconnect rules: a wrong match then changes the result.
        OnDemandDecision expected;
    };
    // SSID comparison ignores how an accent is encoded but not letter case: the composed name has
    // five bytes and the decomposed one six, yet they match, while "home" does not match "Home".
    // Bytes FF and FE are both invalid UTF-8, and a lossy decoding could turn them into the same
    // replacement character, so such names have to be compared byte for byte.
    const Case cases[] = {
        {"absent rules connect", std::nullopt, ethernet, OnDemandDecision::connect},
        {"an empty list connects", std::vector<OnDemandRule>{}, home, OnDemandDecision::connect},
        {"no rule matching connects", std::vector{rule(disconnect, OnDemandInterfaceType::cellular)}, ethernet,
         OnDemandDecision::connect},
        {"any matches ethernet", std::vector{OnDemandRule::disconnect()}, ethernet, OnDemandDecision::disconnect},
        {"any matches Wi-Fi", std::vector{OnDemandRule::disconnect()}, home, OnDemandDecision::disconnect},
        {"any matches cellular", std::vector{OnDemandRule::disconnect()}, cellular, OnDemandDecision::disconnect},
        {"the first match wins over a later one", std::vector{OnDemandRule::connect(), OnDemandRule::disconnect()},
         home, OnDemandDecision::connect},
        {"a rule that does not match is passed over", std::vector{disconnectAtHome, OnDemandRule::connect()}, cafe,
         OnDemandDecision::connect},
        {"the SSID in the list matches", std::vector{disconnectAtHome, OnDemandRule::connect()}, home,
         OnDemandDecision::disconnect},
        {"SSIDs compare exactly", std::vector{disconnectAtHome}, CurrentNetwork::wiFi("home"),
         OnDemandDecision::connect},
        // "Café" composed in the list, decomposed on the air, and two different invalid byte strings.
        {"an SSID matches its canonically equivalent name",
         std::vector{rule(disconnect, OnDemandInterfaceType::wiFi, std::vector<std::string>{"Caf\xC3\xA9"})},
         CurrentNetwork::wiFi("Cafe\xCC\x81"), OnDemandDecision::disconnect},
        {"SSID bytes that are not UTF-8 match only themselves",
         std::vector{rule(disconnect, OnDemandInterfaceType::wiFi, std::vector<std::string>{"net\xFF"})},
         CurrentNetwork::wiFi("net\xFE"), OnDemandDecision::connect},
        {"the same bytes that are not UTF-8 match",
         std::vector{rule(disconnect, OnDemandInterfaceType::wiFi, std::vector<std::string>{"net\xFF"})},
         CurrentNetwork::wiFi("net\xFF"), OnDemandDecision::disconnect},
        {"an SSID list never matches a Wi-Fi whose SSID is unknown", std::vector{disconnectAtHome}, wiFiWithoutSSID,
         OnDemandDecision::connect},
        {"an SSID list on any still needs Wi-Fi",
         std::vector{rule(disconnect, OnDemandInterfaceType::any, std::vector<std::string>{"Home"})}, ethernet,
         OnDemandDecision::connect},
        {"an SSID list on any matches the Wi-Fi named",
         std::vector{rule(disconnect, OnDemandInterfaceType::any, std::vector<std::string>{"Cafe", "Home"})}, home,
         OnDemandDecision::disconnect},
        {"an empty SSID list matches nothing",
         std::vector{rule(disconnect, OnDemandInterfaceType::wiFi, std::vector<std::string>{})}, home,
         OnDemandDecision::connect},
        {"absent SSIDs match any Wi-Fi", std::vector{rule(disconnect, OnDemandInterfaceType::wiFi)}, wiFiWithoutSSID,
         OnDemandDecision::disconnect},
        {"a Wi-Fi rule does not match ethernet",
         std::vector{rule(disconnect, OnDemandInterfaceType::wiFi), rule(disconnect, OnDemandInterfaceType::cellular)},
         ethernet, OnDemandDecision::connect},
        {"an ethernet rule matches ethernet",
         std::vector{rule(disconnect, OnDemandInterfaceType::wiFi), rule(disconnect, OnDemandInterfaceType::ethernet)},
         ethernet, OnDemandDecision::disconnect},
        {"a cellular rule matches cellular", std::vector{rule(disconnect, OnDemandInterfaceType::cellular)}, cellular,
         OnDemandDecision::disconnect},
        {"without a network nothing is decided", std::vector{OnDemandRule::connect()}, none,
         OnDemandDecision::waitForNetwork},
        {"without a network even absent rules wait", std::nullopt, none, OnDemandDecision::waitForNetwork},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share one expectation.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(evaluateOnDemandRules(c.rules, c.network), c.expected);
    }
}
