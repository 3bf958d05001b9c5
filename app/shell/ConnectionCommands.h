#pragma once

#include "app/vpn/ConnectRequest.h"
#include "app/vpn/ConnectionState.h"
#include "platform/concurrency/Task.h"
#include "platform/ui/Color.h"
#include "shared/models/VPNRegion.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel {

class VPNController;

// The connection commands of the tray panel and the window menu. Each is false while another connection
// command holds the controller's busy flag.
bool canConnect(const VPNController& vpn);    // paused, error, disconnected
bool canPause(const VPNController& vpn);      // connected
bool canDisconnect(const VPNController& vpn); // paused, connected

// Pauses for minutes × 60 s while connected and idle; the controller applies its own limits.
void pauseFromCommand(VPNController& vpn, int minutes, const ConnectRequest& request);

// The status colour of a state; while the store is busy the idle states take the pause colour.
platform::Color statusTint(const ConnectionState& state, bool whileBusy);

} // namespace korvel
