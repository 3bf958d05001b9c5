/*
 * Keeps the handler, the start and cancel flags and the last delivered path under one mutex, and
 * calls the handler from send. A handler must be set and start called before a send succeeds;
 * nothing here clears the cancel flag, so cancelling is final.
 */
#include "platform/testing/FakePathMonitor.h"

namespace korvel::platform {

void FakePathMonitor::setPathUpdateHandler(UpdateHandler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakePathMonitor::start(const std::string& queueLabel)
{
    std::lock_guard lock(mutex_);
    started_ = true;
    label_ = queueLabel;
}

void FakePathMonitor::cancel()
{
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

std::optional<NetworkPath> FakePathMonitor::currentPath() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

bool FakePathMonitor::send(const NetworkPath& path)
{
    UpdateHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (!started_ || cancelled_ || !handler_)
            return false;
        // Stored before delivery, so the handler finds this path in currentPath(). A refused send
        // leaves the previous one.
        current_ = path;
        handler = handler_;
    }
    // Runs on a copy with the lock released: the mutex is not recursive, so a handler calling
    // cancel() would otherwise deadlock.
    handler(path);
    return true;
}

bool FakePathMonitor::isStarted() const
{
    std::lock_guard lock(mutex_);
    return started_;
}

bool FakePathMonitor::isCancelled() const
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::string FakePathMonitor::queueLabel() const
{
    std::lock_guard lock(mutex_);
    return label_;
}

} // namespace korvel::platform
