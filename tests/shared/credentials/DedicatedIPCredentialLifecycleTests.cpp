/*
 * Runs the dedicated IP credential lifecycle against a fake service, manual clocks and an
 * in-memory keychain, and checks what is stored and what the service is asked. The lifecycle reads
 * and writes bundles through the store, whose closures in the fixture pass each access to the
 * keychain and count it. Errors, edits and delays are queued on the shared fake before the call
 * they are meant for. A bundle's generation rises by one with each replacement, so the expected
 * numbers also tell how many writes took place. The closures can fail the read after a chosen
 * write, which imitates a process stopping there.
 */
#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "shared/credentials/DedicatedIPCredentialStoreError.h"
#include "shared/models/KorvelAPIError.h"

#include "platform/text/Text.h"

#include "tests/shared/credentials/CredentialsTestSupport.h"
#include "tests/testsupport/FakeDedicatedIPCredentialAPI.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel {
namespace {

using Call = FakeDedicatedIPCredentialAPI::Call;
using LifecycleCase = DedicatedIPCredentialLifecycleError::Case;
using Purpose = DedicatedIPCredentialOperationPurpose;
using StoreCase = DedicatedIPCredentialStoreError::Case;
using namespace std::chrono_literals;

// Thrown in place of the read-back that follows a chosen keychain write: the process "stops" right after
// that write reached the keychain.
struct Interruption : std::runtime_error {
    Interruption() : std::runtime_error("interrupted") {}
};

// Returns the error unthrown, so that a test can queue it on the fake with failNext or hand it to
// isCredentialRecoveryRequired.
std::exception_ptr requestFailed(std::int64_t status, const std::string& code)
{
    return std::make_exception_ptr(KorvelAPIError::requestFailed(status, code, "refused", std::nullopt));
}

// Members are initialised in declaration order, and that order matters: the fixture installs fresh
// keychains before the credential store is built, and the lifecycle follows the fake and the store
// it is made from. Each test gets its own instance.
class DedicatedIPLifecycleTest : public ManualClocksTest {
protected:
    credtest::KeychainFixture fixture;
    KorvelCredentialStore credentials{DedicatedIPCredentialStore::service,
                                      platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly};
    int writes = 0;
    // The value of writes at which the next read is made to fail. noteWrite increments before it
    // compares, so the first count seen is 1 and -1 means disarmed.
    int interruptAfterWrite = -1;
    bool interruptNextRead = false;
    int reads = 0;
    DedicatedIPCredentialStore store{[this](const std::string& key) {
                                         ++reads;
                                         if (interruptNextRead) {
                                             // Cleared before the throw, so that one read fails
                                             // and the next operation can read the item normally,
                                             // as a restarted process would.
                                             interruptNextRead = false;
                                             throw Interruption();
                                         }
                                         return credentials.readString(key);
                                     },
                                     [this](const std::string& value, const std::string& key) {
                                         // Write first, count second: when the interruption is
                                         // armed, the new value is already in the keychain for a
                                         // resumed operation to find.
                                         credentials.writeString(value, key);
                                         noteWrite();
                                     },
                                     [this](const std::string& key) {
                                         credentials.deleteItem(key);
                                         noteWrite();
                                     },
                                     [this](const std::string& prefix) { credentials.removeAll(prefix); }};
    std::shared_ptr<FakeDedicatedIPCredentialAPI> api = std::make_shared<FakeDedicatedIPCredentialAPI>();
    DedicatedIPCredentialLifecycle lifecycle{api, store};
    DedicatedIPCredentialAccountContext context{"account-one", "device-0001", "session-token-0001"};
    // stored() reads through this scope, so its account has to equal the context's and its URL the
    // environment the fake reports. Otherwise the tests would look at a different item from the
    // one the lifecycle writes.
    DedicatedIPCredentialScope scope{"account-one", "https://api.example.com"};

    void noteWrite()
    {
        // With writes at 6 and interruptAfterWrite at 8, the first call makes it 7 and does
        // nothing, and the second makes it 8 and arms the next read. Later writes no longer match,
        // so they do not arm it again.
        if (++writes == interruptAfterWrite)
            interruptNextRead = true;
    }

    std::optional<DedicatedIPCredentialBundle> stored() { return store.load(scope); }

    std::string in(double seconds, bool fraction = false)
    {
        return text::formatISO8601(clocks().wallNow().addingSeconds(seconds), fraction);
    }

    // An authorised bundle at generation 2 for Tokyo, as after a claim.
    DedicatedIPCredentialBundle authorised(std::string expiry = {})
    {
        auto fresh = store.createIfMissing(scope);
        // nullopt keeps the fresh pair; the other arguments set the region, credential generation
        // 1 and the expiry, which is 3600 s ahead unless the caller gives one.
        auto bundle = fresh.replacing(std::nullopt, VPNRegionCode::tokyo, 1, expiry.empty() ? in(3600) : expiry);
        // replace names the generation it expects to find. Here generation 2 takes the place of
        // generation 1; had the stored bundle moved on, the store would report a conflict.
        store.replace(bundle, scope, fresh.generation);
        // The bundle was written without asking the service, so the fake is brought into line by
        // hand: same credential generation, same bound credential.
        api->serviceGeneration = 1;
        api->boundCredential = bundle.pair.credential;
        return bundle;
    }

    template <class T> T run(Task<T> task) { return runUntilDone(std::move(task)); }

    // Passes only if the task throws the lifecycle's own error with the expected case. Another
    // type, such as KorvelAPIError, is not caught here and leaves the test body, which GoogleTest
    // reports as a failure.
    template <class T> void expectLifecycleError(LifecycleCase expected, Task<T> task)
    {
        try {
            runUntilDone(std::move(task));
            ADD_FAILURE() << "no error";
        } catch (const DedicatedIPCredentialLifecycleError& e) {
            EXPECT_EQ(e.kind(), expected);
        }
    }

    template <class T> void expectStoreError(StoreCase expected, Task<T> task)
    {
        try {
            runUntilDone(std::move(task));
            ADD_FAILURE() << "no error";
        } catch (const DedicatedIPCredentialStoreError& e) {
            EXPECT_EQ(e.kind(), expected);
        }
    }
};

// MARK: Queries

TEST_F(DedicatedIPLifecycleTest, UsablePairNeedsAnAuthorisationInsideTheWindowAndNothingPending)
{
    // With nothing stored the queries answer without an error. A fresh bundle does not change the
    // answers below, since it has a pair but neither a region nor an authorisation.
    EXPECT_EQ(run(lifecycle.usableCredentialPair(context.accountId)), std::nullopt);
    EXPECT_FALSE(run(lifecycle.hasPendingDeviceRecovery(context.accountId)));
    const auto fresh = store.createIfMissing(scope);
    EXPECT_EQ(run(lifecycle.usableCredentialPair(context.accountId)), std::nullopt);
    EXPECT_EQ(run(lifecycle.storedRegion(context.accountId)), std::nullopt);

    struct Case {
        std::string expiry;
        bool usable;
    };
    std::uint64_t generation = fresh.generation;
    // The near limit is exclusive and the far one inclusive: 15 s left is refused and 15.001 s
    // accepted, 259500 s accepted and 259501 s refused. The near cases need the fraction written
    // out, because whole seconds would turn 15.001 into 15.
    for (const auto& c : std::vector<Case>{{in(15, true), false},
                                           {text::formatISO8601(clocks().wallNow().addingSeconds(15.001), true), true},
                                           {in(259501), false},
                                           {in(259500), true}}) {
        auto current = *stored();
        // make takes the new generation as an argument, so the loop keeps count itself: from
        // generation 1 the four cases store 2, 3, 4 and 5. Without the increment below, the second
        // replace would name an outdated generation.
        auto next = DedicatedIPCredentialBundle::make(generation + 1, scope, current.pair, VPNRegionCode::tokyo, 1,
                                                      c.expiry, std::nullopt, std::nullopt);
        store.replace(next, scope, generation);
        generation += 1;
        EXPECT_EQ(run(lifecycle.usableCredentialPair(context.accountId)).has_value(), c.usable) << c.expiry;
    }

    // A pending operation withholds the pair even with a long authorisation left.
    auto current = *stored();
    // nullopt leaves a field as it is, so the region and the accepted 259500 s expiry of the last
    // case survive, and the operation is what makes the difference.
    store.replace(
        current.replacing(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          DedicatedIPCredentialLifecycle::makeOperation(Purpose::revoke, VPNRegionCode::tokyo)),
        scope, current.generation);
    EXPECT_EQ(run(lifecycle.usableCredentialPair(context.accountId)), std::nullopt);
    EXPECT_EQ(run(lifecycle.storedRegion(context.accountId)), VPNRegionCode::tokyo);
}

TEST_F(DedicatedIPLifecycleTest, EmptyEnvironmentFailsEveryOperationBeforeTheKeychain)
{
    // The lifecycle's scope depends on the fake's environment, and an empty one is refused. The
    // unchanged read count and the empty call list show that this happens before the keychain or
    // the service is used.
    api->environment = "";
    const int readsBefore = reads;
    expectStoreError(StoreCase::invalidScope, lifecycle.usableCredentialPair(context.accountId));
    expectStoreError(StoreCase::invalidScope, lifecycle.storedRegion(context.accountId));
    expectStoreError(StoreCase::invalidScope, lifecycle.hasPendingDeviceRecovery(context.accountId));
    expectStoreError(StoreCase::invalidScope, lifecycle.recoverDeviceAccess(context));
    expectStoreError(StoreCase::invalidScope, lifecycle.claim(context, VPNRegionCode::tokyo));
    expectStoreError(StoreCase::invalidScope, lifecycle.reclaimAssignment(context, VPNRegionCode::tokyo));
    expectStoreError(StoreCase::invalidScope, lifecycle.authorize(context, VPNRegionCode::tokyo));
    expectStoreError(StoreCase::invalidScope, lifecycle.rotate(context, VPNRegionCode::tokyo));
    expectStoreError(StoreCase::invalidScope, lifecycle.revoke(context, VPNRegionCode::tokyo));
    EXPECT_EQ(reads, readsBefore);
    EXPECT_TRUE(api->calls.empty());
}

TEST_F(DedicatedIPLifecycleTest, RedemptionPairAndRecoveryRequiredError)
{
    const auto bundle = authorised();
    auto rotation = DedicatedIPCredentialLifecycle::makeOperation(Purpose::rotate, VPNRegionCode::tokyo);
    EXPECT_EQ(DedicatedIPCredentialLifecycle::redemptionPair(bundle, rotation).credential, *rotation.nextCredential);
    // A pair whose credential equals its licence secret is not accepted, so a damaged rotation
    // throws here and yields no pair to redeem with.
    rotation.nextCredential = bundle.pair.licenseSecret;
    EXPECT_THROW(DedicatedIPCredentialLifecycle::redemptionPair(bundle, rotation), DedicatedIPCredentialStoreError);
    const auto authorisation = DedicatedIPCredentialLifecycle::makeOperation(Purpose::authorize, VPNRegionCode::tokyo);
    EXPECT_EQ(DedicatedIPCredentialLifecycle::redemptionPair(bundle, authorisation), bundle.pair);

    // Status 409 and this exact code are both required. The three negatives change the code, then
    // the status, then the kind of error.
    EXPECT_TRUE(DedicatedIPCredentialLifecycle::isCredentialRecoveryRequired(
        requestFailed(409, "dedicated_ip_credential_recovery_required")));
    EXPECT_FALSE(DedicatedIPCredentialLifecycle::isCredentialRecoveryRequired(requestFailed(409, "other")));
    EXPECT_FALSE(DedicatedIPCredentialLifecycle::isCredentialRecoveryRequired(
        requestFailed(400, "dedicated_ip_credential_recovery_required")));
    EXPECT_FALSE(DedicatedIPCredentialLifecycle::isCredentialRecoveryRequired(
        std::make_exception_ptr(KorvelAPIError::invalidResponse())));
}

TEST_F(DedicatedIPLifecycleTest, MadeOperationsCarryFreshSecretsAndKeys)
{
    const auto claim = DedicatedIPCredentialLifecycle::makeOperation(Purpose::claim, VPNRegionCode::tokyo);
    EXPECT_TRUE(claim.allocationTransferSecret && claim.grantNonce && !claim.nextCredential);
    EXPECT_NE(*claim.allocationTransferSecret, *claim.grantNonce);
    // The length is a prefix plus a 36-character identifier: "dip.claim." has 10 characters, which
    // gives 46, and "dip.authorize." has 14, which gives the 50 below.
    EXPECT_EQ(claim.requestKey->size(), 46u);
    const auto authorise = DedicatedIPCredentialLifecycle::makeOperation(Purpose::authorize, VPNRegionCode::tokyo);
    EXPECT_EQ(authorise.requestKey->size(), 50u);
    EXPECT_TRUE(text::hasPrefix(*authorise.requestKey, "dip.authorize."));
    EXPECT_EQ(text::asciiLowercased(*authorise.requestKey), *authorise.requestKey);
    const auto again = DedicatedIPCredentialLifecycle::makeOperation(Purpose::authorize, VPNRegionCode::tokyo);
    EXPECT_NE(again.requestKey, authorise.requestKey);
    EXPECT_NE(again.grantNonce, authorise.grantNonce);
    const auto rotate = DedicatedIPCredentialLifecycle::makeOperation(Purpose::rotate, VPNRegionCode::tokyo);
    EXPECT_TRUE(rotate.nextCredential && !rotate.allocationTransferSecret);
    const auto revoke = DedicatedIPCredentialLifecycle::makeOperation(Purpose::revoke, VPNRegionCode::tokyo);
    EXPECT_FALSE(revoke.grantNonce || revoke.requestKey || revoke.allocationTransferSecret || revoke.nextCredential);

    int draws = 0;
    DedicatedIPCredentialPair::setSecretSource([&](std::size_t count, Bytes& out) -> std::int32_t {
        // The first draw succeeds and the second reports a nonzero status. A claim needs more than
        // one secret, so this stops it half made: it has to throw, not return an operation with a
        // value missing.
        if (++draws == 2)
            return -9;
        out.assign(count, static_cast<std::uint8_t>(draws));
        return 0;
    });
    EXPECT_THROW(DedicatedIPCredentialLifecycle::makeOperation(Purpose::claim, VPNRegionCode::tokyo),
                 DedicatedIPCredentialStoreError);
    // The source is static and its lambda refers to the local draws, so it must be replaced before
    // the test returns; later tests would otherwise still draw from it.
    DedicatedIPCredentialPair::setSecretSource({});
}

// MARK: Claim, reclaim, authorisation

TEST_F(DedicatedIPLifecycleTest, ClaimOnAnEmptyScopeStoresTheAuthorisedCredential)
{
    const auto status = run(lifecycle.claim(context, VPNRegionCode::singapore));
    const auto bundle = *stored();
    EXPECT_EQ(bundle.generation, 4u); // fresh pair, pending claim, recorded grant, commit
    EXPECT_EQ(bundle.region, VPNRegionCode::singapore);
    EXPECT_EQ(bundle.credentialGeneration, 1);
    EXPECT_EQ(bundle.authorizationExpiresAt, status.authorizationExpiresAt);
    EXPECT_FALSE(bundle.operation);
    ASSERT_EQ(api->issues.size(), 1u);
    EXPECT_EQ(api->issues[0].purpose, Purpose::claim);
    EXPECT_EQ(api->issues[0].pair, bundle.pair);
    EXPECT_TRUE(api->issues[0].operation.allocationTransferSecret);
    EXPECT_EQ(status.state, DedicatedIPAssignmentState::active);
    EXPECT_EQ(run(lifecycle.usableCredentialPair(context.accountId)), bundle.pair);

    // Claiming again renews the authorisation; another region is refused by the bundle rules.
    run(lifecycle.claim(context, VPNRegionCode::singapore));
    EXPECT_EQ(api->issues.back().purpose, Purpose::authorize);
    // The comparison below covers the whole bundle, generation included, so it shows that both
    // refusals leave nothing written.
    const auto before = *stored();
    expectStoreError(StoreCase::generationConflict, lifecycle.claim(context, VPNRegionCode::london));
    expectStoreError(StoreCase::generationConflict, lifecycle.authorize(context, VPNRegionCode::london));
    EXPECT_EQ(*stored(), before);
}

TEST_F(DedicatedIPLifecycleTest, AuthoriseWithoutBundleWritesNothing)
{
    expectLifecycleError(LifecycleCase::credentialMissing, lifecycle.authorize(context, VPNRegionCode::tokyo));
    expectLifecycleError(LifecycleCase::credentialMissing, lifecycle.rotate(context, VPNRegionCode::tokyo));
    expectLifecycleError(LifecycleCase::credentialMissing, lifecycle.revoke(context, VPNRegionCode::tokyo));
    EXPECT_EQ(writes, 0);
    // A pair alone is not enough: with no region and no credential generation there is nothing
    // bound to rotate, and the bundle has to stay at generation 1.
    store.createIfMissing(scope);
    expectLifecycleError(LifecycleCase::credentialMissing, lifecycle.rotate(context, VPNRegionCode::tokyo));
    EXPECT_EQ(stored()->generation, 1u);
}

TEST_F(DedicatedIPLifecycleTest, ReclaimChoosesBetweenPlainClaimAndNewPair)
{
    // Authorised: always a new pair, even for the same region.
    const auto bundle = authorised();
    run(lifecycle.reclaimAssignment(context, VPNRegionCode::tokyo));
    EXPECT_NE(stored()->pair, bundle.pair);
    EXPECT_EQ(api->issues.back().purpose, Purpose::claim);

    // A pending claim for another region is dropped for a claim of the requested one with a new pair.
    store.remove(scope, std::nullopt);
    // The grant request fails after the pending claim has been stored, so the bundle left behind
    // holds a pair and a claim that has no grant yet.
    api->failNext(Call::issue, std::make_exception_ptr(KorvelAPIError::allEndpointsUnavailable()));
    EXPECT_THROW(run(lifecycle.claim(context, VPNRegionCode::tokyo)), KorvelAPIError);
    const auto pendingPair = stored()->pair;
    run(lifecycle.reclaimAssignment(context, VPNRegionCode::london));
    EXPECT_NE(stored()->pair, pendingPair);
    EXPECT_EQ(stored()->region, VPNRegionCode::london);

    // A pending claim for the requested region is settled with its own pair.
    store.remove(scope, std::nullopt);
    api->failNext(Call::issue, std::make_exception_ptr(KorvelAPIError::allEndpointsUnavailable()));
    EXPECT_THROW(run(lifecycle.claim(context, VPNRegionCode::sydney)), KorvelAPIError);
    // A request without an answer may still have taken effect, so repeating it with the same pair
    // keeps both sides on one credential.
    const auto samePair = stored()->pair;
    run(lifecycle.reclaimAssignment(context, VPNRegionCode::sydney));
    EXPECT_EQ(stored()->pair, samePair);
    EXPECT_EQ(stored()->credentialGeneration, 1);
}

TEST_F(DedicatedIPLifecycleTest, ReclaimTurnsOnlyAMissingAssignmentIntoAClaim)
{
    struct Case {
        std::exception_ptr error;
        bool claims;
    };
    // Status and code count together: 409 with the missing-assignment code leads to a claim, while
    // 409 with another code and 404 with the right code do not.
    const std::vector<Case> cases = {
        {requestFailed(409, "dedicated_ip_recoverable_assignment_missing"), true},
        {requestFailed(409, "dedicated_ip_credential_recovery_required"), false},
        {requestFailed(404, "dedicated_ip_recoverable_assignment_missing"), false},
    };
    for (const auto& c : cases) {
        store.remove(scope, std::nullopt);
        // This first failure serves to leave a recovery marker behind. The error queued after it
        // answers the reclaim, which takes up that marker before it considers a claim.
        api->failNext(Call::recover, std::make_exception_ptr(KorvelAPIError::allEndpointsUnavailable()));
        EXPECT_THROW(run(lifecycle.recoverDeviceAccess(context)), KorvelAPIError);
        ASSERT_TRUE(stored()->deviceRecovery);
        api->failNext(Call::recover, c.error);
        if (c.claims) {
            run(lifecycle.reclaimAssignment(context, VPNRegionCode::frankfurt));
            EXPECT_FALSE(stored()->deviceRecovery);
            EXPECT_EQ(stored()->region, VPNRegionCode::frankfurt);
            EXPECT_EQ(api->issues.back().purpose, Purpose::claim);
        } else {
            EXPECT_THROW(run(lifecycle.reclaimAssignment(context, VPNRegionCode::frankfurt)), KorvelAPIError);
            EXPECT_TRUE(stored()->deviceRecovery);
        }
    }
}

// MARK: Device recovery

TEST_F(DedicatedIPLifecycleTest, RecoveryBindsANewPairAndAuthorisesIt)
{
    // Nothing stored locally names a region, so Seattle in the bundle must have come from the
    // service's answer.
    api->assignmentRegion = VPNRegionCode::seattle;
    const auto status = run(lifecycle.recoverDeviceAccess(context));
    const auto bundle = *stored();
    // The recovery also obtains and redeems a grant, yet that adds no generation: pair, marker and
    // finished bundle are 1, 2 and 3.
    EXPECT_EQ(bundle.generation, 3u); // fresh, marker, completed
    ASSERT_EQ(api->recoveries.size(), 1u);
    EXPECT_EQ(api->recoveries[0].pair, bundle.pair);
    EXPECT_TRUE(text::matchesWholeRegex(api->recoveries[0].requestKey, "dip\\.recover\\.[0-9a-f-]{36}"));
    EXPECT_EQ(bundle.region, VPNRegionCode::seattle);
    EXPECT_EQ(bundle.credentialGeneration, api->serviceGeneration);
    EXPECT_EQ(bundle.authorizationExpiresAt, status.authorizationExpiresAt);
    EXPECT_FALSE(bundle.deviceRecovery || bundle.operation);
    EXPECT_EQ(run(lifecycle.usableCredentialPair(context.accountId)), bundle.pair);
}

TEST_F(DedicatedIPLifecycleTest, RecoveryAnswersThatBreakTheProtocolKeepTheMarker)
{
    struct Case {
        const char* name;
        std::function<void()> script;
        LifecycleCase expected;
        std::size_t issues;
    };
    // The issues field tells how far the recovery got. With 0 the recovery answer was refused
    // before a grant was requested; with 1 a grant was issued and redeemed, and the wrong region
    // showed up in that later answer.
    const std::vector<Case> cases = {
        {"receipt awaiting the runtime",
         [&] {
             api->recoverEdits.push_back(
                 [](auto& r) { r.runtimeRevocation.runtimeConvergence = "awaiting_runtime_ack"; });
         },
         LifecycleCase::deviceRecoveryPending, 0},
        {"licence generation 0", [&] { api->recoverEdits.push_back([](auto& r) { r.licenseGeneration = 0; }); },
         LifecycleCase::responseInvalid, 0},
        {"receipt of another operation",
         [&] {
             api->recoverEdits.push_back(
                 [](auto& r) { r.runtimeRevocation.operationId = "00000000-0000-8000-8000-000000000000"; });
         },
         LifecycleCase::responseInvalid, 0},
        {"authorisation in another region",
         [&] { api->redeemEdits.push_back([](auto& s) { s.assignment->region = VPNRegionCode::london; }); },
         LifecycleCase::responseInvalid, 1},
    };
    for (const auto& c : cases) {
        // Each case starts with an empty scope and a cleared issue list, so the counts belong to
        // it alone. The marker of the last case is still stored after the loop and is used there.
        store.remove(scope, std::nullopt);
        api->issues.clear();
        c.script();
        expectLifecycleError(c.expected, lifecycle.recoverDeviceAccess(context));
        EXPECT_TRUE(stored()->deviceRecovery) << c.name;
        EXPECT_EQ(api->issues.size(), c.issues) << c.name;
        EXPECT_TRUE(run(lifecycle.hasPendingDeviceRecovery(context.accountId))) << c.name;
    }
    // The marker's pair and request key are sent again, and no new pair is made.
    const auto marker = *stored();
    // The queued edits are used up by now, so this attempt gets a regular answer and can finish
    // from the marker.
    run(lifecycle.recoverDeviceAccess(context));
    EXPECT_EQ(api->recoveries.back().pair, marker.pair);
    EXPECT_EQ(api->recoveries.back().requestKey, marker.deviceRecovery->requestKey);
    EXPECT_EQ(stored()->pair, marker.pair);
}

TEST_F(DedicatedIPLifecycleTest, RecoveryDropsPendingWorkAndSendsANewPair)
{
    // An authorised bundle with a rotation whose grant was issued but not redeemed.
    const auto bundle = authorised();
    // Failing the redemption, and not the grant request, is what leaves a recorded grant in the
    // stored operation for the recovery to drop.
    api->failNext(Call::redeem, std::make_exception_ptr(KorvelAPIError::allEndpointsUnavailable()));
    EXPECT_THROW(run(lifecycle.rotate(context, VPNRegionCode::tokyo)), KorvelAPIError);
    const auto pending = *stored();
    ASSERT_TRUE(pending.operation && pending.operation->grant);
    const auto issued = api->issues.size();
    const auto redeemed = api->count(Call::redeem);

    // Stop the recovery after its marker is written, to see what it replaced the bundle with.
    api->recoverEdits.push_back([](auto& r) { r.runtimeRevocation.runtimeConvergence = "awaiting_runtime_ack"; });
    expectLifecycleError(LifecycleCase::deviceRecoveryPending, lifecycle.recoverDeviceAccess(context));
    const auto recovering = *stored();
    // One write drops the rotation and stores the marker, so no interruption can fall between the
    // two.
    EXPECT_EQ(recovering.generation, pending.generation + 1);
    ASSERT_TRUE(recovering.deviceRecovery);
    EXPECT_FALSE(recovering.operation);
    // Region, credential generation and expiry described the old pair. Kept beside the new one,
    // they would claim a binding it does not have yet.
    EXPECT_FALSE(recovering.region);
    EXPECT_FALSE(recovering.credentialGeneration);
    EXPECT_FALSE(recovering.authorizationExpiresAt);
    EXPECT_NE(recovering.pair, bundle.pair);
    EXPECT_NE(recovering.pair, pending.pair);
    ASSERT_EQ(api->recoveries.size(), 1u);
    EXPECT_EQ(api->recoveries[0].pair, recovering.pair);
    // The rotation's grant is neither redeemed nor reissued.
    EXPECT_EQ(api->count(Call::redeem), redeemed);
    EXPECT_EQ(api->issues.size(), issued);

    const auto status = run(lifecycle.recoverDeviceAccess(context));
    ASSERT_EQ(api->recoveries.size(), 2u);
    EXPECT_EQ(api->recoveries[1].pair, recovering.pair);
    EXPECT_EQ(api->recoveries[1].requestKey, recovering.deviceRecovery->requestKey);
    const auto completed = *stored();
    EXPECT_EQ(completed.pair, recovering.pair);
    EXPECT_EQ(completed.credentialGeneration, status.credentialGeneration);
    EXPECT_FALSE(completed.operation || completed.deviceRecovery);
}

TEST_F(DedicatedIPLifecycleTest, RecoveryFailureKeepsItsMarkerAndSettlesNothing)
{
    // Recovery does not try to finish pending work first; the service's refusal reaches the caller.
    authorised();
    api->failNext(Call::issue, std::make_exception_ptr(KorvelAPIError::allEndpointsUnavailable()));
    EXPECT_THROW(run(lifecycle.rotate(context, VPNRegionCode::tokyo)), KorvelAPIError);
    const auto pending = *stored();
    ASSERT_TRUE(pending.operation);
    // Exactly one further call, and that one a recover, shows that the rotation is not retried
    // first; a retry would have put an issue call before it.
    const auto calls = api->calls.size();
    api->failNext(Call::recover, requestFailed(403, "forbidden"));
    EXPECT_THROW(run(lifecycle.recoverDeviceAccess(context)), KorvelAPIError);
    ASSERT_EQ(api->calls.size(), calls + 1);
    EXPECT_EQ(api->calls.back(), Call::recover);
    // The marker was written before the service was asked, and stays for the next attempt.
    const auto after = *stored();
    EXPECT_TRUE(after.deviceRecovery);
    EXPECT_FALSE(after.operation);
    EXPECT_EQ(after.generation, pending.generation + 1);
}

// MARK: Grant issuance and settlement

TEST_F(DedicatedIPLifecycleTest, ConflictDuringAuthorisationBecomesARotation)
{
    const auto bundle = authorised();
    // The refused redemption makes the same authorize call go on to a rotation: issue 0 is the
    // authorisation and issue 1 the rotation. The credential changes, the licence secret stays,
    // and the credential generation goes from 1 to 2.
    api->failNext(Call::redeem, requestFailed(409, "dedicated_ip_credential_recovery_required"));
    const auto status = run(lifecycle.authorize(context, VPNRegionCode::tokyo));
    EXPECT_EQ(status.credentialGeneration, 2);
    const auto after = *stored();
    EXPECT_NE(after.pair.credential, bundle.pair.credential);
    EXPECT_EQ(after.pair.licenseSecret, bundle.pair.licenseSecret);
    EXPECT_EQ(after.credentialGeneration, 2);
    ASSERT_EQ(api->issues.size(), 2u);
    EXPECT_EQ(api->issues[1].purpose, Purpose::rotate);

    // The same answer for a rotation is passed on and the recorded grant is kept.
    api->failNext(Call::redeem, requestFailed(409, "dedicated_ip_credential_recovery_required"));
    // A rotation is not turned into another rotation, so a service that repeats this answer cannot
    // set off an endless chain.
    EXPECT_THROW(run(lifecycle.rotate(context, VPNRegionCode::tokyo)), KorvelAPIError);
    EXPECT_TRUE(stored()->operation && stored()->operation->grant);
    // Another 409 code for an authorisation is passed on unchanged.
    run(lifecycle.authorize(context, VPNRegionCode::tokyo)); // settles the rotation
    // Queued after the rotation is settled, because it would otherwise hit the redemption of that
    // pending grant and not the new authorisation's.
    api->failNext(Call::redeem, requestFailed(409, "other_conflict"));
    EXPECT_THROW(run(lifecycle.authorize(context, VPNRegionCode::tokyo)), KorvelAPIError);
}

TEST_F(DedicatedIPLifecycleTest, ReceiptsAwaitingTheRuntimeAreRecordedAndSettledLater)
{
    api->convergence = "awaiting_runtime_ack";
    const auto status = run(lifecycle.claim(context, VPNRegionCode::tokyo));
    EXPECT_EQ(status.state, DedicatedIPAssignmentState::provisioning);
    auto bundle = *stored();
    // The grant was redeemed but the runtime has not confirmed it, so the result is kept inside
    // the operation. Nothing is committed yet, and the pair stays withheld.
    ASSERT_TRUE(bundle.operation && bundle.operation->resultStatus);
    EXPECT_FALSE(bundle.credentialGeneration);
    EXPECT_EQ(run(lifecycle.usableCredentialPair(context.accountId)), std::nullopt);

    // Still converging: the result is recorded again.
    run(lifecycle.claim(context, VPNRegionCode::tokyo));
    ASSERT_EQ(api->statusQueries.size(), 1u);
    // The query uses an operation id derived from the stored pair and the purpose, so the bundle
    // is enough to resume from.
    EXPECT_EQ(api->statusQueries[0].operationId, bundle.pair.runtimeRevocationOperationId(Purpose::claim));
    EXPECT_EQ(stored()->generation, bundle.generation + 1);

    api->convergence = "converged";
    const auto settled = run(lifecycle.claim(context, VPNRegionCode::tokyo));
    EXPECT_EQ(settled.state, DedicatedIPAssignmentState::active);
    EXPECT_EQ(stored()->credentialGeneration, 1);
    EXPECT_FALSE(stored()->operation);
    // One redemption over all three claims: the later ones ask for the status of the recorded
    // result and do not redeem again.
    EXPECT_EQ(api->count(Call::redeem), 1u);
}

TEST_F(DedicatedIPLifecycleTest, RecordedResultWhoseAuthorisationExpiredCommitsAsSuspended)
{
    api->convergence = "awaiting_runtime_ack";
    run(lifecycle.claim(context, VPNRegionCode::tokyo));
    // Two hours carry the clock past the authorisation the fake granted, while the recorded result
    // still holds the old expiry.
    clocks().advance(2h);
    api->convergence = "converged";
    const auto status = run(lifecycle.claim(context, VPNRegionCode::tokyo));
    EXPECT_EQ(status.state, DedicatedIPAssignmentState::suspended);
    // The credential generation is committed all the same: the service did bind the credential,
    // and it is the authorisation that has run out.
    EXPECT_EQ(stored()->credentialGeneration, 1);
}

TEST_F(DedicatedIPLifecycleTest, RedemptionChecksTable)
{
    struct Case {
        const char* name;
        std::function<void(DedicatedIPStatus&)> edit;
        bool rotate;
    };
    // The first edit takes the rotation's new generation 2 back to 1, which the bundle already
    // has, so nothing would have advanced. The others change an authorisation's answer, which must
    // carry no receipt and must agree on region and expiry.
    const std::vector<Case> cases = {
        {"rotation without a new generation", [](auto& s) { s.credentialGeneration = *s.credentialGeneration - 1; },
         true},
        {"authorisation with a receipt",
         [](auto& s) { s.runtimeRevocation = FakeDedicatedIPCredentialAPI::makeReceipt("x", "converged"); }, false},
        {"another region", [](auto& s) { s.assignment->region = VPNRegionCode::london; }, false},
        {"another authorisation expiry", [](auto& s) { s.authorizationExpiresAt->back() = 'X'; }, false},
    };
    for (const auto& c : cases) {
        store.remove(scope, std::nullopt);
        const auto bundle = authorised();
        api->redeemEdits.push_back(c.edit);
        // The redeem passes, completion refuses it; settlement (next call) reissues for the authorisation.
        try {
            run(c.rotate ? lifecycle.rotate(context, VPNRegionCode::tokyo)
                         : lifecycle.authorize(context, VPNRegionCode::tokyo));
            ADD_FAILURE() << c.name;
        } catch (const DedicatedIPCredentialLifecycleError& e) {
            EXPECT_EQ(e.kind(), LifecycleCase::responseInvalid) << c.name;
        }
        // A refused answer commits nothing: the credential generation is still 1, and the
        // operation stays so that the next call has something to settle.
        EXPECT_EQ(stored()->credentialGeneration, bundle.credentialGeneration) << c.name;
        EXPECT_TRUE(stored()->operation) << c.name;
    }
}

TEST_F(DedicatedIPLifecycleTest, ShortLivedGrantsAreNotRedeemedOnSettlement)
{
    // A claim whose grant has 15 s left (and whose redemption answer was lost) is recovered through a
    // fresh authorisation of its pair.
    api->issueEdits.push_back([this](auto& r) { r.grantExpiresAt = in(15); });
    api->loseNextAnswer(Call::redeem, std::make_exception_ptr(KorvelAPIError::allEndpointsUnavailable()));
    EXPECT_THROW(run(lifecycle.claim(context, VPNRegionCode::tokyo)), KorvelAPIError);
    const auto redeemed = api->redemptions.size();
    run(lifecycle.claim(context, VPNRegionCode::tokyo));
    EXPECT_EQ(api->issues.back().purpose, Purpose::authorize);
    EXPECT_EQ(api->redemptions.size(), redeemed + 1);
    EXPECT_EQ(api->statusQueries.size(), 1u);
    EXPECT_EQ(stored()->credentialGeneration, 1);

    // An authorisation is reissued with a new grant for the same nonce and request key.
    api->issueEdits.push_back([this](auto& r) { r.grantExpiresAt = in(15); });
    api->failNext(Call::redeem, std::make_exception_ptr(KorvelAPIError::allEndpointsUnavailable()));
    EXPECT_THROW(run(lifecycle.authorize(context, VPNRegionCode::tokyo)), KorvelAPIError);
    const auto pending = *stored()->operation;
    run(lifecycle.authorize(context, VPNRegionCode::tokyo));
    // The call first settles the stored operation, which reissues its grant, and then issues one
    // for its own authorisation, so the reissue is second to last. The reference stays valid
    // because nothing is added to issues after this point.
    const auto& reissue = api->issues[api->issues.size() - 2];
    EXPECT_EQ(reissue.operation.requestKey, pending.requestKey);
    EXPECT_EQ(reissue.operation.grantNonce, pending.grantNonce);
}

TEST_F(DedicatedIPLifecycleTest, InternalStepsRefuseBundlesTheyCannotStartFrom)
{
    // A pending claim: no authorisation is begun and nothing is asked of the service.
    api->failNext(Call::issue, std::make_exception_ptr(KorvelAPIError::allEndpointsUnavailable()));
    EXPECT_THROW(run(lifecycle.claim(context, VPNRegionCode::tokyo)), KorvelAPIError);
    const auto pendingClaim = *stored();
    const auto callsBefore = api->calls.size();
    // These steps are called directly, without the settlement the public operations do first, so
    // each has to check the bundle itself. The last one is refused because the bundle holds a
    // claim and no recovery marker.
    expectLifecycleError(LifecycleCase::operationConflict,
                         lifecycle.beginAuthorization(context, VPNRegionCode::tokyo, scope, pendingClaim));
    expectLifecycleError(LifecycleCase::operationConflict,
                         lifecycle.rotateForCredentialRecovery(pendingClaim, scope, context));
    expectLifecycleError(LifecycleCase::operationConflict,
                         lifecycle.completeDeviceRecovery(pendingClaim, scope, context));
    EXPECT_EQ(api->calls.size(), callsBefore);
    EXPECT_EQ(*stored(), pendingClaim);

    // A stale bundle: the write conflicts before any grant is requested.
    store.remove(scope, std::nullopt);
    const auto stale = authorised();
    // This moves the stored bundle on while stale keeps its old generation, as if a second writer
    // had come in between.
    run(lifecycle.authorize(context, VPNRegionCode::tokyo));
    const auto issued = api->issues.size();
    expectStoreError(StoreCase::generationConflict,
                     lifecycle.beginAuthorization(context, VPNRegionCode::tokyo, scope, stale));
    EXPECT_EQ(api->issues.size(), issued);

    // A corrupt item reaches the caller as the store reported it.
    credentials.writeString("{}", scope.itemName());
    expectStoreError(StoreCase::corruptBundle, lifecycle.authorize(context, VPNRegionCode::tokyo));
    EXPECT_THROW(lifecycle.loadBundle(scope), DedicatedIPCredentialStoreError);
}

// MARK: Rotation and revocation

TEST_F(DedicatedIPLifecycleTest, RotationReplacesTheCredentialUnderTheSameLicence)
{
    const auto bundle = authorised();
    expectStoreError(StoreCase::generationConflict, lifecycle.rotate(context, VPNRegionCode::london));
    EXPECT_EQ(*stored(), bundle);
    const auto status = run(lifecycle.rotate(context, VPNRegionCode::tokyo));
    const auto after = *stored();
    EXPECT_EQ(after.pair.credential, *api->issues.back().operation.nextCredential);
    EXPECT_EQ(after.pair.licenseSecret, bundle.pair.licenseSecret);
    EXPECT_EQ(after.credentialGeneration, 2);
    EXPECT_EQ(status.credentialGeneration, 2);
    EXPECT_EQ(api->redemptions.back().pair, bundle.pair);
}

TEST_F(DedicatedIPLifecycleTest, RevocationKeepsTheBundleUntilTheRuntimeConverges)
{
    const auto bundle = authorised();
    api->convergence = "awaiting_runtime_ack";
    const auto first = run(lifecycle.revoke(context, VPNRegionCode::tokyo));
    EXPECT_EQ(first.runtimeRevocation->runtimeConvergence, "awaiting_runtime_ack");
    // The operation is stored before the runtime has converged. That takes the pair out of use at
    // once, while the bundle has to stay because a repeated revocation sends the pair again.
    auto pending = *stored();
    ASSERT_TRUE(pending.operation);
    EXPECT_EQ(pending.operation->purpose, Purpose::revoke);
    EXPECT_FALSE(pending.operation->requestKey || pending.operation->grantNonce);
    EXPECT_EQ(run(lifecycle.usableCredentialPair(context.accountId)), std::nullopt);

    // Sent again with the stored pair and no new write before the request.
    const int writesBefore = writes;
    run(lifecycle.revoke(context, VPNRegionCode::tokyo));
    EXPECT_EQ(writes, writesBefore);
    EXPECT_EQ(api->revocations.back(), bundle.pair);

    // Other operations hand the pending revocation to settlement and stop there.
    expectLifecycleError(LifecycleCase::revocationPending, lifecycle.claim(context, VPNRegionCode::tokyo));
    api->convergence = "converged";
    run(lifecycle.revoke(context, VPNRegionCode::tokyo));
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(DedicatedIPLifecycleTest, RevocationFinishesPendingWorkFirst)
{
    const auto bundle = authorised();
    api->failNext(Call::redeem, std::make_exception_ptr(KorvelAPIError::allEndpointsUnavailable()));
    EXPECT_THROW(run(lifecycle.rotate(context, VPNRegionCode::tokyo)), KorvelAPIError);
    // The interrupted rotation is settled first, so the revocation names the credential the
    // service holds afterwards. Sending the old one would miss the credential now in force.
    run(lifecycle.revoke(context, VPNRegionCode::tokyo));
    ASSERT_EQ(api->revocations.size(), 1u);
    EXPECT_NE(api->revocations[0].credential, bundle.pair.credential); // the rotated credential
    EXPECT_EQ(stored(), std::nullopt);

    // A recovery marker is completed first and the recovered pair is revoked.
    api->failNext(Call::recover, std::make_exception_ptr(KorvelAPIError::allEndpointsUnavailable()));
    EXPECT_THROW(run(lifecycle.recoverDeviceAccess(context)), KorvelAPIError);
    const auto marker = *stored();
    run(lifecycle.revoke(context, VPNRegionCode::tokyo));
    EXPECT_EQ(api->revocations.back(), marker.pair);
    EXPECT_EQ(stored(), std::nullopt);

    // A pending revocation met by a claim that converges: the bundle goes and the claim says so.
    authorised();
    api->convergence = "awaiting_runtime_ack";
    run(lifecycle.revoke(context, VPNRegionCode::tokyo));
    api->convergence = "converged";
    // The claim settles the revocation and then stops with this error. It does not go on to create
    // a new pair, so the caller has to claim again.
    expectLifecycleError(LifecycleCase::revocationCompleted, lifecycle.claim(context, VPNRegionCode::tokyo));
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(DedicatedIPLifecycleTest, RemoveAllCredentialsCoversEveryEnvironment)
{
    authorised();
    // Two neighbours of the stored bundle: staging shares the account and differs in URL, other
    // shares the URL and differs in account. The removal has to take the first and spare the
    // second.
    const DedicatedIPCredentialScope staging("account-one", "https://staging.example.com");
    const DedicatedIPCredentialScope other("account-two", "https://api.example.com");
    store.createIfMissing(staging);
    store.createIfMissing(other);
    run(lifecycle.removeAllCredentials("account-one"));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(store.load(staging), std::nullopt);
    EXPECT_TRUE(store.load(other));
    // "account" is also the beginning of both stored account ids, and the store's bulk removal
    // goes by key prefix. The call has to be refused as an invalid scope.
    expectStoreError(StoreCase::invalidScope, lifecycle.removeAllCredentials("account"));
    EXPECT_TRUE(api->calls.empty());
}

// MARK: Concurrency and interruption

TEST_F(DedicatedIPLifecycleTest, SecondWriterOfTheSameBundleGetsAGenerationConflict)
{
    authorised();
    // A second lifecycle over the same fake and store; the two writers meet in the stored bundle.
    DedicatedIPCredentialLifecycle controllerLifecycle{api, store};
    // The store's authorisation waits at the grant request; the controller's meanwhile settles it.
    api->delayNext(Call::issue, 10s);
    auto slow = lifecycle.authorize(context, VPNRegionCode::tokyo);
    // The fast call finds the slow one's pending operation, settles it and leaves none behind. The
    // credential generation stays 1, because an authorisation does not raise it.
    const auto fast = run(controllerLifecycle.authorize(context, VPNRegionCode::tokyo));
    EXPECT_EQ(fast.credentialGeneration, 1);
    const auto afterFast = *stored();
    EXPECT_FALSE(afterFast.operation);
    // The delayed grant arrives now. The slow task still works from the generation it wrote before
    // waiting, so its next write names an outdated one and the store refuses it.
    clocks().advance(10s);
    try {
        runUntilDone(slow);
        ADD_FAILURE() << "no conflict";
    } catch (const DedicatedIPCredentialStoreError& e) {
        EXPECT_EQ(e.kind(), StoreCase::generationConflict);
    }
    EXPECT_EQ(*stored(), afterFast);
}

TEST_F(DedicatedIPLifecycleTest, EveryOperationResumesAfterAnInterruptionAfterEachWrite)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<Task<DedicatedIPStatus>()> operation;
    };
    // Operations are callables because every round needs a new task. prepare runs after the loop
    // has reset the fake, so the convergence or failure it sets is still in place when the
    // operation starts.
    const std::vector<Case> cases = {
        {"claim", [] {}, [&] { return lifecycle.claim(context, VPNRegionCode::tokyo); }},
        {"claim awaiting the runtime", [&] { api->convergence = "awaiting_runtime_ack"; },
         [&] { return lifecycle.claim(context, VPNRegionCode::tokyo); }},
        {"authorise", [&] { authorised(); }, [&] { return lifecycle.authorize(context, VPNRegionCode::tokyo); }},
        {"rotate", [&] { authorised(); }, [&] { return lifecycle.rotate(context, VPNRegionCode::tokyo); }},
        {"recover", [] {}, [&] { return lifecycle.recoverDeviceAccess(context); }},
        {"reclaim", [&] { authorised(); }, [&] { return lifecycle.reclaimAssignment(context, VPNRegionCode::tokyo); }},
        {"authorisation turned rotation",
         [&] {
             authorised();
             api->failNext(Call::redeem, requestFailed(409, "dedicated_ip_credential_recovery_required"));
         },
         [&] { return lifecycle.authorize(context, VPNRegionCode::tokyo); }},
    };
    for (const auto& c : cases) {
        // Each round stops the operation one write later. If each of the four writes of a claim on
        // an empty scope is read back, points 1 to 4 interrupt it and point 5 runs through and
        // ends the loop.
        for (int point = 1;; ++point) {
            // Both sides start afresh. The fake is assigned in place and not replaced by a new
            // pointer, so the lifecycle built on it sees the reset state.
            store.remove(scope, std::nullopt);
            *api = FakeDedicatedIPCredentialAPI{};
            c.prepare();
            // Taken after the reset and prepare, which write as well. With a baseline of 9 and
            // point 2, write 11 arms the interruption, which is the operation's own second write.
            const int baseline = writes;
            interruptAfterWrite = baseline + point;
            interruptNextRead = false;
            bool interrupted = false;
            try {
                run(c.operation());
            } catch (const Interruption&) {
                interrupted = true;
            }
            // Disarmed before the follow-up claim: an operation that made fewer writes than point
            // leaves the threshold set, and the claim would then be interrupted in its place.
            interruptAfterWrite = -1;
            interruptNextRead = false;
            api->convergence = "converged";
            // The next operation on the scope finishes what the interrupted one left.
            run(lifecycle.claim(context, VPNRegionCode::tokyo));
            const auto bundle = stored();
            ASSERT_TRUE(bundle) << c.name << " after write " << point;
            EXPECT_FALSE(bundle->operation || bundle->deviceRecovery) << c.name << " after write " << point;
            // Equal counts show that no result was lost on the way and that both sides agree on
            // the credential in force.
            EXPECT_EQ(bundle->credentialGeneration, api->serviceGeneration) << c.name << " after write " << point;
            EXPECT_EQ(run(lifecycle.usableCredentialPair(context.accountId)), bundle->pair)
                << c.name << " after write " << point;
            if (!interrupted) {
                // A first full run at point 3 or later means that rounds 1 and 2 were both
                // interrupted, so the operation wrote at least twice.
                EXPECT_GT(point, 2) << c.name << ": the operation should write more than once";
                break;
            }
            // The loop has no condition of its own, so this bounds it.
            ASSERT_LT(point, 20) << c.name;
        }
    }
}

} // namespace
} // namespace korvel
