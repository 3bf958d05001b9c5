/*
 * Drives the store's credential layer by handing it snapshots and bundles directly, then reading
 * what the store still shows, what it sends next and what is left in the preferences. The first
 * test varies the account between snapshots, the second varies the bundle's generation and its
 * deletion journal, and the third removes old keychain items while the in-memory keychain fails on
 * request. State builds up within a test, since one store is reused from step to step, so moving a
 * step changes what the later checks prove.
 */
#include "tests/app/store/StoreTestSupport.h"

#include "shared/credentials/CredentialRestore.h"
#include "tests/app/store/StorePartFakes.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"

namespace korvel::test {
namespace {

using Op = platform::MemoryKeychain::Operation;

// With withDevice false the device ID and session token stay unset while the account stays the
// same, which lets a test lose the device without changing account.
PersistedCredentialSnapshot accountSnapshot(const std::string& account, bool withDevice = true)
{
    PersistedCredentialSnapshot s;
    s.accountId = account;
    s.appStoreAccountToken = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    s.accountAccessToken = "kv_access";
    if (withDevice) {
        s.deviceId = "dev-1";
        s.sessionToken = "ks_" + std::string(43, 'a');
    }
    s.deviceFingerprint = "FP";
    s.recoveryKitState = RecoveryKitPersistenceState::confirmed;
    return s;
}

// The deleted account is kvl_OLD, which differs from the accounts in the snapshots, so the journal
// describes a cleanup that outlived its account.
PersistedAccountDeletionJournal deletionJournal()
{
    PersistedAccountDeletionJournal journal;
    journal.id = UUID::random();
    journal.generation = 1;
    journal.phase = PersistedAccountDeletionJournal::Phase::deletedAccountCleanupPending;
    journal.deletedAccountId = "kvl_OLD";
    return journal;
}

class CredentialCommitTest : public StoreTest {};

TEST_F(CredentialCommitTest, ApplyingASnapshotResetsOnlyOnAnAccountChange)
{
    ScopedManualClocks clocks;
    // Lists the idempotency keys of the recorded ticket requests in the order sent. The header is
    // dereferenced unchecked, so each recorded request must carry one.
    auto createKeys = [&] {
        std::vector<std::string> keys;
        for (const auto& request : service.requests("POST", "/v1/support/tickets"))
            keys.push_back(*request.header("Idempotency-Key"));
        return keys;
    };
    // Repeats the same subject and text as the first ticket, so a different key can't be explained
    // by different content. The create is expected to fail, and its key is still read from the
    // recorded request.
    auto createAgain = [&] {
        EXPECT_FALSE(runUntilDone(store->support().create("Disconnects", "It drops every hour.")));
        return createKeys().back();
    };
    // Both preferences are written before the snapshot is applied, because the stored mode belongs
    // to kvl_A and is restored by applying that account.
    defaults->set(preferences::selectedEgressMode.key, std::string("private_ip"));
    defaults->set(preferences::selectedPrivateIPAccount.key, std::string("kvl_A"));
    testAccess(*store).credentials().applySnapshot(accountSnapshot("kvl_A"));
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::privateIP) << "the choice survives a restart";
    EXPECT_TRUE(defaults->object(preferences::selectedEgressMode.key));
    EXPECT_TRUE(testAccess(*store).credentials().restored());

    // A ticket the service did not answer (its text shown, its key kept) and a refused claim's notice.
    service.enqueue("POST", "/v1/support/tickets", FakeAnswer::error(503, "unavailable", "Later."));
    EXPECT_FALSE(runUntilDone(store->support().create("Disconnects", "It drops every hour.")));
    const auto sent = store->supportTicketMessage.get();
    ASSERT_TRUE(sent);
    ASSERT_EQ(createKeys().size(), 1u);
    const auto firstKey = createKeys().front();
    EXPECT_FALSE(runUntilDone(store->exits().claimDedicatedIP(
        VPNRegion(VPNRegionCode::london, "London", "GB", NodeStatus::healthy, 9, 1, 1))));
    ASSERT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::claimFailed);
    // Same account, but no device. The device ID goes, while the ticket message and the notice
    // stay, so losing a device isn't treated as an account change.
    testAccess(*store).credentials().applySnapshot(accountSnapshot("kvl_A", false));
    EXPECT_EQ(store->supportTicketMessage.get(), sent);
    EXPECT_TRUE(store->dedicatedIPNotice.get());
    EXPECT_FALSE(store->deviceId.get());
    // Once the ticket's journal is stale only the key held in memory is sent again.
    clocks.clocks().advance(std::chrono::seconds(901));
    // Puts back the device ID and session that the previous snapshot removed, again without
    // changing the account.
    testAccess(*store).credentials().applySnapshot(accountSnapshot("kvl_A"));
    EXPECT_EQ(createAgain(), firstKey) << "the pending key stays with its account";

    // A different account clears the messages and the egress choice, both in the store and in the
    // stored preferences, so kvl_B can't inherit the private IP chosen under kvl_A.
    testAccess(*store).credentials().applySnapshot(accountSnapshot("kvl_B"));
    EXPECT_FALSE(store->supportTicketMessage.get());
    EXPECT_FALSE(store->dedicatedIPNotice.get());
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    EXPECT_FALSE(defaults->object(preferences::selectedEgressMode.key));
    EXPECT_FALSE(defaults->object(preferences::selectedPrivateIPAccount.key));
    // Going back to kvl_A does not bring its pending key back: the change to kvl_B already dropped
    // it, so the same ticket gets a new key.
    testAccess(*store).credentials().applySnapshot(accountSnapshot("kvl_A"));
    EXPECT_NE(createAgain(), firstKey) << "the account change forgot the pending key";
    testAccess(*store).credentials().applySnapshot(accountSnapshot("kvl_B"));

    EXPECT_FALSE(runUntilDone(store->support().open("ticket-404x")));
    ASSERT_TRUE(store->supportThreadMessage.get());
    // An empty snapshot has no account ID, so going from kvl_B to it counts as a change.
    testAccess(*store).credentials().applySnapshot(PersistedCredentialSnapshot{});
    EXPECT_FALSE(store->supportThreadMessage.get()) << "signing out is an account change";
    EXPECT_FALSE(store->accountId.get());
}

TEST_F(CredentialCommitTest, ApplyingABundle)
{
    PersistedCredentialBundle same;
    same.snapshot = accountSnapshot("kvl_A");
    testAccess(*store).credentials().apply(same);
    service.on("POST", "/v1/private-ip/status",
               FakeAnswer::json(200, FakeAccountService::privateIPStatusJson(true, "london").dump()));
    // A private-IP refresh held at the service while the bundle is applied again.
    const auto refreshAcross = [&](const PersistedCredentialBundle& applied) {
        store->exits().forgetAccount();
        service.hold("POST", "/v1/private-ip/status");
        // Counted before the refresh starts, so the wait below ends on this run's request and not
        // on one recorded by an earlier run.
        const auto asked = service.requests("POST", "/v1/private-ip/status").size();
        auto refreshing = store->exits().refreshPrivateIPStatus();
        EXPECT_TRUE(
            runEventLoopUntil([&] { return service.requests("POST", "/v1/private-ip/status").size() > asked; }));
        EXPECT_TRUE(store->isPrivateIPLoading.get());
        testAccess(*store).credentials().apply(applied);
        // Read before the held answer is released, because a finished refresh clears the flag too
        // and would hide what apply did to it.
        const bool loadingAfterApply = store->isPrivateIPLoading.get();
        service.releaseHeld();
        runUntilDone(refreshing);
        EXPECT_FALSE(store->isPrivateIPLoading.get());
        return loadingAfterApply;
    };
    EXPECT_TRUE(refreshAcross(same));
    EXPECT_TRUE(store->privateIPStatus.get()) << "the same generation keeps refreshes in flight";
    // Only the generation differs from the bundle applied before. That is enough to end the
    // loading state at once and to discard the answer that arrives later.
    same.generation = 3;
    EXPECT_FALSE(refreshAcross(same));
    EXPECT_FALSE(store->privateIPStatus.get()) << "another generation's refresh publishes nothing";
    EXPECT_EQ(testAccess(*store).credentials().generation(), 3u);

    // A journal applied while a deletion runs (its own first commit) leaves the state to the deletion; one applied
    // while idle (the next launch's read of it) asks for the retry.
    auto signedUp = makeStore();
    bootstrap(*signedUp);
    FakeDeletionTunnel tunnel;
    const auto deleting = std::string("/v1/accounts/").append(*signedUp->accountId.get());
    service.hold("DELETE", deleting);
    // The checks run while the DELETE is held at the service, the only window in which the
    // deletion has been recorded but not answered.
    whileHeld("DELETE", deleting, signedUp->deletion().deleteAccount(tunnel), [&] {
        EXPECT_TRUE(signedUp->hasPendingAccountDeletion());
        EXPECT_EQ(signedUp->accountDeletionState.get(), AccountDeletionState::deleting);
    });
    // The copy keeps generation 3 and the kvl_A snapshot and adds the journal. It goes to a new
    // store with no deletion running, so the state has to come from the journal itself.
    auto withJournal = same;
    withJournal.accountDeletionJournal = deletionJournal();
    auto relaunched = makeStore();
    testAccess(*relaunched).credentials().apply(withJournal);
    EXPECT_EQ(relaunched->accountDeletionState.get(), AccountDeletionState::completedNeedsAttention);
    EXPECT_TRUE(relaunched->hasPendingAccountDeletion());
}

TEST_F(CredentialCommitTest, LegacyItemRemoval)
{
    // With no old items stored there is nothing to remove, and that counts as success.
    EXPECT_TRUE(runUntilDone(credentialrestore::removeLegacyKeychainCredentials(*credentialStore)));

    // The current bundle sits beside one old item. It must survive the removal, since it holds the
    // credentials in use.
    credentialStore->set(std::string("bundle"), PersistedCredentialBundle::storageKey);
    credentialStore->set(std::string("x"), "korvelvpn.deviceId");
    keychain->failNext(platform::keychainIO, {Op::remove, std::nullopt, std::string("korvelvpn.deviceId")});
    // Cleared after the items are stored, so the calls counted below come from the removal alone.
    keychain->clearCalls();
    EXPECT_FALSE(runUntilDone(credentialrestore::removeLegacyKeychainCredentials(*credentialStore)));
    std::size_t reads = 0;
    for (const auto& call : keychain->calls()) {
        if (call.operation == Op::copyData)
            ++reads;
    }
    EXPECT_EQ(reads, 7u) << "every key is read back even after a failure";
    EXPECT_EQ(credentialStore->string(PersistedCredentialBundle::storageKey), "bundle");

    // The injected failure is used up, so this pass removes the device ID item left behind and
    // succeeds.
    EXPECT_TRUE(runUntilDone(credentialrestore::removeLegacyKeychainCredentials(*credentialStore)));
    credentialStore->set(std::string("y"), "korvelvpn.sessionToken");
    // No key is named here, so the first removal fails whichever item it concerns.
    keychain->failNext(platform::keychainIO, {Op::remove});
    EXPECT_FALSE(runUntilDone(credentialrestore::removeLegacyKeychainCredentials(*credentialStore)))
        << "a failed removal counts even when a later pass cleared it";
}

} // namespace
} // namespace korvel::test
