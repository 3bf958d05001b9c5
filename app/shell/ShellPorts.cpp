#include "app/shell/ShellPorts.h"

#include "app/vpn/VPNController.h"

namespace korvel {

Task<void> VPNControllerShellAdapter::stopTunnelForAccountLifecycle()
{
    auto stopping = vpn_.accountTunnelCleanup().stopTunnelForAccountLifecycle();
    co_await stopping;
}

Task<void> VPNControllerShellAdapter::restoreInstalledTunnel()
{
    auto restoring = vpn_.restoreInstalledTunnel();
    co_await restoring;
}

Task<bool> VPNControllerShellAdapter::connectAtLaunch(const ConnectRequest& request)
{
    auto launching = vpn_.connectAtLaunch(request);
    const bool handled = co_await launching;
    co_return handled;
}

Task<bool> VPNControllerShellAdapter::autoConnectIfPreferred(const ConnectRequest& request, bool dataUseAccepted,
                                                             bool connectionAllowed)
{
    auto connecting = vpn_.autoConnectIfPreferred(request, dataUseAccepted, connectionAllowed);
    const bool connected = co_await connecting;
    co_return connected;
}

Task<bool> VPNControllerShellAdapter::connectIfIdle(const ConnectRequest& request)
{
    auto connecting = vpn_.connectIfIdle(request);
    const bool connected = co_await connecting;
    co_return connected;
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

} // namespace korvel
