#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QObject;

namespace korvel {

// The hand-off of work to the main thread's loop. A mutex-protected queue and one wake-up event at a time
// (posted when the queue turns non-empty): a race detector sees every hand-off through the mutex, which it
// does not through Qt's internal queue.
//
// Threading: post() from any thread. Jobs run on the main thread, in posting order, each from the loop, never
// inside post(); a job must not throw. Jobs posted while the queue runs wait for the next loop turn. Before
// the application object exists jobs are kept; once it has been destroyed they are dropped (post returns
// false), never run on the posting thread. postToMainThread and resumeOnMainThread go through here.
class MainThreadExecutor {
public:
    static MainThreadExecutor& shared();

    bool post(std::function<void()> job);
    // Dropped when the owner behind `owner` is gone by the time the job would run.
    bool post(std::weak_ptr<const void> owner, std::function<void()> job);

    // Main thread: runs the jobs queued now (not those they post). Returns how many ran.
    std::size_t runPending();
    std::size_t pendingCount() const;
    bool isShutDown() const;
    // Whether the caller is on the thread that created the application object. Without one yet: true.
    bool isMainThread() const;

    // Wired to the application object's construction and destruction; public for that wiring only.
    void attach();
    void shutDown();

    MainThreadExecutor(const MainThreadExecutor&) = delete;
    MainThreadExecutor& operator=(const MainThreadExecutor&) = delete;

private:
    MainThreadExecutor() = default;
    void wakeLocked();

    enum class Phase { waitingForApplication, running, shutDown };

    mutable std::mutex mutex_;
    Phase phase_ = Phase::waitingForApplication;
    std::deque<std::function<void()>> queue_;
    bool wakePending_ = false;
    QObject* receiver_ = nullptr;
    std::thread::id mainThread_;
};

// Stops a debug build (qFatal naming `what`) when called off the main thread; nothing in release builds.
void assertMainThread(const char* what);

} // namespace korvel
