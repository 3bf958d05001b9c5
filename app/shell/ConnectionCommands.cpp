/*
 * Decides from the controller's state and busy flag which connection commands are offered, passes
 * a pause on to the controller, and maps a state to its colour. The three can-checks share one
 * helper and differ only in the kinds they list.
 */
#include "app/shell/ConnectionCommands.h"

#include "app/style/PremiumPalette.h"
#include "app/vpn/VPNController.h"

namespace korvel {
namespace {

using Kind = ConnectionState::Kind;

bool idleWith(const VPNController& vpn, std::initializer_list<Kind> kinds)
{
    if (vpn.connectionCommandInFlight())
        return false;
    for (Kind kind : kinds)
        if (vpn.state().kind == kind)
            return true;
    return false;
}

} // namespace

bool canConnect(const VPNController& vpn)
{
    return idleWith(vpn, {Kind::paused, Kind::error, Kind::disconnected});
}

bool canPause(const VPNController& vpn)
{
    return idleWith(vpn, {Kind::connected});
}

bool canDisconnect(const VPNController& vpn)
{
    return idleWith(vpn, {Kind::paused, Kind::connected});
}

void pauseFromCommand(VPNController& vpn, int minutes, const ConnectRequest& request)
{
    // The same test as canPause, made at the time of the call, so a request from an outdated menu
    // does nothing.
    if (vpn.connectionCommandInFlight() || vpn.state().kind != Kind::connected)
        return;
    // 5 minutes becomes 300.0 seconds.
    const double seconds = double(minutes * 60);
    vpn.pause(seconds, request);
}

platform::Color statusTint(const ConnectionState& state, bool whileBusy)
{
    switch (state.kind) {
    case Kind::paused:
        return PremiumPalette::warning;
    case Kind::error:
        return whileBusy ? PremiumPalette::warning : PremiumPalette::danger;
    case Kind::disconnected:
        return whileBusy ? PremiumPalette::warning : PremiumPalette::inkMuted;
    case Kind::connecting:
        return PremiumPalette::brand;
    case Kind::connected:
        return PremiumPalette::success;
    // Disconnecting ends at the muted ink below whether busy or not, unlike disconnected, which
    // turns to warning while busy.
    case Kind::disconnecting:
        break;
    }
    return PremiumPalette::inkMuted;
}

} // namespace korvel
