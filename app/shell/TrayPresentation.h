#pragma once

#include "app/copy/AppCopy.h"
#include "app/vpn/ConnectionState.h"
#include "platform/ui/Color.h"
#include "shared/models/VPNRegion.h"

#include <array>
#include <string>

namespace korvel {

// What the tray panel and the window menu read of the controller and the store at one evaluation.
struct CommandSnapshot {
    ConnectionState state;
    // The store reports connection actions as blocked (loading, no device session, no usable region, ...).
    bool blocked = false;
    bool canConnect = false;
    bool canDisconnect = false;
    bool canPause = false;
};

// The tray panel's values.
struct TrayPresentation {
    std::string statusText;
    platform::Color statusColor;
    std::string locationLine;
    std::string countryCode;
    std::string primaryActionTitle;
    bool primaryActionEnabled = false;
    bool pauseEnabled = false;
};

// "<city>, <country>" of the region shown: the controller's active region, else the store's selected one.
std::string locationLine(const VPNRegion& region);

TrayPresentation trayPresentation(const CommandSnapshot& snapshot, const VPNRegion& regionShown, const AppCopy& copy);

// The six items of the window menu, in menu order.
enum class WindowCommand { openMainWindow, help, settings, quickConnect, disconnect, pauseFive };

struct WindowCommandItem {
    WindowCommand command;
    std::string title;
    bool enabled = true;
};

std::array<WindowCommandItem, 6> windowCommandItems(const CommandSnapshot& snapshot, const AppCopy& copy);

} // namespace korvel
