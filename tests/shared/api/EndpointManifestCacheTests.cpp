/*
 * Tests the manifest cache and the refresh retry policy without real storage or real time.
 * Installs go through a cache whose read and write callbacks point at an in-memory slot, so a test
 * can plant a stored document, spoil the read-back and count writes. The cache tests show which
 * stored state blocks an install and that a refused one leaves the slot unwritten. The retry tests
 * run the policy on a clock that moves only when the policy sleeps, which makes the list of waits
 * exact.
 */
#include "tests/shared/api/ManifestTestSupport.h"

#include "shared/api/APIEndpointManifestCache.h"
#include "shared/api/APIEndpointManifestRefreshRetryPolicy.h"

#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

namespace korvel::test {
namespace {

using ErrorCase = APIEndpointManifestError::Case;

// Gives the write callback a finished task to return, so that callback can stay an ordinary
// function.
Task<void> done()
{
    co_return;
}

// The callbacks made by storage() capture this, so the object must stay in place and outlive the
// cache that holds them.
struct MemoryStorage {
    std::optional<Bytes> stored;
    int writes = 0;
    // When set, a write stores "{}" in place of the given bytes but still counts, which imitates
    // storage that accepts a write and keeps something else.
    bool corruptReadBack = false;

    APIEndpointManifestCacheStorage storage()
    {
        return APIEndpointManifestCacheStorage{
            // A copy: QCoro moves from a co_returned lvalue of the result type.
            [this]() -> Task<std::optional<Bytes>> { co_return std::optional<Bytes>(stored); },
            [this](Bytes bytes) {
                ++writes;
                stored = corruptReadBack ? bytesFromString("{}") : std::move(bytes);
                return done();
            }};
    }
};

class EndpointManifestCacheTest : public ::testing::Test {
protected:
    Task<APIEndpointPool> install(const SignedAPIEndpointManifest& envelope, std::optional<std::uint64_t> floor = {},
                                  bool allowReplacing = false, Date now = manifestNow)
    {
        return cache.install(envelope, signer.publicKeyBase64(), auditedDomains, "api.example.com", floor,
                             allowReplacing, now);
    }
    // An empty result means the install succeeded. Exceptions of other types are not caught and
    // fail the test.
    std::optional<ErrorCase> installError(const SignedAPIEndpointManifest& envelope,
                                          std::optional<std::uint64_t> floor = {}, bool allowReplacing = false,
                                          Date now = manifestNow)
    {
        try {
            runUntilDone(install(envelope, floor, allowReplacing, now));
            return std::nullopt;
        } catch (const APIEndpointManifestError& e) {
            return e.kind();
        }
    }

    ManifestSigner signer;
    MemoryStorage memory;
    // Must stay declared after memory, since its initialiser calls memory.storage() and members
    // are built in order of declaration.
    APIEndpointManifestCache cache{memory.storage()};
};

TEST_F(EndpointManifestCacheTest, InstallWritesTheCanonicalDocumentAndReadsItBack)
{
    auto envelope = signer.sign(sampleManifest(5));
    auto pool = runUntilDone(install(envelope));
    EXPECT_EQ(pool.endpoints.size(), 2u);
    ASSERT_TRUE(memory.stored);
    // The stored form has sorted keys, no white space and bare slashes at both levels. The two
    // times are milliseconds and lie 86,400,000 apart, which is one day.
    EXPECT_EQ(stringFromBytes(*memory.stored),
              R"({"manifest":{"endpoints":["https://api.example.com","https://edge.example.net"],)"
              R"("expiresAt":1800086400000,"issuedAt":1800000000000,"version":5},"signatureBase64":")" +
                  envelope.signatureBase64 + "\"}");
    auto loaded =
        runUntilDone(cache.loadValidManifest(signer.publicKeyBase64(), auditedDomains, "api.example.com", manifestNow));
    EXPECT_EQ(loaded.envelope, envelope);
    EXPECT_EQ(loaded.manifest, envelope.manifest);
    EXPECT_EQ(loaded.pool, pool);
}

TEST_F(EndpointManifestCacheTest, ReadBackMismatchAndGarbageAreInvalidSignature)
{
    memory.corruptReadBack = true;
    EXPECT_EQ(installError(signer.sign(sampleManifest(5))), ErrorCase::invalidSignature);
    // The write did happen here; it was the comparison after it that failed.
    EXPECT_EQ(memory.writes, 1);

    memory.corruptReadBack = false;
    memory.stored = bytesFromString("not json");
    // Neither a floor nor permission to replace gets past a stored document that cannot be parsed.
    // The count stays at 1, so the refusal comes before writing.
    EXPECT_EQ(installError(signer.sign(sampleManifest(5)), 1, true), ErrorCase::invalidSignature);
    EXPECT_EQ(memory.writes, 1);
}

TEST_F(EndpointManifestCacheTest, RollbackProtection)
{
    auto v5 = signer.sign(sampleManifest(5));
    runUntilDone(install(v5));
    EXPECT_EQ(installError(signer.sign(sampleManifest(4))), ErrorCase::rollback);
    // Reusing version 5 for different contents counts as a rollback, so a version number stands
    // for one manifest.
    EXPECT_EQ(installError(signer.sign(sampleManifest(5, {"https://api.example.com", "https://edge.example.org"}))),
              ErrorCase::rollback);
    // Same manifest and version, different signature text: the stored envelope is compared as a
    // whole, and the result is rollback, not invalidSignature.
    auto resigned = v5;
    resigned.signatureBase64 = text::base64Encode(Bytes(64, 0));
    EXPECT_EQ(installError(resigned), ErrorCase::rollback);
    EXPECT_FALSE(installError(v5));
    // One write for the first install of version 5 and one for repeating the identical envelope.
    // The three refusals added none.
    EXPECT_EQ(memory.writes, 2);
    EXPECT_FALSE(installError(signer.sign(sampleManifest(6))));

    // An expired stored envelope still sets the floor.
    Date nextMonth = manifestNow.addingSeconds(30 * 86400);
    // Version 4 gets a lifetime that is valid a month later, so only its number, below the stored
    // 6, can cause the refusal.
    auto fresh = sampleManifest(4);
    fresh.issuedAt = nextMonth;
    fresh.expiresAt = nextMonth.addingSeconds(3600);
    EXPECT_EQ(installError(signer.sign(fresh), std::nullopt, false, nextMonth), ErrorCase::rollback);
}

TEST_F(EndpointManifestCacheTest, StoredEnvelopeFromAnotherKey)
{
    ManifestSigner other;
    memory.stored = APIEndpointManifestCache::storedDocument(other.sign(sampleManifest(9)));
    // An envelope stored under another key is replaced only when replacing is allowed and a floor
    // is given as well. The floor then does the comparing: with 3, version 2 is a rollback and
    // version 3 goes in, although the stored document says 9.
    EXPECT_EQ(installError(signer.sign(sampleManifest(3))), ErrorCase::invalidSignature);
    EXPECT_EQ(installError(signer.sign(sampleManifest(3)), std::nullopt, true), ErrorCase::invalidSignature);
    EXPECT_EQ(installError(signer.sign(sampleManifest(2)), 3, true), ErrorCase::rollback);
    EXPECT_FALSE(installError(signer.sign(sampleManifest(3)), 3, true));
}

TEST_F(EndpointManifestCacheTest, LoadRefusesEmptyAndExpiredStorage)
{
    auto loadError = [&](Date now) -> std::optional<ErrorCase> {
        try {
            runUntilDone(cache.loadValidPool(signer.publicKeyBase64(), auditedDomains, "api.example.com", now));
            return std::nullopt;
        } catch (const APIEndpointManifestError& e) {
            return e.kind();
        }
    };
    EXPECT_EQ(loadError(manifestNow), ErrorCase::invalidSignature);
    runUntilDone(install(signer.sign(sampleManifest(5))));
    EXPECT_FALSE(loadError(manifestNow));
    // The lifetime ends exactly 86400 seconds after manifestNow, and that instant already counts
    // as expired.
    EXPECT_EQ(loadError(manifestNow.addingSeconds(86400)), ErrorCase::invalidLifetime);
}

// A refresh clock on virtual time that records the waits.
struct RecordingClock {
    Date now = manifestNow;
    std::vector<double> sleeps;

    APIEndpointManifestRefreshClock clock()
    {
        // Both callbacks work on this object, so it has to outlive the policy run. Sleeping
        // returns at once and only moves now forward.
        return APIEndpointManifestRefreshClock{[this]() -> Task<Date> { co_return now; },
                                               [this](double seconds, CancellationToken) -> Task<void> {
                                                   sleeps.push_back(seconds);
                                                   now = now.addingSeconds(seconds);
                                                   co_return;
                                               }};
    }
};

TEST(EndpointManifestRefreshTest, GrowingWaitsUntilSuccessOrDeadline)
{
    APIEndpointManifestRefreshRetryPolicy policy(2, 10);
    RecordingClock clock;
    int attempts = 0;
    auto identity = [](double d) { return d; };
    auto failing = [&]() -> Task<int> {
        ++attempts;
        throw std::runtime_error("offline");
        // Not reached, but it makes the lambda a coroutine, so the exception travels inside the
        // task instead of leaving the call itself.
        co_return 0;
    };
    auto result = runUntilDone(policy.run<int>(manifestNow.addingSeconds(40), clock.clock(), identity, failing));
    EXPECT_FALSE(result);
    // Waits double from 2 and are capped at 10. The first five add up to 34, so the last is cut to
    // the 6 seconds left before the deadline at 40. Attempts fall at 0, 2, 6, 14, 24 and 34, and
    // none is made at 40.
    EXPECT_EQ(clock.sleeps, (std::vector<double>{2, 4, 8, 10, 10, 6}));
    EXPECT_EQ(attempts, 6);

    RecordingClock quick;
    int calls = 0;
    auto succeedsThird = [&]() -> Task<int> {
        if (++calls < 3)
            throw std::runtime_error("again");
        co_return 42;
    };
    auto zero = [](double) { return 0.0; };
    EXPECT_EQ(runUntilDone(policy.run<int>(manifestNow.addingSeconds(40), quick.clock(), zero, succeedsThird)), 42);
    // A jitter function that returns zero still leads to a wait of one millisecond, so retries
    // cannot spin without a pause.
    EXPECT_EQ(quick.sleeps, (std::vector<double>{0.001, 0.001}));
}

TEST(EndpointManifestRefreshTest, StopsWithoutAttemptOrOnCancellation)
{
    APIEndpointManifestRefreshRetryPolicy policy(1, 4);
    RecordingClock clock;
    int attempts = 0;
    auto count = [&]() -> Task<int> {
        ++attempts;
        co_return 1;
    };
    auto identity = [](double d) { return d; };
    // The deadline equals the current time, so the run ends with an empty result before the first
    // attempt.
    EXPECT_FALSE(runUntilDone(policy.run<int>(manifestNow, clock.clock(), identity, count)));
    EXPECT_EQ(attempts, 0);

    auto cancelled = [&]() -> Task<int> {
        ++attempts;
        throw CancellationError();
        co_return 0;
    };
    // Cancellation is not treated as a failure to retry: the run stops after one attempt, without
    // a sleep, and gives an empty result instead of throwing.
    EXPECT_FALSE(runUntilDone(policy.run<int>(manifestNow.addingSeconds(60), clock.clock(), identity, cancelled)));
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(clock.sleeps.empty());
}

} // namespace
} // namespace korvel::test
