/*
 * Runs the lease journal store against an in-memory keychain, mostly once as the application and
 * once as the extension, which use different services, access groups and error types. The first
 * tests cover single slots, guarded writes and how failures come out. The staging tests follow a
 * lease on its way to revocation: the pending copy is written and verified, then the sources are
 * emptied, then a matching issuance is cleared. That order is what lets an interrupted run be
 * repeated without losing the lease.
 */
#include "tests/shared/credentials/CredentialsTestSupport.h"

#include "platform/crypto/Crypto.h"
#include "shared/tunnel/DirectSystemKeychain.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using credtest::completeRecord;
using credtest::KeychainFixture;
using credtest::Location;
using platform::KeychainItem;
using platform::MemoryKeychain;
using Record = TunnelLeaseJournalRecord;
using Slot = TunnelLeaseJournalSlot;
using E = TunnelLeaseJournalError;

// The extension's service only adds a suffix, yet it names a separate set of items, which the test
// on the other location relies on.
const std::string appService = "com.korvel.vpn.tunnel-lease-journal";
const std::string extService = appService + ".direct-system";

class LeaseJournalStoreTest : public ::testing::TestWithParam<Location> {
protected:
    // The wall clock is fixed because staging stamps updatedAt with the current time, and a test
    // compares it with exactly 1740900000.
    LeaseJournalStoreTest() : fixture(GetParam()) { clocks.clocks().setWallNow(Date::fromUnixSeconds(1740900000)); }

    bool inExtension() const { return GetParam() == Location::extension; }
    const std::string& service() const { return inExtension() ? extService : appService; }
    // Reads the keychain directly and not through the store, so a test can see what was really
    // written. Application items are looked up with the shared access group, extension items
    // without one.
    std::optional<Bytes> stored(const Slot& slot) const
    {
        return fixture.keychain->storedData(service(), slot.account(),
                                            inExtension() ? std::nullopt
                                                          : std::optional<std::string>(sharedKeychainAccessGroup));
    }
    // Plants raw bytes without the store's own checks, which is the way to get a version 2 record
    // or broken JSON into a slot. Service and group must match those of the current location, or
    // the store would not find the item.
    void seed(const Slot& slot, const Bytes& data)
    {
        KeychainItem item;
        item.attributes.service = service();
        item.attributes.account = slot.account();
        if (!inExtension())
            item.attributes.accessGroup = sharedKeychainAccessGroup;
        item.data = data;
        fixture.keychain->insert(item);
    }
    // Returns a copy in the phase that pendingRevocations() demands of each item it lists.
    static Record pending(const Record& r)
    {
        Record p = r;
        p.phase = TunnelLeaseJournalPhase::pendingRevoke;
        return p;
    }

    // Members are built in this order and destroyed in reverse, so the clock and the keychain are
    // in place for the whole life of the store.
    ScopedManualClocks clocks;
    KeychainFixture fixture;
    TunnelLeaseJournalStore store;
};

TEST_P(LeaseJournalStoreTest, loadSaveAndRemoveOneSlot)
{
    EXPECT_FALSE(store.load(Slot::active()));
    Record record = completeRecord();
    store.save(record, Slot::active());
    ASSERT_TRUE(stored(Slot::active()));
    EXPECT_EQ(*stored(Slot::active()), record.keychainData());
    // Full equality works because the fixture's updatedAt has no fraction; the stored form would
    // drop one.
    EXPECT_EQ(store.load(Slot::active()), record);

    record.phase = TunnelLeaseJournalPhase::active;
    store.save(record, Slot::active());
    EXPECT_EQ(store.load(Slot::active()), record);
    // The second save replaced the item; it did not add another.
    EXPECT_EQ(fixture.keychain->count(), 1u);

    store.remove(Slot::active());
    EXPECT_FALSE(store.load(Slot::active()));
    store.remove(Slot::active()); // empty slot
    store.removeAll();
}

TEST_P(LeaseJournalStoreTest, itemsOfTheOtherLocationAreNeitherReadNorChanged)
{
    Record record = completeRecord();
    store.save(record, Slot::active());
    // The store object stays the same, so it has to follow the change of location on its next call
    // and not hold on to the one it started with.
    KeychainFixture::setLocation(inExtension() ? Location::application : Location::extension);
    EXPECT_FALSE(store.load(Slot::active()));
    // Clears only what belongs to the other location; the load after switching back proves the
    // first item survived.
    store.removeAll();
    KeychainFixture::setLocation(GetParam());
    EXPECT_EQ(store.load(Slot::active()), record);
}

TEST_P(LeaseJournalStoreTest, refusesRecordsOfAnotherVersion)
{
    Record record = completeRecord();
    record.version = 0;
    EXPECT_THROW(store.save(record, Slot::active()), E);
    // The refusal comes before anything is written.
    EXPECT_EQ(fixture.keychain->count(), 0u);

    record.version = 2;
    // Seeded because save() would refuse version 2. Record::decode accepts it, so the
    // invalidRecord error on loading is the store's own decision.
    seed(Slot::failed(), record.keychainData());
    try {
        store.load(Slot::failed());
        FAIL();
    } catch (const E& e) {
        EXPECT_EQ(e.kind(), E::Case::invalidRecord);
    }
}

TEST_P(LeaseJournalStoreTest, undecodableItem)
{
    seed(Slot::issuance(), bytesFromString("{not json"));
    // The two locations report the same broken item differently: the extension lets the
    // DecodingError through, the application turns it into a journal error.
    if (inExtension()) {
        EXPECT_THROW(store.load(Slot::issuance()), DecodingError);
    } else {
        EXPECT_THROW(store.load(Slot::issuance()), E);
    }
}

TEST_P(LeaseJournalStoreTest, guardedWritesAndRemovals)
{
    Record record = completeRecord();
    // The third argument names the journal id expected in the slot. An empty slot does not match
    // it, so nothing is written.
    EXPECT_THROW(store.save(record, Slot::issuance(), record.journalId), E);
    EXPECT_FALSE(store.load(Slot::issuance()));

    store.save(record, Slot::issuance());
    Record replacement = completeRecord("3f2504e0-4f89-41d3-9a0c-0305e82c3399");
    store.save(replacement, Slot::issuance(), record.journalId);
    EXPECT_EQ(store.load(Slot::issuance()), replacement);
    // The slot now holds the id ending in 3399, so a caller still expecting 3301 is refused and
    // cannot overwrite the newer record.
    EXPECT_THROW(store.save(record, Slot::issuance(), record.journalId), E);

    // A guarded removal with the wrong id throws and leaves the item in place.
    EXPECT_THROW(store.remove(Slot::issuance(), record.journalId), E);
    EXPECT_TRUE(store.load(Slot::issuance()));
    store.remove(Slot::issuance(), replacement.journalId);
    EXPECT_FALSE(store.load(Slot::issuance()));
    // Unlike the guarded save, a guarded removal of an empty slot succeeds whatever id is given.
    store.remove(Slot::issuance(), "anything"); // empty slot
}

TEST_P(LeaseJournalStoreTest, pendingRevocationsAndSnapshot)
{
    EXPECT_TRUE(store.pendingRevocations().empty());
    EXPECT_TRUE(store.accountLifecycleSnapshot().isEmpty());

    Record a = pending(completeRecord("3f2504e0-4f89-41d3-9a0c-0305e82c3301", "tunnel-session-A"));
    Record b = pending(completeRecord("3f2504e0-4f89-41d3-9a0c-0305e82c3302", "tunnel-session-B"));
    store.save(a, Slot::pendingRevoke("tunnel-session-A"));
    store.save(b, Slot::pendingRevoke("tunnel-session-B"));
    // Fills the three fixed slots as well, so the count of 2 below shows that they are left out of
    // the list.
    store.save(completeRecord(), Slot::active());
    store.save(completeRecord(), Slot::issuance());
    store.save(completeRecord(), Slot::failed());

    auto list = store.pendingRevocations();
    ASSERT_EQ(list.size(), 2u);
    // Either order is accepted; callers should not rely on one.
    EXPECT_TRUE((list[0] == a && list[1] == b) || (list[0] == b && list[1] == a));

    auto snapshot = store.accountLifecycleSnapshot();
    EXPECT_TRUE(snapshot.issuance && snapshot.active && snapshot.failed);
    EXPECT_EQ(snapshot.pendingRevocations.size(), 2u);

    Record wrongPhase = completeRecord("3f2504e0-4f89-41d3-9a0c-0305e82c3303", "tunnel-session-C");
    wrongPhase.phase = TunnelLeaseJournalPhase::active;
    // Saving does not compare the phase with the slot. Reading the list does, and one wrong item
    // makes the whole call throw instead of being skipped.
    store.save(wrongPhase, Slot::pendingRevoke("tunnel-session-C"));
    EXPECT_THROW(store.pendingRevocations(), E);

    // Removal still works while the list cannot be read, so a bad pending item does not block
    // clearing the journal.
    store.removeAll();
    EXPECT_TRUE(store.accountLifecycleSnapshot().isEmpty());
}

TEST_P(LeaseJournalStoreTest, keychainFailuresPassOn)
{
    // The next keychain call fails with this status. The code must survive in both locations:
    // plain in the extension, inside the journal error in the application.
    fixture.keychain->failNext(platform::keychainInteractionNotAllowed);
    if (inExtension()) {
        try {
            store.load(Slot::active());
            FAIL();
        } catch (const KeychainStatusError& e) {
            EXPECT_EQ(e.code(), platform::keychainInteractionNotAllowed);
        }
    } else {
        try {
            store.load(Slot::active());
            FAIL();
        } catch (const E& e) {
            EXPECT_EQ(e, E::keychain(platform::keychainInteractionNotAllowed));
        }
    }
}

TEST_P(LeaseJournalStoreTest, writeWhoseReadBackDiffersIsNotConfirmed)
{
    Record other = completeRecord("3f2504e0-4f89-41d3-9a0c-0305e82c3309");
    // The substituted bytes are a valid record with another journal id, so they decode well and
    // only a comparison with what was written can reveal the difference. The filter limits this to
    // the read, leaving the write itself untouched.
    fixture.keychain->corruptNextRead(other.keychainData(),
                                      MemoryKeychain::CallFilter{MemoryKeychain::Operation::copyData});
    if (inExtension()) {
        try {
            store.save(completeRecord(), Slot::active());
            FAIL();
        } catch (const KeychainStatusError& e) {
            EXPECT_EQ(e.code(), platform::keychainDecode);
        }
    } else {
        try {
            store.save(completeRecord(), Slot::active());
            FAIL();
        } catch (const E& e) {
            EXPECT_EQ(e.kind(), E::Case::verification);
        }
    }
}

TEST_P(LeaseJournalStoreTest, stagingRefusesBadInputBeforeAnyKeychainAccess)
{
    Record record = completeRecord();
    // Empties the call log, so that the final check covers the two staging attempts alone.
    fixture.keychain->clearCalls();
    // The issuance slot is not accepted as a source; staging deals with it by itself.
    EXPECT_THROW(store.stagePendingRevocation(record, {Slot::issuance()}), E);
    Record noSession = record;
    // The pending slot's name is derived from the session id, so without one there is no place to
    // stage to.
    noSession.tunnelSessionId.reset();
    EXPECT_THROW(store.stagePendingRevocation(noSession, {Slot::active()}), E);
    EXPECT_TRUE(fixture.keychain->calls().empty());
}

TEST_P(LeaseJournalStoreTest, stagingMovesTheLatestCopyAndClearsItsSources)
{
    Record given = completeRecord();
    given.phase = TunnelLeaseJournalPhase::active;
    Record later = given;
    // The stored copy is 60 seconds newer than the one passed in and has a renewal id the caller
    // does not know. The result must carry "renewal-2", or that renewal would be lost.
    later.updatedAt = given.updatedAt.addingSeconds(60);
    later.renewalAttemptId = "renewal-2";
    store.save(later, Slot::active());
    Record issuance = given;
    issuance.phase = TunnelLeaseJournalPhase::issuing;
    store.save(issuance, Slot::issuance());

    // The failed slot is empty, which is allowed. The issuance slot is not listed but is cleared
    // too, because its record has the same lineage.
    Record staged = store.stagePendingRevocation(given, {Slot::active(), Slot::failed()});
    EXPECT_EQ(staged.phase, TunnelLeaseJournalPhase::pendingRevoke);
    EXPECT_EQ(staged.renewalAttemptId, "renewal-2");
    // The stamp is the fixed clock's time, taken from neither of the two copies.
    EXPECT_EQ(staged.updatedAt, Date::fromUnixSeconds(1740900000));
    EXPECT_FALSE(store.load(Slot::active()));
    EXPECT_FALSE(store.load(Slot::issuance()));
    EXPECT_EQ(store.pendingRevocations(), std::vector<Record>{staged});

    // Staging the same lease again completes nothing new and keeps one pending item.
    store.stagePendingRevocation(given, {Slot::active()});
    EXPECT_EQ(store.pendingRevocations().size(), 1u);
}

TEST_P(LeaseJournalStoreTest, stagingConflicts)
{
    Record given = completeRecord();
    // Same session id but another journal, so this record sits in the very slot that staging would
    // need.
    Record foreign = pending(completeRecord("3f2504e0-4f89-41d3-9a0c-0305e82c3388", *given.tunnelSessionId));
    store.save(foreign, Slot::pendingRevoke(*given.tunnelSessionId));
    store.save(given, Slot::active());
    EXPECT_THROW(store.stagePendingRevocation(given, {Slot::active()}), E);
    // After the conflict both sides are as before: the source is kept and the foreign pending
    // record is not overwritten.
    EXPECT_TRUE(store.load(Slot::active()));
    EXPECT_EQ(store.pendingRevocations(), std::vector<Record>{foreign});
}

TEST_P(LeaseJournalStoreTest, stagingLeavesForeignIssuanceAndRefusesOtherLineage)
{
    Record given = completeRecord();
    store.save(given, Slot::active());
    // Another journal id means a different issuance, so staging succeeds and leaves this record
    // alone.
    Record otherJournal = completeRecord("3f2504e0-4f89-41d3-9a0c-0305e82c3377");
    otherJournal.phase = TunnelLeaseJournalPhase::issuing;
    store.save(otherJournal, Slot::issuance());
    store.stagePendingRevocation(given, {Slot::active()});
    EXPECT_EQ(store.load(Slot::issuance()), otherJournal);

    // Same journal, new session: it gets its own pending slot beside the one already staged.
    Record second = completeRecord("3f2504e0-4f89-41d3-9a0c-0305e82c3301", "tunnel-session-0002");
    store.save(second, Slot::failed());
    Record sameJournalOtherLineage = second;
    // The journal id still matches but the token does not. This is treated as a conflict, not as a
    // foreign record to pass over.
    sameJournalOtherLineage.sessionToken = "another-session-token-000";
    store.save(sameJournalOtherLineage, Slot::issuance());
    EXPECT_THROW(store.stagePendingRevocation(second, {Slot::failed()}), E);
    // The pending copy was written and the source emptied before the conflict was found.
    EXPECT_FALSE(store.load(Slot::failed()));
    // One from each staging call; the second was kept although that call threw.
    EXPECT_EQ(store.pendingRevocations().size(), 2u);
}

TEST_P(LeaseJournalStoreTest, interruptedStagingCompletesOnTheNextCall)
{
    Record given = completeRecord();
    store.save(given, Slot::active());
    // The removal of the source fails after the pending copy was written and verified.
    fixture.keychain->failNext(platform::keychainIO, MemoryKeychain::CallFilter{MemoryKeychain::Operation::remove});
    // The type is left open because the two locations report keychain failures with different
    // exceptions.
    EXPECT_ANY_THROW(store.stagePendingRevocation(given, {Slot::active()}));
    // For a while the lease exists twice. Removing the source first would risk having it nowhere
    // after a failure.
    EXPECT_TRUE(store.load(Slot::active()));
    EXPECT_EQ(store.pendingRevocations().size(), 1u);

    // The repeated call accepts the pending copy it finds and finishes the removal, leaving a
    // single item.
    store.stagePendingRevocation(given, {Slot::active()});
    EXPECT_FALSE(store.load(Slot::active()));
    EXPECT_EQ(store.pendingRevocations().size(), 1u);
}

TEST_P(LeaseJournalStoreTest, legacyDedicatedRevocations)
{
    Record committed = completeRecord("3f2504e0-4f89-41d3-9a0c-0305e82c3301", "tunnel-session-A");
    committed.phase = TunnelLeaseJournalPhase::active;
    committed.egressMode = "dedicated";
    // The commitment is what keeps this dedicated lease out of the staging; it stays in the active
    // slot.
    committed.dedicatedIPCredentialCommitment = std::string(64, 'c');
    store.save(committed, Slot::active());
    Record legacy = completeRecord("3f2504e0-4f89-41d3-9a0c-0305e82c3302", "tunnel-session-B");
    legacy.phase = TunnelLeaseJournalPhase::failed;
    legacy.egressMode = "dedicated";
    store.save(legacy, Slot::failed());

    auto staged = store.stageLegacyDedicatedRevocations();
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].journalId, legacy.journalId);
    EXPECT_EQ(store.load(Slot::active()), committed);
    EXPECT_FALSE(store.load(Slot::failed()));

    // New journal and session ids avoid a clash with the record already staged, so the active
    // phase in the failed slot is what causes the refusal.
    Record wrongPhase = legacy;
    wrongPhase.journalId = "3f2504e0-4f89-41d3-9a0c-0305e82c3303";
    wrongPhase.tunnelSessionId = "tunnel-session-C";
    wrongPhase.phase = TunnelLeaseJournalPhase::active;
    store.save(wrongPhase, Slot::failed());
    EXPECT_THROW(store.stageLegacyDedicatedRevocations(), E);
}

INSTANTIATE_TEST_SUITE_P(BothDeliverables, LeaseJournalStoreTest,
                         ::testing::Values(Location::application, Location::extension), credtest::locationName);

TEST(TunnelLeaseJournalStore, applicationItemsCarryGroupAndAccessibility)
{
    KeychainFixture fixture;
    TunnelLeaseJournalStore().save(completeRecord(), Slot::active());
    auto items = fixture.keychain->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].attributes.service, appService);
    EXPECT_EQ(items[0].attributes.accessGroup, std::string(sharedKeychainAccessGroup));
    // Items with this setting can be read once the device has been unlocked after a restart, even
    // when it is locked again, and they do not move to another device.
    EXPECT_EQ(items[0].attributes.accessibility, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    EXPECT_FALSE(items[0].attributes.synchronizable);
}

TEST(TunnelLeaseJournalStore, canonicalRevocationRecords)
{
    using S = TunnelLeaseJournalStore;
    EXPECT_TRUE(S::canonicalRevocationRecords({}).empty());
    Record first = completeRecord();
    // The two copies differ only in phase, so they count as one lease: a single entry under the
    // journal id, holding the first copy given.
    Record same = first;
    same.phase = TunnelLeaseJournalPhase::failed;
    auto map = S::canonicalRevocationRecords({first, same});
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(first.journalId), first);

    // The same journal id with another node is a contradiction, and the call throws instead of
    // choosing one.
    Record different = first;
    different.nodeId = "node-other";
    EXPECT_THROW(S::canonicalRevocationRecords({first, different}), E);
    // An incomplete record is refused even when it is the only one.
    Record incomplete = first;
    incomplete.nodeId.reset();
    EXPECT_THROW(S::canonicalRevocationRecords({incomplete}), E);
}

TEST(TunnelLeaseJournalStore, sessionJournalService)
{
    auto store = TunnelLeaseJournalStore::forTunnelSession("abc");
    // Each session gets a service of its own, named by the hash, so the session id does not appear
    // in it.
    EXPECT_EQ(store.service(), appService + "." + crypto::sha256Hex(std::string_view("abc")));
}

} // namespace
} // namespace korvel
