#pragma once

class QWidget;

namespace korvel::platform {

// Keeps a top-level window's maximized state true to the X window manager's. A manager may restore a window by
// deleting its _NET_WM_STATE rather than emptying it (fluxbox does); Qt reads the property only when it is
// written, so it goes on taking the window for maximized, and maps it maximized again the next time it is shown.
// Here the deletion is read as what it says: no state. Does nothing on other platforms.
void followWindowManagerState(QWidget& window);

} // namespace korvel::platform
