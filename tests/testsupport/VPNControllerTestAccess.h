#pragma once

#include "app/vpn/VPNController.h"

namespace korvel {

// The controller's private run state, for the tests that must arrange a state no command reaches directly or
// check one nothing publishes. Everything else goes through the controller's commands and published state.
class VPNControllerTestAccess {
public:
    explicit VPNControllerTestAccess(VPNController& controller) : c_(controller) {}

    std::uint64_t& statusObservationGeneration() { return c_.statusObservationGeneration; }
    std::uint64_t& directAuthenticationPathGeneration() { return c_.directAuthenticationPathGeneration; }
    std::optional<Date>& connectionStartedAt() { return c_.connectionStartedAt; }
    bool& disconnectWasRequested() { return c_.disconnectWasRequested; }
    bool& automaticRecoveryInProgress() { return c_.automaticRecoveryInProgress; }
    std::optional<TunnelRecoveryAttemptPolicy>& connectionRecoveryPolicy() { return c_.connectionRecoveryPolicy; }
    std::optional<PendingTunnelSignal>& pendingTunnelSignal() { return c_.pendingTunnelSignal; }
    TaskHandle& tunnelStopTask() { return c_.tunnelStopTask; }
    std::uint64_t& dataPlaneAuthenticationGeneration() { return c_.dataPlaneAuthenticationGeneration; }
    std::shared_ptr<platform::VPNManager>& manager() { return c_.manager; }
    TaskHandle& dataPlaneAuthenticationTask() { return c_.dataPlaneAuthenticationTask; }
    bool& dataPlaneAuthenticationIsSuspended() { return c_.dataPlaneAuthenticationIsSuspended; }
    TaskHandle& pauseTask() { return c_.pauseTask; }
    std::optional<Date>& pausedUntil() { return c_.pausedUntil; }
    std::optional<std::vector<std::shared_ptr<platform::VPNManager>>>& preparedAccountSwitchManagers()
    {
        return c_.preparedAccountSwitchManagers;
    }
    // The lease journal, the leases and the staged revocations, through the ledger's own API.
    TunnelLeaseLedger& leases() { return c_.leases_; }

private:
    VPNController& c_;
};

inline VPNControllerTestAccess testAccess(VPNController& controller)
{
    return VPNControllerTestAccess(controller);
}

} // namespace korvel
