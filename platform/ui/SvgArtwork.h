#pragma once

#include <filesystem>
#include <memory>

class QSvgRenderer;

namespace korvel::platform {

// SVG artwork parsed once for the process and drawn on the GUI thread (the brand mark in the rail, the window's
// icon). A view that will paint it asks ahead and the file is parsed on Qt's thread pool beside the rest of the
// window's work; a worker that has not started by the time it is needed is called off and the file parsed where
// it is needed, so the GUI thread never waits behind other work queued on the pool.
class SvgArtwork {
public:
    // GUI thread.
    static void prepare(const std::filesystem::path& file);
    // The parsed file, the same one for every caller; not valid when the file cannot be read or parsed. GUI
    // thread; the renderer is only drawn with there.
    static std::shared_ptr<QSvgRenderer> renderer(const std::filesystem::path& file);
};

} // namespace korvel::platform
