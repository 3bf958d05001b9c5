#pragma once

#include "platform/tunnelhost/NetworkObserver.h"
#include "platform/vpn/OnDemandRule.h"

#include <optional>
#include <vector>

namespace korvel::platform {

enum class OnDemandDecision {
    connect,
    disconnect,
    // No network (or none known yet): nothing to decide on, so nothing is started or stopped.
    waitForNetwork,
};

// What a profile's on-demand rules ask for on this network. Rules are tried in order and the first that
// matches decides: its interface type matches (any matches every network), and its SSIDs, when present, hold
// the SSID of the Wi-Fi network in use (so they never match elsewhere, nor a Wi-Fi whose SSID is unknown).
// With no rule matching, with no rules and with an empty list the decision is connect: a profile with
// on-demand on keeps its tunnel up unless a rule says otherwise.
OnDemandDecision evaluateOnDemandRules(const std::optional<std::vector<OnDemandRule>>& rules,
                                       const CurrentNetwork& network);

} // namespace korvel::platform
