/*
 * Debug builds keep a per-thread list of held locks and stop through qFatal when a thread is about
 * to take one out of level order; with NDEBUG all three functions are empty. checkOrder runs
 * before the mutex can block, noteTaken once it is acquired, and noteReleased just before it is
 * unlocked.
 */
#include "platform/concurrency/OrderedMutex.h"

#include <QtGlobal>

#include <iterator>
#include <vector>

namespace korvel::orderedlock {

#ifndef NDEBUG

namespace {

struct Held {
    const void* lock;
    int level;
    const char* name;
};

std::vector<Held>& heldByThisThread()
{
    thread_local std::vector<Held> held;
    return held;
}

} // namespace

// Before blocking: every lock held must be of a lower level, or be this one when it may recurse.
void checkOrder(const void* lock, int level, const char* name, bool recursive)
{
    // This pass must finish first: with levels 10 and 20 held, retaking a recursive 10 is allowed,
    // though the level test below would reject it.
    for (const Held& h : heldByThisThread()) {
        if (recursive && h.lock == lock) {
            return;
        }
    }
    for (const Held& h : heldByThisThread()) {
        // Equal levels fail too, so two different locks of level 5 cannot nest.
        if (h.level >= level) {
            qFatal("lock order: taking %s (level %d) while holding %s (level %d)", name, level, h.name, h.level);
        }
    }
}

void noteTaken(const void* lock, int level, const char* name)
{
    heldByThisThread().push_back(Held{lock, level, name});
}

void noteReleased(const void* lock)
{
    auto& held = heldByThisThread();
    // Searching from the newest entry drops one entry per unlock of a recursive lock and copes
    // with locks released out of order.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->lock == lock) {
            held.erase(std::next(it).base());
            return;
        }
    }
}

#else

void checkOrder(const void*, int, const char*, bool) {}

void noteTaken(const void*, int, const char*) {}

void noteReleased(const void*) {}

#endif

} // namespace korvel::orderedlock
