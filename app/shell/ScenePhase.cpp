#include "app/shell/ScenePhase.h"

namespace korvel {

bool ScenePhase::isActive(bool mainWindowShown, bool mainWindowMinimised, bool panelOpen)
{
    return (mainWindowShown && !mainWindowMinimised) || panelOpen;
}

void ScenePhase::setMainWindow(bool shown, bool minimised)
{
    windowShown_ = shown;
    windowMinimised_ = minimised;
    update();
}

void ScenePhase::setPanelOpen(bool open)
{
    panelOpen_ = open;
    update();
}

void ScenePhase::update()
{
    const bool active = isActive(windowShown_, windowMinimised_, panelOpen_);
    if (active == active_)
        return;
    active_ = active;
    emit activeChanged(active);
}

} // namespace korvel
