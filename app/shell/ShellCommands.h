#pragma once

#include "app/shell/AppTab.h"
#include "app/shell/ShellPorts.h"
#include "app/shell/TrayPanelView.h"
#include "app/shell/TrayPresentation.h"

#include <functional>

namespace korvel {

class VPNController;

// What the commands reach of the desktop, in the order a window is brought forward.
struct CommandEnvironment {
    // Opens or raises the main window ("main").
    std::function<void()> openMainWindow;
    // Makes the application the frontmost regular application.
    std::function<void()> bringToFront;
    // Ends the application; no VPN command goes first.
    std::function<void()> terminate;
    // Opens the connect tab's data-use disclosure, as its power button does when consent is missing.
    std::function<void()> presentDataUseDisclosure;
};

// What the tray panel and the window menu share: reading the controller and the store, and bringing the main
// window forward at a tab. Neither keeps state between evaluations. Main thread.
class ShellCommands {
public:
    ShellCommands(ShellStore& store, VPNController& vpn, CommandEnvironment environment);

    CommandSnapshot snapshot() const;
    // Opens the main window and brings the application forward.
    void presentMainWindow();
    // ... then asks the main window for the tab.
    void presentMainWindow(AppTab tab);
    // The main window at the connect tab with the data-use disclosure's sheet.
    void presentDataUseDisclosure();

protected:
    ShellStore& store_;
    VPNController& vpn_;
    CommandEnvironment environment_;
};

// The tray panel's commands.
class TrayCommands : public ShellCommands {
public:
    using ShellCommands::ShellCommands;

    // The status, the location of the active region (else the selected one) and the flags, now.
    TrayPresentation presentation() const;
    TrayPanelView::Actions actions();
    // A new panel for the current state.
    TrayPanelView* makeView(QWidget* parent = nullptr);

    // Connected: disconnects when allowed. Otherwise starts a connect when not blocked and allowed; checked
    // again at the click.
    void performPrimaryAction();
    // The store's start-up again, then the controller's connect with the store's request when the disclosure is
    // accepted and the selected exit usable, else the main window at the connect tab (with the disclosure's
    // sheet when that is what is missing).
    Task<void> connectFromMenu();
    void pause(int minutes);
};

// The window menu's six items.
class WindowCommands : public ShellCommands {
public:
    using ShellCommands::ShellCommands;

    std::array<WindowCommandItem, 6> items() const;
    void trigger(WindowCommand command);
    // The main window at the connect tab first, then the store's start-up, then the controller's connect with
    // the store's request when allowed and the selected exit usable (the disclosure's sheet when it is missing).
    void quickConnect();
    Task<void> runQuickConnect();
};

} // namespace korvel
