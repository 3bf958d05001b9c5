#pragma once

#include "platform/concurrency/Task.h"

namespace korvel {

// The tunnel as an account deletion uses it: claimed and stopped before the deletion starts, erased once the
// service confirmed it, and given back when no deletion journal is left. Main thread.
class AccountDeletionTunnel {
public:
    // Claims the tunnel for the deletion, drains, and stops every owned profile; true when each stopped cleanly.
    virtual Task<bool> stopTunnelForAccountLifecycle() = 0;
    // Erases the deleted account's profiles, keys and lease journal; throws when something is left.
    virtual Task<void> eraseAccountLifecycleTunnelState() = 0;
    virtual void endAccountDeletionTunnelOwnership() = 0;

protected:
    virtual ~AccountDeletionTunnel() = default;
};

} // namespace korvel
