#include "shared/models/TunnelRecoveryAttemptPolicy.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace korvel;
using namespace korvel::fixtures;

namespace {

TunnelConnectionStrategy standardStrategy()
{
    auto strategy = tunnelConfiguration(TunnelFixtureLane::wireGuard).connectionStrategy;
    strategy.retryBackoffMs = {400, 800, 1600};
    return strategy;
}

TunnelConnectionStrategy restrictedStrategy()
{
    return tunnelConfiguration(TunnelFixtureLane::xrayFlexiblePort).connectionStrategy;
}

struct StrategyCase {
    const char* name;
    std::function<TunnelConnectionStrategy()> base;
    std::function<void(TunnelConnectionStrategy&)> change;
    std::optional<std::vector<std::int64_t>> expectedBackoff; // none: no policy
};

} // namespace

TEST(TunnelRecoveryAttemptPolicyTest, derivesAPolicyOnlyFromAConsistentStrategy)
{
    using S = TunnelConnectionStrategy;
    const std::vector<std::int64_t> standard = {400, 800, 1600};
    const std::vector<std::int64_t> restricted = {250, 500, 1000, 2000};
    const std::vector<StrategyCase> cases = {
        {"standard as issued", standardStrategy, [](S&) {}, standard},
        {"restricted as issued", restrictedStrategy, [](S&) {}, restricted},
        {"network class in capitals", restrictedStrategy, [](S& s) { s.networkClass = "Restricted"; }, std::nullopt},
        {"empty network class", standardStrategy, [](S& s) { s.networkClass = ""; }, std::nullopt},
        {"other network class", standardStrategy, [](S& s) { s.networkClass = "mobile"; }, std::nullopt},
        {"restricted budget 3", restrictedStrategy, [](S& s) { s.failureDetection.retryBudget = 3; }, std::nullopt},
        {"standard budget 4", standardStrategy, [](S& s) { s.failureDetection.retryBudget = 4; }, std::nullopt},
        {"too few entries", standardStrategy,
         [](S& s) {
             s.retryBackoffMs = {400, 800};
         },
         std::nullopt},
        {"extra entries dropped", standardStrategy,
         [](S& s) {
             s.retryBackoffMs = {400, 800, 1600, 3200};
         },
         standard},
        {"dropped entry out of range", standardStrategy,
         [](S& s) {
             s.retryBackoffMs = {400, 800, 1600, 20000};
         },
         std::nullopt},
        {"decrease after kept entries", standardStrategy,
         [](S& s) {
             s.retryBackoffMs = {400, 800, 1600, 1000};
         },
         std::nullopt},
        {"range ends and equal neighbours", standardStrategy,
         [](S& s) {
             s.retryBackoffMs = {250, 250, 10000};
         },
         std::vector<std::int64_t>{250, 250, 10000}},
        {"below 250", standardStrategy,
         [](S& s) {
             s.retryBackoffMs = {249, 800, 1600};
         },
         std::nullopt},
        {"above 10000", standardStrategy,
         [](S& s) {
             s.retryBackoffMs = {400, 800, 10001};
         },
         std::nullopt},
        {"no node rotation", standardStrategy, [](S& s) { s.rotateNodeOnFailure = false; }, std::nullopt},
        {"protocol names shown", standardStrategy, [](S& s) { s.hideProtocolNames = false; }, std::nullopt},
        {"ipv6 policy", standardStrategy, [](S& s) { s.ipv6Policy = "allow"; }, std::nullopt},
        {"dns strategy", standardStrategy, [](S& s) { s.dnsStrategy = "system"; }, std::nullopt},
        {"server name unpinned", standardStrategy, [](S& s) { s.camouflage.serverNamePinned = false; }, std::nullopt},
        {"short id unpinned", standardStrategy, [](S& s) { s.camouflage.shortIdPinned = false; }, std::nullopt},
        {"fingerprint rotation", standardStrategy, [](S& s) { s.camouflage.tlsFingerprintRotation = "random"; },
         std::nullopt},
        {"protocol disclosure", standardStrategy, [](S& s) { s.camouflage.avoidProtocolDisclosure = false; },
         std::nullopt},
        {"traffic not blocked", standardStrategy,
         [](S& s) { s.recoveryPolicy.keepTrafficBlockedDuringReconnect = false; }, std::nullopt},
        {"names exposed", standardStrategy, [](S& s) { s.recoveryPolicy.exposeProtocolNamesToCustomer = true; },
         std::nullopt},
        {"failure message", standardStrategy, [](S& s) { s.recoveryPolicy.customerFailureMessage = "retrying"; },
         std::nullopt},
        {"capacity missing", standardStrategy,
         [](S& s) { std::erase(s.recoveryPolicy.rotateNodeAfterFailureCodes, "capacity"); }, std::nullopt},
        {"restricted same-node 2", restrictedStrategy, [](S& s) { s.recoveryPolicy.maxSameNodeFailures = 2; },
         std::nullopt},
        {"restricted sticky region", restrictedStrategy,
         [](S& s) { s.recoveryPolicy.stickyPreferredRegionOnManualSelect = true; }, std::nullopt},
        {"restricted slow failover", restrictedStrategy, [](S& s) { s.failureDetection.fastFailover = false; },
         std::nullopt},
        {"standard slow failover", standardStrategy, [](S& s) { s.failureDetection.fastFailover = false; }, standard},
        {"standard same-node 1", standardStrategy, [](S& s) { s.recoveryPolicy.maxSameNodeFailures = 1; },
         std::nullopt},
        {"standard not sticky", standardStrategy,
         [](S& s) { s.recoveryPolicy.stickyPreferredRegionOnManualSelect = false; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelConnectionStrategy strategy = c.base();
        c.change(strategy);
        const auto policy = TunnelRecoveryAttemptPolicy::fromConnectionStrategy(strategy);
        ASSERT_EQ(policy.has_value(), c.expectedBackoff.has_value());
        if (policy) {
            EXPECT_EQ(policy->retryBackoffMs, *c.expectedBackoff);
            EXPECT_EQ(policy->retryBudget, strategy.failureDetection.retryBudget);
            EXPECT_EQ(policy->maxSameNodeFailures, strategy.recoveryPolicy.maxSameNodeFailures);
        }
    }
}

TEST(TunnelRecoveryAttemptPolicyTest, failureCodesBecomeASet)
{
    auto strategy = standardStrategy();
    const auto& required = TunnelRecoveryAttemptPolicy::requiredFailureCodes();
    std::vector<std::string> codes = required;
    codes.insert(codes.end(), required.begin(), required.end());
    codes.push_back("handshake_rejected");
    strategy.recoveryPolicy.rotateNodeAfterFailureCodes = codes;
    const auto policy = TunnelRecoveryAttemptPolicy::fromConnectionStrategy(strategy);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->retryableFailureCodes.size(), 8u);
    EXPECT_TRUE(policy->retryableFailureCodes.contains("handshake_rejected"));

    // Equality compares the codes as sets.
    auto reordered = standardStrategy();
    std::reverse(reordered.recoveryPolicy.rotateNodeAfterFailureCodes.begin(),
                 reordered.recoveryPolicy.rotateNodeAfterFailureCodes.end());
    EXPECT_EQ(TunnelRecoveryAttemptPolicy::fromConnectionStrategy(reordered),
              TunnelRecoveryAttemptPolicy::fromConnectionStrategy(standardStrategy()));
}

TEST(TunnelRecoveryAttemptPolicyTest, retryDelaysFollowTheBackoffAndJitter)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<std::int64_t> backoff;
        std::int64_t attempt;
        double jitter;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {{500, 1000, 2000}, 1, 0, 425'000'000},
        {{500, 1000, 2000}, 2, 0.5, 1'000'000'000},
        {{500, 1000, 2000}, 9, 1, 2'300'000'000},
        {{500, 1000, 2000}, 0, nan, 500'000'000},
        {{500, 1000, 2000}, 3, inf, 2'000'000'000},
        {{500, 1000, 2000}, 3, -inf, 2'000'000'000},
        {{500, 1000, 2000}, -5, -2, 425'000'000},
        {{500, 1000, 2000}, std::numeric_limits<std::int64_t>::min(), 0, 425'000'000},
        {{500, 1000, 2000}, std::numeric_limits<std::int64_t>::max(), 7, 2'300'000'000},
        {{250}, 1, 0.25, 231'250'000}, // 0.925 * 250 is just under 231.25
        {{250}, 1, 0, 212'500'000},
        {{10000}, 1, 1, 11'500'000'000},
        {{}, 1, 0.5, 0},
        // A negative entry gives no wait rather than a wrapped one.
        {{-400}, 1, 0.5, 0},
        {{-1, 400}, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "attempt " << c.attempt << " jitter " << c.jitter);
        TunnelRecoveryAttemptPolicy policy;
        policy.retryBackoffMs = c.backoff;
        EXPECT_EQ(policy.retryDelayNanoseconds(c.attempt, c.jitter), c.expected);
    }
}
