/*
 * Checks that a detached call runs its body on a worker thread and delivers the returned value, or
 * the thrown exception, to the waiting caller.
 */
#include "shared/credentials/DetachedCall.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <stdexcept>
#include <string>

namespace korvel {
namespace {

TEST(DetachedCall, ReturnsTheValueOrRethrowsOnTheMainThread)
{
    QThread* ranOn = nullptr;
    auto value = runDetached<std::string>([&ranOn] {
        ranOn = QThread::currentThread();
        return std::string("from a worker");
    });
    EXPECT_EQ(runUntilDone(value), "from a worker");
    // Read only after the call has completed, so the worker has finished writing ranOn.
    EXPECT_NE(ranOn, QCoreApplication::instance()->thread());

    auto failing = runDetached<int>([]() -> int { throw std::runtime_error("worker failed"); });
    EXPECT_THROW(runUntilDone(failing), std::runtime_error);
}

} // namespace
} // namespace korvel
