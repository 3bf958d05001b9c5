#pragma once

#include <QCoroTask>

namespace korvel {

// An asynchronous operation. Started eagerly; awaited with co_await. Runs on the main thread's event loop.
// Tasks interleave only at co_await, so state is checked again after every await (generations, identity).
// `co_return x;` moves from x when it is an lvalue of exactly the result type, even a member or a captured
// variable: return a copy when the source must stay intact. g++ 12 can destroy a temporary twice inside a
// co_await expression: hold every awaited task, awaiter and argument in a named local first.
template <class T = void> using Task = QCoro::Task<T>;

} // namespace korvel
