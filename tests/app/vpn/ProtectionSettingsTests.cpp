#include "app/copy/AppCopy.h"
#include "app/views/settings/TrustedWiFiEditor.h"
#include "app/vpn/ProfileStore.h"
#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "app/vpn/ProtectionPreferenceWork.h"
#include "app/vpn/ProtectionSettingsStore.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelRun.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/crypto/Crypto.h"
#include "platform/keychain/Keychain.h"
#include "platform/text/Text.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelJournalRequest.h"
#include "shared/tunnel/DirectTunnelMaterial.h"
#include "tests/app/vpn/RunStateFakes.h"
#include "tests/app/vpn/VPNControllerTestSupport.h"
#include "tests/testsupport/LeaseJournalFixtures.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::platform;

namespace protection_settings_tests {
namespace {

using Journal = ProtectionPreferenceRepairJournal;
using Expectation = ProtectionPreferenceJournalWriteExpectation;
using Result = ProtectionPreferenceApplyResult;

const std::string app = SharedIdentifiers::applicationBundleIdentifier;
const std::string journalKey = Journal::storageKey;

VPNConnectionPreferences preferences(bool autoConnect, bool boost, bool trustedWiFi = false,
                                     std::vector<std::string> names = {})
{
    return VPNConnectionPreferences{autoConnect, true, true, boost, trustedWiFi, std::move(names)};
}

Journal journal(Journal::Phase phase, const VPNConnectionPreferences& previous, std::uint64_t generation = 1)
{
    Journal made;
    made.id = UUID::random();
    made.generation = generation;
    made.phase = phase;
    made.previousPreferences = previous;
    return made;
}

bool isConfigurationUnavailable(const std::function<void()>& call)
{
    try {
        call();
    } catch (const VPNControllerError& error) {
        return error.kind() == VPNControllerError::Case::configurationUnavailable;
    } catch (...) {
        return false;
    }
    return false;
}

class ProtectionRepairJournalTest : public VPNControllerFixture {
protected:
    // Saves a profile of the tunnel host that carries the preferences and the on-demand state they call for.
    std::shared_ptr<VPNManager> installWith(const VPNConnectionPreferences& carried)
    {
        auto made = service->makeManager();
        made->protocolConfiguration = TunnelProviderProtocol(SharedIdentifiers::tunnelExtensionBundleIdentifier,
                                                             JsonValue{{"tunnelConfig", "c"}});
        made->isEnabled = true;
        testAccess(*controller).profiles().configureOnDemand(*made, carried);
        ProtectionSettingsStore::writeInstalledPreferences(carried, *made);
        runUntilDone(service->saveToPreferences(made));
        return made;
    }

    // The application's stored settings, as the settings screen writes them.
    void storeSettings(const VPNConnectionPreferences& chosen)
    {
        defaults->set(preferences::autoConnect.key, chosen.autoConnect);
        defaults->set(preferences::restrictedNetworkBoost.key, chosen.restrictedNetworkBoost);
        defaults->set(preferences::trustedWiFi.key, chosen.trustedWiFi);
        std::string names;
        for (const auto& name : chosen.trustedWiFiNames)
            names += (names.empty() ? "" : "\n") + name;
        credentials->set(names, credentialitems::trustedWiFiNames.name);
    }

    // The profile as the system holds it now.
    std::shared_ptr<VPNManager> installed()
    {
        auto all = runUntilDone(service->loadAllFromPreferences());
        return all.empty() ? nullptr : all.front();
    }

    std::optional<VPNConnectionPreferences> installedPreferences()
    {
        auto profile = installed();
        return profile ? ProtectionSettingsStore::installedPreferences(*profile) : std::nullopt;
    }

    // The controller's suppression flag and on-demand intent, as it hands them to the checks.
    bool suppressed() const { return defaults->boolValue(preferences::manualOnDemandSuppression.key); }
    bool intentActive() { return testAccess(*controller).run().isOnDemandIntentActive(); }

    bool installedStateIs(const VPNConnectionPreferences& expected)
    {
        auto profile = installed();
        return profile &&
               ProtectionSettingsStore::installedStateMatches(*profile, expected, suppressed(), intentActive());
    }

    std::optional<std::string> storedJournalText() const { return credentials->string(journalKey); }
    std::optional<Journal> storedJournal() const
    {
        auto text = storedJournalText();
        return text ? std::optional<Journal>(Journal::decode(parseJson(*text))) : std::nullopt;
    }
    void storeJournal(const Journal& stored) { ASSERT_TRUE(credentials->set(stored.storedText(), journalKey)); }
    void storeJournalText(const std::string& text) { ASSERT_TRUE(credentials->set(text, journalKey)); }

    std::size_t journalCalls() const
    {
        std::size_t count = 0;
        for (const auto& call : keychain->calls())
            count += call.query.account == journalKey ? 1 : 0;
        return count;
    }

    MemoryKeychain::CallFilter journalCall(MemoryKeychain::Operation operation) const
    {
        return {operation, std::nullopt, journalKey};
    }

    bool repair() { return runUntilDone(controller->repairProtectionPreferencesIfNeeded()); }

    // Runs queued work (keychain calls finish on threads of their own) until the condition holds.
    void settle(const std::function<bool()>& done) { ASSERT_TRUE(runEventLoopUntil(done)); }

    const VPNConnectionPreferences before = preferences(true, true);
    const VPNConnectionPreferences after = preferences(true, false, true, {"Home", "Cafe"});
    // The room the protection work keeps its repair record in, over the same keychain.
    const ProtectionSettingsStore settings{credentials};
};

// ---- The stored record ----

TEST_F(ProtectionRepairJournalTest, TheStoredFormHasSortedKeysAndReadsBack)
{
    auto written = journal(Journal::Phase::committed, after, 2);
    const auto text = written.storedText();
    EXPECT_EQ(text.find("{\"generation\":2,\"id\":\"" + written.id.uuidString() +
                        "\",\"phase\":\"committed\",\"previousPreferences\":{\"autoConnect\":true,"
                        "\"dnsLeakProtection\":true,\"killSwitch\":true,\"restrictedNetworkBoost\":false,"
                        "\"trustedWiFi\":true,\"trustedWiFiNames\":[\"Home\",\"Cafe\"]},\"version\":2}"),
              0u)
        << text;
    storeJournal(written);
    EXPECT_EQ(runUntilDone(settings.loadRepairJournal()), written);
}

TEST_F(ProtectionRepairJournalTest, LoadRefusesMalformedRecordsAndMigratesTheFirstVersion)
{
    const std::string previous = writeJson(before.encode());
    const std::string id = "5B7C1D2E-3F40-4A5B-8C6D-7E8F9A0B1C2D";
    struct Case {
        const char* name;
        std::string text;
        bool throws;
    };
    const Case cases[] = {
        {"not JSON", "{not json", true},
        {"an unknown phase",
         R"({"version":2,"id":")" + id + R"(","generation":1,"phase":"done","previousPreferences":)" + previous + "}",
         true},
        {"version 3",
         R"({"version":3,"id":")" + id + R"(","generation":1,"phase":"committed","previousPreferences":)" + previous +
             "}",
         true},
        {"a version that is no integer",
         R"({"version":2.5,"id":")" + id + R"(","phase":"committed","previousPreferences":)" + previous + "}", true},
        // A later version without an id would get a new one on every load and could never be removed.
        {"version 2 without an id",
         R"({"version":2,"generation":1,"phase":"committed","previousPreferences":)" + previous + "}", true},
        {"an id that is no UUID",
         R"({"version":2,"id":"x","phase":"committed","previousPreferences":)" + previous + "}", true},
        {"no previous preferences", R"({"version":2,"id":")" + id + R"(","phase":"committed"})", true},
        {"version 2 without a generation",
         R"({"version":2,"id":")" + id + R"(","phase":"rollbackRequired","previousPreferences":)" + previous +
             R"(,"extra":1})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeJournalText(c.text);
        if (c.throws) {
            EXPECT_ANY_THROW(runUntilDone(settings.loadRepairJournal()));
            EXPECT_EQ(storedJournalText(), c.text) << "a record that cannot be read stays as it is";
            // The repair keeps it and retries; a change cannot start its journal over it.
            EXPECT_FALSE(repair());
            EXPECT_TRUE(controller->protectionPreferenceRepairPending.get());
            EXPECT_TRUE(protectionRepairRetriesWithin());
            endBackgroundProtectionRepair();
            EXPECT_ANY_THROW(runUntilDone(
                settings.writeRepairJournal(journal(Journal::Phase::rollbackRequired, before), Expectation::empty())));
            EXPECT_EQ(storedJournalText(), c.text);
        } else {
            const auto loaded = runUntilDone(settings.loadRepairJournal());
            ASSERT_TRUE(loaded);
            EXPECT_EQ(loaded->generation, 1u);
            EXPECT_EQ(loaded->id.uuidString(), id);
        }
    }

    // Version 1 without id and generation: written back as version 2 with the id it was given.
    storeJournalText(R"({"version":1,"phase":"rollbackRequired","previousPreferences":)" + previous + "}");
    const auto migrated = runUntilDone(settings.loadRepairJournal());
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->version, 2);
    EXPECT_EQ(migrated->generation, 1u);
    EXPECT_EQ(migrated->previousPreferences, before);
    EXPECT_EQ(storedJournalText(), migrated->storedText());
    EXPECT_EQ(runUntilDone(settings.loadRepairJournal()), migrated) << "the same id again";
}

TEST_F(ProtectionRepairJournalTest, MigrationWritesNothingOverAnotherWritersRecord)
{
    const std::string first =
        R"({"version":1,"phase":"committed","previousPreferences":)" + writeJson(before.encode()) + "}";
    const std::string other = journal(Journal::Phase::rollbackRequired, after).storedText();
    storeJournalText(first);
    auto firstRead = keychain->blockNext(journalCall(MemoryKeychain::Operation::copyData));
    auto loading = settings.loadRepairJournal();
    settle([&] { return firstRead->hasEntered(); });
    // The other writer lands between the first read and the migration's second read.
    auto secondRead = keychain->blockNext(journalCall(MemoryKeychain::Operation::copyData));
    firstRead->release();
    settle([&] { return secondRead->hasEntered(); });
    storeJournalText(other);
    secondRead->release();
    EXPECT_TRUE(isConfigurationUnavailable([&] { runUntilDone(loading); }));
    EXPECT_EQ(storedJournalText(), other);
}

TEST_F(ProtectionRepairJournalTest, ConditionalWritesStoreOnlyOverTheExpectedRecord)
{
    const auto stored = journal(Journal::Phase::rollbackRequired, before);
    auto nextGeneration = stored;
    nextGeneration.generation = 2;
    const auto replacement = journal(Journal::Phase::committed, before);
    struct Case {
        const char* name;
        std::optional<Journal> present;
        Expectation expected;
        bool writes;
    };
    const Case cases[] = {
        {"empty over nothing", std::nullopt, Expectation::empty(), true},
        {"empty over a record", stored, Expectation::empty(), false},
        {"the record over itself", stored, Expectation::stored(stored), true},
        {"a record one generation apart", stored, Expectation::stored(nextGeneration), false},
        {"a record over nothing", std::nullopt, Expectation::stored(stored), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        credentials->remove(journalKey);
        if (c.present)
            storeJournal(*c.present);
        const auto write = [&] { runUntilDone(settings.writeRepairJournal(replacement, c.expected)); };
        if (c.writes) {
            EXPECT_NO_THROW(write());
            EXPECT_EQ(storedJournal(), replacement);
        } else {
            EXPECT_TRUE(isConfigurationUnavailable(write));
            EXPECT_EQ(storedJournal(), c.present);
        }
    }

    // A keychain failure of the write itself reaches the caller.
    credentials->remove(journalKey);
    keychain->failNext(keychainIO, journalCall(MemoryKeychain::Operation::add));
    EXPECT_THROW(runUntilDone(settings.writeRepairJournal(replacement, Expectation::empty())),
                 KorvelCredentialStoreError);
    EXPECT_FALSE(storedJournalText());
}

TEST_F(ProtectionRepairJournalTest, RemovalsNameTheRecordTheyRemove)
{
    const auto stored = journal(Journal::Phase::rollbackRequired, preferences(true, true, true, {"A", "B"}));
    auto reordered = stored;
    reordered.previousPreferences.trustedWiFiNames = {"B", "A"};

    EXPECT_FALSE(runUntilDone(settings.clearRepairJournal(stored))) << "nothing stored";
    storeJournal(stored);
    EXPECT_FALSE(runUntilDone(settings.clearRepairJournal(reordered)));
    EXPECT_EQ(storedJournal(), stored);
    keychain->failNext(keychainIO, journalCall(MemoryKeychain::Operation::remove));
    EXPECT_FALSE(runUntilDone(settings.clearRepairJournal(stored)));
    EXPECT_EQ(storedJournal(), stored);
    EXPECT_TRUE(runUntilDone(settings.clearRepairJournal(stored)));
    EXPECT_FALSE(storedJournalText());
}

// ---- The profile's preferences entry and on-demand state ----

TEST_F(ProtectionRepairJournalTest, ThePreferencesEntryReadsOnlyWhatItsWriterWrites)
{
    const auto base64 = [](const std::string& text) { return text::base64Encode(Bytes(text.begin(), text.end())); };
    const std::string good = base64(writeJson(after.encode()));
    struct Case {
        const char* name;
        std::optional<JsonValue> configuration;
        bool readable;
    };
    const Case cases[] = {
        {"no provider configuration", std::nullopt, false},
        {"no entry", JsonValue{{"tunnelConfig", "c"}}, false},
        {"not text", JsonValue{{"connectionPreferences", 3}}, false},
        {"base64 with a line break", JsonValue{{"connectionPreferences", good.substr(0, 8) + "\n" + good.substr(8)}},
         false},
        {"not the preferences", JsonValue{{"connectionPreferences", base64(R"({"autoConnect":true})")}}, false},
        {"as written", JsonValue{{"connectionPreferences", good}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VPNManager profile(nullptr);
        profile.protocolConfiguration = TunnelProviderProtocol("b", c.configuration);
        EXPECT_EQ(ProtectionSettingsStore::installedPreferences(profile),
                  c.readable ? std::optional<VPNConnectionPreferences>(after) : std::nullopt);
    }

    // Writing keeps the other entries; a profile of another protocol kind is not written.
    VPNManager profile(nullptr);
    profile.protocolConfiguration = TunnelProviderProtocol("b", JsonValue{{"tunnelConfig", "c"}});
    ProtectionSettingsStore::writeInstalledPreferences(after, profile);
    EXPECT_EQ(*profile.protocolConfiguration->providerText("tunnelConfig"), "c");
    EXPECT_EQ(ProtectionSettingsStore::installedPreferences(profile), after);
    VPNManager other(nullptr);
    ProtectionSettingsStore::writeInstalledPreferences(after, other);
    EXPECT_FALSE(other.protocolConfiguration);
}

TEST_F(ProtectionRepairJournalTest, TheOnDemandCheckExpectsWhatTheConfigurationSets)
{
    const std::vector<OnDemandRule> connectOnly{OnDemandRule::connect()};
    const std::vector<OnDemandRule> trusted{
        {OnDemandRuleAction::disconnect, OnDemandInterfaceType::wiFi, std::vector<std::string>{"Home", "Cafe"}},
        OnDemandRule::connect()};
    const std::vector<OnDemandRule> reversedNames{
        {OnDemandRuleAction::disconnect, OnDemandInterfaceType::wiFi, std::vector<std::string>{"Cafe", "Home"}},
        OnDemandRule::connect()};
    enum class Flag { absent, off, on };
    struct Case {
        const char* name;
        VPNConnectionPreferences chosen;
        Flag flag;
        bool enabled;
        std::optional<std::vector<OnDemandRule>> rules;
        bool matches;
    };
    const Case cases[] = {
        {"auto-connect", preferences(true, true), Flag::absent, true, connectOnly, true},
        {"auto-connect, switch off", preferences(true, true), Flag::absent, false, std::nullopt, false},
        {"trusted Wi-Fi without names", preferences(true, true, true), Flag::absent, true, connectOnly, true},
        {"trusted Wi-Fi with names", after, Flag::absent, true, trusted, true},
        {"trusted names in another order", after, Flag::absent, true, reversedNames, false},
        {"trusted names missing from the rules", after, Flag::absent, true, connectOnly, false},
        {"suppressed, whatever the preferences", after, Flag::on, false, std::nullopt, true},
        {"suppressed but rules left", after, Flag::on, false, trusted, false},
        {"kill switch with an intent", preferences(false, true), Flag::off, true, connectOnly, true},
        {"kill switch without an intent", preferences(false, true), Flag::absent, false, std::vector<OnDemandRule>{},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.flag == Flag::absent)
            defaults->removeObject(preferences::manualOnDemandSuppression.key);
        else
            defaults->set(preferences::manualOnDemandSuppression.key, c.flag == Flag::on);
        VPNManager profile(nullptr);
        profile.isOnDemandEnabled = c.enabled;
        profile.onDemandRules = c.rules;
        EXPECT_EQ(ProtectionSettingsStore::onDemandStateMatches(profile, c.chosen, suppressed(), intentActive()),
                  c.matches);
        // What the configuration sets always passes the check.
        testAccess(*controller).profiles().configureOnDemand(profile, c.chosen);
        EXPECT_TRUE(ProtectionSettingsStore::onDemandStateMatches(profile, c.chosen, suppressed(), intentActive()));
    }
}

// ---- The repair ----

// ---- The background repair ----

// The part built on its own, over a run of its own (an account change's claim is a fake published value) and the
// tunnel host's profiles of the fixture's service; the fixture's controller only lends its service and keychain.
class ProtectionRepairTaskTest : public ProtectionRepairJournalTest {
protected:
    ~ProtectionRepairTaskTest() override { runUntilDone(work.drain()); }

    // Moves virtual time on and lets the attempt that came due run to its end: it gives the preference lock back
    // and waits for its next attempt (or ends).
    void advance(Duration by)
    {
        clocks().advance(by);
        drainEventLoop();
        settle([&] { return !work.lock().isHeld(); });
    }
    void schedule() { work.scheduleRepairIfNeeded(); }
    void claim(std::optional<AccountLifecycleTunnelOwner> owner) { board.accountLifecycleTunnelOwner = owner; }
    bool pending() const { return board.protectionPreferenceRepairPending(); }
    // The background repair waits for its next attempt; nothing else here waits on the clock.
    bool aRepairWaits() const { return clocks().pendingSleepers() == 1; }
    // The background repair's next attempt comes within `wait`: it reads the record.
    bool retriesWithin(Duration wait)
    {
        keychain->clearCalls();
        advance(wait);
        return journalCalls() > 0;
    }
    // The profile's preferences and the on-demand state they and this run's intent call for.
    bool installedStateFollows(const VPNConnectionPreferences& expected)
    {
        auto profile = installed();
        return profile && ProtectionSettingsStore::installedStateMatches(*profile, expected, suppressed(),
                                                                         run.isOnDemandIntentActive());
    }

    FakeConnectionBoard board;
    QObject context;
    ReviewSafeWireGuardIdentityStore identities;
    TunnelLeaseLedger ledger{&context, identities, [](const TunnelLeaseJournalRecord&) {
                                 return DirectPendingRevocationQueue::Operation(
                                     [](CancellationToken) -> Task<void> { co_return; });
                             }};
    TunnelRun run{*defaults, board.connectionCommandInFlight, board.accountLifecycleTunnelOwner, ledger};
    ProfileStore profiles{service, *defaults, credentials, run, nullptr, [](const std::shared_ptr<VPNManager>&) {}};
    ProtectionPreferenceWork work{run, profiles, credentials, board.protectionPreferenceRepairPending};
};

TEST_F(ProtectionRepairTaskTest, TheRepairSettlesEachKindOfLeftRecord)
{
    enum class Left { none, committed, rollbackRequired, unreadable };
    struct Case {
        const char* name;
        Left left;
        bool profile;
        bool saveFails;
        bool repaired;
        // The profile's preferences afterwards (when there is a profile).
        VPNConnectionPreferences carried;
    };
    const Case cases[] = {
        {"nothing left", Left::none, true, false, true, after},
        {"a committed change, trusted as it is", Left::committed, true, false, true, after},
        {"a change to roll back", Left::rollbackRequired, true, false, true, before},
        {"a change to roll back without a profile", Left::rollbackRequired, false, false, false, before},
        {"a change to roll back that cannot be saved", Left::rollbackRequired, true, true, false, after},
        {"an unreadable record", Left::unreadable, true, false, false, after},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round without a cached profile, a repair task or a pending flag.
        runUntilDone(work.drain());
        run.adopted(nullptr);
        board.protectionPreferenceRepairPending = false;
        for (const auto& stale : runUntilDone(service->loadAllFromPreferences()))
            runUntilDone(service->removeFromPreferences(stale));
        credentials->remove(journalKey);
        if (c.profile)
            installWith(after);
        std::optional<Journal> left;
        if (c.left == Left::committed || c.left == Left::rollbackRequired) {
            left = journal(c.left == Left::committed ? Journal::Phase::committed : Journal::Phase::rollbackRequired,
                           before, c.left == Left::committed ? 2 : 1);
            storeJournal(*left);
        } else if (c.left == Left::unreadable) {
            storeJournalText("[]");
        }
        store->setFaults({c.saveFails ? std::make_exception_ptr(std::runtime_error("save")) : nullptr});
        const int loadsBefore = store->loadCount();
        const int savesBefore = store->saveCount();

        EXPECT_EQ(runUntilDone(work.repairIfNeeded()), c.repaired);
        store->setFaults({});
        EXPECT_EQ(pending(), !c.repaired);
        EXPECT_FALSE(work.lock().isHeld());
        if (c.left == Left::none) {
            EXPECT_EQ(store->loadCount(), loadsBefore) << "the profile is not even loaded";
        }
        if (c.repaired) {
            EXPECT_FALSE(storedJournalText());
        } else if (left) {
            EXPECT_EQ(storedJournal(), left);
        }
        if (c.profile) {
            EXPECT_EQ(installedPreferences(), c.carried);
        }
        if (c.left == Left::committed) {
            EXPECT_EQ(store->saveCount(), savesBefore) << "a committed change is never written again";
        }
        if (c.left == Left::rollbackRequired && c.repaired) {
            EXPECT_TRUE(installedStateFollows(before));
        }
        EXPECT_EQ(retriesWithin(std::chrono::seconds(5)), !c.repaired) << "a failed repair retries";
    }
}

TEST_F(ProtectionRepairTaskTest, TheRepairEntryStaysOutWhileAnAccountChangeOwnsTheTunnel)
{
    storeJournal(journal(Journal::Phase::committed, before, 2));
    claim(AccountLifecycleTunnelOwner::accountSwitch);
    EXPECT_FALSE(runUntilDone(work.repairIfNeeded()));
    EXPECT_TRUE(storedJournalText());
    EXPECT_FALSE(work.lock().isHeld());

    // An owner that takes the tunnel while the entry waits for the lock keeps it out as well.
    claim(std::nullopt);
    runUntilDone(work.lock().acquire());
    auto waiting = work.repairIfNeeded();
    settle([&] { return work.lock().waiterCount() == 1; });
    claim(AccountLifecycleTunnelOwner::accountDeletion);
    work.lock().release();
    EXPECT_FALSE(runUntilDone(waiting));
    EXPECT_TRUE(storedJournalText());
    EXPECT_FALSE(work.lock().isHeld());
}

TEST_F(ProtectionRepairTaskTest, TheUnconditionalRemovalTakesAnyRecordAndClearsThePendingFlag)
{
    storeJournalText("{unreadable");
    ASSERT_FALSE(runUntilDone(work.repairIfNeeded()));
    ASSERT_TRUE(pending());
    runUntilDone(work.drain());

    keychain->failNext(keychainIO, journalCall(MemoryKeychain::Operation::remove));
    EXPECT_THROW(runUntilDone(work.clearRepairJournal()), KorvelCredentialStoreError);
    EXPECT_TRUE(pending());
    runUntilDone(work.clearRepairJournal());
    EXPECT_FALSE(storedJournalText());
    EXPECT_FALSE(pending());
}

TEST_F(ProtectionRepairTaskTest, ItTriesFourTimesOverAbout110SecondsAndEndsOnSuccess)
{
    using std::chrono::seconds;
    storeJournal(journal(Journal::Phase::rollbackRequired, before));
    schedule();
    advance(seconds(3));
    // A second task, started now, would make its first attempt at 8 seconds.
    schedule();

    // No profile yet: the attempts at 5 and 20 seconds fail and the task goes on waiting.
    const auto readsAt = [&] { return journalCalls(); };
    keychain->clearCalls();
    advance(seconds(1));
    EXPECT_EQ(readsAt(), 0u);
    advance(seconds(1));
    EXPECT_GT(readsAt(), 0u);
    keychain->clearCalls();
    advance(seconds(3));
    EXPECT_EQ(readsAt(), 0u) << "one task";
    advance(seconds(12));
    EXPECT_GT(readsAt(), 0u);
    EXPECT_TRUE(pending());
    EXPECT_TRUE(aRepairWaits());

    // With the profile back the attempt at 50 seconds repairs it and the task ends.
    installWith(after);
    advance(seconds(30));
    EXPECT_FALSE(aRepairWaits());
    EXPECT_FALSE(storedJournalText());
    EXPECT_FALSE(pending());
    EXPECT_EQ(installedPreferences(), before);

    // A repair that never succeeds gives up after its fourth attempt, about 110 seconds in. That it starts at
    // all shows the task that ended gave its place up.
    storeJournal(journal(Journal::Phase::rollbackRequired, before));
    for (const auto& stale : runUntilDone(service->loadAllFromPreferences()))
        runUntilDone(service->removeFromPreferences(stale));
    run.adopted(nullptr);
    schedule();
    EXPECT_TRUE(aRepairWaits());
    for (const int wait : {5, 15, 30, 59})
        advance(seconds(wait));
    EXPECT_TRUE(aRepairWaits());
    keychain->clearCalls();
    advance(seconds(1));
    EXPECT_GT(readsAt(), 0u) << "the fourth attempt";
    EXPECT_FALSE(aRepairWaits());
    EXPECT_TRUE(storedJournalText());
    // And it gave its place up again.
    schedule();
    EXPECT_TRUE(aRepairWaits());
    runUntilDone(work.drain());
}

TEST_F(ProtectionRepairTaskTest, AnOwnerThatKeepsTheTunnelSkipsEveryAttempt)
{
    storeJournal(journal(Journal::Phase::rollbackRequired, before));
    installWith(after);
    claim(AccountLifecycleTunnelOwner::accountSwitch);
    schedule();
    EXPECT_FALSE(aRepairWaits()) << "nothing starts while it owns the tunnel";

    claim(std::nullopt);
    schedule();
    EXPECT_TRUE(aRepairWaits());
    claim(AccountLifecycleTunnelOwner::accountDeletion);
    keychain->clearCalls();
    advance(std::chrono::seconds(110));
    EXPECT_FALSE(aRepairWaits()) << "it ended after its last attempt";
    EXPECT_EQ(journalCalls(), 0u) << "no attempt ran";
    EXPECT_FALSE(pending()) << "left as it was";
    EXPECT_EQ(installedPreferences(), after);

    // It gave its place up: once the owner is gone a repair starts again.
    claim(std::nullopt);
    schedule();
    EXPECT_TRUE(aRepairWaits());
    runUntilDone(work.drain());
}

TEST_F(ProtectionRepairTaskTest, ATaskThatWaitedForTheLockStandsDownWhenAnAccountChangeTookOver)
{
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled while waiting" : "owner set while waiting");
        storeJournal(journal(Journal::Phase::rollbackRequired, before));
        installWith(after);
        schedule();
        runUntilDone(work.lock().acquire());
        clocks().advance(std::chrono::seconds(5));
        settle([&] { return work.lock().waiterCount() == 1; });

        // The account change takes the tunnel (and, as it does, cancels the task and forgets it).
        claim(AccountLifecycleTunnelOwner::accountSwitch);
        std::optional<Task<void>> draining;
        if (cancelled)
            draining.emplace(work.drain());
        keychain->clearCalls();
        work.lock().release();
        drainEventLoop();
        settle([&] { return !work.lock().isHeld(); });
        EXPECT_EQ(journalCalls(), 0u) << "no repair beside the account change";
        EXPECT_FALSE(work.lock().isHeld()) << "the lock is given back";
        EXPECT_EQ(aRepairWaits(), !cancelled);

        // Cancelled, it ended; not cancelled, it skipped that attempt and ends after its last one.
        if (!cancelled) {
            advance(std::chrono::seconds(110));
            EXPECT_FALSE(aRepairWaits());
        }
        EXPECT_EQ(journalCalls(), 0u);
        EXPECT_TRUE(storedJournalText());
        if (draining)
            runUntilDone(*draining);
        // Either way it gave its place up: once the owner is gone a repair starts again.
        claim(std::nullopt);
        schedule();
        EXPECT_TRUE(aRepairWaits());
        runUntilDone(work.drain());
        credentials->remove(journalKey);
    }
}

// ---- Applying the settings ----

VPNRegion region(VPNRegionCode id)
{
    return VPNRegion(id, "City", "XX", NodeStatus::healthy);
}

class ProtectionApplyTest : public ProtectionRepairJournalTest {
protected:
    // A service that issues a configuration of its own session to every attempt, and a tunnel host that
    // runs it: it reports the configuration's identity and keeps the journal record it was started with.
    ProtectionApplyTest()
    {
        providerMessage = [this](const Bytes& message, PacketTunnelProvider::MessageCompletion done) {
            const JsonValue json = parseJson(message);
            if (json.value("command", std::string()) == "diagnostics") {
                done(writeJsonBytes(diagnostics.encode()));
                return;
            }
            (void)DirectTunnelJournalRequest::decode(json);
            DirectTunnelJournalReply reply;
            reply.journal = hostJournal;
            done(writeJsonBytes(reply.encode()));
        };
        providerStart = [this](const std::optional<ProviderOptions>& options) {
            const auto found = options->find("korvelDirectConnectionMaterial");
            if (found != options->end())
                hostJournal = DirectTunnelMaterial::decode(parseJson(std::get<Bytes>(found->second))).journal;
            return std::optional<std::exception_ptr>(std::exception_ptr());
        };
        api->onFetchConfiguration = [this](const TunnelConfigurationFetchInput& input) -> Task<TunnelConfiguration> {
            auto issued = fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard);
            issued.sessionId = "tsn_session_" + std::to_string(api->configurationFetches.size());
            issued.region = std::string(rawValue(*input.preferredRegion));
            issued.dataPlanePolicy.primary.clientIdentitySha256 =
                crypto::sha256Hex(*text::base64Decode(input.reviewSafeClientPublicKey));
            diagnostics.status = "running";
            const bool refused = refuseRegions.count(*input.preferredRegion) > 0;
            diagnostics.authenticatedDataPlane = !refused;
            if (refused && failSavesOnRefusal)
                store->setFaults({std::make_exception_ptr(std::runtime_error("save"))});
            diagnostics.identity = TunnelRuntimeIdentity{
                issued.sessionId, issued.nodeId, issued.protocol,   issued.coreProfile.configVersion,
                issued.region,    issued.city,   issued.countryCode};
            co_return issued;
        };
        remake();
    }

    // A new controller over the current keychain, preferences and profile store, as after a restart.
    void remake()
    {
        retireController();
        controller = makeController();
    }

    // A new keychain and profile store holding what the given ones held, then a new controller over them.
    void restartOver(const std::vector<KeychainItem>& items, const std::vector<VPNProfile>& profiles)
    {
        retireController();
        resetKeychain();
        for (const auto& item : items)
            keychain->insert(item);
        store = std::make_shared<MemoryVPNPreferencesStore>();
        for (auto profile : profiles) {
            profile.identifier.clear();
            store->save(app, profile);
        }
        killSwitchSink = std::make_shared<RecordingKillSwitchSink>();
        LocalVPNService::Options serviceOptions;
        serviceOptions.killSwitch = killSwitchSink;
        service = LocalVPNService::create(store, app, std::make_shared<InProcessTunnelHosting>(scriptedHosting()),
                                          serviceOptions);
        remake();
    }

    Result apply(bool reconnect)
    {
        sessions->session = {"account-1", "device-1",
                             withSession ? std::optional<std::string>("token-1234567890") : std::nullopt};
        return runUntilDone(
            controller->applyProtectionSettings(reconnect, region(VPNRegionCode::frankfurt),
                                                {region(VPNRegionCode::frankfurt), region(VPNRegionCode::london)}));
    }

    std::vector<TunnelLeaseJournalRecord> stagedRevocations() const
    {
        return testAccess(*controller).leases().journal().pendingRevocations();
    }

    bool journalWritten() const
    {
        for (const auto& call : keychain->calls())
            if (call.query.account == journalKey && (call.operation == MemoryKeychain::Operation::add ||
                                                     call.operation == MemoryKeychain::Operation::update))
                return true;
        return false;
    }

    // The regions whose tunnels never prove their data plane.
    std::set<VPNRegionCode> refuseRegions;
    bool failSavesOnRefusal = false;
    TunnelRuntimeSnapshot diagnostics;
    std::optional<TunnelLeaseJournalRecord> hostJournal;
    bool withSession = true;
};

TEST_F(ProtectionApplyTest, TheDecisionTable)
{
    enum class Profile { none, carriesBefore, unreadable };
    struct Case {
        const char* name;
        ConnectionState::Kind state;
        bool reconnect;
        Profile profile;
        std::function<void()> arrange;
        Result result;
        // The profile's preferences afterwards, when there is a profile; the pending repair flag.
        std::optional<VPNConnectionPreferences> carried;
        bool repairPending;
        bool journalTouched;
    };
    using K = ConnectionState::Kind;
    const auto nothing = [] {};
    const Case cases[] = {
        {"a command in flight", K::connected, true, Profile::carriesBefore,
         [this] { anotherCommandHoldsTheLock(true); }, Result::failed, before, false, false},
        {"an account change owns the tunnel", K::disconnected, false, Profile::carriesBefore,
         [this] { claimForSwitch(); }, Result::failed, before, false, false},
        {"a reconnect asked while connecting", K::connecting, true, Profile::carriesBefore, nothing, Result::failed,
         before, false, false},
        {"a reconnect asked while disconnecting", K::disconnecting, true, Profile::carriesBefore, nothing,
         Result::failed, before, false, false},
        {"no reconnect asked while connecting", K::connecting, false, Profile::carriesBefore, nothing, Result::applied,
         after, false, true},
        {"no profile, not connected", K::disconnected, false, Profile::none, nothing, Result::applied, std::nullopt,
         false, false},
        {"no profile, connected", K::connected, false, Profile::none, nothing, Result::failed, std::nullopt, false,
         false},
        {"a profile without readable preferences", K::disconnected, false, Profile::unreadable, nothing, Result::failed,
         std::nullopt, false, false},
        {"the profiles cannot be loaded", K::disconnected, false, Profile::carriesBefore,
         [this] {
             store->setFaults({nullptr, std::make_exception_ptr(std::runtime_error("load"))});
         },
         Result::failed, before, false, false},
        {"the reloaded profile keeps on-demand on", K::disconnected, false, Profile::carriesBefore,
         [this] {
             // Auto-connect off and no connect intent: on-demand must go off, which the store refuses.
             MemoryVPNPreferencesStore::Faults faults;
             faults.keepOnDemandEnabled = true;
             store->setFaults(faults);
             storeSettings(preferences(false, false));
         },
         Result::failed, before, false, true},
        {"saves fail, also the rollback's", K::disconnected, false, Profile::carriesBefore,
         [this] { store->setFaults({std::make_exception_ptr(std::runtime_error("save"))}); }, Result::failed, before,
         true, true},
        {"the committed journal cannot be removed", K::disconnected, false, Profile::carriesBefore,
         [this] { keychain->failNext(keychainIO, journalCall(MemoryKeychain::Operation::remove)); }, Result::applied,
         after, true, true},
        {"the first journal write fails", K::disconnected, false, Profile::carriesBefore,
         [this] { keychain->failNext(keychainIO, journalCall(MemoryKeychain::Operation::add)); }, Result::failed,
         before, false, true},
        {"a left record the repair cannot settle", K::disconnected, false, Profile::carriesBefore,
         [this] { storeJournalText(R"({"version":3})"); }, Result::failed, before, true, false},
        {"a reconnect without a session token", K::connected, true, Profile::carriesBefore,
         [this] { withSession = false; }, Result::appliedReconnectPending, after, false, true},
        {"no reconnect asked while connected", K::connected, false, Profile::carriesBefore, nothing, Result::applied,
         after, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restartOver({}, {});
        withSession = true;
        storeSettings(after);
        if (c.profile == Profile::carriesBefore)
            installWith(before);
        else if (c.profile == Profile::unreadable)
            installProfile();
        testAccess(*controller).arrangeShownState(ConnectionState{c.state, {}, {}});
        c.arrange();
        const bool inFlight = controller->connectionCommandInFlight.get();
        keychain->clearCalls();

        EXPECT_EQ(apply(c.reconnect), c.result);
        store->setFaults({});
        keychain->clearFaults();
        EXPECT_EQ(controller->connectionCommandInFlight.get(), inFlight) << "cleared only by the one who set it";
        EXPECT_EQ(journalWritten(), c.journalTouched);
        if (c.carried) {
            EXPECT_EQ(installedPreferences(), c.carried);
            EXPECT_TRUE(installedStateIs(*c.carried)) << "the on-demand state goes with the preferences";
        }
        EXPECT_EQ(controller->protectionPreferenceRepairPending.get(), c.repairPending);
        EXPECT_FALSE(testAccess(*controller).protection().lock().isHeld());
        if (!c.repairPending) {
            EXPECT_FALSE(storedJournalText()) << "no record left";
        }
        EXPECT_TRUE(api->configurationFetches.empty()) << "no connect";
        EXPECT_EQ(controller->state.get().kind, c.state) << "nothing was stopped";
        EXPECT_EQ(protectionRepairRetriesWithin(), c.repairPending) << "a pending repair retries";
    }
}

// A machine that never connected: the launch finds no profile, keeps none, and a change applies.
TEST_F(ProtectionApplyTest, AChangeAfterALaunchWithoutAProfileApplies)
{
    restartOver({}, {});
    storeSettings(after);
    runUntilDone(controller->restoreInstalledTunnel());
    EXPECT_FALSE(testAccess(*controller).run().manager()) << "an unsaved manager stands for no profile";
    EXPECT_EQ(controller->state.get().kind, ConnectionState::Kind::disconnected);
    EXPECT_EQ(apply(false), Result::applied);
    storeSettings(before);
    EXPECT_EQ(apply(false), Result::applied);
    EXPECT_TRUE(store->stored(app).empty()) << "no profile is made for a change";
}

TEST_F(ProtectionApplyTest, AReconnectCarriesTheNewPreferencesAndAFailedOneRollsBack)
{
    const auto frankfurt = VPNRegionCode::frankfurt;
    const auto tokyo = VPNRegionCode::tokyo;
    struct Case {
        const char* name;
        std::set<VPNRegionCode> refused;
        bool rollbackCannotBeSaved;
        Result result;
        VPNConnectionPreferences carried;
        // The regions asked for, in order, after the first connect.
        std::vector<VPNRegionCode> regions;
        ConnectionState::Kind state;
    };
    const Case cases[] = {
        {"the reconnect succeeds",
         {},
         false,
         Result::reconnected,
         after,
         {frankfurt},
         ConnectionState::Kind::connected},
        // The rollback connects to the region that was running, whatever that connect gives.
        {"the reconnect fails",
         {frankfurt, tokyo},
         false,
         Result::rolledBack,
         before,
         {frankfurt, tokyo},
         ConnectionState::Kind::error},
        {"the reconnect fails, the rollback's connects",
         {frankfurt},
         false,
         Result::rolledBack,
         before,
         {frankfurt, tokyo},
         ConnectionState::Kind::connected},
        // The new preferences stay when the profile cannot be put back; the repair takes the record up later.
        // The tunnel is down, so the change failed: nothing waits for a reconnect.
        {"the reconnect fails, the rollback cannot be saved",
         {frankfurt},
         true,
         Result::failed,
         after,
         {frankfurt},
         ConnectionState::Kind::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restartOver({}, {});
        refuseRegions.clear();
        failSavesOnRefusal = false;
        // Connected to Tokyo with the preferences of before.
        storeSettings(before);
        sessions->session = {"acct_0123456789", "dev_0123", "ks_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG"};
        ASSERT_TRUE(runAdvancing(controller->connectIfIdle({region(tokyo), {}, std::nullopt})))
            << controller->state.get().message;
        ASSERT_EQ(installedPreferences(), before);
        const auto firstLease = testAccess(*controller).leases().activeLease()->record.journalId;
        const auto generation = testAccess(*controller).run().onDemandIntentGeneration();
        api->configurationFetches.clear();

        storeSettings(after);
        refuseRegions = c.refused;
        // From the refused attempt on, no profile can be saved: not the attempt's, nor the rollback's.
        failSavesOnRefusal = c.rollbackCannotBeSaved;
        auto applying = controller->applyProtectionSettings(true, region(frankfurt), {});
        EXPECT_EQ(runAdvancing(applying), c.result) << controller->state.get().message;
        store->setFaults({});
        EXPECT_FALSE(controller->connectionCommandInFlight.get());
        EXPECT_EQ(installedPreferences(), c.carried);
        EXPECT_EQ(storedJournalText().has_value(), c.rollbackCannotBeSaved);
        EXPECT_EQ(controller->protectionPreferenceRepairPending.get(), c.rollbackCannotBeSaved);
        // The regions the connects asked for; a connect's own retries of one region count once.
        std::vector<VPNRegionCode> asked;
        for (const auto& fetch : api->configurationFetches)
            if (asked.empty() || asked.back() != *fetch.preferredRegion)
                asked.push_back(*fetch.preferredRegion);
        EXPECT_EQ(asked, c.regions);
        EXPECT_EQ(controller->state.get().kind, c.state);
        // The kill switch blocks from the old tunnel's stop on, until a tunnel runs again or the apply ends
        // without one: then, and only then, it is lifted, after the last tunnel it tried.
        using Kind = RecordingKillSwitchSink::Call::Kind;
        const auto& calls = killSwitchSink->calls;
        const auto lastApply =
            std::find_if(calls.rbegin(), calls.rend(), [](const auto& call) { return call.kind == Kind::apply; });
        EXPECT_EQ(std::count_if(calls.rbegin(), lastApply, [](const auto& call) { return call.kind == Kind::remove; }),
                  std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.kind == Kind::remove; }))
            << "lifted while another tunnel was still to come";
        EXPECT_EQ(killSwitchSink->table.has_value(), c.state == ConnectionState::Kind::connected);
        // The stop before the reconnect asked the tunnel to stay down and gave the old lease up.
        EXPECT_GT(testAccess(*controller).run().onDemandIntentGeneration(), generation);
        EXPECT_TRUE(!testAccess(*controller).leases().activeLease() ||
                    testAccess(*controller).leases().activeLease()->record.journalId != firstLease);
        EXPECT_FALSE(testAccess(*controller).leases().journal().load(TunnelLeaseJournalSlot::active()) &&
                     testAccess(*controller).leases().journal().load(TunnelLeaseJournalSlot::active())->journalId ==
                         firstLease);
        endBackgroundProtectionRepair();
    }
}

// A crash at any step of a change leaves at most one record, and the repair of the next run settles it: the
// profile ends with the preferences of before or of after, whole, and no record is left.
TEST_F(ProtectionApplyTest, ARestartAfterEveryJournalStepIsSettledByTheRepair)
{
    struct Moment {
        std::vector<KeychainItem> items;
        std::vector<VPNProfile> profiles;
        std::optional<std::string> journal;
    };
    struct Scenario {
        const char* name;
        bool verificationFails;
    };
    for (const Scenario scenario :
         {Scenario{"a change that commits", false}, Scenario{"a change that rolls back", true}}) {
        SCOPED_TRACE(scenario.name);
        restartOver({}, {});
        storeSettings(after);
        installWith(before);
        if (scenario.verificationFails) {
            MemoryVPNPreferencesStore::Faults faults;
            faults.keepOneRule = true;
            store->setFaults(faults);
            // Trusted Wi-Fi off and no intent: the rules must go, which the store refuses.
            storeSettings(preferences(false, true));
        }
        const auto chosen = controller->loadConnectionPreferences();

        // Hold every keychain call of the record, note what is stored at that moment, then let it run.
        std::vector<Moment> moments;
        const auto capture = [&] {
            Moment moment{keychain->items(), store->stored(app), std::nullopt};
            for (const auto& item : moment.items)
                if (item.attributes.account == journalKey && item.data)
                    moment.journal = std::string(item.data->begin(), item.data->end());
            moments.push_back(moment);
        };
        const MemoryKeychain::CallFilter anyJournalCall{std::nullopt, std::nullopt, journalKey};
        auto gate = keychain->blockNext(anyJournalCall);
        auto outcome = std::make_shared<testdetail::Outcome<Result>>();
        auto applying = controller->applyProtectionSettings(false, std::nullopt, {});
        auto collector = testdetail::collect(applying, outcome);
        for (;;) {
            ASSERT_TRUE(runEventLoopUntil([&] { return outcome->done || gate->hasEntered(); }));
            capture();
            if (outcome->done)
                break;
            auto next = keychain->blockNext(anyJournalCall);
            gate->release();
            gate = next;
        }
        keychain->clearFaults();
        store->setFaults({});
        ASSERT_EQ(outcome->value, scenario.verificationFails ? Result::failed : Result::applied);
        EXPECT_GT(moments.size(), 6u);

        bool sawStart = false;
        bool sawCommit = false;
        for (std::size_t i = 0; i < moments.size(); ++i) {
            SCOPED_TRACE("moment " + std::to_string(i));
            const auto& moment = moments[i];
            std::optional<Journal> left;
            if (moment.journal)
                left = Journal::decode(parseJson(*moment.journal));
            sawStart = sawStart || (left && left->phase == Journal::Phase::rollbackRequired);
            sawCommit = sawCommit || (left && left->phase == Journal::Phase::committed);
            restartOver(moment.items, moment.profiles);
            EXPECT_TRUE(repair());
            EXPECT_FALSE(storedJournalText());
            EXPECT_FALSE(controller->protectionPreferenceRepairPending.get());
            // A committed record, or none once the change has begun, means the new preferences; anything before
            // the commit is rolled back.
            const bool changed = (left && left->phase == Journal::Phase::committed) ||
                                 (!left && sawStart && !scenario.verificationFails);
            EXPECT_TRUE(installedStateIs(changed ? chosen : before));
        }
        EXPECT_TRUE(sawStart);
        EXPECT_EQ(sawCommit, !scenario.verificationFails);
    }
}

TEST_F(ProtectionApplyTest, TheLaunchSynchronisationRepairsFirstAndStaysOutBesideACommand)
{
    storeJournalText(R"({"version":3})");
    installWith(before);
    anotherCommandHoldsTheLock(true);
    keychain->clearCalls();
    runUntilDone(controller->restoreInstalledTunnel());
    EXPECT_EQ(journalCalls(), 0u) << "nothing at all while a command runs";
    EXPECT_EQ(controller->state.get(), ConnectionState::disconnected());

    anotherCommandHoldsTheLock(false);
    runUntilDone(controller->restoreInstalledTunnel());
    EXPECT_EQ(controller->state.get(), ConnectionState::error(std::string(AppCopy::current().protectionApplyFailed)));
    EXPECT_TRUE(controller->protectionPreferenceRepairPending.get());
    endBackgroundProtectionRepair();

    // The next launch finds a change to roll back.
    storeJournal(journal(Journal::Phase::rollbackRequired, before));
    retireController();
    controller = makeController();
    runUntilDone(controller->restoreInstalledTunnel());
    EXPECT_EQ(controller->state.get(), ConnectionState::disconnected());
    EXPECT_FALSE(storedJournalText());
}

} // namespace
} // namespace protection_settings_tests
