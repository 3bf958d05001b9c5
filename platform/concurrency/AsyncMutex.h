#pragma once

#include "platform/concurrency/Task.h"

namespace korvel {

// A first-in-first-out lock for tasks on the main thread. unlock hands the lock straight to the first
// waiter, so it is never free in between; lock() takes no token: a waiter whose task was cancelled stays
// queued and still receives the lock in turn (it then checks its own token and releases).
//
//   auto guard = co_await mutex.lock();   // AsyncMutex::Guard, releases on destruction
class AsyncMutex;

} // namespace korvel
