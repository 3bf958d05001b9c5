#pragma once

#include "app/shell/AppTab.h"
#include "app/shell/ScenePhase.h"
#include "app/shell/ShellCommands.h"
#include "platform/types/Date.h"
#include "platform/ui/Sheet.h"

#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QMenu;

namespace korvel {

class AppRuntime;
class RootView;

// The main window ("main"): one per process. Closing hides it and the application keeps running, unless closing
// is set to end it (a desktop without a tray, where nothing would be left on screen to bring it back).
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // As wide as the shell's every tab needs, so the window opens at the width it keeps.
    static constexpr QSize defaultContentSize{720, 720};
    static constexpr int minimumContentHeight = 560;
    static constexpr QSize maximumContentSize{1280, 768};

    explicit MainWindow(ScenePhase& phase, QWidget* parent = nullptr);
    // Sets the size limits for the content below the menu bar, once the menu bar exists.
    void fitSizeLimits();
    void setCloseEndsApplication(std::function<void()> end) { endOnClose_ = std::move(end); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void report();
    ScenePhase& phase_;
    std::function<void()> endOnClose_;
};

// The tray panel: a frameless window beside the tray icon, closed by Escape and by the focus moving elsewhere,
// showing the tray commands' panel, brought up to date whenever the store, the controller or the language changes
// while it is open. It opens with the focus on its first control.
class TrayPanel : public QWidget {
    Q_OBJECT
public:
    TrayPanel(TrayCommands& commands, ScenePhase& phase, QWidget* parent = nullptr);

    TrayPanelView* view() const { return view_; }
    // Sets the current texts and values on the panel's view (made on the first call).
    void refresh();
    // Shows the panel with its top-left corner near the point, inside the screen.
    void popUp(const QPoint& near);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    // Escape closes it.
    void keyPressEvent(QKeyEvent* event) override;

private:
    TrayCommands& commands_;
    ScenePhase& phase_;
    TrayPanelView* view_ = nullptr;
    bool activeSinceShown_ = false;
};

// The application: the main window with the root view and the window menu, and the tray item with its panel
// and context menu, all over the one runtime. Main thread.
class KorvelVPNApplication : public QObject {
    Q_OBJECT
public:
    struct Options {
        AppTab initialTab = AppTab::connect;
        // Whether to offer a tray item when the desktop has one.
        bool useTray = true;
        // Tells of the launch activation's failure; by default a sheet of the main window (see
        // activationFailureSheet).
        std::function<void(const std::string& title, const std::string& text)> showAlert;
        // Ends the application (Quit, or closing the window where there is no tray); QCoreApplication::exit(0)
        // if not given.
        std::function<void()> terminate;
    };

    KorvelVPNApplication(AppRuntime& runtime, Options options, QObject* parent = nullptr);
    ~KorvelVPNApplication() override;

    // Launch: the main window shown and brought forward, the start-up, then the tunnel host's activation (which
    // the start-up's restore of an installed tunnel joins after the account and the catalogue).
    void launch();
    // A later launch or a click on the tray item: every window forward.
    void reopen();
    // Arguments of a launch: https links go to the root view, "--tab=<name>" asks for a tab.
    void handleArguments(const QStringList& arguments);

    // The tray item clicked (the panel, or closing it while open) or double-clicked (the main window, the panel
    // closed); two clicks within the desktop's double-click interval are a double click.
    void trayItemActivated(QSystemTrayIcon::ActivationReason reason);

    void openMainWindow();
    void bringToFront();
    // Quit from the window menu (Ctrl+Q), the tray's menu or panel: ends the event loop whatever the windows
    // say. The tunnel is the tunnel host's and stays as it is.
    void quit();

    // The sheet over the main window that tells of the tunnel service's failed activation, with a retry.
    void presentActivationFailure(const std::string& text);
    // An activation succeeded: the set-up line goes and the installed tunnel is looked at again.
    void serviceSetUp();

    // The product's name in the interface language: the window title and the tray item's label.
    static std::string sceneTitle();

    MainWindow* mainWindow() const { return window_; }
    RootView* rootView() const { return root_; }
    TrayPanel* panel() const { return panel_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QMenu* windowMenu() const { return windowMenu_; }
    QMenu* trayMenu() const { return trayMenu_; }
    // The sheet telling of the activation's failure while it is open, else null.
    platform::Sheet* activationFailureSheet() const { return activationSheet_; }
    // The line above the window's content saying the tunnel service is not set up yet and how to set it up:
    // shown from the launch's activation until an activation succeeds (or a tunnel connects). Once the service's
    // unit, installed at the start, is gone from the machine, it says the service is not installed instead, until
    // the unit is back.
    QLabel* serviceSetUpLine() const { return serviceLine_; }
    void setServiceSetUpPending(bool pending);
    TrayCommands& trayCommands() { return *trayCommands_; }
    WindowCommands& windowCommands() { return *windowCommands_; }
    ScenePhase& scenePhase() { return scenePhase_; }

protected:
    // Ctrl+Q in any window of the application quits: the window menu's shortcut reaches only the main window,
    // and not while a sheet over it is open.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool ownsWindowOf(const QWidget& widget) const;
    void fillWindowMenu();
    void fillTrayMenu();
    void retitle();
    void showServiceLine();
    bool serviceUnitInstalled() const;

    AppRuntime& runtime_;
    Options options_;
    ScenePhase scenePhase_;
    std::unique_ptr<TrayCommands> trayCommands_;
    std::unique_ptr<WindowCommands> windowCommands_;
    QPointer<MainWindow> window_;
    RootView* root_ = nullptr;
    QMenu* windowMenu_ = nullptr;
    QPointer<TrayPanel> panel_;
    QSystemTrayIcon* tray_ = nullptr;
    // The tray's context menu, kept even without a tray item so its content stays testable.
    QMenu* trayMenu_ = nullptr;
    bool trayMenuRefillPending_ = false;
    QPointer<platform::Sheet> activationSheet_;
    // When the tray item was last clicked, on the uptime clock, for a host that reports no double click.
    std::optional<Duration> lastTrayClick_;
    QLabel* serviceLine_ = nullptr;
    bool serviceSetUpPending_ = false;
    bool serviceRemoved_ = false;
};

} // namespace korvel
