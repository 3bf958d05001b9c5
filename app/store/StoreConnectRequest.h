#pragma once

#include "app/vpn/ConnectRequest.h"

namespace korvel {

class KorvelVPNStore;

// The connect a person asks for from any screen: the selected region, the whole catalog to fall back on and
// the selected exit. Every connect entry of the interface builds its request here, so the dashboard, the tray
// and the window menu ask the controller for the same tunnel; the session comes from StoreSessionSource.
ConnectRequest connectRequestOf(const KorvelVPNStore& store);

} // namespace korvel
