/*
 * Tests how AccountCredentials stores and publishes an account, over an in-memory keychain and
 * preferences. The path under test has two halves: a commit writes a whole bundle under the next
 * generation number, and a separate apply then publishes it to the observable fields and
 * callbacks. State outlives one credentials object only through the shared FakeCredentialStore, so
 * a second CredentialsProcess over the same store plays the next launch. The commercial operation
 * coordinator is shared in the same way, and steps that take a lease are tried both while it is
 * held and after it is finished. Refusals are checked from both sides, in the stored bundle and in
 * the published values.
 */
#include "app/store/AccountCredentials.h"
#include "app/store/CommercialLeases.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/AccountCommit.h"
#include "shared/credentials/CredentialRestore.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/credentials/PreferenceList.h"
#include "tests/testsupport/FakeCredentialStore.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace korvel::test {
namespace {

using L = LocalAccountStateError;
using Op = platform::MemoryKeychain::Operation;

// Two snapshots from here differ only in account ID, access token and device ID; the App Store
// token, session token and fingerprint are the same for every account. A test that must tell
// accounts apart has to look at one of the first three, or compare whole snapshots.
PersistedCredentialSnapshot signedIn(const std::string& account)
{
    PersistedCredentialSnapshot s;
    s.accountId = account;
    s.appStoreAccountToken = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    s.accountAccessToken = "kv_access_" + account;
    s.deviceId = "dev-" + account;
    s.sessionToken = std::string("ks_").append(43, 'a');
    s.deviceFingerprint = "FP";
    s.recoveryKitState = RecoveryKitPersistenceState::confirmed;
    return s;
}

// One process's credentials over a credential store in memory; each application is noted in `events`.
struct CredentialsProcess {
    // `board` is declared before `part` because members are built in declaration order and `part`
    // takes it in its constructor. The callbacks capture `this`, so an instance has to stay at one
    // address once built.
    explicit CredentialsProcess(credtest::FakeCredentialStore& disk, CommercialOperationCoordinator& coordinator)
        : part(board, coordinator, disk.defaults(), disk.credentialStore())
    {
        part.setApplication(CredentialApplication{
            .accountChanging =
                [this](bool restoredBefore) {
                    // The flag is false for the first bundle this process applies and true for
                    // later ones, which is how the tests tell a first account from a change of
                    // account.
                    events.push_back(restoredBefore ? "account changing" : "first account");
                },
            .accountApplied =
                [this](const std::optional<std::string>& account) {
                    events.push_back("applied " + account.value_or("none"));
                },
            .generationChanging = [this] { events.push_back("generation changing"); },
            .bundleApplied = [this](bool journal) { events.push_back(journal ? "bundle with journal" : "bundle"); },
        });
    }
    bool commit(const PersistedCredentialBundle& bundle, std::uint64_t expected)
    {
        // Commit is asynchronous; the helper drives it to its end and hands back its verdict. A
        // refusal is a plain false here, whereas `commitNext` throws.
        return runUntilDone(part.commit(bundle, expected));
    }
    // Commits and applies the next bundle of `snapshot`.
    void change(const PersistedCredentialSnapshot& snapshot)
    {
        // `next` numbers the bundle one above the current generation and carries over what is not
        // in the snapshot, such as a deletion journal.
        auto bundle = part.next(snapshot);
        // A failed ASSERT leaves only this helper, not the calling test: the bundle then stays
        // unapplied and the test goes on with the old account.
        ASSERT_TRUE(commit(bundle, part.generation()));
        part.apply(bundle);
    }

    ObservableObject board;
    AccountCredentials part;
    std::vector<std::string> events;
};

class AccountCredentialsPartTest : public ::testing::Test {
protected:
    credtest::FakeCredentialStore disk;
    CommercialOperationCoordinator coordinator;
    std::unique_ptr<CredentialsProcess> process = std::make_unique<CredentialsProcess>(disk, coordinator);
    // Refers into the object `process` owns, so a test that needs a second launch builds another
    // CredentialsProcess instead of resetting this one.
    AccountCredentials& part = process->part;
};

TEST_F(AccountCredentialsPartTest, ACommitPublishesNothingUntilItsBundleIsApplied)
{
    auto bundle = part.next(signedIn("kvl_A"));
    EXPECT_EQ(bundle.generation, 1u);
    // The second argument is the generation the writer believes is current: 0 for credentials that
    // have stored nothing, so the bundle must carry 1.
    ASSERT_TRUE(process->commit(bundle, 0));

    // The generation moves with the commit, ahead of the account fields, so a following commit is
    // numbered correctly even before the bundle is applied.
    EXPECT_EQ(part.generation(), 1u);
    ASSERT_TRUE(disk.storedBundle());
    EXPECT_EQ(disk.storedBundle()->snapshot, signedIn("kvl_A"));
    EXPECT_FALSE(part.accountId.get());
    EXPECT_FALSE(part.sessionToken());
    EXPECT_FALSE(part.restored());
    EXPECT_TRUE(process->events.empty());

    part.apply(bundle);
    EXPECT_EQ(part.snapshot(), signedIn("kvl_A"));
    EXPECT_EQ(part.refreshBinding().credentialGeneration, 1u);
    EXPECT_TRUE(part.restored());
    // The generation is the committed one already: only a bundle from elsewhere changes it on application.
    EXPECT_EQ(process->events, (std::vector<std::string>{"first account", "applied kvl_A", "bundle"}));

    process->events.clear();
    process->change(signedIn("kvl_B"));
    EXPECT_EQ(process->events, (std::vector<std::string>{"account changing", "applied kvl_B", "bundle"}));
    EXPECT_EQ(part.accountId.get(), "kvl_B");
}

// The guard a long account operation runs after each suspension, against these credentials' account.
TEST_F(AccountCredentialsPartTest, TheOperationGuardFollowsTheAccountAndTheLease)
{
    // True only for the "account changed" error. An error of another kind gives false, and an
    // exception of another type escapes and fails the test. The credentials' binding is read
    // afresh at each call, so the same arguments can give another answer after a change of
    // account.
    const auto changed = [&](CommercialOperationLease lease, std::optional<CommercialAccountBinding> binding) {
        try {
            runUntilDone(requireCurrentCommercialLease(coordinator, lease, binding, part.commercialBinding()));
            return false;
        } catch (const L& e) {
            return e.kind() == L::Case::accountChangedDuringOperation;
        }
    };
    auto lease = *coordinator.tryBegin(CommercialOperationKind::accountBootstrap, std::nullopt);
    EXPECT_FALSE(changed(lease, std::nullopt)) << "no account before, none now";

    process->change(signedIn("kvl_A"));
    EXPECT_TRUE(changed(lease, std::nullopt)) << "an account appeared";
    const auto binding = part.commercialBinding();
    ASSERT_TRUE(binding);
    // Binding and current account agree here, both being kvl_A, but the lease was begun with no
    // binding. The guard therefore compares three things: the lease's own binding, the one passed
    // in and the present one.
    EXPECT_TRUE(changed(lease, binding)) << "the lease was taken without that binding";
    coordinator.finish(lease);
    // Begun with kvl_A's binding, so all three agree and the guard passes; once this lease is
    // finished, the same arguments fail.
    const auto bound = *coordinator.tryBegin(CommercialOperationKind::accountBootstrap, binding);
    EXPECT_FALSE(changed(bound, binding));
    coordinator.finish(bound);
    EXPECT_TRUE(changed(bound, binding)) << "the lease was given back";
}

// A commit stores the bundle alone: what earlier versions kept of the credentials goes with it, and nothing else.
TEST_F(AccountCredentialsPartTest, ACommitPurgesTheLegacyCredentialItemsAndNothingElse)
{
    // Each key is planted in both places, so the loop after the commit shows that preferences and
    // keychain are purged alike. Mind the argument order: preferences take the key first, the
    // credential store takes the value first, and with two strings a swap would still compile.
    for (const auto& key : credentialrestore::legacyCredentialKeys()) {
        disk.defaults()->set(key, std::string("old"));
        disk.credentialStore()->set(std::string("old"), key);
    }
    disk.defaults()->set(preferences::credentialTransitionIncomplete.key, true);
    disk.credentialStore()->set(std::string("kept"), "korvelvpn.supportRequest.create.v1");

    auto skipping = part.next(signedIn("kvl_A"));
    // `next` had numbered it 1; with 0 expected, 2 leaves a gap and the commit is refused before
    // any purge.
    skipping.generation = 2;
    EXPECT_FALSE(process->commit(skipping, 0));
    EXPECT_TRUE(disk.defaults()->object("korvelvpn.accountId")) << "a refused commit purges nothing";

    // The refusal left the generation at 0, so the same expected value is valid again and `next`
    // gives 1.
    ASSERT_TRUE(process->commit(part.next(signedIn("kvl_A")), 0));
    for (const auto& key : credentialrestore::legacyCredentialKeys()) {
        EXPECT_FALSE(disk.defaults()->object(key)) << key;
        EXPECT_FALSE(disk.credentialStore()->string(key)) << key;
    }
    EXPECT_FALSE(disk.defaults()->object(preferences::credentialTransitionIncomplete.key));
    EXPECT_EQ(disk.credentialStore()->string("korvelvpn.supportRequest.create.v1"), "kept");
}

// The commit of a created account (shared with the account flows), under the lease it was asked with.
TEST_F(AccountCredentialsPartTest, ACreatedAccountIsCommittedOnlyUnderItsLease)
{
    // The state between a deletion and its replacement: no account, only a fingerprint and a
    // journal whose cleanup is pending. The journal's generation is its own counter, separate from
    // the bundle's, though both are 1 here.
    PersistedCredentialBundle start;
    start.generation = 1;
    start.snapshot.deviceFingerprint = "FP";
    PersistedAccountDeletionJournal journal;
    journal.id = UUID::random();
    journal.generation = 1;
    journal.phase = PersistedAccountDeletionJournal::Phase::deletedAccountCleanupPending;
    journal.deletedAccountId = "kvl_OLD";
    start.accountDeletionJournal = journal;
    ASSERT_TRUE(process->commit(start, 0));
    part.apply(start);

    const auto binding = AccountCreationBinding::make(LocaleCode::en, std::nullopt);
    const auto lease = *coordinator.tryBegin(CommercialOperationKind::accountBootstrap, std::nullopt);
    // Commits and applies in one call, taking the bundle from generation 1 to 2. The account comes
    // from the binding, the device ID stays empty because nothing is registered yet, and the
    // fingerprint and deletion journal are carried over.
    runUntilDone(commitCreatedAccount(part, binding, lease));
    EXPECT_EQ(part.generation(), 2u);
    EXPECT_EQ(part.accountId.get(), binding.accountId);
    EXPECT_FALSE(part.deviceId.get());
    EXPECT_EQ(part.recoveryKitState(), RecoveryKitPersistenceState::pending);
    EXPECT_EQ(part.deviceFingerprint(), "FP");
    EXPECT_EQ(disk.storedBundle()->accountDeletionJournal, start.accountDeletionJournal);

    coordinator.finish(lease);
    // Another operation now holds the coordinator, so the first lease is not merely finished but
    // replaced.
    const auto other = coordinator.tryBegin(CommercialOperationKind::accountRestore, std::nullopt);
    try {
        runUntilDone(commitCreatedAccount(part, AccountCreationBinding::make(LocaleCode::en, std::nullopt), lease));
        ADD_FAILURE() << "a superseded lease commits nothing";
    } catch (const L& e) {
        EXPECT_EQ(e.kind(), L::Case::accountChangedDuringOperation);
    }
    EXPECT_EQ(part.accountId.get(), binding.accountId);
    EXPECT_EQ(part.generation(), 2u);
    coordinator.finish(*other);
}

// Each renewal is a new fingerprint of its own generation, and only under a current lease.
TEST_F(AccountCredentialsPartTest, ARenewedFingerprintIsNewAndStored)
{
    const auto lease = *coordinator.tryBegin(CommercialOperationKind::accountDeletion, std::nullopt);
    // Works without an account: starting from generation 0, the two renewals commit bundles 1 and
    // 2.
    runUntilDone(part.renewDeviceFingerprint(lease));
    const auto first = part.deviceFingerprint();
    runUntilDone(part.renewDeviceFingerprint(lease));
    const auto second = part.deviceFingerprint();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->size(), 36u);
    EXPECT_EQ(part.generation(), 2u);
    EXPECT_EQ(disk.storedBundle()->snapshot.deviceFingerprint, second);
    coordinator.finish(lease);
    // The finished lease is refused with an exception, and the fingerprint of the last good
    // renewal stays published.
    EXPECT_THROW(runUntilDone(part.renewDeviceFingerprint(lease)), L);
    EXPECT_EQ(part.deviceFingerprint(), second);
}

// Whatever refuses a commit, the generation, the stored bundle and the published account stay as they were.
TEST_F(AccountCredentialsPartTest, ARefusedOrFailedCommitLeavesTheOldGeneration)
{
    process->change(signedIn("kvl_A"));
    auto invalid = signedIn("kvl_B");
    invalid.appStoreAccountToken = "not-a-uuid";
    // Builds a bundle that is right in all but the number, which each case sets itself. The cases
    // are built while generation 1 is current, so 2 is the one number a commit could accept.
    const auto at = [&](std::uint64_t generation, PersistedCredentialSnapshot snapshot) {
        auto bundle = part.next(std::move(snapshot));
        bundle.generation = generation;
        return bundle;
    };
    const struct {
        const char* name;
        PersistedCredentialBundle bundle;
        std::uint64_t expected;
        std::function<void()> fault;
    } cases[] = {
        {"invalid snapshot", at(2, invalid), 1, {}},
        {"same generation", at(1, signedIn("kvl_B")), 1, {}},
        {"skips one", at(3, signedIn("kvl_B")), 1, {}},
        {"no successor", at(0, signedIn("kvl_B")), std::numeric_limits<std::uint64_t>::max(), {}},
        {"read an older generation", at(1, signedIn("kvl_B")), 0, {}},
        {"keychain refuses the write", at(2, signedIn("kvl_B")), 1,
         [&] { disk.keychain().failNext(platform::keychainIO, {Op::update}); }},
        {"read-back differs", at(2, signedIn("kvl_B")), 1,
         [&] { disk.keychain().corruptNextRead(bytesFromString("{}"), {Op::copyData}, 3); }},
        {"process crashed", at(2, signedIn("kvl_B")), 1, [&] { disk.crashAfterWrites(0); }},
    };
    for (const auto& c : cases) {
        // Faults are armed just before their own commit, since they act on the next matching
        // keychain call. Cases without one hold an empty function, which would throw if called.
        if (c.fault)
            c.fault();
        EXPECT_FALSE(process->commit(c.bundle, c.expected)) << c.name;
        // Brings the store back after a crash case so that the stored bundle can be read; `part`
        // itself lives on, and each case relies on the one before having left it at generation 1.
        disk.relaunch();
        EXPECT_EQ(part.generation(), 1u) << c.name;
        ASSERT_TRUE(disk.storedBundle()) << c.name;
        EXPECT_EQ(disk.storedBundle()->generation, 1u) << c.name;
        EXPECT_EQ(disk.storedBundle()->snapshot, signedIn("kvl_A")) << c.name;
        EXPECT_EQ(part.accountId.get(), "kvl_A") << c.name;
    }

    // The throwing form says so.
    disk.keychain().failNext(platform::keychainIO, {Op::update});
    try {
        // No expected generation is passed; the credentials use their own. The same keychain fault
        // that gave false above surfaces here as an error with a kind.
        runUntilDone(part.commitNext(at(2, signedIn("kvl_B"))));
        ADD_FAILURE() << "a failed write was reported as stored";
    } catch (const L& error) {
        EXPECT_EQ(error.kind(), L::Case::credentialStorageFailed);
    }
    EXPECT_EQ(part.generation(), 1u);
}

// A process that dies after its commit and before applying it: the next launch restores exactly what the commit
// reported, at every point of the commit's writes the crash may come.
TEST(AccountCredentialsCrashTest, TheNextLaunchRestoresWhatTheCommitReported)
{
    // Without these two flags the loop could pass with every commit refused, or every one stored,
    // and prove nothing about the other outcome.
    bool sawRefused = false;
    bool sawStored = false;
    for (int writes = 0; writes <= 4; ++writes) {
        credtest::FakeCredentialStore disk;
        CommercialOperationCoordinator coordinator;
        bool committed = false;
        {
            CredentialsProcess before(disk, coordinator);
            before.change(signedIn("kvl_A"));
            // Armed after kvl_A is in place, so only the writes of kvl_B's commit count. With 0
            // the crash comes before the first of them and kvl_A must survive.
            disk.crashAfterWrites(writes);
            // The commit's own answer decides what the next launch must find; the test doesn't
            // assume which write makes the bundle final. The bundle is deliberately not applied,
            // and the process ends with this block.
            committed = before.commit(before.part.next(signedIn("kvl_B")), 1);
        }
        (committed ? sawStored : sawRefused) = true;
        disk.relaunch();

        CredentialsProcess after(disk, coordinator);
        // Reading hands back the bundle without publishing it. The new process is still at
        // generation 0, so applying a stored 1 or 2 is what raises "generation changing".
        const auto bundle = runUntilDone(after.part.readStored());
        after.part.apply(bundle);
        EXPECT_EQ(after.part.snapshot(), signedIn(committed ? "kvl_B" : "kvl_A")) << writes;
        EXPECT_EQ(after.part.generation(), committed ? 2u : 1u) << writes;
        EXPECT_TRUE(after.part.restored()) << writes;
        // A restored bundle is another generation than the new process's: the rest of the store hears of it.
        EXPECT_EQ(after.events,
                  (std::vector<std::string>{"generation changing", "first account",
                                            std::string("applied ") + (committed ? "kvl_B" : "kvl_A"), "bundle"}))
            << writes;
    }
    EXPECT_TRUE(sawRefused && sawStored) << "the crash points do not reach both outcomes";
}

TEST_F(AccountCredentialsPartTest, ConcurrentReadsShareOneAndAFailedReadIsTriedAgain)
{
    process->change(signedIn("kvl_A"));
    const auto bundleReads = [&] {
        std::size_t n = 0;
        // Adds one for each keychain read of the bundle's own item; reads of other items don't
        // count.
        for (const auto& call : disk.keychain().calls())
            n += call.operation == Op::copyData && call.query.account == PersistedCredentialBundle::storageKey;
        return n;
    };

    disk.keychain().clearCalls();
    // Measures what a single read costs, because one `readStored` may take more than one keychain
    // call. The shared reads below are held to this figure, not to 1.
    CredentialsProcess alone(disk, coordinator);
    EXPECT_EQ(runUntilDone(alone.part.readStored()).snapshot, signedIn("kvl_A"));
    const std::size_t oneRead = bundleReads();
    // With zero reads counted, the later equality would hold without showing any sharing.
    ASSERT_GT(oneRead, 0u);

    disk.keychain().clearCalls();
    CredentialsProcess launched(disk, coordinator);
    auto first = launched.part.readStored();
    // Asked for before the first has been awaited, so both callers can be served by one pass over
    // the keychain.
    auto second = launched.part.readStored();
    EXPECT_EQ(runUntilDone(first).generation, 1u);
    EXPECT_EQ(runUntilDone(second).generation, 1u);
    EXPECT_EQ(bundleReads(), oneRead);
    EXPECT_FALSE(launched.part.restored()) << "a read applies nothing";

    // A fresh process, as the one above has already read the bundle. The fault hits one read of
    // the bundle's item, so the second call succeeds only if the failure was not remembered as the
    // result.
    CredentialsProcess failing(disk, coordinator);
    disk.keychain().failNext(platform::keychainIO, {Op::copyData, std::nullopt, PersistedCredentialBundle::storageKey});
    EXPECT_ANY_THROW(runUntilDone(failing.part.readStored()));
    EXPECT_EQ(runUntilDone(failing.part.readStored()).snapshot, signedIn("kvl_A"));
}

// Each step commits the next generation and only then applies it; a step refused leaves the store untouched.
TEST_F(AccountCredentialsPartTest, EachStepCommitsBeforeItAppliesAndARefusedStepWritesNothing)
{
    CommercialOperationLease lease = *coordinator.tryBegin(CommercialOperationKind::accountBootstrap, std::nullopt);
    const auto creation = AccountCreationBinding::make(LocaleCode::en, std::nullopt);
    runUntilDone(part.recordPendingAccountCreation(creation));
    EXPECT_EQ(part.pendingAccountCreation(), creation);
    EXPECT_EQ(disk.storedBundle()->pendingAccountCreation, creation);

    auto account = signedIn("kvl_A");
    // An account without device and session is what exists between creation and registration, and
    // is what the reservation below is for.
    account.deviceId.reset();
    account.sessionToken.reset();
    process->change(account);
    EXPECT_FALSE(part.hasCompleteDeviceSession());

    PersistedAccountSwitchJournal reservation;
    // The target is the account already signed in: the switch journal also serves to reserve a
    // device session for the same account, and counts as an unresolved switch until the
    // registration is committed.
    reservation.targetAccountId = "kvl_A";
    reservation.targetAccountAccessToken = part.accountAccessToken();
    reservation.pendingDeviceSessionToken = APIClient::createRequestedDeviceSessionToken();
    reservation.deviceFingerprint = "FP";
    reservation.platform = "macos";
    reservation.deviceName = "Linux";
    runUntilDone(part.reserveDeviceSession(reservation, lease));
    EXPECT_EQ(part.switchJournal(), reservation);
    EXPECT_EQ(disk.storedBundle()->accountSwitchJournal, reservation);
    EXPECT_TRUE(part.requiresSwitchResolution());

    PersistedAccountDeletionJournal deletion;
    deletion.id = UUID::random();
    deletion.generation = 1;
    deletion.deletedAccountId = "kvl_A";
    const auto generation = part.generation();
    // Refused with false, not an exception, and without using up a generation, as the count after
    // the registration shows.
    EXPECT_FALSE(runUntilDone(part.replaceDeletionJournal(std::nullopt, deletion))) << "a switch is pending";

    // Uses the very token the reservation stored. Device, session and the end of the reservation
    // go into one bundle, hence a single step in the generation; no stored state has a complete
    // session and a leftover reservation.
    runUntilDone(part.commitDeviceSession("kvl_A", "dev-9", *reservation.pendingDeviceSessionToken));
    EXPECT_TRUE(part.hasCompleteDeviceSession());
    EXPECT_FALSE(part.switchJournal()) << "the registration ends the reservation";
    EXPECT_EQ(disk.storedBundle()->snapshot.deviceId, "dev-9");
    EXPECT_EQ(part.generation(), generation + 1);

    // Names a journal as the current one while none is stored, so even a removal is refused.
    EXPECT_FALSE(runUntilDone(part.replaceDeletionJournal(deletion, std::nullopt))) << "not the stored journal";
    EXPECT_EQ(part.generation(), generation + 1);
    ASSERT_TRUE(runUntilDone(part.replaceDeletionJournal(std::nullopt, deletion)));
    EXPECT_EQ(part.deletionJournal(), deletion);
    EXPECT_EQ(disk.storedBundle()->accountDeletionJournal, deletion);
    EXPECT_EQ(part.next(part.snapshot()).accountDeletionJournal, deletion) << "the next bundle keeps the journal";

    // A fingerprint is kept as it is; a renewal needs the lease, and so does a reservation.
    EXPECT_EQ(runUntilDone(part.ensureDeviceFingerprint(lease)), "FP");
    coordinator.finish(lease);
    // Taken after the lease is finished, so any commit by the two refused steps would show as a
    // difference, in memory or in the store.
    const auto before = part.generation();
    EXPECT_THROW(runUntilDone(part.renewDeviceFingerprint(lease)), L);
    EXPECT_THROW(runUntilDone(part.reserveDeviceSession(reservation, lease)), L);
    EXPECT_EQ(part.generation(), before);
    EXPECT_EQ(disk.storedBundle()->generation, before);
    EXPECT_EQ(part.deviceFingerprint(), "FP");
}

// A deletion journal is replaced only while the stored one is the one its writer read: a second first journal, a
// stale or an outdated one is refused and leaves the generation as it was.
TEST_F(AccountCredentialsPartTest, ADeletionJournalReplacesOnlyTheJournalItsWriterRead)
{
    process->change(signedIn("kvl_A"));
    PersistedAccountDeletionJournal journal;
    journal.id = UUID::random();
    journal.generation = 1;
    journal.deletedAccountId = "kvl_A";
    auto advanced = journal;
    advanced.generation = 2;
    advanced.phase = PersistedAccountDeletionJournal::Phase::deletedAccountCleanupPending;
    // Same ID and phase as the stored journal but generation 2 instead of 1: a matching ID alone
    // must not be enough to replace it.
    auto stale = journal;
    stale.generation = 2;

    ASSERT_TRUE(runUntilDone(part.replaceDeletionJournal(std::nullopt, journal)));
    const auto generation = part.generation();
    EXPECT_EQ(process->events.back(), "bundle with journal");
    EXPECT_FALSE(runUntilDone(part.replaceDeletionJournal(std::nullopt, journal))) << "one is stored";
    EXPECT_FALSE(runUntilDone(part.replaceDeletionJournal(stale, advanced))) << "not the one read";
    EXPECT_EQ(part.generation(), generation);

    ASSERT_TRUE(runUntilDone(part.replaceDeletionJournal(journal, advanced)));
    // This journal was the stored one until the line above; its writer has missed the advance and
    // may not remove the newer one.
    EXPECT_FALSE(runUntilDone(part.replaceDeletionJournal(journal, std::nullopt))) << "outdated";
    EXPECT_EQ(part.deletionJournal(), advanced);
    EXPECT_EQ(disk.storedBundle()->accountDeletionJournal, advanced);

    ASSERT_TRUE(runUntilDone(part.replaceDeletionJournal(advanced, std::nullopt)));
    EXPECT_FALSE(part.deletionJournal());
    EXPECT_FALSE(disk.storedBundle()->accountDeletionJournal);
    // Two replacements succeeded since the number was taken, the advance and the removal; the
    // three refused ones added nothing.
    EXPECT_EQ(part.generation(), generation + 2);
    EXPECT_EQ(disk.storedBundle()->generation, generation + 2);
}

} // namespace
} // namespace korvel::test
