#pragma once

#include "platform/network/NetworkPath.h"

#include <functional>
#include <optional>
#include <string>

namespace korvel::platform {

// Watches the machine's network path. After start, the handler gets the current path and then every change,
// one call at a time on the monitor's own delivery thread (named by the label). cancel() stops delivery
// without waiting: a call already running finishes, none starts after. Neither start nor cancel blocks on
// the handler, so both may be called while holding a lock the handler takes.
class PathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath& path)>;

    virtual ~PathMonitor() = default;

    // Set before start.
    virtual void setPathUpdateHandler(UpdateHandler handler) = 0;
    virtual void start(const std::string& queueLabel) = 0;
    virtual void cancel() = 0;
    // The last path delivered, if any.
    virtual std::optional<NetworkPath> currentPath() const = 0;
};

} // namespace korvel::platform
