#pragma once

#include "platform/concurrency/Task.h"

#include <exception>
#include <memory>

namespace korvel {

// A completion resolved at most once, from any thread; the awaiter resumes on the main thread. A second
// resolve or fail is ignored and returns false. Copies share the same completion.
//
//   OneShot<int> done;
//   std::thread([done] { done.resolve(42); }).detach();
//   int v = co_await done.wait();
//
// Implementation: a shared state with a mutex, the stored value or exception and the one waiting
// coroutine; resolution posts the resumption to the main thread's event loop (QMetaObject::invokeMethod on
// the application instance, queued).
template <class T>
class OneShot;

} // namespace korvel
