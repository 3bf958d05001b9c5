#pragma once

#include <mutex>

namespace korvel {

namespace orderedlock {
// Bookkeeping of the locks this thread holds; does nothing in release builds.
void checkOrder(const void* lock, int level, const char* name, bool recursive);
void noteTaken(const void* lock, int level, const char* name);
void noteReleased(const void* lock);
} // namespace orderedlock

// A lock with a level in the order every thread takes locks: a thread holding locks takes only a lock of a
// higher level (an OrderedRecursiveMutex it holds already it may take again). Out of order stops a debug
// build with both names, before it can deadlock; release builds check nothing. try_lock cannot deadlock and
// is not checked, but what it takes counts. Meets Lockable, so std::lock_guard, std::unique_lock and
// std::scoped_lock work. Never hold one across a co_await.
template <class Mutex, bool Recursive> class BasicOrderedMutex {
public:
    BasicOrderedMutex(int level, const char* name) : level_(level), name_(name) {}
    BasicOrderedMutex(const BasicOrderedMutex&) = delete;
    BasicOrderedMutex& operator=(const BasicOrderedMutex&) = delete;

    void lock()
    {
        orderedlock::checkOrder(this, level_, name_, Recursive);
        mutex_.lock();
        orderedlock::noteTaken(this, level_, name_);
    }
    bool try_lock()
    {
        if (!mutex_.try_lock()) {
            return false;
        }
        orderedlock::noteTaken(this, level_, name_);
        return true;
    }
    void unlock()
    {
        orderedlock::noteReleased(this);
        mutex_.unlock();
    }

    int level() const { return level_; }
    const char* name() const { return name_; }

private:
    Mutex mutex_;
    int level_;
    const char* name_;
};

using OrderedMutex = BasicOrderedMutex<std::mutex, false>;
using OrderedRecursiveMutex = BasicOrderedMutex<std::recursive_mutex, true>;

} // namespace korvel
