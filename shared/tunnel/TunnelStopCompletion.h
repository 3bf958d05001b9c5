#pragma once

#include <functional>
#include <mutex>
#include <optional>

namespace korvel {

// Wraps the system's stop completion so that whichever path ends the stop calls it, and only once.
class TunnelStopCompletion {
public:
    explicit TunnelStopCompletion(std::function<void()> callback);
    TunnelStopCompletion(const TunnelStopCompletion&) = delete;
    TunnelStopCompletion& operator=(const TunnelStopCompletion&) = delete;

    // Calls the callback if nobody has taken it yet; the call runs on this thread without the lock held, so
    // the callback may call complete() again.
    void complete();

private:
    std::mutex lock_;
    std::optional<std::function<void()>> callback_;
};

} // namespace korvel
