#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korvel::platform {

// Reading the font configuration (a few dozen XML files) and listing the installed fonts come before the
// window's first text and need nothing of the window. Made first in main(), a FontWarmup reads the configuration
// on a thread of its own while the application object and the runtime are built; once the application object
// exists, applicationReady() lets it fill Qt's font database too. The window's construction calls
// waitForConfiguration() first: a font asked for while the configuration is still being read would read it
// again. finish() (or the destructor) waits for the thread; call it before the application object goes.
class FontWarmup {
public:
    FontWarmup();
    ~FontWarmup();
    FontWarmup(const FontWarmup&) = delete;
    FontWarmup& operator=(const FontWarmup&) = delete;

    // `then` runs on the warm-up's thread once the font database is filled (fonts are thread-safe).
    void applicationReady(std::function<void()> then = {});
    void waitForConfiguration();
    void finish();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool configured_ = false;
    bool applicationReady_ = false;
    std::function<void()> then_;
    bool finishing_ = false;
    std::thread thread_;
};

} // namespace korvel::platform
