#pragma once

#include "platform/concurrency/Task.h"
#include "shared/credentials/AccountSwitchTunnelCleanup.h"

namespace korvel {

// The tunnel as an account switch uses it: claimed and drained before the switch starts, the previous
// account's tunnels stopped and recorded before the target's credentials are committed, settled after, and
// given back once nothing of the switch is left. Main thread.
class AccountSwitchTunnel {
public:
    // Claims the tunnel for the switch and drains the background work; true also when the switch holds it.
    virtual Task<bool> quiesceTunnelActivity() = 0;
    // The owned tunnels stopped and the cleanup the switch must keep in its journal.
    virtual Task<AccountSwitchTunnelCleanup> prepareAccountSwitchTunnels() = 0;
    // Settles the recorded cleanup; keeps the claim; false on any failure.
    virtual Task<bool> resetLocalTunnelState(AccountSwitchTunnelCleanup cleanup) = 0;
    virtual void endAccountSwitchTunnelOwnership() = 0;

protected:
    virtual ~AccountSwitchTunnel() = default;
};

} // namespace korvel
