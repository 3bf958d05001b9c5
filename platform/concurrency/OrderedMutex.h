#pragma once

#include <mutex>

namespace korvel {

// A lock with a level in the order every thread takes locks: a thread holding locks takes only a lock of a
// higher level (an OrderedRecursiveMutex it holds already it may take again). Out of order stops a debug
// build with both names, before it can deadlock; release builds check nothing. Meets Lockable, so
// std::lock_guard, std::unique_lock and std::scoped_lock work. Never hold one across a co_await.
class OrderedMutex {
public:
    OrderedMutex(int level, const char* name) : level_(level), name_(name) {}
    OrderedMutex(const OrderedMutex&) = delete;
    OrderedMutex& operator=(const OrderedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    int level() const { return level_; }
    const char* name() const { return name_; }

private:
    std::mutex mutex_;
    int level_;
    const char* name_;
};

class OrderedRecursiveMutex {
public:
    OrderedRecursiveMutex(int level, const char* name) : level_(level), name_(name) {}
    OrderedRecursiveMutex(const OrderedRecursiveMutex&) = delete;
    OrderedRecursiveMutex& operator=(const OrderedRecursiveMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    int level() const { return level_; }
    const char* name() const { return name_; }

private:
    std::recursive_mutex mutex_;
    int level_;
    const char* name_;
};

} // namespace korvel
