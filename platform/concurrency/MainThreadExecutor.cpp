#include "platform/concurrency/MainThreadExecutor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <utility>

namespace korvel {

namespace {

QEvent::Type wakeEventType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class WakeReceiver final : public QObject {
public:
    // The event is not read here: Qt's queue hides from a race detector that the poster wrote it before
    // this thread reads it. Any event to this object is a reason to run the queue, whose mutex it does see.
    bool event(QEvent* e) override
    {
        MainThreadExecutor::shared().runPending();
        return QObject::event(e);
    }
};

} // namespace

} // namespace korvel

namespace {

// Runs inside the application object's constructor, on the main thread; the post routine inside its
// destructor.
void korvelAttachMainThreadExecutor()
{
    korvel::MainThreadExecutor::shared().attach();
    qAddPostRoutine([] { korvel::MainThreadExecutor::shared().shutDown(); });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(korvelAttachMainThreadExecutor)

namespace korvel {

MainThreadExecutor& MainThreadExecutor::shared()
{
    // Never destroyed: workers may still post while static objects go away.
    static auto* executor = new MainThreadExecutor();
    return *executor;
}

bool MainThreadExecutor::post(std::function<void()> job)
{
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::shutDown) {
        return false;
    }
    queue_.push_back(std::move(job));
    wakeLocked();
    return true;
}

bool MainThreadExecutor::post(std::weak_ptr<const void> owner, std::function<void()> job)
{
    return post([owner = std::move(owner), job = std::move(job)] {
        if (auto alive = owner.lock()) {
            job();
        }
    });
}

void MainThreadExecutor::wakeLocked()
{
    if (phase_ != Phase::running || wakePending_ || queue_.empty()) {
        return;
    }
    wakePending_ = true;
    // Under the lock: shutDown() deletes the receiver under the same lock.
    QCoreApplication::postEvent(receiver_, new QEvent(wakeEventType()));
}

std::size_t MainThreadExecutor::runPending()
{
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::running) {
            return 0;
        }
        jobs.swap(queue_);
        wakePending_ = false;
    }
    const std::size_t count = jobs.size();
    [&]() noexcept {
        for (auto& job : jobs) {
            job();
            job = nullptr;
        }
    }();
    return count;
}

std::size_t MainThreadExecutor::pendingCount() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool MainThreadExecutor::isShutDown() const
{
    std::lock_guard lock(mutex_);
    return phase_ == Phase::shutDown;
}

bool MainThreadExecutor::isMainThread() const
{
    std::lock_guard lock(mutex_);
    return phase_ == Phase::waitingForApplication || std::this_thread::get_id() == mainThread_;
}

void MainThreadExecutor::attach()
{
    std::lock_guard lock(mutex_);
    mainThread_ = std::this_thread::get_id();
    if (receiver_ == nullptr) {
        receiver_ = new WakeReceiver();
    }
    phase_ = Phase::running;
    wakePending_ = false;
    wakeLocked();
}

void MainThreadExecutor::shutDown()
{
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    phase_ = Phase::shutDown;
    dropped.swap(queue_);
    delete receiver_;
    receiver_ = nullptr;
    wakePending_ = false;
}

} // namespace korvel
