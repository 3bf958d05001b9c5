/*
 * Tests functions that read, write, list and delete items in the system keychain under a service
 * name to which they add a suffix. Two in-memory keychains are installed for each test, so a call
 * that lands in the wrong one shows up in its item count. The log of the system keychain pins the
 * order of operations, and queued faults make chosen operations fail. Failures are compared
 * through the status carried by the thrown KeychainStatusError.
 */
#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/tunnel/DirectSystemKeychain.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace direct_system_keychain_tests {
namespace {

using platform::KeychainItem;
using platform::KeychainStores;
using platform::MemoryKeychain;
using Op = MemoryKeychain::Operation;

const std::string service = "com.korvel.vpn.credentials";
// The functions under test take the plain service and derive this name themselves; the tests use
// it to seed and inspect items. It is built from service and must stay below it, because these
// objects are initialized in order of definition.
const std::string itemService = service + ".direct-system";

// The system store and, apart from it, the process's data-protection store, which these items never reach.
class DirectSystemKeychainTest : public ::testing::Test {
protected:
    DirectSystemKeychainTest()
    {
        KeychainStores::setDataProtection(user);
        KeychainStores::setSystem(system);
    }
    // The keychains are installed through static calls, so without the reset they would stay in
    // place after this test.
    ~DirectSystemKeychainTest() override { KeychainStores::reset(); }

    // Inserts straight into the system keychain, bypassing the write function, so a test can plant
    // items under another service or with an empty account.
    void seed(const std::string& account, const Bytes& data, const std::string& itemServiceName = itemService)
    {
        KeychainItem item;
        item.attributes.service = itemServiceName;
        item.attributes.account = account;
        item.data = data;
        system->insert(item);
    }
    std::vector<Op> operations() const
    {
        std::vector<Op> ops;
        for (const auto& call : system->calls())
            ops.push_back(call.operation);
        return ops;
    }

    std::shared_ptr<MemoryKeychain> user = std::make_shared<MemoryKeychain>();
    std::shared_ptr<MemoryKeychain> system = std::make_shared<MemoryKeychain>();
};

// An empty result means that f returned normally, so a comparison with an expected status fails
// then too. Exceptions of other types are not caught and fail the test.
std::optional<platform::KeychainStatus> statusOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const KeychainStatusError& e) {
        return e.code();
    }
    return std::nullopt;
}

TEST_F(DirectSystemKeychainTest, WritesAddThenUpdateAndReadBackUnderTheSuffixedService)
{
    EXPECT_EQ(readDirectSystemKeychainItem(service, "key"), std::nullopt) << "never written";

    // Drops the read above from the log, leaving only the operations of the write.
    system->clearCalls();
    writeDirectSystemKeychainItem(Bytes{1, 2}, service, "key");
    // A write tries an update first, adds when there is no item to update, and then reads the data
    // back. The add is therefore the call at index 1 below.
    EXPECT_EQ(operations(), (std::vector<Op>{Op::update, Op::add, Op::copyData}));
    const auto added = system->calls()[1];
    EXPECT_EQ(added.query.service, itemService) << "the suffix is appended once, to the plain service";
    EXPECT_EQ(added.query.account, "key");
    EXPECT_EQ(added.query.accessGroup, std::nullopt);
    EXPECT_EQ(system->storedData(itemService, "key"), (Bytes{1, 2}));

    system->clearCalls();
    writeDirectSystemKeychainItem(Bytes{1, 2}, service, "key");
    EXPECT_EQ(operations(), (std::vector<Op>{Op::update, Op::copyData})) << "the same bytes again: an update";
    EXPECT_EQ(readDirectSystemKeychainItem(service, "key"), (Bytes{1, 2}));
    EXPECT_EQ(system->count(), 1u);
    EXPECT_EQ(user->count(), 0u) << "nothing reaches the process's own store";
}

TEST_F(DirectSystemKeychainTest, ListsAccountsOfTheServiceOnly)
{
    EXPECT_TRUE(directSystemKeychainAccounts(service).empty());
    seed("revoke-1", Bytes{1});
    EXPECT_EQ(directSystemKeychainAccounts(service), (std::vector<std::string>{"revoke-1"}));
    seed("", Bytes{2});
    // The service must match as a whole: neither the plain service nor a foreign one ending in the
    // same suffix may contribute accounts.
    seed("other", Bytes{3}, service); // the application's service, without the suffix
    seed("foreign", Bytes{4}, "com.other.direct-system");
    seed("active", Bytes{5});
    system->reverseCopyAll();
    EXPECT_EQ(directSystemKeychainAccounts(service), (std::vector<std::string>{"active", "revoke-1"}))
        << "accounts in the store's order, an item without an account left out";
}

TEST_F(DirectSystemKeychainTest, DeletionTreatsAMissingItemAsDeleted)
{
    seed("a", Bytes{1});
    seed("b", Bytes{2});
    deleteDirectSystemKeychainItems(service, "a");
    EXPECT_EQ(readDirectSystemKeychainItem(service, "a"), std::nullopt);
    deleteDirectSystemKeychainItems(service, "a");
    // Without an account the deletion covers the whole service, here the remaining item b.
    deleteDirectSystemKeychainItems(service, std::nullopt);
    EXPECT_EQ(system->count(), 0u);
    // Only a missing item is forgiven; a refusal by the keychain still reaches the caller.
    system->failNext(platform::keychainInteractionNotAllowed);
    EXPECT_EQ(statusOf([] { deleteDirectSystemKeychainItems(service, "a"); }), platform::keychainInteractionNotAllowed);
}

// Every failing keychain status reaches the caller as that status; a write whose read-back is missing or
// different is not confirmed.
TEST_F(DirectSystemKeychainTest, FailuresCarryTheirStatus)
{
    const auto denied = platform::keychainInteractionNotAllowed;
    // One failure case: whether an item exists beforehand, the fault to queue, the call to make
    // and the status it must end in. For a write, seeded picks the path: with an item the update
    // applies, without one the write goes on to add.
    struct Row {
        const char* name;
        bool seeded;
        std::function<void(MemoryKeychain&)> fault;
        std::function<void()> call;
        platform::KeychainStatus status;
    };
    const auto write = [] { writeDirectSystemKeychainItem(Bytes{7}, service, "key"); };
    // Each fault names its operation, so in a write a fault on copyData lets the update pass and
    // strikes the read-back. There, a missing item or bytes other than the 7 just written end in
    // keychainDecode, while a refused read-back keeps its own status.
    const Row rows[] = {
        {"read", true, [&](auto& k) { k.failNext(denied, {Op::copyData}); },
         [] { readDirectSystemKeychainItem(service, "key"); }, denied},
        {"list", true, [&](auto& k) { k.failNext(denied, {Op::copyAll}); },
         [] { directSystemKeychainAccounts(service); }, denied},
        {"update", true, [&](auto& k) { k.failNext(denied, {Op::update}); }, write, denied},
        {"add", false, [&](auto& k) { k.failNext(platform::keychainIO, {Op::add}); }, write, platform::keychainIO},
        {"read-back fails", true, [&](auto& k) { k.failNext(denied, {Op::copyData}); }, write, denied},
        {"read-back missing", true, [&](auto& k) { k.failNext(platform::keychainItemNotFound, {Op::copyData}); }, write,
         platform::keychainDecode},
        {"read-back differs", true, [&](auto& k) { k.corruptNextRead(Bytes{8}, {Op::copyData}); }, write,
         platform::keychainDecode},
    };
    for (const auto& row : rows) {
        // Faults go first, since one left over from the previous row could hit the clean-up. The
        // deletion then gives every row an empty service to start from.
        system->clearFaults();
        deleteDirectSystemKeychainItems(service, std::nullopt);
        if (row.seeded)
            seed("key", Bytes{6});
        // Queued after the clean-up and the seeding, so that the call under test is the one to
        // meet it.
        row.fault(*system);
        EXPECT_EQ(statusOf(row.call), row.status) << row.name;
    }
}

TEST_F(DirectSystemKeychainTest, AnUnavailableSystemStoreFailsEveryCall)
{
    seed("key", Bytes{1});
    // The in-memory object stays reachable through system, which lets the last checks show that
    // the seeded item is unchanged.
    KeychainStores::setSystemUnavailable(platform::keychainNoDefaultKeychain);
    // Building a query is included because that step alone already reports the unavailable store.
    const std::function<void()> calls[] = {
        [] { directSystemKeychainQuery(service, "key"); },
        [] { readDirectSystemKeychainItem(service, "key"); },
        [] { writeDirectSystemKeychainItem(Bytes{2}, service, "key"); },
        [] { directSystemKeychainAccounts(service); },
        [] { deleteDirectSystemKeychainItems(service, "key"); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(statusOf(call), platform::keychainNoDefaultKeychain);
    EXPECT_EQ(system->storedData(itemService, "key"), (Bytes{1}));
    EXPECT_EQ(user->count(), 0u) << "no fall-back to the process's own store";
}

} // namespace
} // namespace direct_system_keychain_tests
} // namespace korvel
