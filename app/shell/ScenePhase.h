#pragma once

#include <QObject>

namespace korvel {

// Whether the application's scene is active: the main window is shown and not minimised, or the tray panel is
// open. Tells of a change only when the phase changes. Main thread.
class ScenePhase : public QObject {
    Q_OBJECT
public:
    static bool isActive(bool mainWindowShown, bool mainWindowMinimised, bool panelOpen);

    explicit ScenePhase(QObject* parent = nullptr) : QObject(parent) {}

    bool isActive() const { return active_; }
    void setMainWindow(bool shown, bool minimised);
    void setPanelOpen(bool open);
    // The main window stopped being the window the person works in (another application's came in front).
    void reportMainWindowDeactivated() { emit mainWindowDeactivated(); }

signals:
    void activeChanged(bool active);
    // Revealed secrets are hidden on it, though the scene stays active.
    void mainWindowDeactivated();

private:
    void update();

    bool windowShown_ = false;
    bool windowMinimised_ = false;
    bool panelOpen_ = false;
    bool active_ = false;
};

} // namespace korvel
