#include "tests/app/store/StoreTestSupport.h"

#include "shared/credentials/CredentialRestore.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"

namespace korvel::test {
namespace {

using L = LocalAccountStateError;
using Op = platform::MemoryKeychain::Operation;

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

PersistedAccountDeletionJournal deletionJournal()
{
    PersistedAccountDeletionJournal journal;
    journal.id = UUID::random();
    journal.generation = 1;
    journal.phase = PersistedAccountDeletionJournal::Phase::deletedAccountCleanupPending;
    journal.deletedAccountId = "kvl_OLD";
    return journal;
}

class CredentialCommitTest : public StoreTest {
protected:
    PersistedCredentialBundle bundleAt(std::uint64_t generation, PersistedCredentialSnapshot snapshot)
    {
        PersistedCredentialBundle bundle;
        bundle.generation = generation;
        bundle.snapshot = std::move(snapshot);
        return bundle;
    }
    bool commit(KorvelVPNStore& s, const PersistedCredentialBundle& bundle, std::uint64_t expected)
    {
        return runUntilDone(testAccess(s).credentials().commit(bundle, expected));
    }
    std::size_t writes() const
    {
        std::size_t n = 0;
        for (const auto& call : keychain->calls()) {
            if (call.operation == Op::add || call.operation == Op::update)
                ++n;
        }
        return n;
    }
};

// The store refuses, without writing, a bundle that breaks the rules or skips a generation.
TEST_F(CredentialCommitTest, CommitsOnlyTheNextValidGeneration)
{
    for (const auto& key : credentialrestore::legacyCredentialKeys()) {
        defaults->set(key, std::string("old"));
        credentialStore->set(std::string("old"), key);
    }
    defaults->set(preferences::credentialTransitionIncomplete.key, true);
    credentialStore->set(std::string("kept"), "korvelvpn.supportRequest.create.v1");

    auto invalid = accountSnapshot("kvl_A");
    invalid.appStoreAccountToken = "not-a-uuid";
    struct Case {
        const char* name;
        PersistedCredentialBundle bundle;
        std::uint64_t expected;
    };
    const Case refusals[] = {
        {"invalid snapshot", bundleAt(1, invalid), 0},
        {"same generation", bundleAt(0, accountSnapshot("kvl_A")), 0},
        {"skips one", bundleAt(2, accountSnapshot("kvl_A")), 0},
        {"no successor", bundleAt(0, accountSnapshot("kvl_A")), std::numeric_limits<std::uint64_t>::max()},
    };
    keychain->clearCalls();
    for (const auto& c : refusals) {
        EXPECT_FALSE(commit(*store, c.bundle, c.expected)) << c.name;
        EXPECT_EQ(writes(), 0u) << c.name;
        EXPECT_EQ(testAccess(*store).credentials().generation(), 0u) << c.name;
    }
    EXPECT_TRUE(defaults->object("korvelvpn.accountId"));

    EXPECT_TRUE(commit(*store, bundleAt(1, accountSnapshot("kvl_A")), 0));
    EXPECT_EQ(testAccess(*store).credentials().generation(), 1u);
    EXPECT_FALSE(store->accountId.get()) << "a commit publishes nothing";
    EXPECT_EQ(storedBundle()->snapshot.accountId, "kvl_A");
    for (const auto& key : credentialrestore::legacyCredentialKeys()) {
        EXPECT_FALSE(defaults->object(key)) << key;
        EXPECT_FALSE(credentialStore->string(key)) << key;
    }
    EXPECT_FALSE(defaults->object(preferences::credentialTransitionIncomplete.key));
    EXPECT_EQ(credentialStore->string("korvelvpn.supportRequest.create.v1"), "kept");

    // A second writer that read the same generation loses, and keeps its own.
    auto other = makeStore();
    EXPECT_FALSE(commit(*other, bundleAt(1, accountSnapshot("kvl_B")), 0));
    EXPECT_EQ(testAccess(*other).credentials().generation(), 0u);
    EXPECT_EQ(storedBundle()->snapshot.accountId, "kvl_A");

    // A failing keychain write refuses too.
    keychain->failNext(platform::keychainIO, {Op::update});
    EXPECT_FALSE(commit(*store, bundleAt(2, accountSnapshot("kvl_A")), 1));
    EXPECT_EQ(testAccess(*store).credentials().generation(), 1u);
}

// The commit of a created account (shared with the account flows) against the real store.
TEST_F(CredentialCommitTest, CreatedAccountCommitsUnderItsLease)
{
    PersistedCredentialBundle start;
    start.generation = 1;
    start.snapshot.deviceFingerprint = "FP";
    start.accountDeletionJournal = deletionJournal();
    ASSERT_TRUE(commit(*store, start, 0));
    testAccess(*store).credentials().apply(start);

    auto binding = AccountCreationBinding::make("en", std::nullopt);
    auto& coordinator = testAccess(*store).credentials().commercialOperationCoordinator();
    auto lease = *coordinator.tryBegin(CommercialOperationKind::accountBootstrap, std::nullopt);
    runUntilDone(commitCreatedAccount(testAccess(*store).credentials(), binding, lease));
    EXPECT_EQ(testAccess(*store).credentials().generation(), 2u);
    EXPECT_EQ(store->accountId.get(), binding.accountId);
    EXPECT_FALSE(store->deviceId.get());
    EXPECT_EQ(testAccess(*store).credentials().recoveryKitState(), RecoveryKitPersistenceState::pending);
    EXPECT_EQ(testAccess(*store).credentials().deviceFingerprint(), "FP");
    EXPECT_EQ(storedBundle()->accountDeletionJournal, start.accountDeletionJournal);

    coordinator.finish(lease);
    auto other = coordinator.tryBegin(CommercialOperationKind::accountRestore, std::nullopt);
    auto again = AccountCreationBinding::make("en", std::nullopt);
    try {
        runUntilDone(commitCreatedAccount(testAccess(*store).credentials(), again, lease));
        FAIL() << "a superseded lease commits nothing";
    } catch (const L& e) {
        EXPECT_EQ(e.kind(), L::Case::accountChangedDuringOperation);
    }
    EXPECT_EQ(store->accountId.get(), binding.accountId);
    EXPECT_EQ(testAccess(*store).credentials().generation(), 2u);
    coordinator.finish(*other);
}

TEST_F(CredentialCommitTest, ApplyingASnapshotResetsOnlyOnAnAccountChange)
{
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
    ASSERT_TRUE(testAccess(*store).supportCreateIdempotencyState().pending);
    EXPECT_FALSE(runUntilDone(store->exits().claimDedicatedIP(
        VPNRegion(VPNRegionCode::london, "London", "GB", NodeStatus::healthy, 9, 1, 1))));
    ASSERT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::claimFailed);
    testAccess(*store).credentials().applySnapshot(accountSnapshot("kvl_A", false));
    EXPECT_EQ(store->supportTicketMessage.get(), sent);
    EXPECT_TRUE(testAccess(*store).supportCreateIdempotencyState().pending);
    EXPECT_TRUE(store->dedicatedIPNotice.get());
    EXPECT_FALSE(store->deviceId.get());

    testAccess(*store).credentials().applySnapshot(accountSnapshot("kvl_B"));
    EXPECT_FALSE(store->supportTicketMessage.get());
    EXPECT_FALSE(testAccess(*store).supportCreateIdempotencyState().pending);
    EXPECT_FALSE(store->dedicatedIPNotice.get());
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    EXPECT_FALSE(defaults->object(preferences::selectedEgressMode.key));
    EXPECT_FALSE(defaults->object(preferences::selectedPrivateIPAccount.key));

    EXPECT_FALSE(runUntilDone(store->support().open("ticket-404x")));
    ASSERT_TRUE(store->supportThreadMessage.get());
    testAccess(*store).credentials().applySnapshot(PersistedCredentialSnapshot{});
    EXPECT_FALSE(store->supportThreadMessage.get()) << "signing out is an account change";
    EXPECT_FALSE(store->accountId.get());
}

TEST_F(CredentialCommitTest, ApplyingABundle)
{
    PersistedCredentialBundle same;
    same.snapshot = accountSnapshot("kvl_A");
    testAccess(*store).credentials().apply(same);
    auto id = testAccess(*store).privateIPRefreshId();
    testAccess(*store).credentials().apply(same);
    EXPECT_EQ(testAccess(*store).privateIPRefreshId(), id) << "the same generation keeps refreshes in flight";
    same.generation = 3;
    service.hold("POST", "/v1/private-ip/status");
    auto refreshing = store->exits().refreshPrivateIPStatus();
    ASSERT_TRUE(runEventLoopUntil([&] { return !service.requests("POST", "/v1/private-ip/status").empty(); }));
    ASSERT_TRUE(store->isPrivateIPLoading.get());
    testAccess(*store).credentials().apply(same);
    EXPECT_NE(testAccess(*store).privateIPRefreshId(), id);
    EXPECT_FALSE(store->isPrivateIPLoading.get());
    service.releaseHeld();
    runUntilDone(refreshing);
    EXPECT_FALSE(store->isPrivateIPLoading.get());
    EXPECT_EQ(testAccess(*store).credentials().generation(), 3u);

    auto withJournal = same;
    withJournal.accountDeletionJournal = deletionJournal();
    testAccess(*store).accountDeletionState() = AccountDeletionState::deleting;
    testAccess(*store).credentials().apply(withJournal);
    EXPECT_EQ(store->accountDeletionState.get(), AccountDeletionState::deleting);
    testAccess(*store).accountDeletionState() = AccountDeletionState::idle;
    testAccess(*store).credentials().apply(withJournal);
    EXPECT_EQ(store->accountDeletionState.get(), AccountDeletionState::completedNeedsAttention);
    EXPECT_TRUE(store->hasPendingAccountDeletion());
}

TEST_F(CredentialCommitTest, ReplacementAccountAndDeletionJournal)
{
    PersistedCredentialBundle start;
    start.generation = 1;
    start.snapshot = accountSnapshot("kvl_A");
    start.accountDeletionJournal = deletionJournal();
    ASSERT_TRUE(commit(*store, start, 0));
    testAccess(*store).credentials().apply(start);
    testAccess(*store).entitlement() = Entitlement::decode(FakeAccountService::entitlementJson("kvl_A"));
    store->accountSwitch().showContinuityMessage(std::string("kit"));

    auto& coordinator = testAccess(*store).credentials().commercialOperationCoordinator();
    auto lease = *coordinator.tryBegin(CommercialOperationKind::accountDeletion, std::nullopt);
    auto stale = lease;
    stale.generation += 100;
    EXPECT_FALSE(runUntilDone(testAccess(*store).clearDeletedAccountCredentials(stale)));
    EXPECT_EQ(testAccess(*store).credentials().generation(), 1u);

    ASSERT_TRUE(runUntilDone(testAccess(*store).clearDeletedAccountCredentials(lease)));
    auto stored = storedBundle();
    EXPECT_EQ(stored->snapshot, PersistedCredentialSnapshot{});
    EXPECT_EQ(stored->accountDeletionJournal, start.accountDeletionJournal);
    EXPECT_FALSE(store->accountId.get());
    EXPECT_FALSE(store->entitlement.get());
    EXPECT_FALSE(store->accountContinuityMessage.get());
    EXPECT_FALSE(testAccess(*store).credentials().deviceFingerprint());

    runUntilDone(testAccess(*store).credentials().renewDeviceFingerprint(lease));
    auto first = testAccess(*store).credentials().deviceFingerprint();
    runUntilDone(testAccess(*store).credentials().renewDeviceFingerprint(lease));
    auto second = testAccess(*store).credentials().deviceFingerprint();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->size(), 36u);
    EXPECT_EQ(testAccess(*store).credentials().generation(), 4u);
    EXPECT_EQ(storedBundle()->snapshot.deviceFingerprint, second);
    coordinator.finish(lease);
    try {
        runUntilDone(testAccess(*store).credentials().renewDeviceFingerprint(lease));
        FAIL();
    } catch (const L& e) {
        EXPECT_EQ(e.kind(), L::Case::accountChangedDuringOperation);
    }
}

TEST_F(CredentialCommitTest, AccountScopedResetKeepsEntitlementAndStatus)
{
    store->catalogue().apply({VPNRegion(VPNRegionCode::london, "London", "GB", NodeStatus::healthy, 9, 1, 1)});
    ASSERT_EQ(store->selectedRegion.get().id, VPNRegionCode::london);
    ASSERT_EQ(store->regionCatalogState.get(), RegionCatalogState::available);
    testAccess(*store).clientRelease() = ClientRelease::decode(FakeAccountService::releaseJson());
    testAccess(*store).entitlement() = Entitlement::decode(FakeAccountService::entitlementJson("kvl_A"));
    testAccess(*store).serviceStatus() = AccountServiceStatus::decode(FakeAccountService::serviceStatusJson("kvl_A"));
    testAccess(*store).isAccountSetupDeferred() = true;
    testAccess(*store).diagnosticsMessage() = std::string("sent");
    testAccess(*store).resetAccountScopedState();
    EXPECT_EQ(store->regions.get(), RegionCatalogue::fallbackRegions());
    EXPECT_EQ(store->selectedRegion.get(), RegionCatalogue::fallbackRegions()[0]);
    EXPECT_EQ(store->regionCatalogState.get(), RegionCatalogState::unknown);
    EXPECT_FALSE(store->clientRelease.get());
    EXPECT_FALSE(store->isAccountSetupDeferred.get());
    EXPECT_FALSE(store->diagnosticsMessage.get());
    EXPECT_TRUE(store->entitlement.get());
    EXPECT_TRUE(store->serviceStatus.get());
}

TEST_F(CredentialCommitTest, LegacyItemRemoval)
{
    EXPECT_TRUE(runUntilDone(credentialrestore::removeLegacyKeychainCredentials(*credentialStore)));

    credentialStore->set(std::string("bundle"), PersistedCredentialBundle::storageKey);
    credentialStore->set(std::string("x"), "korvelvpn.deviceId");
    keychain->failNext(platform::keychainIO, {Op::remove, std::nullopt, std::string("korvelvpn.deviceId")});
    keychain->clearCalls();
    EXPECT_FALSE(runUntilDone(credentialrestore::removeLegacyKeychainCredentials(*credentialStore)));
    std::size_t reads = 0;
    for (const auto& call : keychain->calls()) {
        if (call.operation == Op::copyData)
            ++reads;
    }
    EXPECT_EQ(reads, 7u) << "every key is read back even after a failure";
    EXPECT_EQ(credentialStore->string(PersistedCredentialBundle::storageKey), "bundle");

    EXPECT_TRUE(runUntilDone(credentialrestore::removeLegacyKeychainCredentials(*credentialStore)));
    credentialStore->set(std::string("y"), "korvelvpn.sessionToken");
    keychain->failNext(platform::keychainIO, {Op::remove});
    EXPECT_FALSE(runUntilDone(credentialrestore::removeLegacyKeychainCredentials(*credentialStore)))
        << "a failed removal counts even when a later pass cleared it";
}

} // namespace
} // namespace korvel::test
