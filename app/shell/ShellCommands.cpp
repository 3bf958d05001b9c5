#include "app/shell/ShellCommands.h"

#include "app/copy/AppCopy.h"
#include "app/shell/ConnectionCommands.h"
#include "app/vpn/VPNController.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/process/NotificationCenter.h"

namespace korvel {

ShellCommands::ShellCommands(ShellStore& store, VPNController& vpn, CommandEnvironment environment)
    : store_(store), vpn_(vpn), environment_(std::move(environment))
{
}

CommandSnapshot ShellCommands::snapshot() const
{
    return {vpn_.state(), store_.isConnectionActionBlocked(), canConnect(vpn_), canDisconnect(vpn_), canPause(vpn_)};
}

void ShellCommands::presentMainWindow()
{
    if (environment_.openMainWindow)
        environment_.openMainWindow();
    if (environment_.bringToFront)
        environment_.bringToFront();
}

void ShellCommands::presentMainWindow(AppTab tab)
{
    presentMainWindow();
    platform::NotificationCenter::defaultCenter().post(appTab::openTabNotification,
                                                       QString::fromUtf8(rawValue(tab).data()));
}

void ShellCommands::presentDataUseDisclosure()
{
    presentMainWindow(AppTab::connect);
    if (environment_.presentDataUseDisclosure)
        environment_.presentDataUseDisclosure();
}

TrayPresentation TrayCommands::presentation() const
{
    const VPNRegion shown = vpn_.activeRegion() ? *vpn_.activeRegion() : store_.connectRequest().selectedRegion;
    return trayPresentation(snapshot(), shown, AppCopy::current());
}

TrayPanelView::Actions TrayCommands::actions()
{
    TrayPanelView::Actions out;
    out.openMainWindow = [this] { presentMainWindow(); };
    out.openSupportWindow = [this] { presentMainWindow(AppTab::support); };
    out.openSettingsWindow = [this] { presentMainWindow(AppTab::settings); };
    out.primaryAction = [this] { performPrimaryAction(); };
    out.pauseFive = [this] { pause(5); };
    out.pauseThirty = [this] { pause(30); };
    out.diagnosticsAction = [this] { presentMainWindow(AppTab::support); };
    out.quitApp = [terminate = environment_.terminate] {
        if (terminate)
            terminate();
    };
    return out;
}

TrayPanelView* TrayCommands::makeView(QWidget* parent)
{
    return new TrayPanelView(AppCopy::current(), presentation(), actions(), parent);
}

void TrayCommands::performPrimaryAction()
{
    if (vpn_.state() == ConnectionState::connected()) {
        if (canDisconnect(vpn_))
            vpn_.disconnect();
        return;
    }
    if (store_.isConnectionActionBlocked() || !canConnect(vpn_))
        return;
    // Runs to its end whatever happens to the panel meanwhile.
    TaskHandle::start([this](CancellationToken) -> Task<void> {
        auto connecting = connectFromMenu();
        co_await connecting;
    });
}

Task<void> TrayCommands::connectFromMenu()
{
    auto bootstrapping = store_.bootstrap();
    co_await bootstrapping;
    if (store_.isConnectionActionBlocked())
        co_return;
    // An exit that is not ready (its disclosure, its term, its region) is explained on the connect tab; the tray
    // never swaps in another exit for it.
    if (!store_.requireDataUseDisclosure()) {
        presentDataUseDisclosure();
        co_return;
    }
    if (store_.isSelectedEgressUsable()) {
        auto connecting = vpn_.connectIfIdle(store_.connectRequest());
        co_await connecting;
        co_return;
    }
    presentMainWindow(AppTab::connect);
}

void TrayCommands::pause(int minutes)
{
    pauseFromCommand(vpn_, minutes, store_.connectRequest());
}

std::array<WindowCommandItem, 6> WindowCommands::items() const
{
    return windowCommandItems(snapshot(), AppCopy::current());
}

void WindowCommands::trigger(WindowCommand command)
{
    switch (command) {
    case WindowCommand::openMainWindow:
        presentMainWindow();
        return;
    case WindowCommand::help:
        presentMainWindow(AppTab::support);
        return;
    case WindowCommand::settings:
        presentMainWindow(AppTab::settings);
        return;
    case WindowCommand::quickConnect:
        quickConnect();
        return;
    case WindowCommand::disconnect:
        vpn_.disconnect();
        return;
    case WindowCommand::pauseFive:
        pauseFromCommand(vpn_, 5, store_.connectRequest());
        return;
    }
}

void WindowCommands::quickConnect()
{
    TaskHandle::start([this](CancellationToken) -> Task<void> {
        auto running = runQuickConnect();
        co_await running;
    });
}

Task<void> WindowCommands::runQuickConnect()
{
    presentMainWindow(AppTab::connect);
    auto bootstrapping = store_.bootstrap();
    co_await bootstrapping;
    if (store_.isConnectionActionBlocked())
        co_return;
    if (!store_.requireDataUseDisclosure()) {
        presentDataUseDisclosure();
        co_return;
    }
    if (!store_.isSelectedEgressUsable())
        co_return;
    auto connecting = vpn_.connectIfIdle(store_.connectRequest());
    co_await connecting;
}

} // namespace korvel
