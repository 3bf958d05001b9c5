/*
 * Drives the lease watchdog of a running tunnel provider with a test clock, a scripted transport
 * and an event loop that the tests drain by hand. A renewal goes from the watchdog through the
 * transport to a handler that signs whatever the journal holds, and the tests then read the result
 * back from the journal, the request count and the host's cancel errors. The fixture puts the
 * clock near the lease's end before the start, and handlers and transports are also set before it.
 * Watchdog fields are read under the provider's recovery lock.
 */
#include "tests/extension/provider/ProviderTestSupport.h"

#include "platform/concurrency/OneShot.h"
#include "shared/models/KorvelAPIError.h"
#include "tests/testsupport/LeaseJournalFixtures.h"

using namespace korvel;
using namespace korvel::testing;
using Reason = platform::ProviderStopReason;
using namespace std::chrono_literals;

namespace {

// Matches a part of the URL, so host and query don't matter. The handlers, the holding transport
// and the request count share this one test of what a renewal is.
bool isRenewal(const platform::HTTPRequest& request)
{
    return request.url.absoluteString().find("/v1/tunnel/renew") != std::string::npos;
}

// Passes every request on to a scripted transport, but holds a renewal's answer until the test releases it: a
// service that answers while the tunnel is being stopped.
class HeldRenewalTransport final : public platform::HTTPTransport {
public:
    explicit HeldRenewalTransport(std::shared_ptr<test::FakeTransport> inner) : inner_(std::move(inner)) {}

    // The token is left unnamed and unused, so a cancelled caller still waits for the release.
    // That keeps the renewal in flight during a stop.
    Task<platform::HTTPResponse> send(platform::HTTPRequest request, CancellationToken) override
    {
        if (isRenewal(request)) {
            // Counted before the wait, so a test can tell that the renewal has arrived while its
            // answer is still held.
            ++held;
            auto waiting = release.wait();
            co_await waiting;
        }
        // The scripted transport sees a renewal only after the release, so its handler reads the
        // journal as it stands then.
        auto answering = inner_->send(std::move(request), {});
        platform::HTTPResponse response = co_await answering;
        co_return response;
    }

    OneShot<void> release;
    int held = 0;

private:
    std::shared_ptr<test::FakeTransport> inner_;
};

// A tunnel started with 1000 s of its lease left, inside the renewal window.
class WatchdogTest : public ProviderTest {
protected:
    WatchdogTest() { clocks().setWallNow(configuration_.expiresAtDate()->addingSeconds(-1000.5)); }

    // The service signs a renewal of whatever the journal holds at the time of the request.
    void serveSignedRenewals()
    {
        transport_->setHandler([this](const platform::HTTPRequest& request) -> test::FakeTransport::Step {
            if (!isRenewal(request))
                return test::FakeTransport::Answer{404};
            // Read anew for each request, so the answer fits the attempt journalled just before
            // it. A record must be stored by then, as it is dereferenced unchecked.
            const auto record = storedRecord(configuration_.sessionId);
            return test::FakeTransport::Answer{
                200, writeJson(fixtures::signedRenewalAnswer(*record, provider_->watchdogNow()).encode())};
        });
    }
    std::size_t renewRequests() const
    {
        const auto& requests = transport_->requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), isRenewal));
    }
    // The task handle is shared with the provider and guarded by the recovery lock. A finished
    // task counts as not running even while its handle is still there.
    bool watchdogRunning()
    {
        std::lock_guard lock(provider_->networkPathRecovery.lock);
        return provider_->leaseWatchdogTask && !provider_->leaseWatchdogTask->isFinished();
    }
};

TEST_F(WatchdogTest, RunsFromTheStartAndJournalsTheRenewalItLivesOn)
{
    serveSignedRenewals();
    startRunning();
    ASSERT_TRUE(watchdogRunning());
    EXPECT_EQ(renewRequests(), 0u) << "the first pass runs from the loop, not inside the start";

    drainEventLoop();
    ASSERT_EQ(renewRequests(), 1u);
    const auto stored = storedRecord(configuration_.sessionId);
    ASSERT_TRUE(stored && stored->latestRenewal);
    // The accepted answer belongs to the journalled attempt, and the record's own expiry has moved
    // to the renewed one.
    EXPECT_EQ(stored->renewalAttemptId, stored->latestRenewal->renewalAttemptId);
    EXPECT_EQ(stored->expiresAt, stored->latestRenewal->expiresAt);

    // Past the configuration's own expiry the tunnel lives on the journalled renewal, with nothing left to renew.
    clocks().advance(20min);
    // 20 min are 1200 s, so the clock is now 199.5 s past the configured expiry, which was 1000.5
    // s away.
    EXPECT_EQ(renewRequests(), 1u);
    EXPECT_TRUE(host_->cancelErrors().empty());
    EXPECT_TRUE(watchdogRunning());
}

TEST_F(WatchdogTest, ATerminalAnswerEndsTheTunnelOnceARetryableOneIsTriedAgain)
{
    struct Row {
        int status;
        const char* code;
        bool terminal;
    };
    const Row rows[] = {{403, "forbidden", true}, {409, "tunnel_renewal_race", false}, {503, "unavailable", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        // A new host per row starts with no cancel errors, so the sizes checked below belong to
        // this row alone.
        host_ = std::make_shared<platform::RecordingTunnelHost>();
        rebuildConfiguration();
        provider_.reset();
        transport_->setHandler([row](const platform::HTTPRequest& request) -> test::FakeTransport::Step {
            if (!isRenewal(request))
                return test::FakeTransport::Answer{404};
            return test::FakeTransport::Answer{row.status, JsonValue{{"error", row.code}, {"message", "no"}}.dump()};
        });
        // The transport outlives the rows and keeps its old requests, so each row counts from
        // here.
        const std::size_t before = renewRequests();
        startRunning();
        drainEventLoop();
        ASSERT_EQ(renewRequests(), before + 1);

        if (row.terminal) {
            ASSERT_EQ(host_->cancelErrors().size(), 1u);
            EXPECT_TRUE(holds<KorvelAPIError>(host_->cancelErrors()[0]));
            EXPECT_FALSE(watchdogRunning());
        } else {
            EXPECT_TRUE(host_->cancelErrors().empty());
            // The first retry waits 15 s, give or take a fifth.
            clocks().advance(11s);
            // A fifth of 15 s is 3 s, so the retry falls between 12 and 18 s: none yet at 11 s,
            // and surely one at 11 + 8 = 19 s.
            EXPECT_EQ(renewRequests(), before + 1);
            clocks().advance(8s);
            EXPECT_EQ(renewRequests(), before + 2);
        }
        clocks().advance(2min);
        EXPECT_EQ(host_->cancelErrors().size(), row.terminal ? 1u : 0u);
        ASSERT_TRUE(stop());
    }
}

TEST_F(WatchdogTest, StopWaitsForTheRenewalInFlightAndDropsItsAnswer)
{
    serveSignedRenewals();
    const auto held = std::make_shared<HeldRenewalTransport>(transport_);
    // Must be in place before the start; the held count below shows that the watchdog's renewal
    // went through it.
    renewalTransport_ = held;
    startRunning();
    drainEventLoop();
    ASSERT_EQ(held->held, 1);

    bool completed = false;
    provider_->runStop(Reason::userInitiated, [&completed] { completed = true; });
    drainEventLoop();
    EXPECT_FALSE(completed);
    {
        std::lock_guard lock(provider_->networkPathRecovery.lock);
        // The flag stays false while the renewal could still write to the journal, and the stop's
        // completion is held back with it.
        EXPECT_FALSE(provider_->directWriterDrained);
    }

    // Only now does the handler sign a valid answer, so a missing renewal in the journal means
    // that the provider dropped it, not that the service refused.
    held->release.resolve();
    drainEventLoop();
    EXPECT_TRUE(completed);
    {
        std::lock_guard lock(provider_->networkPathRecovery.lock);
        EXPECT_TRUE(provider_->directWriterDrained);
    }
    const auto stored = storedRecord(configuration_.sessionId);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->renewalAttemptId) << "the attempt was journalled before the call";
    EXPECT_FALSE(stored->latestRenewal) << "the answer came after the stop began";
    EXPECT_EQ(stored->expiresAt, configuration_.expiresAt);
    EXPECT_TRUE(host_->cancelErrors().empty());
}

} // namespace
