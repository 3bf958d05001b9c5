#include "extension/core/FlexiblePortFailoverTunnelCore.h"
#include "extension/core/TunnelCoreError.h"

#include <gtest/gtest.h>

using namespace korvel;

namespace {

// A packet core that records the calls it gets and fails where told.
class FakeCore : public TunnelCoreProtocol {
public:
    explicit FakeCore(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

    TunnelRuntimeStatus status() override { return runningStatus; }
    TunnelByteCounters byteCounters() override { return counters; }
    bool authenticatedDataPlane() override { return authenticated; }
    std::uint64_t authenticatedCanaryAttempts() override { return attempts; }
    std::uint64_t authenticatedCanarySuccesses() override { return successes; }
    void preflight() override
    {
        note("preflight");
        if (failPreflight)
            throw TunnelCoreError::runtimePolicyRejected("restricted runtime lane required");
    }
    void start() override
    {
        note("start");
        if (failStart)
            throw TunnelCoreError::nativeBridgeStartFailed(-3);
    }
    void writePackets(const std::vector<Bytes>& packets, const std::vector<std::int32_t>&) override
    {
        written += packets.size();
    }
    void prepareForSleep() override { note("sleep"); }
    void resumeAfterWake() override { note("wake"); }
    void stop() override { note("stop"); }
    void reconnectIfNeeded() override { note("reconnect"); }
    DiagnosticFields diagnosticFields() override { return {{"mode", "signed-artifact"}, {"pathRole", name_}}; }
    DiagnosticFields memoryDiagnosticFields() override { return {{"goGoroutines", name_}}; }

    TunnelRuntimeStatus runningStatus = TunnelRuntimeStatus::running;
    TunnelByteCounters counters;
    bool authenticated = false;
    std::uint64_t attempts = 0;
    std::uint64_t successes = 0;
    bool failPreflight = false;
    bool failStart = false;
    std::size_t written = 0;

private:
    void note(const std::string& what) { log_.push_back(name_ + "." + what); }
    std::string name_;
    std::vector<std::string>& log_;
};

struct Cores {
    std::vector<std::string> log;
    std::shared_ptr<FakeCore> primary = std::make_shared<FakeCore>("primary", log);
    std::shared_ptr<FakeCore> fallback = std::make_shared<FakeCore>("fallback", log);
    FlexiblePortFailoverTunnelCore core{primary, fallback};

    std::string switchError()
    {
        std::lock_guard guard(core.failoverLock());
        try {
            core.switchToFallback();
        } catch (const TunnelCoreError& e) {
            return e.reason();
        }
        return "";
    }
    TunnelFlexiblePortFailoverSnapshot snapshot()
    {
        std::lock_guard guard(core.failoverLock());
        return core.failoverSnapshot();
    }
};

} // namespace

TEST(FlexiblePortFailoverTunnelCore, StartRunsBothPreflightsThenThePrimary)
{
    Cores c;
    EXPECT_EQ(c.core.status(), TunnelRuntimeStatus::idle);
    c.core.start();
    EXPECT_EQ(c.log, (std::vector<std::string>{"primary.preflight", "fallback.preflight", "primary.start"}));
    c.primary->runningStatus = TunnelRuntimeStatus::reconnecting;
    EXPECT_EQ(c.core.status(), TunnelRuntimeStatus::reconnecting);
    try {
        c.core.start();
        ADD_FAILURE();
    } catch (const TunnelCoreError& e) {
        EXPECT_EQ(e.kind(), TunnelCoreError::Case::nativeBridgeAlreadyRunning);
    }

    // A stop clears the preflight: the next start verifies both paths again.
    c.core.stop();
    c.log.clear();
    c.core.start();
    EXPECT_EQ(c.log, (std::vector<std::string>{"primary.preflight", "fallback.preflight", "primary.start"}));
}

TEST(FlexiblePortFailoverTunnelCore, FailuresStopBothCoresAndFail)
{
    {
        Cores c;
        c.primary->failPreflight = true;
        EXPECT_THROW(c.core.preflight(), TunnelCoreError);
        EXPECT_EQ(c.log, (std::vector<std::string>{"primary.preflight", "primary.stop", "fallback.stop"}));
        EXPECT_EQ(c.core.status(), TunnelRuntimeStatus::failed);
        EXPECT_EQ(c.core.diagnosticFields(), (DiagnosticFields{{"pathRole", "primary"}, {"pathSwitches", "0"}}));
    }
    {
        Cores c;
        c.primary->failStart = true;
        EXPECT_THROW(c.core.start(), TunnelCoreError);
        EXPECT_EQ(c.core.status(), TunnelRuntimeStatus::failed);
        EXPECT_EQ(c.log.back(), "fallback.stop");
        try {
            c.core.reconnectIfNeeded();
            ADD_FAILURE();
        } catch (const TunnelCoreError& e) {
            EXPECT_EQ(e.reason(), "flexible-port core is not running");
        }
    }
}

TEST(FlexiblePortFailoverTunnelCore, OneSwitchPerStartWithCountersCarried)
{
    Cores c;
    EXPECT_EQ(c.switchError(), "flexible-port switch budget exhausted");
    EXPECT_EQ(c.snapshot(), (TunnelFlexiblePortFailoverSnapshot{"primary", false, 0, 0, 0}));
    c.core.start();

    // Packets pass only while the active path is proven.
    c.core.writePackets({Bytes(10)}, {2});
    EXPECT_EQ(c.primary->written, 0u);
    c.primary->authenticated = true;
    c.primary->attempts = 3;
    c.primary->successes = 2;
    c.core.writePackets({Bytes(10)}, {2});
    EXPECT_EQ(c.primary->written, 1u);
    EXPECT_EQ(c.snapshot(), (TunnelFlexiblePortFailoverSnapshot{"primary", true, 3, 2, 0}));

    const std::uint64_t max = ~std::uint64_t{0};
    c.primary->counters = {5, 6, 700, max};
    c.log.clear();
    EXPECT_EQ(c.switchError(), "");
    EXPECT_EQ(c.log, (std::vector<std::string>{"primary.stop", "fallback.start"}));
    c.fallback->counters = {1, 1, 100, 2};
    EXPECT_EQ(c.core.byteCounters(), (TunnelByteCounters{6, 7, 800, 1}));
    EXPECT_EQ(c.snapshot(), (TunnelFlexiblePortFailoverSnapshot{"fallback", false, 0, 0, 1}));
    auto fields = c.core.diagnosticFields();
    EXPECT_EQ(fields["pathRole"], "fallback");
    EXPECT_EQ(fields["pathSwitches"], "1");
    EXPECT_EQ(c.core.memoryDiagnosticFields(), (DiagnosticFields{{"goGoroutines", "fallback"}}));

    EXPECT_EQ(c.switchError(), "flexible-port switch budget exhausted");
    EXPECT_EQ(c.core.status(), TunnelRuntimeStatus::running);

    // Stop carries the fallback's counters; the next start resets them.
    c.core.stop();
    EXPECT_EQ(c.core.byteCounters(), (TunnelByteCounters{6, 7, 800, 1}));
    c.core.start();
    EXPECT_EQ(c.core.byteCounters(), c.primary->counters);
    EXPECT_EQ(c.core.diagnosticFields()["pathSwitches"], "0");
}

TEST(FlexiblePortFailoverTunnelCore, FailingFallbackStartFailsTheCore)
{
    Cores c;
    c.core.start();
    c.fallback->failStart = true;
    std::lock_guard guard(c.core.failoverLock());
    EXPECT_THROW(c.core.switchToFallback(), TunnelCoreError);
    EXPECT_EQ(c.log.back(), "fallback.stop");
    EXPECT_EQ(c.core.failoverSnapshot().pathRole, "primary");
    EXPECT_EQ(c.core.failoverSnapshot().switchCount, 1);
}

TEST(FlexiblePortProgressVerdict, DecidesFromProgressGraceAndTimeouts)
{
    auto record = [](std::string role, std::optional<double> since, std::optional<double> grace = std::nullopt,
                     double graceSeconds = 10) {
        FlexiblePortProgressState m;
        m.pathRole = std::move(role);
        m.noProgressSince = since;
        m.progressGraceUntil = grace;
        m.progressGraceSeconds = graceSeconds;
        return m;
    };
    const TunnelFlexiblePortFailoverSnapshot unproven{"primary", false, 0, 0, 0};

    auto m = record("primary", 100);
    EXPECT_EQ(flexiblePortProgressVerdict(unproven, 15000, 30000, 114.9, m), 0);
    EXPECT_EQ(flexiblePortProgressVerdict(unproven, 15000, 30000, 115, m), 1);

    m = record("fallback", 100);
    EXPECT_EQ(flexiblePortProgressVerdict({"fallback", false, 0, 0, 1}, 15000, 30000, 130, m), 2);
    for (const char* role : {"", "Primary"}) {
        m = record("primary", 100);
        EXPECT_EQ(flexiblePortProgressVerdict({role, true, 0, 0, 0}, 15000, 30000, 100, m), 2);
        EXPECT_EQ(m.noProgressSince, 100);
    }

    // A new success with no grace and no timeout switches at once.
    m = record("primary", std::nullopt, std::nullopt, 0);
    m.authenticatedDataPlane = true;
    m.canarySuccesses = 1;
    EXPECT_EQ(flexiblePortProgressVerdict({"primary", true, 2, 2, 0}, 0, 0, 50, m), 1);

    // Progress opens a grace; within it the verdict waits and the clock does not run.
    m = record("primary", 100);
    EXPECT_EQ(flexiblePortProgressVerdict({"primary", true, 1, 1, 0}, 15000, 30000, 110, m), 0);
    EXPECT_FALSE(m.noProgressSince);
    EXPECT_EQ(m.progressGraceUntil, 120);
    // After the grace the clock starts where it ended.
    EXPECT_EQ(flexiblePortProgressVerdict({"primary", true, 1, 1, 0}, 15000, 30000, 125, m), 0);
    EXPECT_EQ(m.noProgressSince, 120);
    EXPECT_EQ(flexiblePortProgressVerdict({"primary", true, 1, 1, 0}, 15000, 30000, 135, m), 1);

    // An unproven attempt ends the grace early: the clock runs from now.
    m = record("primary", std::nullopt, 120);
    m.authenticatedDataPlane = true;
    m.canaryAttempts = 1;
    m.canarySuccesses = 1;
    EXPECT_EQ(flexiblePortProgressVerdict({"primary", true, 2, 1, 0}, 15000, 30000, 112, m), 0);
    EXPECT_EQ(m.noProgressSince, 112);
    EXPECT_FALSE(m.progressGraceUntil);
    EXPECT_EQ(m.canaryAttempts, 2u);

    // A change of role takes the counts from the snapshot; an unproven new path starts its clock now.
    m = record("primary", 10);
    m.canaryAttempts = 9;
    EXPECT_EQ(flexiblePortProgressVerdict({"fallback", false, 1, 0, 1}, 15000, 30000, 200, m), 0);
    EXPECT_EQ(m.pathRole, "fallback");
    EXPECT_EQ(m.canaryAttempts, 1u);
    EXPECT_EQ(m.noProgressSince, 200);
    EXPECT_EQ(flexiblePortProgressVerdict({"fallback", false, 1, 0, 1}, 15000, 30000, 230, m), 2);
}
