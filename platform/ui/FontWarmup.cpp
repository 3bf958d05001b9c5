#include "platform/ui/FontWarmup.h"

#include <QFontDatabase>
#include <QGuiApplication>

#include <fontconfig/fontconfig.h>

namespace korvel::platform {

FontWarmup::FontWarmup() : thread_([this] { run(); }) {}

FontWarmup::~FontWarmup()
{
    finish();
}

void FontWarmup::applicationReady(std::function<void()> then)
{
    std::lock_guard lock(mutex_);
    applicationReady_ = true;
    then_ = std::move(then);
    changed_.notify_all();
}

void FontWarmup::waitForConfiguration()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return configured_; });
}

void FontWarmup::finish()
{
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
}

void FontWarmup::run()
{
    // Loads the configuration and the font caches once for the process; Qt's own call then finds them loaded.
    FcInit();
    std::unique_lock lock(mutex_);
    configured_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return applicationReady_ || finishing_; });
    if (!applicationReady_ || !QGuiApplication::instance())
        return;
    const std::function<void()> then = std::move(then_);
    lock.unlock();
    // Thread-safe: fills the database under its own lock, which the window's first font waits on.
    (void)QFontDatabase::families();
    if (then)
        then();
}

} // namespace korvel::platform
