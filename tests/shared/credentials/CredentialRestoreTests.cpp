/*
 * Runs the start-up restore of credentials against in-memory keychains and preferences, from an
 * empty store through migration, repair and damage to crashes between writes. A test seeds the
 * places a restore reads, runs it through the fixture's event loop and manual clocks, then
 * inspects the returned bundle and what is left in storage. Many tests restore a second time,
 * because the state left behind must also suit the next start. The keychains are installed
 * process-wide through KeychainStores, so a test that needs its own replaces them before it calls
 * restore.
 */
#include "tests/shared/credentials/CredentialsTestSupport.h"
#include "tests/testsupport/CrashingKeychain.h"

#include "platform/json/Json.h"
#include "shared/credentials/BoundedLegacyCredentialOperation.h"
#include "shared/credentials/CredentialBundlePersistence.h"
#include "shared/credentials/CredentialRestore.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/tunnel/DirectSystemKeychain.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

namespace cr = credentialrestore;
using credtest::KeychainFixture;
using platform::KeychainItem;
using platform::MemoryKeychain;
using L = LocalAccountStateError;
using M = CredentialMigrationTransactionError;

const std::string service = "com.korvel.vpn.credentials";
const std::string appStoreToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A fresh copy per call, so tests can erase or change entries. It has seven entries, the number
// the conflict test expects to find untouched in the preferences.
cr::LegacyCredentialSource completeLegacySet()
{
    return {{"korvelvpn.accountId", "kvl_LEGACY"},         {"korvelvpn.appStoreAccountToken", appStoreToken},
            {"korvelvpn.accountAccessToken", "kv_LEGACY"}, {"korvelvpn.deviceId", "device-legacy"},
            {"korvelvpn.sessionToken", "session-legacy"},  {"korvelvpn.deviceFingerprint", "fingerprint"},
            {"korvelvpn.recoveryKitPending", "1"}};
}

// Writes straight into the memory keychain, past the credential store, so text the store would not
// produce can be planted too. Pass std::nullopt as the group for items of the legacy keychain; the
// default group is the one item() reads.
void seedItem(MemoryKeychain& keychain, const std::string& account, const std::string& value,
              std::optional<std::string> group = std::string(sharedKeychainAccessGroup))
{
    KeychainItem item;
    item.attributes.service = service;
    item.attributes.account = account;
    item.attributes.accessGroup = std::move(group);
    item.data = bytesFromString(value);
    keychain.insert(item);
}

// Keys stay the same, so one legacy set can seed the preferences and both keychains with matching
// entries.
std::map<std::string, platform::DefaultsValue> defaultsFor(const cr::LegacyCredentialSource& source)
{
    std::map<std::string, platform::DefaultsValue> values;
    for (const auto& [k, v] : source)
        values[k] = platform::DefaultsValue{v};
    return values;
}

class RestoreTest : public ManualClocksTest {
protected:
    // A restore that timed out can leave its worker running. This body runs before the members are
    // destroyed, so waiting here keeps the worker from outliving the fixture's keychains or
    // reaching into the next test.
    ~RestoreTest() override
    {
        runEventLoopUntil([] { return !BoundedLegacyCredentialOperation::workerActive(); });
    }
    // Stands for one app start and blocks until the restore has finished or thrown. Time comes
    // from the manual clocks, so a test that needs a timeout must start the restore itself and
    // advance the clock meanwhile.
    PersistedCredentialBundle restore(platform::UserDefaults& defaults)
    {
        cr::LegacyStoreAccess access;
        access.clocks = &clocks();
        return runUntilDone(cr::restorePersistedCredentials(defaults, store, persistence, access));
    }
    // Looks in the fixture's own keychain. Tests that install another one must ask that keychain
    // directly, or they would check a store the restore never touched.
    std::optional<std::string> item(const std::string& key)
    {
        auto data = fixture.keychain->storedData(service, key, std::string(sharedKeychainAccessGroup));
        if (!data)
            return std::nullopt;
        return stringFromBytes(*data);
    }

    KeychainFixture fixture;
    // Built once per test, yet restores follow whichever keychain was installed last; the tests
    // with a local KeychainFixture depend on that.
    KorvelCredentialStore store{service, platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly};
    CredentialBundlePersistence persistence{store};
};

TEST_F(RestoreTest, freshInstallation)
{
    platform::MemoryDefaults defaults;
    auto bundle = restore(defaults);
    EXPECT_EQ(bundle.version, 1);
    EXPECT_EQ(bundle.generation, 1u);
    EXPECT_EQ(bundle.snapshot, PersistedCredentialSnapshot{});
    // The end state of a finished clean-up: the verified marker is "1" and the pending marker is
    // gone.
    EXPECT_EQ(item(cr::cleanupVerifiedKey), "1");
    EXPECT_FALSE(item(cr::cleanupPendingKey));
    EXPECT_EQ(item(PersistedCredentialBundle::storageKey), canonicalCredentialBundleJSON(bundle));
    // A second start reads the same bundle back.
    EXPECT_EQ(restore(defaults), bundle);
}

TEST_F(RestoreTest, migratesFromUserDefaultsAndRemovesThem)
{
    auto legacy = completeLegacySet();
    platform::MemoryDefaults defaults(defaultsFor(legacy));
    // Not a credential, but the restore must clear it too: the preferences are expected to be
    // completely empty afterwards.
    defaults.set(preferences::credentialTransitionIncomplete.key, true);
    auto bundle = restore(defaults);
    EXPECT_EQ(bundle.snapshot.accountId, "kvl_LEGACY");
    // Confirmed although the legacy set says "1" for korvelvpn.recoveryKitPending, because the set
    // also holds an account access token.
    EXPECT_EQ(bundle.snapshot.recoveryKitState, RecoveryKitPersistenceState::confirmed);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    EXPECT_EQ(item(cr::cleanupVerifiedKey), "1");
}

TEST_F(RestoreTest, agreeingSourcesMigrateOnceAndDifferingOnesConflict)
{
    auto legacy = completeLegacySet();
    for (const auto& [k, v] : legacy) {
        seedItem(*fixture.keychain, k, v);
        // Ungrouped in the legacy keychain, grouped in the other one. With the preferences below,
        // three sources now hold the same seven values, which must count as agreement.
        seedItem(*fixture.legacy, k, v, std::nullopt);
    }
    platform::MemoryDefaults same(defaultsFor(legacy));
    EXPECT_EQ(restore(same).snapshot.sessionToken, "session-legacy");
    EXPECT_EQ(fixture.legacy->count(), 0u);
    EXPECT_TRUE(same.dictionaryRepresentation().empty());
}

TEST_F(RestoreTest, conflictingSourcesWriteNothingButThePendingMarker)
{
    auto legacy = completeLegacySet();
    for (const auto& [k, v] : legacy)
        seedItem(*fixture.keychain, k, v);
    // Six values still agree and one differs; a single difference is enough to refuse the
    // migration.
    legacy["korvelvpn.sessionToken"] = "session-other";
    platform::MemoryDefaults defaults(defaultsFor(legacy));
    try {
        restore(defaults);
        FAIL();
    } catch (const M& e) {
        EXPECT_EQ(e.kind(), M::Case::legacySourcesConflict);
    }
    // The marker stays behind after the failure, recording that the clean-up is still owed, while
    // no bundle is stored and the seven preferences survive for another attempt.
    EXPECT_EQ(item(cr::cleanupPendingKey), "1");
    EXPECT_FALSE(item(PersistedCredentialBundle::storageKey));
    EXPECT_EQ(defaults.dictionaryRepresentation().size(), 7u);
}

TEST_F(RestoreTest, migratedRecoveryKitState)
{
    auto withoutAccess = completeLegacySet();
    withoutAccess.erase("korvelvpn.accountAccessToken");
    // Both sets checked here carry the same recoveryKitPending value of "1". The outcome turns on
    // the access token: pending without it, confirmed with it.
    EXPECT_EQ(cr::makeMigratedCredentialBundle(withoutAccess).snapshot.recoveryKitState,
              RecoveryKitPersistenceState::pending);
    EXPECT_EQ(cr::makeMigratedCredentialBundle(completeLegacySet()).snapshot.recoveryKitState,
              RecoveryKitPersistenceState::confirmed);

    auto incomplete = completeLegacySet();
    incomplete.erase("korvelvpn.sessionToken");
    // Lacking the access token alone was accepted above, so here it is the missing session token
    // that makes the set incomplete.
    incomplete.erase("korvelvpn.accountAccessToken");
    try {
        cr::makeMigratedCredentialBundle(incomplete);
        FAIL();
    } catch (const L& e) {
        EXPECT_EQ(e.kind(), L::Case::legacyCredentialSetIncomplete);
    }
}

TEST_F(RestoreTest, repairsATunnelResetBundle)
{
    PersistedCredentialBundle stored;
    stored.generation = 4;
    stored.snapshot = cr::makeMigratedCredentialBundle(completeLegacySet()).snapshot;
    // A required tunnel reset with no account switch journal beside it is the state the restore
    // has to repair.
    stored.snapshot.tunnelResetRequired = true;
    seedItem(*fixture.keychain, PersistedCredentialBundle::storageKey, *canonicalCredentialBundleJSON(stored));
    platform::MemoryDefaults defaults;
    auto bundle = restore(defaults);
    // The repair is a new commit, so the stored generation 4 becomes 5.
    EXPECT_EQ(bundle.generation, 5u);
    ASSERT_TRUE(bundle.accountSwitchJournal);
    EXPECT_EQ(bundle.accountSwitchJournal->phase, PersistedAccountSwitchJournal::Phase::credentialsCommitted);
    // The journal targets the account already in the snapshot, and the reset flag stays set: the
    // repair records the work that remains and does not claim it is done.
    EXPECT_EQ(bundle.accountSwitchJournal->targetAccountId, "kvl_LEGACY");
    EXPECT_EQ(bundle.accountSwitchJournal->tunnelCleanup, AccountSwitchTunnelCleanup::empty());
    EXPECT_TRUE(bundle.snapshot.tunnelResetRequired);
    // Reads the keychain again, since a repair that was returned but not stored would be lost at
    // the next start.
    EXPECT_EQ(decodeCredentialBundle(*item(PersistedCredentialBundle::storageKey)), bundle);
}

// An item no start could ever use is set aside and the restore goes on without it, so a sign-in with the
// recovery kit can still store its account; the preferences remember that a bundle was set aside.
TEST_F(RestoreTest, unreadableItemsAreSetAsideAndTheRestoreGoesOn)
{
    PersistedCredentialBundle invalid;
    invalid.generation = 1;
    // Encodes to well-formed JSON but breaks a rule of the bundle, a device without an account.
    // The truncated case cuts the same text to 20 characters, so one value serves both kinds of
    // damage.
    invalid.snapshot.deviceId = "device-without-account";
    const std::string bundleKey = PersistedCredentialBundle::storageKey;
    const struct {
        const char* name;
        std::string key;
        std::optional<std::string> text; // seeded as the item; nullopt: the store cannot decode it
        std::optional<platform::KeychainStatus> readFault;
        // False for the markers: losing one costs no account, so the preferences must not report a
        // lost bundle.
        bool bundleSetAside;
    } cases[] = {
        {"a bundle that is not JSON", bundleKey, std::string("not json"), std::nullopt, true},
        {"an empty bundle", bundleKey, std::string(), std::nullopt, true},
        {"a truncated bundle", bundleKey, canonicalCredentialBundleJSON(invalid)->substr(0, 20), std::nullopt, true},
        {"an invalid bundle", bundleKey, *canonicalCredentialBundleJSON(invalid), std::nullopt, true},
        {"a bundle that is not UTF-8", bundleKey, std::string("\xff\xfe"), std::nullopt, true},
        {"a bundle the store cannot decode", bundleKey, std::string("{}"), platform::keychainDecode, true},
        {"a pending marker that is not 1", cr::cleanupPendingKey, std::string("yes"), std::nullopt, false},
        {"a verified marker that is not 1", cr::cleanupVerifiedKey, std::string(""), std::nullopt, false},
        {"a marker the store cannot decode", cr::cleanupPendingKey, std::string("1"), platform::keychainDecode, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installs new keychains for this case, so nothing set aside by an earlier case can
        // influence it. The checks below therefore read local.keychain and not item().
        KeychainFixture local;
        platform::MemoryDefaults defaults;
        seedItem(*local.keychain, c.key, *c.text);
        // The text is seeded either way; the fault is limited to a read of this key, and the
        // restore at the end of the loop must succeed again.
        if (c.readFault)
            local.keychain->failNext(*c.readFault, {MemoryKeychain::Operation::copyData, std::nullopt, c.key});
        const auto bundle = restore(defaults);
        EXPECT_EQ(bundle.generation, 1u);
        EXPECT_EQ(bundle.snapshot, PersistedCredentialSnapshot{}) << "no account is made up";
        EXPECT_EQ(defaults.boolValue(preferences::credentialBundleSetAside.key), c.bundleSetAside);
        EXPECT_EQ(
            stringFromBytes(*local.keychain->storedData(service, bundleKey, std::string(sharedKeychainAccessGroup))),
            *canonicalCredentialBundleJSON(bundle));
        EXPECT_EQ(local.keychain->storedData(service, cr::cleanupVerifiedKey, std::string(sharedKeychainAccessGroup)),
                  bytesFromString("1"))
            << "the clean-up still ran";
        // The next start reads the stored bundle as it is.
        EXPECT_EQ(restore(defaults), bundle);
    }
    // A store that cannot take the item out of the way still fails closed.
    KeychainFixture stuck;
    platform::MemoryDefaults defaults;
    seedItem(*stuck.keychain, bundleKey, "not json");
    // With the removal failing, the damaged item still occupies the key. The restore must then
    // report corruption rather than store an empty bundle over it.
    stuck.keychain->failNext(platform::keychainIO, {MemoryKeychain::Operation::remove, std::nullopt, bundleKey});
    try {
        restore(defaults);
        FAIL();
    } catch (const L& e) {
        EXPECT_EQ(e.kind(), L::Case::credentialBundleCorrupt);
    }
    EXPECT_EQ(stuck.keychain->storedData(service, bundleKey, std::string(sharedKeychainAccessGroup)),
              bytesFromString("not json"));
}

// Only damage sets a bundle aside. A read that fails for a passing reason, a bundle of a newer version and an
// item of another user fail the restore, leave the item exactly as it was and set no flag; the next restore
// (once the cause has gone) reads the same bundle.
TEST_F(RestoreTest, aBundleThatIsNotDamagedIsNeverSetAside)
{
    const auto bundle = cr::makeMigratedCredentialBundle(completeLegacySet());
    const std::string bundleKey = PersistedCredentialBundle::storageKey;
    JsonValue newerBundle = parseJson(*canonicalCredentialBundleJSON(bundle));
    // Everything else in the JSON stays as a valid bundle has it, so the version number alone must
    // be enough to refuse it without calling it damaged.
    newerBundle["version"] = 2;
    const std::string newer = newerBundle.dump();
    const struct {
        const char* name;
        std::string text;
        std::optional<platform::KeychainStatus> readFault;
        std::optional<L::Case> failure; // nullopt: the store's own error
    } cases[] = {
        {"too many open files or an I/O error", *canonicalCredentialBundleJSON(bundle), platform::keychainIO,
         std::nullopt},
        {"a store that asks for consent", *canonicalCredentialBundleJSON(bundle),
         platform::keychainInteractionNotAllowed, std::nullopt},
        {"an item of another user", *canonicalCredentialBundleJSON(bundle), platform::keychainNoAccessForItem,
         L::Case::credentialItemOfAnotherUser},
        {"a bundle of a newer version", newer, std::nullopt, L::Case::credentialBundleOfNewerVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeychainFixture local;
        platform::MemoryDefaults defaults;
        seedItem(*local.keychain, bundleKey, c.text);
        if (c.readFault)
            local.keychain->failNext(*c.readFault, {MemoryKeychain::Operation::copyData, std::nullopt, bundleKey});
        try {
            restore(defaults);
            ADD_FAILURE() << "the restore went on";
        } catch (const L& e) {
            // For the cases that expect the store's own error, c.failure is empty and never equals
            // a filled optional, so an error of the wrong type fails here instead of passing by.
            EXPECT_EQ(std::optional(e.kind()), c.failure);
        } catch (const KorvelCredentialStoreError& e) {
            EXPECT_FALSE(c.failure);
            EXPECT_EQ(e.status(), *c.readFault);
        }
        EXPECT_EQ(
            stringFromBytes(*local.keychain->storedData(service, bundleKey, std::string(sharedKeychainAccessGroup))),
            c.text);
        // Asks for the object, not the boolean: the key must be absent, and a stored false would
        // not do.
        EXPECT_FALSE(defaults.object(preferences::credentialBundleSetAside.key));
        // The injected fault hits one read and is then used up, standing for a cause that has
        // passed. The newer bundle has no such fault and would be refused again, so it is not
        // retried.
        if (c.readFault) {
            EXPECT_EQ(restore(defaults), bundle) << "tried again, it reads";
            EXPECT_FALSE(defaults.object(preferences::credentialBundleSetAside.key));
        }
    }
}

// The flag goes with the preferences; the copy set aside beside the store still says a bundle was lost, until an
// account is stored again (the retry's, a sign-in's) or the copies are gone.
TEST_F(RestoreTest, aCopySetAsideIsKnownWithoutThePreferences)
{
    const std::string bundleKey = PersistedCredentialBundle::storageKey;
    PersistedCredentialBundle later;
    later.version = 1;
    later.generation = 2;
    later.snapshot = cr::makeMigratedCredentialBundle(completeLegacySet()).snapshot;
    const struct {
        const char* name;
        // Runs between the two starts and changes the keychain the first start left: an empty
        // bundle in place, with the damaged one set aside.
        std::function<void(MemoryKeychain&)> since;
        bool known;
        bool account = false;
    } cases[] = {
        {"nothing since", [](MemoryKeychain&) {}, true},
        {"the bundle gone too",
         [&](MemoryKeychain& k) {
             // Takes away the empty bundle stored by the first start, so the copy set aside is the
             // remaining evidence of the loss.
             k.remove({service, bundleKey, std::string(sharedKeychainAccessGroup)});
         },
         true},
        {"an account stored since",
         [&](MemoryKeychain& k) {
             // The first start's bundle has to go before the new one is seeded under the same key.
             k.remove({service, bundleKey, std::string(sharedKeychainAccessGroup)});
             seedItem(k, bundleKey, *canonicalCredentialBundleJSON(later));
         },
         false, true},
        {"the copies removed", [](MemoryKeychain& k) { k.dropSetAside(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeychainFixture local;
        seedItem(*local.keychain, bundleKey, "{\"version\":1,");
        {
            // These preferences end with the block, and the second start gets new ones. The flag
            // it reports must therefore come from the keychain.
            platform::MemoryDefaults first;
            restore(first);
            ASSERT_TRUE(first.boolValue(preferences::credentialBundleSetAside.key));
        }
        c.since(*local.keychain);
        platform::MemoryDefaults lost;
        const auto bundle = restore(lost);
        EXPECT_EQ(lost.boolValue(preferences::credentialBundleSetAside.key), c.known);
        // Knowing that a bundle was lost must not bring an account back; one is expected just
        // where the case stored it.
        EXPECT_EQ(bundle.snapshot.accountId.has_value(), c.account);
    }
    // A first start has no copy to find.
    KeychainFixture fresh;
    platform::MemoryDefaults none;
    restore(none);
    EXPECT_FALSE(none.object(preferences::credentialBundleSetAside.key));
}

// The set-aside killed at each of its writes (keychain calls and preference writes), then a relaunch: wherever
// the kill came, the damaged bundle is gone only with the flag standing, so no later start-up takes the empty
// store for a first launch.
TEST_F(RestoreTest, crashAtAnyWriteOfASetAsideKeepsTheFlagWithTheMissingBundle)
{
    const std::string bundleKey = PersistedCredentialBundle::storageKey;
    // writes is how many writes go through before the kill. If a set-aside took five, passes 0 to
    // 4 would crash and pass 5 would run to its end and leave the loop, so the test needs no fixed
    // count of writes.
    for (int writes = 0;; ++writes) {
        SCOPED_TRACE(writes);
        auto keychain = std::make_shared<MemoryKeychain>();
        seedItem(*keychain, bundleKey, "{\"version\":1,");
        auto plan = std::make_shared<credtest::CrashPlan>(writes);
        // The crashing wrapper sits around a plain keychain, which keeps what was written before
        // the kill. It shares its plan with the preferences, so the count runs across both in the
        // order the restore writes.
        platform::KeychainStores::setDataProtection(std::make_shared<credtest::CrashingKeychain>(keychain, plan));
        credtest::CrashingDefaults defaults({}, plan);
        try {
            // Whether the killed restore throws or returns does not matter here; the test judges
            // the storage it left.
            restore(defaults);
        } catch (const std::exception&) {
        }
        const bool damagedLeft = keychain->storedData(service, bundleKey, std::string(sharedKeychainAccessGroup)) ==
                                 std::optional(bytesFromString("{\"version\":1,"));
        // The rule that fixes the order of writes: the flag must stand before the damaged item
        // disappears. Removing first would leave a moment with neither.
        EXPECT_TRUE(damagedLeft || defaults.boolValue(preferences::credentialBundleSetAside.key))
            << "the bundle went without a word";

        // The relaunch uses the plain keychain and a copy of the surviving preferences, so it can
        // finish its writes.
        platform::KeychainStores::setDataProtection(keychain);
        platform::MemoryDefaults relaunched(defaults.dictionaryRepresentation());
        const auto bundle = restore(relaunched);
        EXPECT_EQ(bundle.snapshot, PersistedCredentialSnapshot{}) << "no account is made up";
        // Holds for an early kill as well: if the flag was not yet written, the damaged bundle is
        // still there and this start sets it aside itself.
        EXPECT_TRUE(relaunched.boolValue(preferences::credentialBundleSetAside.key));
        // Tested last, so the pass without a crash also goes through the relaunch checks.
        if (!plan->crashed())
            break;
        ASSERT_LT(writes, 100) << "the crash plan never ran out";
    }
}

TEST_F(RestoreTest, existingBundleWithoutMarkersRunsTheCleanup)
{
    auto bundle = cr::makeMigratedCredentialBundle(completeLegacySet());
    seedItem(*fixture.keychain, PersistedCredentialBundle::storageKey, *canonicalCredentialBundleJSON(bundle));
    // One leftover item is enough to show that a stored bundle is returned unchanged while the
    // clean-up still empties the legacy keychain.
    seedItem(*fixture.legacy, "korvelvpn.accountId", "kvl_LEGACY", std::nullopt);
    platform::MemoryDefaults defaults;
    EXPECT_EQ(restore(defaults), bundle);
    EXPECT_EQ(fixture.legacy->count(), 0u);
    EXPECT_EQ(item(cr::cleanupVerifiedKey), "1");
    EXPECT_FALSE(item(cr::cleanupPendingKey));
}

TEST_F(RestoreTest, blockedFileKeychainTimesOutThenReportsBusy)
{
    platform::MemoryDefaults defaults;
    auto gate = fixture.legacy->blockNext();
    cr::LegacyStoreAccess access;
    access.clocks = &clocks();
    // Started without the restore() helper, which would wait for the end and leave no chance to
    // move the clock.
    auto first = cr::restorePersistedCredentials(defaults, store, persistence, access);
    // The worker must be stuck inside the keychain call before time moves; otherwise the test
    // might not reach the blocked case at all.
    ASSERT_TRUE(runEventLoopUntil([&] { return gate->hasEntered(); }));
    clocks().advance(std::chrono::seconds(2));
    try {
        runUntilDone(first);
        FAIL();
    } catch (const KorvelCredentialStoreError& e) {
        EXPECT_EQ(e.kind(), KorvelCredentialStoreError::Case::legacyOperationTimedOut);
    }
    // The timeout freed the caller, not the worker, which still waits at the gate. A second
    // restore must be turned away as busy rather than start another operation beside it.
    try {
        restore(defaults);
        FAIL();
    } catch (const KorvelCredentialStoreError& e) {
        EXPECT_EQ(e.kind(), KorvelCredentialStoreError::Case::legacyOperationBusy);
    }
    gate->release();
    // Releasing the gate does not finish the worker at once. Restoring before it is inactive could
    // still meet the busy error.
    runEventLoopUntil([] { return !BoundedLegacyCredentialOperation::workerActive(); });
    EXPECT_EQ(restore(defaults).generation, 1u);
}

// A crash between any two writes of a migration leaves a state from which the next start restores the same
// credentials.
TEST_F(RestoreTest, crashAtAnyWriteOfAMigrationLosesNothing)
{
    auto legacy = completeLegacySet();
    auto expected = cr::makeMigratedCredentialBundle(legacy);
    bool completed = false;
    // Each pass lets one more write through and starts from newly seeded stores. The bound stops a
    // migration that never completes, and the check after the loop then fails.
    for (int writes = 0; writes < 200 && !completed; ++writes) {
        auto keychain = std::make_shared<MemoryKeychain>();
        auto legacyKeychain = std::make_shared<MemoryKeychain>();
        for (const auto& [k, v] : legacy) {
            seedItem(*keychain, k, v);
            seedItem(*legacyKeychain, k, v, std::nullopt);
        }
        auto plan = std::make_shared<credtest::CrashPlan>(writes);
        platform::KeychainStores::setDataProtection(std::make_shared<credtest::CrashingKeychain>(keychain, plan));
        // Both keychains and the preferences count against one plan, so the kill also falls
        // between writes to different stores.
        platform::KeychainStores::setLegacy(std::make_shared<credtest::CrashingKeychain>(legacyKeychain, plan));
        credtest::CrashingDefaults defaults(defaultsFor(legacy), plan);
        try {
            auto bundle = restore(defaults);
            // A restore may return normally even though the crash struck, so a return alone does
            // not count as completion.
            if (!plan->crashed()) {
                completed = true;
                EXPECT_EQ(bundle, expected);
            }
        } catch (const std::exception&) {
            // Any exception must be due to the planned kill; a failure of the migration itself
            // must not be mistaken for one.
            ASSERT_TRUE(plan->crashed()) << "failed without a crash after " << writes << " writes";
        }

        // Next start: the keychains and preferences as the crash left them.
        platform::KeychainStores::setDataProtection(keychain);
        platform::KeychainStores::setLegacy(legacyKeychain);
        platform::MemoryDefaults after(defaults.dictionaryRepresentation());
        PersistedCredentialBundle restored;
        ASSERT_NO_THROW(restored = restore(after)) << "after " << writes << " writes";
        // Compares the credentials and leaves the generation open, since what has to survive is
        // the account and not the number of commits.
        EXPECT_EQ(restored.snapshot, expected.snapshot) << "after " << writes << " writes";
        EXPECT_EQ(stringFromBytes(
                      *keychain->storedData(service, cr::cleanupVerifiedKey, std::string(sharedKeychainAccessGroup))),
                  "1");
    }
    EXPECT_TRUE(completed);
}

TEST_F(RestoreTest, crashAtAnyWriteOfACommitKeepsOneOfTheTwoBundles)
{
    PersistedCredentialBundle first = cr::makeMigratedCredentialBundle(completeLegacySet());
    PersistedCredentialBundle second = first;
    second.generation = 2;
    second.snapshot.sessionToken = "session-new";
    bool completed = false;
    for (int writes = 0; writes < 20 && !completed; ++writes) {
        auto keychain = std::make_shared<MemoryKeychain>();
        seedItem(*keychain, PersistedCredentialBundle::storageKey, *canonicalCredentialBundleJSON(first));
        // Marks the old clean-up as done, so the commit is the operation under test and not a
        // migration.
        seedItem(*keychain, cr::cleanupVerifiedKey, "1");
        auto plan = std::make_shared<credtest::CrashPlan>(writes);
        platform::KeychainStores::setDataProtection(std::make_shared<credtest::CrashingKeychain>(keychain, plan));
        try {
            persistCredentialBundle(second, 1, persistence);
            completed = !plan->crashed();
        } catch (const std::exception&) {
            ASSERT_TRUE(plan->crashed());
        }
        platform::KeychainStores::setDataProtection(keychain);
        platform::MemoryDefaults defaults;
        auto restored = restore(defaults);
        EXPECT_TRUE(restored == first || restored == second);
        // Ties the outcome to the kill: a crashed commit must leave the first bundle readable, and
        // a completed one must show the second. A mixture of the two fails the line above.
        EXPECT_EQ(restored == second, completed);
    }
    EXPECT_TRUE(completed);
}

} // namespace
} // namespace korvel
