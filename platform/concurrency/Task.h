#pragma once

#include <QCoroTask>

namespace korvel {

// An asynchronous operation. Started eagerly; awaited with co_await. Runs on the main thread's event loop.
template <class T = void> using Task = QCoro::Task<T>;

} // namespace korvel
