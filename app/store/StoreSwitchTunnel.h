#pragma once

#include "app/store/AccountSwitchRetry.h"
#include "app/vpn/VPNController.h"

namespace korvel {

// The controller as a sign-in and its switch use it: the tunnel's account clean-up, and the controller as the
// owner the switch's retry watches.
inline AccountSwitchTunnelHandle switchTunnelOf(VPNController& vpn)
{
    return AccountSwitchTunnelHandle{vpn.accountTunnelCleanup(), vpn};
}

} // namespace korvel
