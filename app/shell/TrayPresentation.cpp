#include "app/shell/TrayPresentation.h"

#include "app/copy/AppLanguage.h"
#include "app/shell/ConnectionCommands.h"
#include "app/shell/TrayStatusText.h"
#include "app/views/locations/LocationPlaceNames.h"
#include "platform/text/Text.h"

namespace korvel {
namespace {

using Kind = ConnectionState::Kind;

} // namespace

std::string locationLine(const VPNRegion& region)
{
    return localizedPlaceTitle(region);
}

TrayPresentation trayPresentation(const CommandSnapshot& snapshot, const VPNRegion& regionShown, const AppCopy& copy)
{
    TrayPresentation out;
    const bool idle = snapshot.state.isIdle();
    out.statusText =
        snapshot.blocked && idle ? std::string(copy.connectionPreparingTitle) : trayStatusText(snapshot.state);
    out.statusColor = statusTint(snapshot.state, snapshot.blocked);
    out.locationLine = locationLine(regionShown);
    out.countryCode = regionShown.countryCode;
    switch (snapshot.state.kind) {
    case Kind::connected:
        out.primaryActionTitle = copy.disconnectNow;
        out.primaryActionEnabled = snapshot.canDisconnect;
        break;
    case Kind::connecting:
        out.primaryActionTitle = copy.connecting;
        out.primaryActionEnabled = snapshot.canConnect && !snapshot.blocked;
        break;
    case Kind::disconnecting:
        out.primaryActionTitle = copy.disconnecting;
        out.primaryActionEnabled = snapshot.canConnect && !snapshot.blocked;
        break;
    case Kind::paused:
    case Kind::error:
    case Kind::disconnected:
        if (snapshot.blocked) {
            out.primaryActionTitle = copy.connectionPreparingAction;
            out.primaryActionEnabled = false;
        } else {
            out.primaryActionTitle = copy.quickConnect;
            out.primaryActionEnabled = snapshot.canConnect;
        }
        break;
    }
    out.pauseEnabled = !snapshot.blocked && snapshot.canPause;
    return out;
}

std::array<WindowCommandItem, 6> windowCommandItems(const CommandSnapshot& snapshot, const AppCopy& copy)
{
    return {{
        {WindowCommand::openMainWindow, std::string(copy.openMainWindow), true},
        {WindowCommand::help, std::string(copy.supportTab), true},
        {WindowCommand::settings, std::string(copy.settingsTab), true},
        {WindowCommand::quickConnect, std::string(copy.quickConnect), !snapshot.blocked && snapshot.canConnect},
        {WindowCommand::disconnect, std::string(copy.disconnectNow), snapshot.canDisconnect},
        {WindowCommand::pauseFive, std::string(copy.pause5), !snapshot.blocked && snapshot.canPause},
    }};
}

} // namespace korvel
