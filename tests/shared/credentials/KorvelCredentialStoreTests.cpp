/*
 * Tests a string credential store in its two locations, application and extension, and a wrapper
 * that limits how long a caller waits for a slow legacy keychain call. The parameterized tests
 * make the same store calls in both locations, whose items differ in service name and access
 * group. readString and writeString throw on failure, while string, set and remove answer with an
 * empty or false result. The legacy tests work on a separate keychain, fixture.legacy. The bounded
 * tests use a manual clock and gates to fix the order of completion, timeout and cancellation; the
 * wrapper admits one worker at a time, so a test has to let its worker end before the next run.
 */
#include "tests/shared/credentials/CredentialsTestSupport.h"

#include "shared/credentials/BoundedLegacyCredentialOperation.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/tunnel/DirectSystemKeychain.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvel {
namespace korvel_credential_store_tests {
namespace {

using credtest::KeychainFixture;
using credtest::Location;
using platform::KeychainItem;
using platform::MemoryKeychain;
using E = KorvelCredentialStoreError;

const std::string service = "com.korvel.vpn.credentials";

class CredentialStoreTest : public ::testing::TestWithParam<Location> {
protected:
    // The fixture is declared before the store, so the location is already set up when the store
    // is constructed.
    CredentialStoreTest() : fixture(GetParam()) {}
    bool inExtension() const { return GetParam() == Location::extension; }
    // Seeding must use the name the store looks under in that location, or the store would not
    // find the item.
    std::string itemService() const { return inExtension() ? service + ".direct-system" : service; }
    void seed(const std::string& key, const Bytes& data)
    {
        KeychainItem item;
        item.attributes.service = itemService();
        item.attributes.account = key;
        // Application items carry the shared access group; in the extension they have none.
        if (!inExtension())
            item.attributes.accessGroup = sharedKeychainAccessGroup;
        item.data = data;
        fixture.keychain->insert(item);
    }

    KeychainFixture fixture;
    KorvelCredentialStore store{service, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly};
};

TEST_P(CredentialStoreTest, readWriteDelete)
{
    EXPECT_FALSE(store.readString("missing"));
    EXPECT_FALSE(store.string("missing"));
    EXPECT_TRUE(store.remove("missing"));
    // Writing an empty value means deleting the key, and deleting an absent key is no error. The
    // later set with an empty value works the same way.
    store.writeString(std::nullopt, "missing");

    store.writeString(std::string("value-1"), "key");
    EXPECT_EQ(store.readString("key"), "value-1");
    EXPECT_TRUE(store.set(std::string("value-2"), "key"));
    EXPECT_EQ(store.string("key"), "value-2");
    // One item after two writes: the second replaced the value and did not add a duplicate.
    EXPECT_EQ(fixture.keychain->count(), 1u);
    EXPECT_TRUE(store.set(std::nullopt, "key"));
    EXPECT_FALSE(store.readString("key"));
    EXPECT_EQ(fixture.keychain->count(), 0u);
}

TEST_P(CredentialStoreTest, notUtf8)
{
    // The byte 0xff cannot occur in UTF-8, so this data never decodes. The extension reports such
    // an item as absent and the application throws; string() hides the difference by returning
    // empty in both.
    seed("bad", Bytes{0xff, 0xfe});
    if (inExtension()) {
        EXPECT_FALSE(store.readString("bad"));
    } else {
        try {
            store.readString("bad");
            FAIL();
        } catch (const E& e) {
            EXPECT_EQ(e.kind(), E::Case::invalidUTF8);
        }
    }
    EXPECT_FALSE(store.string("bad"));
}

TEST_P(CredentialStoreTest, keysAndRemoveAll)
{
    for (const char* key : {"prefix.a", "other", "prefix.b"})
        store.writeString(std::string("v"), key);
    auto keys = store.keys("prefix.");
    EXPECT_EQ(keys, (std::vector<std::string>{"prefix.a", "prefix.b"}));
    // An empty prefix matches every key.
    EXPECT_EQ(store.keys("").size(), 3u);
    store.removeAll("prefix.");
    EXPECT_EQ(store.keys(""), std::vector<std::string>{"other"});
}

TEST_P(CredentialStoreTest, failuresAreTypedOrSwallowed)
{
    // The fault is queued for two calls with no operation filter: the first is used up by
    // readString, the second by string().
    fixture.keychain->failNext(platform::keychainInteractionNotAllowed, {}, 2);
    // The extension lets the bare keychain status error through, while the application wraps the
    // status together with the name of the step, here "read".
    if (inExtension()) {
        EXPECT_THROW(store.readString("key"), KeychainStatusError);
    } else {
        try {
            store.readString("key");
            FAIL();
        } catch (const E& e) {
            EXPECT_EQ(e, E::keychainStatus("read", platform::keychainInteractionNotAllowed));
        }
    }
    EXPECT_FALSE(store.string("key"));
    fixture.keychain->failNext(platform::keychainIO, MemoryKeychain::CallFilter{MemoryKeychain::Operation::remove});
    // The key does not exist, and removing a missing key normally returns true, so false can only
    // come from the fault.
    EXPECT_FALSE(store.remove("key"));
}

INSTANTIATE_TEST_SUITE_P(BothDeliverables, CredentialStoreTest,
                         ::testing::Values(Location::application, Location::extension), credtest::locationName);

TEST(KorvelCredentialStore, applicationWritesSetAccessibility)
{
    KeychainFixture fixture;
    KorvelCredentialStore store(service, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    KeychainItem item;
    item.attributes.service = service;
    item.attributes.account = "key";
    item.attributes.accessGroup = sharedKeychainAccessGroup;
    // Deliberately different from the store's own setting: an update that replaced only the data
    // would leave this value in place.
    item.attributes.accessibility = platform::KeychainAccessibility::whenUnlocked;
    item.data = bytesFromString("old");
    fixture.keychain->insert(item);
    store.writeString(std::string("new"), "key");
    auto items = fixture.keychain->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].attributes.accessibility, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(stringFromBytes(*items[0].data), "new");

    // No item exists for "fresh", so the write has to reach the add, where the fault is waiting.
    fixture.keychain->failNext(platform::keychainIO, MemoryKeychain::CallFilter{MemoryKeychain::Operation::add});
    try {
        store.writeString(std::string("x"), "fresh");
        FAIL();
    } catch (const E& e) {
        EXPECT_EQ(e, E::keychainStatus("add", platform::keychainIO));
    }
}

TEST(KorvelCredentialStore, removeAllVerifiesTheDeletion)
{
    KeychainFixture fixture;
    KorvelCredentialStore store(service, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    store.writeString(std::string("v"), "p.a");
    // The keychain claims success but keeps the item, so the status alone cannot reveal the
    // problem; only looking again after the deletion can.
    fixture.keychain->failNext(platform::keychainSuccess,
                               MemoryKeychain::CallFilter{MemoryKeychain::Operation::remove});
    try {
        store.removeAll("p.");
        FAIL();
    } catch (const E& e) {
        EXPECT_EQ(e.kind(), E::Case::keychainVerificationFailed);
    }
}

TEST(KorvelCredentialStore, asyncForms)
{
    KeychainFixture fixture;
    KorvelCredentialStore store(service, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    runUntilDone(store.writeStringAsync(std::string("v"), "k"));
    EXPECT_EQ(runUntilDone(store.readStringAsync("k")), "v");
    EXPECT_TRUE(runUntilDone(store.removeAsync("k")));
    EXPECT_FALSE(runUntilDone(store.stringAsync("k")));
    // The same kind of fault is queued twice: the throwing form passes it on through the task, the
    // other form turns it into false.
    fixture.keychain->failNext(platform::keychainIO);
    EXPECT_THROW(runUntilDone(store.readStringAsync("k")), E);
    fixture.keychain->failNext(platform::keychainIO);
    EXPECT_FALSE(runUntilDone(store.setAsync(std::string("v"), "k")));
}

class LegacyFileItemsTest : public ::testing::Test {
protected:
    // An empty group plants an item outside the shared access group.
    void seedLegacy(const std::string& account, const std::string& value, std::optional<std::string> group)
    {
        KeychainItem item;
        item.attributes.service = service;
        item.attributes.account = account;
        item.attributes.accessGroup = std::move(group);
        item.data = bytesFromString(value);
        fixture.legacy->insert(item);
    }
    KeychainFixture fixture;
    KorvelCredentialStore store{service, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly};
};

TEST_F(LegacyFileItemsTest, readsWithAndWithoutTheGroup)
{
    seedLegacy("a", "1", std::string(sharedKeychainAccessGroup));
    seedLegacy("b", "2", std::nullopt);
    seedLegacy("unrequested", "x", std::nullopt);
    auto maps = store.readLegacyFileItems(std::vector<std::string>{"a", "b"});
    // The first map holds what was found with the access group, the second what was found without
    // it. The second is the wider search, which is why "a" appears in both.
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0], (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(maps[1], (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    // Listing may come across the unrequested account, but no direct read and no call that returns
    // data may ask for it by name.
    for (const auto& call : fixture.legacy->calls()) {
        if (call.operation == MemoryKeychain::Operation::copyData || call.withData) {
            EXPECT_NE(call.query.account, "unrequested");
        }
    }
}

TEST_F(LegacyFileItemsTest, twoDifferentValuesForOneKeyConflict)
{
    seedLegacy("a", "1", std::string(sharedKeychainAccessGroup));
    seedLegacy("a", "1", std::nullopt);
    // The same key inside and outside the group is accepted as long as both values agree.
    EXPECT_EQ(store.readLegacyFileItems(std::set<std::string>{"a"}, false).at("a"), "1");
    seedLegacy("b", "1", std::string(sharedKeychainAccessGroup));
    seedLegacy("b", "2", std::nullopt);
    // Here "b" is "1" with the group and "2" without it. The store does not pick one, and the
    // whole result becomes an error even though "a" agrees. The Result form returns that error as
    // a value instead of throwing it.
    auto result = store.readLegacyFileItemsResult({"a", "b"});
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind(), E::Case::keychainVerificationFailed);
}

TEST_F(LegacyFileItemsTest, deleteVerifies)
{
    seedLegacy("a", "1", std::string(sharedKeychainAccessGroup));
    seedLegacy("b", "2", std::nullopt);
    EXPECT_TRUE(store.deleteLegacyFileItems({"a", "b"}));
    EXPECT_EQ(fixture.legacy->count(), 0u);
    fixture.legacy->failNext(platform::keychainIO, MemoryKeychain::CallFilter{MemoryKeychain::Operation::remove});
    // Nothing is left to delete, yet the removal still goes to the keychain and meets the fault,
    // which is reported under the name of the step.
    auto result = store.deleteLegacyFileItemsResult({"a"});
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, E::keychainStatus("legacy-file-delete", platform::keychainIO));
}

// ---- Bounded legacy operation ----

class BoundedOperationTest : public ManualClocksTest {
protected:
    // The worker state is static and shared by all tests, so a worker still running here would
    // make the next run fail as busy.
    ~BoundedOperationTest() override
    {
        // Leave no worker behind for the next test.
        runEventLoopUntil([] { return !BoundedLegacyCredentialOperation::workerActive(); });
    }
    using Result = CredentialStoreResult<int>;
};

TEST_F(BoundedOperationTest, immediateResultRetiresTheTimer)
{
    // A baseline is compared instead of zero, since the counter belongs to the process and not to
    // this test.
    auto before = BoundedLegacyCredentialOperation::scheduledTimers();
    int value = runUntilDone(BoundedLegacyCredentialOperation::run<int>(
        std::chrono::seconds(2), [] { return Result::success(7); }, {}, &clocks()));
    EXPECT_EQ(value, 7);
    // The operation ended before its limit of 2 seconds, so its timer must be withdrawn and not
    // left waiting to fire.
    EXPECT_EQ(BoundedLegacyCredentialOperation::scheduledTimers(), before);
    // The caller can have its value before the worker counts as finished. The next run would then
    // be refused as busy, hence the wait.
    runEventLoopUntil([] { return !BoundedLegacyCredentialOperation::workerActive(); });
    EXPECT_FALSE(BoundedLegacyCredentialOperation::workerActive());

    EXPECT_THROW(runUntilDone(BoundedLegacyCredentialOperation::run<int>(
                     std::chrono::seconds(2), [] { return Result::failure(E(E::Case::invalidUTF8)); }, {}, &clocks())),
                 E);
}

TEST_F(BoundedOperationTest, blockedOperationTimesOutAndKeepsOthersOutUntilItEnds)
{
    // Held by shared pointer because the worker can outlive the caller's wait, which ends at the
    // timeout while the lambda is still looping.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto first = BoundedLegacyCredentialOperation::run<int>(
        std::chrono::seconds(2),
        [gate] {
            while (!gate->load())
                std::this_thread::yield();
            return Result::success(1);
        },
        {}, &clocks());
    // The limit is 2000 milliseconds: at 1999 the caller is still waiting, and one more
    // millisecond ends the wait.
    clocks().advance(std::chrono::milliseconds(1999));
    EXPECT_FALSE(first.isReady());
    clocks().advance(std::chrono::milliseconds(1));
    try {
        runUntilDone(first);
        FAIL();
    } catch (const E& e) {
        EXPECT_EQ(e.kind(), E::Case::legacyOperationTimedOut);
    }
    try {
        // The timed-out worker is still looping on the gate and occupies the only slot. The new
        // run is refused, not queued, without the clock having to move.
        runUntilDone(BoundedLegacyCredentialOperation::run<int>(
            std::chrono::seconds(2), [] { return Result::success(2); }, {}, &clocks()));
        FAIL();
    } catch (const E& e) {
        EXPECT_EQ(e.kind(), E::Case::legacyOperationBusy);
    }
    // Only the real end of the worker frees the slot. Its late result 1 reaches nobody, since the
    // first caller already got the timeout, and the next run returns its own 3.
    gate->store(true);
    runEventLoopUntil([] { return !BoundedLegacyCredentialOperation::workerActive(); });
    EXPECT_EQ(runUntilDone(BoundedLegacyCredentialOperation::run<int>(
                  std::chrono::seconds(2), [] { return Result::success(3); }, {}, &clocks())),
              3);
    EXPECT_GE(BoundedLegacyCredentialOperation::scheduledTimers(), 0);
}

TEST_F(BoundedOperationTest, cancellationResumesTheCallerWhileTheWorkerRunsOn)
{
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto ran = std::make_shared<std::atomic<int>>(0);
    CancellationToken token;
    auto task = BoundedLegacyCredentialOperation::run<int>(
        std::chrono::seconds(2),
        [gate, ran] {
            while (!gate->load())
                std::this_thread::yield();
            ++*ran;
            return Result::success(1);
        },
        token, &clocks());
    token.cancel();
    try {
        runUntilDone(task);
        FAIL();
    } catch (const E& e) {
        EXPECT_EQ(e.kind(), E::Case::legacyOperationCancelled);
    }
    // The gate is still closed, so the worker cannot have finished and this check does not depend
    // on timing.
    EXPECT_TRUE(BoundedLegacyCredentialOperation::workerActive());
    gate->store(true);
    // Waiting for the worker comes before reading the counter, which is raised only after the gate
    // opens.
    runEventLoopUntil([] { return !BoundedLegacyCredentialOperation::workerActive(); });
    EXPECT_EQ(ran->load(), 1);
}

TEST_F(BoundedOperationTest, alreadyCancelledRunStillRunsTheOperationOnce)
{
    auto ran = std::make_shared<std::atomic<int>>(0);
    CancellationToken token;
    token.cancel();
    // The caller gets an error although the operation itself would succeed. Cancelling gives up
    // the wait, not the work, so the counter still reaches 1.
    EXPECT_THROW(runUntilDone(BoundedLegacyCredentialOperation::run<int>(
                     std::chrono::seconds(2),
                     [ran] {
                         ++*ran;
                         return Result::success(1);
                     },
                     token, &clocks())),
                 E);
    runEventLoopUntil([] { return !BoundedLegacyCredentialOperation::workerActive(); });
    EXPECT_EQ(ran->load(), 1);
}

TEST_F(BoundedOperationTest, blockedLegacyKeychainCallIsBounded)
{
    KeychainFixture fixture;
    KorvelCredentialStore store(service, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    auto gate = fixture.legacy->blockNext();
    // The store is captured by copy, so the worker does not refer to the local variable.
    auto task = BoundedLegacyCredentialOperation::run<std::vector<std::map<std::string, std::string>>>(
        std::chrono::seconds(2), [store] { return store.readLegacyFileItemsResult({"a"}); }, {}, &clocks());
    // The clock may move only once the worker is inside the keychain call; otherwise the timeout
    // could come first and the test would not cover a blocked call.
    gate->waitUntilEntered();
    clocks().advance(std::chrono::seconds(2));
    EXPECT_THROW(runUntilDone(task), E);
    // Release and wait must happen in the test body: its local keychain fixture is destroyed
    // before the test class's destructor runs, so waiting only there would be too late for a
    // worker still using it.
    gate->release();
    runEventLoopUntil([] { return !BoundedLegacyCredentialOperation::workerActive(); });
}

} // namespace
} // namespace korvel_credential_store_tests
} // namespace korvel
