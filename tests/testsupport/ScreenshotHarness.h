#pragma once

#include <QSize>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace korvel::testing {

// Renders a widget offscreen into <build>/screenshots/<name>.png for people to look at; never compared by
// pixels. The widget is shown offscreen (so its layout runs) at the given size, or its size hint when empty,
// grown to fit the height its layout needs, with its animations ended. Every fault layoutFaults finds in the rendered
// widget is a test failure, and so is a false shows() at the moment of the grab: the loop runs before it, so work still
// in flight may have moved the screen to another state than the one the picture is meant for.
std::filesystem::path renderScreenshot(QWidget& widget, const std::string& name, QSize size = {},
                                       const std::function<bool()>& shows = {});

// Brings every animation of the calling thread to its end, as the screen looks once it stops moving, so a
// picture is the same in every run; an endless animation moves on by an unknown amount, and a paused one stays.
void finishAnimations();

// What a person would see as broken in a laid-out widget, one line each: a visible label, text or button whose
// text does not fit its frame (a wrapped label or text needs more height for its width, a single line more width, a
// button more than its frame so it elides), a text widget running past its parent, and two visible text widgets that
// overlap. Child windows (sheets, menus) are not part of the widget.
std::vector<std::string> layoutFaults(const QWidget& root);

// The area beside the tab rail at the window's default and smallest sizes: the connect tab's window is 560
// wide, the others' 720, each 720 high by default and 560 at the least; the rail takes 96.
struct ScreenSize {
    const char* tag;
    QSize size;
};
inline const ScreenSize connectTabSizes[] = {{"default", QSize(464, 720)}, {"smallest", QSize(464, 560)}};
inline const ScreenSize otherTabSizes[] = {{"default", QSize(624, 720)}, {"smallest", QSize(624, 560)}};

// <build>/screenshots, created on first use.
std::filesystem::path screenshotDirectory();

} // namespace korvel::testing
