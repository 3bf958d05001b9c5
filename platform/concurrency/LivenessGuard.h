#pragma once

#include <memory>

namespace korvel {

// Tells calls queued for an object whether it still exists. The owner keeps one as a member; a queued call
// holds weak() and is dropped when the guard is gone. An owner whose destruction may run queued work (a
// nested loop, TaskScope::cancelAndWait) calls invalidate() first. Main thread, like its owner; weak() may
// be checked on any thread.
class LivenessGuard {
public:
    LivenessGuard() : token_(std::make_shared<char>(0)) {}
    LivenessGuard(const LivenessGuard&) = delete;
    LivenessGuard& operator=(const LivenessGuard&) = delete;

    std::weak_ptr<const void> weak() const { return token_; }
    bool isAlive() const { return token_ != nullptr; }
    void invalidate() { token_.reset(); }

private:
    std::shared_ptr<char> token_;
};

} // namespace korvel
