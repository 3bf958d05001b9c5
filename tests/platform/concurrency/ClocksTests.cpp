/*
 * Checks the manual clocks that other tests run on, and the system clocks that use kernel timers.
 * The manual tests start named sleepers, move virtual time by advancing, suspending or setting the
 * wall clock, and compare the recorded wake-ups with an expected list. The system tests use real
 * timers but avoid long waits by cancelling, and read /proc to see which timers the process holds.
 * Throughout, a sleep is tied to one of three clocks: wall, uptime or continuous.
 */
#include "platform/concurrency/TaskHandle.h"
#include "platform/testing/ManualClocks.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <sys/timerfd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;

// One recorded wake-up: who woke, and how far uptime had moved since the fixture was built.
// Equality covers both fields, so comparing lists checks order and times together.
struct Woken {
    std::string name;
    Duration at;
    bool operator==(const Woken&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, as in
// a@1000ms, instead of dumping raw bytes.
void PrintTo(const Woken& w, std::ostream* os)
{
    *os << w.name << "@" << std::chrono::duration_cast<std::chrono::milliseconds>(w.at).count() << "ms";
}

class ManualClocksSleepTest : public ManualClocksTest {
protected:
    // Sleeps, then records its name and the uptime it woke at (relative to the start).
    TaskHandle sleeper(std::string name, Duration d, ClockKind kind = ClockKind::continuous)
    {
        // Name, duration and kind are copied into the closure because the parameters of sleeper
        // end before the task wakes. The entry is added only after a completed sleep; a cancelled
        // one throws past it.
        return TaskHandle::start([this, name, d, kind](CancellationToken token) -> Task<void> {
            co_await clocks().sleep(d, kind, token);
            woken.push_back({name, clocks().uptime() - start});
        });
    }

    // Read once when the fixture is built, so expected times can be written as offsets from zero.
    Duration start = clocks().uptime();
    std::vector<Woken> woken;
};

TEST_F(ManualClocksSleepTest, SleepersResumeInDeadlineOrderAndFirstComeFirstOnTies)
{
    sleeper("c", 3s);
    sleeper("a", 1s, ClockKind::uptime);
    sleeper("b1", 2s, ClockKind::wall);
    sleeper("b2", 2s);
    sleeper("late", 10s);
    // All five are queued without draining the loop, so a started task runs up to its first sleep
    // at once.
    EXPECT_EQ(clocks().pendingSleepers(), 5u);

    clocks().advance(5s);

    // b1 and b2 share a deadline although they sleep on different clocks, and the one started
    // first wakes first. The sleeper due at 10s lies outside the five-second window and stays
    // queued.
    EXPECT_EQ(woken, (std::vector<Woken>{{"a", 1s}, {"b1", 2s}, {"b2", 2s}, {"c", 3s}}));
    EXPECT_EQ(clocks().uptime() - start, 5s);
    EXPECT_EQ(clocks().pendingSleepers(), 1u);
}

TEST_F(ManualClocksSleepTest, SleepsStartedByResumedTasksInsideTheWindowFireInOrder)
{
    // Each sleep starts when the previous one ends, giving deadlines at 2s, 4s and 6s. For this to
    // work, advance has to stop at every deadline and let the resumed task queue its next sleep
    // before time moves on; a single jump to 5s would record wrong times.
    TaskHandle::start([this](CancellationToken token) -> Task<void> {
        for (int i = 0; i < 3; ++i) {
            co_await clocks().sleep(2s, token);
            woken.push_back({"tick", clocks().uptime() - start});
        }
    });
    sleeper("other", 3s);

    clocks().advance(5s);

    EXPECT_EQ(woken, (std::vector<Woken>{{"tick", 2s}, {"other", 3s}, {"tick", 4s}}));
    // Uptime goes from 5s to 6s, exactly the deadline, so a sleep that is due at the new time
    // counts as reached.
    clocks().advance(1s);
    EXPECT_EQ(woken.back(), (Woken{"tick", 6s}));
}

TEST_F(ManualClocksSleepTest, CancelledSleepLeavesTheQueueAndThrows)
{
    CancellationToken token;
    // The sleep is queued by the call itself, before anything awaits the task, as the count of two
    // shows.
    auto task = clocks().sleep(1s, token);
    sleeper("kept", 1s);
    EXPECT_EQ(clocks().pendingSleepers(), 2u);

    token.cancel();
    // The entry is removed within cancel, without a turn of the loop. The exception is delivered
    // when the task is run.
    EXPECT_EQ(clocks().pendingSleepers(), 1u);
    EXPECT_THROW(runUntilDone(task), CancellationError);

    clocks().advance(1s);
    EXPECT_EQ(woken, (std::vector<Woken>{{"kept", 1s}}));
}

TEST_F(ManualClocksSleepTest, CancelFromAnotherThreadResumesOnTheLoop)
{
    CancellationToken token;
    auto task = clocks().sleep(1h, token);
    // Joining first makes sure the cancel has completed on the other thread, so the result does
    // not depend on timing.
    std::thread([token] { token.cancel(); }).join();
    EXPECT_THROW(runUntilDone(task), CancellationError);
    EXPECT_EQ(clocks().pendingSleepers(), 0u);
}

TEST_F(ManualClocksSleepTest, AlreadyCancelledTokenThrowsWithoutQueueing)
{
    CancellationToken token;
    token.cancel();
    // Zero is included because a zero sleep otherwise yields and succeeds; the check for
    // cancellation has to come first. Here the task is ready at once, with no turn of the loop.
    for (Duration d : {Duration(0s), Duration(1s)}) {
        auto task = clocks().sleep(d, token);
        EXPECT_TRUE(task.isReady());
        EXPECT_THROW(runUntilDone(task), CancellationError);
    }
    EXPECT_EQ(clocks().pendingSleepers(), 0u);
}

TEST_F(ManualClocksSleepTest, ZeroOrNegativeSleepYieldsOnceWithoutVirtualTime)
{
    for (Duration d : {Duration(0s), Duration(-5s)}) {
        auto task = clocks().sleep(d, CancellationToken());
        // Not ready straight away: even an empty sleep gives other work on the loop a turn.
        EXPECT_FALSE(task.isReady());
        drainEventLoop();
        EXPECT_TRUE(task.isReady());
    }
    EXPECT_EQ(clocks().uptime(), start);
}

TEST_F(ManualClocksSleepTest, SuspendMovesWallAndContinuousButNotUptime)
{
    const Date wallBefore = clocks().wallNow();
    const Duration continuousBefore = clocks().continuousNow();
    // The uptime sleeper has the earliest deadline, yet it must not wake during the suspension
    // because its clock stands still.
    sleeper("uptime", 10s, ClockKind::uptime);
    sleeper("continuous", 30s, ClockKind::continuous);
    sleeper("wall", 20s, ClockKind::wall);
    sleeper("after", 2min, ClockKind::continuous);

    // One minute passes the 20s and 30s deadlines but not the one at two minutes, which has a
    // minute left.
    clocks().suspend(1min);

    // Both fire on wake-up, in deadline order, at the unchanged uptime.
    EXPECT_EQ(woken, (std::vector<Woken>{{"wall", 0s}, {"continuous", 0s}}));
    EXPECT_EQ(clocks().uptime(), start);
    EXPECT_EQ(clocks().continuousNow() - continuousBefore, 1min);
    EXPECT_DOUBLE_EQ(clocks().wallNow().timeIntervalSince(wallBefore), 60.0);

    clocks().advance(10s);
    EXPECT_EQ(woken.back(), (Woken{"uptime", 10s}));
    // The two-minute sleeper has seen 60s suspended and 10s awake, so 50s remain.
    EXPECT_EQ(clocks().pendingSleepers(), 1u);
}

TEST_F(ManualClocksSleepTest, SettingTheWallClockFiresDueWallSleepersOnly)
{
    sleeper("wall", 1h, ClockKind::wall);
    sleeper("continuous", 1h, ClockKind::continuous);
    // Two hours ahead, well past the wall sleeper's deadline. The continuous sleeper has the same
    // duration but measures elapsed time, which setting the date does not change.
    const Date target = clocks().wallNow().addingSeconds(7200);

    clocks().setWallNow(target);

    EXPECT_EQ(clocks().wallNow(), target);
    EXPECT_EQ(woken, (std::vector<Woken>{{"wall", 0s}}));
    EXPECT_EQ(clocks().pendingSleepers(), 1u);
}

TEST_F(ManualClocksSleepTest, InstalledAsTheSharedClocksAndRestoredAfterwards)
{
    EXPECT_EQ(Clocks::sharedPointer().get(), &clocks());
    {
        // Installs a second set over the fixture's. Leaving the block has to bring back the
        // previous one, not the system default.
        ScopedManualClocks inner;
        EXPECT_EQ(Clocks::sharedPointer().get(), &inner.clocks());
    }
    EXPECT_EQ(Clocks::sharedPointer().get(), &clocks());
}

TEST(SystemClocks, SleepThrowsOnCancellationBeforeAnyTimePasses)
{
    SystemClocks clocks;
    for (ClockKind kind : {ClockKind::wall, ClockKind::uptime, ClockKind::continuous}) {
        CancellationToken token;
        auto task = clocks.sleep(1h, kind, token);
        // Lets the timer be set before the cancel, so that a sleep already under way is what gets
        // cancelled.
        drainEventLoop();
        EXPECT_FALSE(task.isReady());
        token.cancel();
        // The timer is stopped and the task resumes on the next loop turn, long before the hour.
        drainEventLoop();
        // Must be an ASSERT: running a task that is not ready could wait for the full hour.
        ASSERT_TRUE(task.isReady());
        EXPECT_THROW(runUntilDone(task), CancellationError);
    }
}

// The kernel timers of this process as /proc shows them: clock id, flags and seconds left.
struct KernelTimer {
    // No clock has the id -1, whereas 0 is CLOCK_REALTIME, so a zero default could pass for the
    // wall clock.
    int clock = -1;
    int flags = 0;
    double secondsLeft = 0;
};

std::vector<KernelTimer> kernelTimers()
{
    std::vector<KernelTimer> timers;
    // Descriptors may close while the directory is walked. A file that can't be opened yields no
    // lines and so is not taken for a timer.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream info(entry.path());
        std::string line;
        KernelTimer timer;
        bool isTimer = false;
        while (std::getline(info, line)) {
            long long sec = 0, nsec = 0;
            // A clockid line appears only for timer descriptors, so it decides whether the entry
            // is kept. sscanf returns the number of converted fields, which tells the lines apart.
            if (std::sscanf(line.c_str(), "clockid: %d", &timer.clock) == 1)
                isTimer = true;
            else if (std::sscanf(line.c_str(), "settime flags: %o", &timer.flags) == 1)
                continue;
            else if (std::sscanf(line.c_str(), "it_value: (%lld, %lld)", &sec, &nsec) == 2)
                timer.secondsLeft = static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
        }
        if (isTimer)
            timers.push_back(timer);
    }
    return timers;
}

// An hour's sleep on the continuous or the wall clock is one kernel timer on that clock set for the whole hour,
// not a timer that wakes the loop every second to look at the clock; cancelling it takes the timer away.
TEST(SystemClocks, LongSleepsSetOneTimerForTheDeadlineOnTheirOwnClock)
{
    struct Case {
        ClockKind kind;
        int clock;
        int flags; // absolute; the wall clock's also wakes when the clock is set
    };
    const Case cases[] = {{ClockKind::continuous, CLOCK_BOOTTIME, TFD_TIMER_ABSTIME},
                          {ClockKind::wall, CLOCK_REALTIME, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET}};
    SystemClocks clocks;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // Only the hour-long timers on the case's clock: other tests' short sleeps may come and go meanwhile.
        const auto hourLong = [&] {
            std::vector<KernelTimer> found;
            // The limit of 3500 leaves 100 seconds for a slow run before an hour's timer would be
            // missed.
            for (const auto& t : kernelTimers())
                if (t.clock == c.clock && t.secondsLeft > 3500)
                    found.push_back(t);
            return found;
        };
        // Matching timers may already exist in the process, so the test counts the difference
        // instead of expecting exactly one.
        const auto before = hourLong().size();
        CancellationToken token;
        auto task = clocks.sleep(1h, c.kind, token);
        drainEventLoop();
        const auto timers = hourLong();
        ASSERT_EQ(timers.size(), before + 1);
        for (const auto& timer : timers) {
            EXPECT_EQ(timer.flags, c.flags);
            // The kernel shows the time left even for a timer set to an absolute time, so an
            // hour's sleep can never show more than 3600.
            EXPECT_LE(timer.secondsLeft, 3600);
        }

        token.cancel();
        drainEventLoop();
        ASSERT_TRUE(task.isReady());
        EXPECT_THROW(runUntilDone(task), CancellationError);
        // The descriptor must be closed or disarmed by now, or timers would pile up with each
        // cancelled sleep.
        EXPECT_EQ(hourLong().size(), before);
    }
}

// A deadline already behind the clock when the timer is set fires at once on every clock.
TEST(SystemClocks, ASleepWhoseDeadlineHasPassedResumes)
{
    SystemClocks clocks;
    for (ClockKind kind : {ClockKind::wall, ClockKind::uptime, ClockKind::continuous}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // One nanosecond is above zero, so this is not the plain yield of a zero sleep, but it is
        // normally over before the timer is armed.
        auto task = clocks.sleep(1ns, kind, CancellationToken());
        EXPECT_NO_THROW(runUntilDone(task));
    }
}

TEST(SystemClocks, ZeroSleepYieldsAndClocksReadTheSystem)
{
    SystemClocks clocks;
    auto task = clocks.sleep(0s, CancellationToken());
    EXPECT_FALSE(task.isReady());
    EXPECT_NO_THROW(runUntilDone(task));

    // Uptime is read first on purpose: both later readings can then only be equal or greater.
    const Duration uptime = clocks.uptime();
    EXPECT_LE(uptime, clocks.uptime());
    // Time spent suspended only ever adds to the continuous clock.
    EXPECT_LE(uptime, clocks.continuousNow());
    const double unixNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The two readings are taken at different moments, so five seconds of difference are allowed.
    EXPECT_NEAR(clocks.wallNow().timeIntervalSince1970(), unixNow, 5.0);
}

} // namespace
} // namespace korvel
