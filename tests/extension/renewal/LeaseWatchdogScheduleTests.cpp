/*
 * Pins down the timing rules of lease renewal: which service failures end the attempts, how long
 * to wait after a failure, how long a watchdog pass sleeps, and which time a lease is measured by.
 * The first three tests pass times and randomness in as arguments and need no clock. The
 * LeaseClock tests move virtual wall time and suspend time separately, to show which of them the
 * lease follows.
 */
#include "extension/renewal/LeaseWatchdogSchedule.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace korvel;
using namespace korvel::leasewatchdog;

namespace {

// A 4xx answer is terminal except for 408, 425 and 429, while 3xx, 5xx and errors without an
// answer are worth another try. The error code can override the status: a 403 ends the renewal,
// but a 403 with "tunnel_renewal_too_early" does not.
TEST(LeaseWatchdogSchedule, TerminalRenewalFailures)
{
    struct Row {
        KorvelAPIError error;
        bool terminal;
    };
    auto failed = [](std::int64_t status, std::string code = "http_error") {
        return KorvelAPIError::requestFailed(status, std::move(code), "m", std::nullopt);
    };
    const std::vector<Row> rows = {
        {KorvelAPIError::invalidURL(), false},
        {KorvelAPIError::invalidResponse(), false},
        {KorvelAPIError::allEndpointsUnavailable(), false},
        {failed(400), true},
        {failed(401), true},
        {failed(403), true},
        {failed(404), true},
        {failed(409), true},
        {failed(409, "tunnel_renewal_race"), false},
        {failed(409, "tunnel_renewal_too_early"), false},
        {failed(403, "tunnel_renewal_too_early"), false},
        {failed(408), false},
        {failed(425), false},
        {failed(429), false},
        {failed(499), true},
        {failed(500), false},
        {failed(503), false},
        {failed(302), false},
        // Retry-After is not consulted.
        {KorvelAPIError::requestFailed(403, "forbidden", "m", 1.0), true},
    };
    for (const auto& row : rows) {
        // Both traces are needed to find a failing row, since several rows share a status and
        // differ only in their code.
        SCOPED_TRACE(row.error.statusCode());
        SCOPED_TRACE(row.error.code());
        EXPECT_EQ(isTerminalRenewalFailure(row.error), row.terminal);
    }
}

TEST(LeaseWatchdogSchedule, RetryDelayBacksOffWithinItsJitterAndClamps)
{
    SeededRandomSource random(7);
    // The base delay doubles from 15 s and stops at 300 s, where the sixth failure would otherwise
    // reach 480. Jitter is a fifth either way, so the third failure gives 48 to 72 s. With 100000
    // s left the clamp near expiry plays no part.
    const double caps[] = {15, 30, 60, 120, 240, 300, 300, 300};
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        for (int draw = 0; draw < 200; ++draw) {
            const double d = renewalRetryDelay(n, 100000, random);
            EXPECT_GE(d, caps[n - 1] * 0.8);
            EXPECT_LE(d, caps[n - 1] * 1.2);
        }
    }
    // Never later than 20 s before expiry, never sooner than 5 s (the floor wins).
    for (int draw = 0; draw < 200; ++draw) {
        // With 100 s left the limit is 100 - 20 = 80, far below the 240 s that the sixth failure
        // draws at least. With 22 s left it would be 2, so the floor of 5 applies, as it does
        // after expiry.
        EXPECT_LE(renewalRetryDelay(6, 100, random), 80);
        EXPECT_EQ(renewalRetryDelay(6, 22, random), 5);
        EXPECT_EQ(renewalRetryDelay(1, -50, random), 5);
    }
    // A count of zero or less behaves as the first failure.
    EXPECT_LE(renewalRetryDelay(0, 100000, random), 18);
    // The same seed gives the same delays.
    SeededRandomSource a(42), b(42);
    for (int n = 1; n <= 6; ++n)
        EXPECT_EQ(renewalRetryDelay(n, 100000, a), renewalRetryDelay(n, 100000, b));
}

TEST(LeaseWatchdogSchedule, PassWaits)
{
    const Date now = Date::fromUnixSeconds(2000000000);
    const Date past = Date::distantPast();
    struct Row {
        const char* name;
        double secondsLeft;
        std::optional<double> retryIn;
        double wait;
    };
    // A pass waits 60 s while more than 1800 s remain and 30 s from there on. A retry still ahead
    // can shorten that, but one already due does not. The wait also ends 15 s before expiry, so 40
    // s left gives 25, and nothing goes below 1 s: 10 s left would give -5.
    const std::vector<Row> rows = {
        {"far from expiry", 7200, std::nullopt, 60},
        {"just outside the window", 1800.5, std::nullopt, 60},
        {"inside the window", 1800, std::nullopt, 30},
        {"retry due sooner", 1000, 12, 12},
        {"retry due later than the interval", 1000, 240, 30},
        {"retry already due", 1000, -3, 30},
        {"close to expiry", 40, std::nullopt, 25},
        {"16 s left", 16, std::nullopt, 1},
        {"past the guard", 10, std::nullopt, 1},
        {"retry due in a moment", 1000, 0.2, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A row without a retry passes the distant past, which must behave like a retry already
        // due and leave the interval alone.
        const Date next = row.retryIn ? now.addingSeconds(*row.retryIn) : past;
        EXPECT_NEAR(passWaitSeconds(now.addingSeconds(row.secondsLeft), next, now), row.wait, 1e-6);
    }
}

class LeaseClockTest : public ManualClocksTest {};

// The lease's age follows whichever clock has moved further since its origin. At the end 7300 s
// have elapsed, but the wall clock stands 86400 s after the start, so 86400 wins.
TEST_F(LeaseClockTest, CountsThroughSuspendAndIgnoresTheWallClockGoingBack)
{
    const LeaseClock lease;
    const Date start = clocks().wallNow();
    clocks().advance(std::chrono::seconds(100));
    EXPECT_NEAR(lease.now().timeIntervalSince(start), 100, 1e-6);

    // The wall clock set back an hour: the lease keeps its age.
    clocks().setWallNow(clocks().wallNow().addingSeconds(-3600));
    EXPECT_NEAR(lease.now().timeIntervalSince(start), 100, 1e-6);

    // Two hours asleep count, although the wall clock still lags behind.
    clocks().suspend(std::chrono::hours(2));
    EXPECT_NEAR(lease.now().timeIntervalSince(start), 100 + 7200, 1e-6);

    // A forward jump of the wall clock is honoured.
    clocks().setWallNow(start.addingSeconds(86400));
    EXPECT_NEAR(lease.now().timeIntervalSince(start), 86400, 1e-6);
}

TEST_F(LeaseClockTest, RestartTakesNewOrigins)
{
    // Not const, as restart replaces the origins. Before it the lease is an hour ahead of the wall
    // clock that was set back; afterwards the two agree exactly.
    LeaseClock lease;
    clocks().setWallNow(clocks().wallNow().addingSeconds(-3600));
    EXPECT_GT(lease.now(), clocks().wallNow());
    lease.restart();
    EXPECT_EQ(lease.now(), clocks().wallNow());
}

} // namespace
