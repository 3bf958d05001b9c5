#include "extension/core/TunnelCoreError.h"
#include "extension/renewal/LeaseWatchdogSchedule.h"
#include "extension/renewal/TunnelLeaseRenewal.h"
#include "extension/renewal/TunnelLeaseWatchdog.h"
#include "tests/extension/renewal/RenewalTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

// Drives runLeaseWatchdog with a scripted renewal and records what it does.
class LeaseWatchdogTest : public RenewalFixture {
protected:
    ~LeaseWatchdogTest() override
    {
        token_.cancel();
        if (task_)
            runUntilDone(*task_);
    }

    void start()
    {
        LeaseWatchdogHooks hooks;
        hooks.now = [this] { return leaseClock_.now(); };
        hooks.renew = [this](Date now, CancellationToken token) { return renew_(now, token); };
        hooks.failTunnel = [this](std::exception_ptr error) { failures_.push_back(std::move(error)); };
        task_.emplace(runLeaseWatchdog(configuration_, hooks, token_));
        drainEventLoop();
    }

    // Every attempt fails with this error.
    void failRenewalsWith(const KorvelAPIError& error)
    {
        renew_ = [this, error](Date now, CancellationToken) -> Task<void> {
            attempts_.push_back(now);
            throw error;
            co_return;
        };
    }

    bool finished()
    {
        drainEventLoop();
        return task_ && task_->isReady();
    }
    std::string failure() const
    {
        if (failures_.empty())
            return "none";
        try {
            std::rethrow_exception(failures_.back());
        } catch (const TunnelCoreError& e) {
            return e.kind() == TunnelCoreError::Case::configExpired ? "configExpired" : e.reason();
        } catch (const KorvelAPIError& e) {
            return "api " + std::to_string(e.statusCode()) + " " + e.code();
        } catch (...) {
            return "other";
        }
    }
    double secondsSinceStart(Date d) const { return d.timeIntervalSince(start_); }
    std::size_t journalReads() const
    {
        std::size_t reads = 0;
        for (const auto& call : keychain_->calls())
            reads += call.operation == platform::MemoryKeychain::Operation::copyData;
        return reads;
    }

    Date start_ = leaseClock_.now();
    CancellationToken token_;
    std::optional<Task<void>> task_;
    std::vector<Date> attempts_;
    std::vector<std::exception_ptr> failures_;
    std::function<Task<void>(Date, CancellationToken)> renew_ = [this](Date now, CancellationToken) -> Task<void> {
        attempts_.push_back(now);
        co_return;
    };
};

TEST_F(LeaseWatchdogTest, PassesEveryMinuteThenRenewsEveryHalfMinuteInTheWindow)
{
    start();
    std::vector<double> passes{0};
    std::size_t reads = journalReads();
    // Each pass reads the journal once; count passes over the first 1800 s one second at a time.
    for (int second = 1; second < 1800; ++second) {
        clocks().advance(1s);
        if (journalReads() != reads) {
            passes.push_back(second);
            reads = journalReads();
        }
    }
    std::vector<double> everyMinute;
    for (int t = 0; t < 1800; t += 60)
        everyMinute.push_back(t);
    EXPECT_EQ(passes, everyMinute);
    EXPECT_TRUE(attempts_.empty());

    clocks().advance(1s + 95s);
    const std::vector<double> expected{1800, 1830, 1860, 1890};
    ASSERT_EQ(attempts_.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(secondsSinceStart(attempts_[i]), expected[i], 1e-3);
    EXPECT_EQ(failure(), "none");
}

TEST_F(LeaseWatchdogTest, SixteenSecondsLeftEndsTheTunnelOneSecondLater)
{
    setSecondsLeft(15.9995);
    leaseClock_.restart();
    start_ = leaseClock_.now();
    failRenewalsWith(KorvelAPIError::requestFailed(503, "unavailable", "m", std::nullopt));
    start();
    ASSERT_EQ(attempts_.size(), 1u);
    clocks().advance(999ms);
    EXPECT_EQ(failure(), "none");
    clocks().advance(1ms);
    EXPECT_EQ(failure(), "configExpired");
    EXPECT_TRUE(finished());
}

TEST_F(LeaseWatchdogTest, RetryableFailuresBackOffWithSeededJitter)
{
    setSecondsLeft(1799.5);
    leaseClock_.restart();
    start_ = leaseClock_.now();
    failRenewalsWith(KorvelAPIError::requestFailed(503, "unavailable", "m", std::nullopt));
    start();
    clocks().advance(1000s);
    ASSERT_GE(attempts_.size(), 7u);

    // The same seed as the fixture's shared source gives exactly these delays.
    SeededRandomSource mirror(20261217);
    const double caps[] = {15, 30, 60, 120, 240, 300};
    for (std::size_t n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        const double gap = attempts_[n].timeIntervalSince(attempts_[n - 1]);
        const double remaining = configurationExpiry.timeIntervalSince(attempts_[n - 1]);
        EXPECT_NEAR(gap, leasewatchdog::renewalRetryDelay(static_cast<std::int64_t>(n), remaining, mirror), 1e-3);
        EXPECT_GE(gap, caps[n - 1] * 0.8 - 1e-3);
        EXPECT_LE(gap, caps[n - 1] * 1.2 + 1e-3);
    }
    EXPECT_EQ(failure(), "none");
}

TEST_F(LeaseWatchdogTest, TerminalAndRetryableAnswers)
{
    struct Row {
        KorvelAPIError error;
        std::string failure;
    };
    const std::vector<Row> rows = {
        {KorvelAPIError::requestFailed(409, "tunnel_renewal_race", "m", std::nullopt), "none"},
        {KorvelAPIError::requestFailed(429, "rate_limited", "m", std::nullopt), "none"},
        {KorvelAPIError::allEndpointsUnavailable(), "none"},
        {KorvelAPIError::requestFailed(409, "conflict", "m", std::nullopt), "api 409 conflict"},
        {KorvelAPIError::requestFailed(403, "forbidden", "m", std::nullopt), "api 403 forbidden"},
    };
    setSecondsLeft(1000);
    leaseClock_.restart();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error.code());
        failures_.clear();
        attempts_.clear();
        failRenewalsWith(row.error);
        token_ = CancellationToken();
        start();
        clocks().advance(60s);
        EXPECT_EQ(failure(), row.failure);
        EXPECT_EQ(attempts_.size() > 1, row.failure == "none");
        token_.cancel();
        EXPECT_TRUE(finished());
        EXPECT_LE(failures_.size(), 1u);
    }
}

TEST_F(LeaseWatchdogTest, TheLeaseClockDecidesNotTheWallClock)
{
    start();
    // Setting the clock back an hour does not move the window.
    clocks().setWallNow(clocks().wallNow().addingSeconds(-3600));
    clocks().advance(1800s);
    ASSERT_EQ(attempts_.size(), 1u);
    EXPECT_NEAR(secondsSinceStart(attempts_[0]), 1800, 1e-3);

    // Two hours asleep: the next pass finds the lease run out.
    clocks().suspend(2h);
    EXPECT_EQ(failure(), "configExpired");
    EXPECT_TRUE(finished());
}

TEST_F(LeaseWatchdogTest, ARejectedJournalEndsTheTunnel)
{
    auto record = activeRecord();
    record.tunnelSessionId = "tsn_other_session_0001";
    store(record);
    start();
    EXPECT_EQ(failure(), "active lease journal mismatch");
    EXPECT_TRUE(finished());
}

TEST_F(LeaseWatchdogTest, CancellationDuringARenewalEndsQuietly)
{
    setSecondsLeft(1000);
    leaseClock_.restart();
    bool returned = false;
    renew_ = [&](Date now, CancellationToken token) -> Task<void> {
        attempts_.push_back(now);
        auto inFlight = Clocks::shared().sleep(10s, token);
        co_await inFlight;
        returned = true;
    };
    start();
    ASSERT_EQ(attempts_.size(), 1u);
    token_.cancel();
    EXPECT_TRUE(finished());
    EXPECT_FALSE(returned);
    EXPECT_EQ(failure(), "none");
}

TEST_F(LeaseWatchdogTest, ARealRenewalMovesTheWindow)
{
    store(activeRecord());
    serveSignedRenewals();
    setSecondsLeft(1799.5);
    leaseClock_.restart();
    const TunnelLeaseRenewal renewal(
        configuration_.sessionId, [this] { return leaseClock_.now(); }, [this] { return transport_; });
    renew_ = [&](Date now, CancellationToken token) { return renewal.renew(configuration_.sessionId, now, token); };
    start();
    EXPECT_EQ(renewRequests(), 1u);
    ASSERT_TRUE(storedRecord()->latestRenewal);
    // Four more hours: the next renewal waits until 1800 s before the new expiry.
    clocks().advance(3h);
    EXPECT_EQ(renewRequests(), 1u);
    EXPECT_EQ(failure(), "none");
    clocks().advance(1h + 30min);
    EXPECT_EQ(renewRequests(), 2u);
    EXPECT_EQ(failure(), "none");
}

} // namespace
