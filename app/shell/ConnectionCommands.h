#pragma once

#include "app/vpn/ConnectionState.h"
#include "platform/concurrency/Task.h"
#include "platform/ui/Color.h"
#include "shared/models/VPNRegion.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel {

class VPNController;

// What a connection command reads of the application store, in the order it reads it.
struct CommandConnectionInputs {
    VPNRegion selectedRegion;
    std::vector<VPNRegion> regions;
    std::optional<std::string> accountId;
    std::optional<std::string> deviceId;
    std::optional<std::string> sessionToken;
};

// The connection commands of the tray panel and the window menu. Each is false while another connection
// command holds the controller's busy flag.
bool canConnect(const VPNController& vpn);    // paused, error, disconnected
bool canPause(const VPNController& vpn);      // connected
bool canDisconnect(const VPNController& vpn); // paused, connected

// Connects through the shared exit when nothing owns the tunnel, no legacy retirement is pending, no command
// runs and the state is idle; holds the busy flag around the connect and then retries the pending revocations.
// Otherwise returns at once, silently. Checks neither the store's blocked state nor the data-use disclosure:
// the callers do.
Task<void> connectFromCommand(VPNController& vpn, CommandConnectionInputs inputs);

// Pauses for minutes × 60 s while connected and idle; the controller applies its own limits.
void pauseFromCommand(VPNController& vpn, int minutes, const CommandConnectionInputs& inputs);

// The status colour of a state; while the store is busy the idle states take the pause colour.
platform::Color statusTint(const ConnectionState& state, bool whileBusy);

} // namespace korvel
