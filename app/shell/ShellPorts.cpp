#include "app/shell/ShellPorts.h"

#include "app/vpn/VPNController.h"

namespace korvel {

Task<void> VPNControllerShellAdapter::stopTunnelForAccountLifecycle()
{
    auto stopping = vpn_.stopTunnelForAccountLifecycle();
    co_await stopping;
}

Task<void> VPNControllerShellAdapter::restoreInstalledTunnel()
{
    auto restoring = vpn_.restoreInstalledTunnel();
    co_await restoring;
}

Task<bool> VPNControllerShellAdapter::connectAtLaunch(const CommandConnectionInputs& inputs)
{
    auto launching = vpn_.connectAtLaunch(inputs.selectedRegion, inputs.regions, inputs.accountId, inputs.deviceId,
                                          inputs.sessionToken);
    const bool handled = co_await launching;
    co_return handled;
}

bool VPNControllerShellAdapter::shouldAutoConnect()
{
    return vpn_.shouldAutoConnect(vpn_.loadConnectionPreferences());
}

Task<void> VPNControllerShellAdapter::connectShared(const CommandConnectionInputs& inputs)
{
    auto connecting = vpn_.connect(inputs.selectedRegion, inputs.regions, inputs.accountId, inputs.deviceId,
                                   inputs.sessionToken, std::nullopt, DedicatedIPEgressMode::shared);
    co_await connecting;
}

void VPNControllerShellAdapter::retryPendingRevocations()
{
    vpn_.retryPendingRevocations();
}

ConnectionState VPNControllerShellAdapter::state() const
{
    return vpn_.state();
}

std::optional<VPNRegion> VPNControllerShellAdapter::activeRegion() const
{
    return vpn_.activeRegion();
}

std::optional<AccountLifecycleTunnelOwner> VPNControllerShellAdapter::accountLifecycleTunnelOwner() const
{
    return vpn_.accountLifecycleTunnelOwner();
}

bool VPNControllerShellAdapter::connectionCommandInFlight() const
{
    return vpn_.connectionCommandInFlight();
}

void VPNControllerShellAdapter::setConnectionCommandInFlight(bool inFlight)
{
    vpn_.connectionCommandInFlight = inFlight;
}

bool VPNControllerShellAdapter::legacyDedicatedTunnelRetirementPending() const
{
    return vpn_.legacyDedicatedTunnelRetirementPending;
}

} // namespace korvel
