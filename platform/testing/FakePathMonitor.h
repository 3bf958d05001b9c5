#pragma once

#include "platform/network/PathMonitor.h"

#include <mutex>

namespace korvel::platform {

// Test double: delivers the paths the test sends, synchronously on the test's thread, while started and
// not cancelled.
class FakePathMonitor : public PathMonitor {
public:
    void setPathUpdateHandler(UpdateHandler handler) override;
    void start(const std::string& queueLabel) override;
    void cancel() override;
    std::optional<NetworkPath> currentPath() const override;

    // False when the monitor is not started, is cancelled, or has no handler.
    bool send(const NetworkPath& path);
    bool isStarted() const;
    bool isCancelled() const;
    std::string queueLabel() const;

private:
    mutable std::mutex mutex_;
    UpdateHandler handler_;
    bool started_ = false;
    bool cancelled_ = false;
    std::string label_;
    std::optional<NetworkPath> current_;
};

} // namespace korvel::platform
