/*
 * Runs the store's start-up against a fake account service, an in-memory keychain and in-memory
 * preferences. A start-up takes the process-wide account lease, restores the stored credentials,
 * creates or repairs the account and device where needed, then loads the entitlement, status,
 * region catalogue and client release. A relaunch is a new store over the same keychain and
 * preferences, so what carries over is what was written. Queued answers serve one request, while
 * patterns stay in force. The lease coordinator is shared by the whole process, so a test that
 * takes a lease has to finish it.
 */
#include "tests/app/store/StorePartFakes.h"
#include "tests/app/store/StoreTestSupport.h"

#include "app/copy/AppCopy.h"
#include "platform/json/Json.h"
#include "platform/text/Text.h"
#include "shared/credentials/CredentialRestore.h"
#include "tests/testsupport/CrashingKeychain.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"

namespace korvel::test {
namespace {

// English unless told otherwise; the test that stores a language preference passes its own.
std::string setupIssueText(AppLanguage language = AppLanguage::english)
{
    return std::string(AppCopy::forLanguage(language).setupIssue);
}

class BootstrapTest : public StoreTest {
protected:
    // Matches the path exactly and counts since the last clearRequests(), so a count may span
    // several launches.
    std::size_t requestCount(const char* method, const char* path) const
    {
        return service.requests(method, path).size();
    }
    std::size_t entitlementRequests() const
    {
        std::size_t count = 0;
        for (const auto& r : service.requests()) {
            // The account ID is in the middle of the path, so the ending is compared:
            // "/entitlement" has 12 characters. The length check comes first because size() is
            // unsigned, and subtracting 12 from a shorter path would wrap round to a huge offset.
            if (r.path.size() > 12 && r.path.substr(r.path.size() - 12) == "/entitlement")
                ++count;
        }
        return count;
    }
    // A lease left behind would make the next start-up in this process stop before its first
    // request.
    void expectNoActiveLease() const { EXPECT_FALSE(CommercialOperationCoordinator::shared().activeLease()); }

    // The state after a start-up that lacks nothing: loading over, an account with a device and a
    // session token, no text shown and connecting allowed. The release, status and experience are
    // not part of it, since a start-up can complete without some of them.
    void expectComplete(const KorvelVPNStore& s) const
    {
        EXPECT_FALSE(s.isLoading.get());
        EXPECT_TRUE(s.accountId.get() && s.deviceId.get() && credentialsOf(s).sessionToken);
        EXPECT_FALSE(s.message.get());
        EXPECT_FALSE(s.bootstrapErrorMessage.get());
        EXPECT_FALSE(s.isConnectionActionBlocked());
    }
};

TEST_F(BootstrapTest, FirstLaunchCreatesOneAccountAndOneDevice)
{
    // Attached before the start-up so that the log includes the values it resets at the beginning.
    PublishedLog log(*store);
    bootstrap();
    expectComplete(*store);
    EXPECT_TRUE(text::hasPrefix(*store->accountId.get(), "kvl_"));
    EXPECT_EQ(store->deviceId.get(), "dev-1");
    EXPECT_TRUE(store->entitlement.get());
    EXPECT_TRUE(store->serviceStatus.get());
    EXPECT_TRUE(store->clientRelease.get());
    EXPECT_TRUE(store->clientExperience.get());
    EXPECT_EQ(store->regions.get().size(), 2u);
    EXPECT_EQ(store->selectedRegion.get().id, VPNRegionCode::tokyo);
    EXPECT_EQ(store->regionCatalogState.get(), RegionCatalogState::available);
    // The catalogue has just been loaded, so nothing asks for it again.
    EXPECT_FALSE(store->catalogue().shouldRefresh());
    // The new account's kit waits to be shown: its ID and the access token that signs it in elsewhere.
    EXPECT_EQ(store->pendingRecoveryKit(),
              (AccountRecoveryKit{*store->accountId.get(), credentialsOf(*store).accountAccessToken.value_or("")}));
    EXPECT_FALSE(store->isAccountSetupDeferred.get());
    EXPECT_EQ(testAccess(*store).credentials().recoveryKitState(), RecoveryKitPersistenceState::pending);
    EXPECT_EQ(accounts.accountCount(), 1u);
    EXPECT_EQ(accounts.registeredDeviceCount(), 1u);
    expectNoActiveLease();

    auto stored = storedBundle();
    ASSERT_TRUE(stored);
    // The stored generation equals the one in memory, so the last change the start-up made to the
    // credentials has reached the keychain.
    EXPECT_EQ(stored->generation, testAccess(*store).credentials().generation());
    EXPECT_EQ(stored->snapshot.sessionToken, credentialsOf(*store).sessionToken);
    EXPECT_FALSE(stored->pendingAccountCreation || stored->accountSwitchJournal);

    auto first = log.names();
    // Guards the iterator range below, which takes the first five names.
    ASSERT_GE(first.size(), 5u);
    // The start clears what an earlier run may have left before it publishes anything new. After
    // these five names the order is left open, except for the last one.
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 5),
              (std::vector<std::string>{"isLoading", "message", "bootstrapErrorMessage", "isAccountSetupDeferred",
                                        "clientRelease"}));
    // Whoever waits for loading to end may read all the other values at that moment, because
    // nothing is published after it.
    EXPECT_EQ(first.back(), "isLoading");

    // A later launch restores the session and creates nothing.
    auto account = store->accountId.get();
    auto relaunched = makeStore();
    bootstrap(*relaunched);
    expectComplete(*relaunched);
    EXPECT_EQ(relaunched->accountId.get(), account);
    // The requests were not cleared between the launches, so one of each means that the relaunch
    // made none.
    EXPECT_EQ(requestCount("POST", "/v1/accounts"), 1u);
    EXPECT_EQ(requestCount("POST", "/v1/devices"), 1u);
}

TEST_F(BootstrapTest, ASecondBootstrapWhileOneRunsJoinsIt)
{
    auto first = store->bootstrap();
    auto second = store->bootstrap();
    // The second call is waited for first. If it returned early instead of joining, the state
    // checked next would still be that of a running start-up.
    runUntilDone(second);
    // The joined call returns only once the start-up is over, and without the busy-lease failure.
    expectComplete(*store);
    runUntilDone(first);
    expectComplete(*store);
    EXPECT_EQ(accounts.accountCount(), 1u);
    EXPECT_EQ(requestCount("POST", "/v1/accounts"), 1u);
    expectNoActiveLease();
}

TEST_F(BootstrapTest, TheSelectedRegionSurvivesABootstrap)
{
    bootstrap();
    // The catalogue's second entry. The first launch selects Tokyo, so choosing London makes a
    // kept selection distinguishable from a default one.
    auto london = store->regions.get()[1];
    ASSERT_EQ(london.id, VPNRegionCode::london);
    store->catalogue().select(london);
    bootstrap();
    EXPECT_EQ(store->selectedRegion.get().id, VPNRegionCode::london);

    // A catalogue that no longer offers it falls back to the best region.
    accounts.setNodes(
        JsonValue::array({FakeAccountService::node("n-sydney", "sydney", "Sydney", "AU", "healthy", 10)}));
    bootstrap();
    EXPECT_EQ(store->selectedRegion.get().id, VPNRegionCode::sydney);
}

// A start-up whose catalogue fails leaves the placeholder list; the later catalogue recovery brings back the
// person's region, not the placeholder's.
TEST_F(BootstrapTest, TheKeptRegionOutlivesAFailedBootstrap)
{
    bootstrap();
    const std::string account = *store->accountId.get();
    store->catalogue().select(store->regions.get()[1]);
    ASSERT_EQ(store->selectedRegion.get().id, VPNRegionCode::london);
    // Queued for one request: the next start-up's catalogue fails and the refresh after it gets a
    // real answer.
    service.enqueue("GET", "/v1/accounts/" + account + "/nodes", FakeAnswer::error(500, "internal", "Down."));
    bootstrap();
    ASSERT_EQ(store->bootstrapErrorMessage.get(), setupIssueText());
    // The selection shown is a placeholder for the time being. The person's choice must be kept
    // apart from it, or the refresh below would bring back the placeholder.
    EXPECT_EQ(store->selectedRegion.get(), RegionCatalogue::fallbackRegions().front());
    // A recovery whose release cannot be fetched leaves the setup text.
    service.enqueue("GET", "/v1/client/releases", FakeAnswer::error(500, "internal", "Down."));
    // True although the release failed: the result tells that the catalogue came back. The setup
    // text stays, because the metadata is still missing.
    EXPECT_TRUE(runUntilDone(store->catalogue().refresh()));
    EXPECT_EQ(store->selectedRegion.get().id, VPNRegionCode::london);
    EXPECT_EQ(store->bootstrapErrorMessage.get(), setupIssueText());
    // Catalogue and metadata both back: the account works, and the setup text goes.
    EXPECT_TRUE(runUntilDone(store->catalogue().refresh()));
    EXPECT_EQ(store->selectedRegion.get().id, VPNRegionCode::london);
    EXPECT_FALSE(store->bootstrapErrorMessage.get());
    EXPECT_FALSE(store->message.get());
}

TEST_F(BootstrapTest, ARejectedDeviceSessionIsReplacedOnce)
{
    bootstrap();
    auto account = store->accountId.get();
    auto oldDevice = store->deviceId.get();
    auto generation = testAccess(*store).credentials().generation();
    // The service forgets the session while the keychain still holds its token, so the relaunch
    // finds out from the refusal of its entitlement request.
    accounts.dropSession(*credentialsOf(*store).sessionToken);

    auto relaunched = makeStore();
    PublishedLog log(*relaunched);
    bootstrap(*relaunched);
    expectComplete(*relaunched);
    EXPECT_EQ(relaunched->accountId.get(), account);
    EXPECT_NE(relaunched->deviceId.get(), oldDevice);
    // Replacing the device is stored, so the generation has moved on. The account stays the same
    // and no second one is created.
    EXPECT_GT(testAccess(*relaunched).credentials().generation(), generation);
    EXPECT_EQ(accounts.accountCount(), 1u);
    EXPECT_EQ(accounts.liveSessionCount(), 1u);
    // One entry for each name means that the two texts were reset at the start and not touched
    // again: the person does not see the recovery as an error that comes and goes.
    EXPECT_EQ(log.only({"message", "bootstrapErrorMessage"}),
              (std::vector<std::string>{"message", "bootstrapErrorMessage"}))
        << "only the start clears them";
    expectNoActiveLease();

    // A session refused again after the recovery ends with the setup text, without a third attempt.
    service.onPattern("GET", "/v1/accounts/[^/]+/entitlement", [](const RecordedRequest&) {
        return FakeAnswer::error(401, "access_required", "The device session is not valid.");
    });
    service.clearRequests();
    auto third = makeStore();
    bootstrap(*third);
    // One request with the stored session and one with its replacement. A count above two would
    // mean that the recovery had started over.
    EXPECT_EQ(entitlementRequests(), 2u);
    EXPECT_EQ(third->message.get(), setupIssueText());
    EXPECT_EQ(third->bootstrapErrorMessage.get(), setupIssueText());
    EXPECT_FALSE(third->isLoading.get());
    expectNoActiveLease();
}

TEST_F(BootstrapTest, OtherRefusalsOfTheEntitlementAreNoRejectedSession)
{
    bootstrap();
    // The same status as a rejected session but another code. Replacing the device on the status
    // alone would throw away a good registration, so the device and the generation must stay as
    // they are.
    service.onPattern("GET", "/v1/accounts/[^/]+/entitlement",
                      [](const RecordedRequest&) { return FakeAnswer::error(401, "expired", "Expired."); });
    auto generation = testAccess(*store).credentials().generation();
    auto device = store->deviceId.get();
    bootstrap();
    EXPECT_EQ(store->deviceId.get(), device);
    EXPECT_EQ(testAccess(*store).credentials().generation(), generation);
    // An existing account is told about the failed setup rather than left without a word.
    EXPECT_EQ(store->message.get(), setupIssueText());
    EXPECT_FALSE(store->isAccountSetupDeferred.get());
}

TEST_F(BootstrapTest, FailuresOfAFirstLaunch)
{
    struct Case {
        const char* name;
        FakeAnswer answer;
        bool deferred;
        bool completes;
    };
    // A limit is recognised by status 429, or by 503 with exactly "too_many_requests"; the
    // spelling with capitals does not count. A limited launch goes on without an account and loads
    // the public catalogue and the release, while the other failures end it there. In all four the
    // setup is deferred without a text.
    const Case cases[] = {
        {"server error", FakeAnswer::error(500, "internal", "Down."), true, false},
        {"rate limited", FakeAnswer::error(429, "slow_down", "Later."), true, true},
        {"too many requests", FakeAnswer::error(503, "too_many_requests", "Later."), true, true},
        {"other 503", FakeAnswer::error(503, "Too_Many_Requests", "Later."), true, false},
    };
    for (const auto& c : cases) {
        service.clearRequests();
        service.enqueue("POST", "/v1/accounts", c.answer);
        // The preceding case left no account behind, so the new store is again on a first launch.
        auto s = makeStore();
        bootstrap(*s);
        EXPECT_FALSE(s->isLoading.get()) << c.name;
        EXPECT_FALSE(s->accountId.get()) << c.name;
        EXPECT_EQ(s->isAccountSetupDeferred.get(), c.deferred) << c.name;
        EXPECT_FALSE(s->message.get()) << c.name;
        EXPECT_FALSE(s->bootstrapErrorMessage.get()) << c.name;
        EXPECT_EQ(entitlementRequests(), 0u) << c.name;
        // Without an account the catalogue comes from the public path, not from one under
        // /v1/accounts.
        EXPECT_EQ(requestCount("GET", "/v1/nodes"), c.completes ? 1u : 0u) << c.name;
        EXPECT_EQ(s->clientRelease.get().has_value(), c.completes) << c.name;
        // "Unknown" rather than "failed" after an aborted start-up, because the catalogue was not
        // asked for.
        EXPECT_EQ(s->regionCatalogState.get(),
                  c.completes ? RegionCatalogState::available : RegionCatalogState::unknown)
            << c.name;
        expectNoActiveLease();
    }
}

TEST_F(BootstrapTest, FailuresWithAnExistingAccountShowTheSetupText)
{
    bootstrap();
    // The release is required once there is an account: without it the start-up fails, and the
    // release from the earlier run is not kept on show.
    service.enqueue("GET", "/v1/client/releases", FakeAnswer::error(500, "internal", "Down."));
    bootstrap();
    EXPECT_EQ(store->message.get(), setupIssueText());
    EXPECT_EQ(store->bootstrapErrorMessage.get(), setupIssueText());
    EXPECT_FALSE(store->isAccountSetupDeferred.get());
    EXPECT_FALSE(store->clientRelease.get());
    EXPECT_TRUE(store->catalogue().needsRecovery()) << "the catalogue retry fetches the release again";

    auto account = *store->accountId.get();
    service.enqueue("GET", "/v1/accounts/" + account + "/nodes", FakeAnswer::error(500, "internal", "Down."));
    service.clearRequests();
    // The language is taken from the standard preferences when the text is made, so the change
    // applies to the store that is already running.
    standardDefaults->set("com.korvel.vpn.appLanguage.v1", std::string("ja"));
    bootstrap();
    EXPECT_EQ(store->message.get(), setupIssueText(AppLanguage::japanese));
    EXPECT_EQ(store->regionCatalogState.get(), RegionCatalogState::failed);
    // The failed catalogue ends the run before the release is requested.
    EXPECT_EQ(requestCount("GET", "/v1/client/releases"), 0u);
    EXPECT_FALSE(store->isLoading.get());
    expectNoActiveLease();
}

TEST_F(BootstrapTest, OptionalDocumentsDoNotFailTheStartUp)
{
    bootstrap();
    auto account = *store->accountId.get();
    // The first start-up loaded both documents. After these failures the old ones are dropped
    // rather than shown as if they were current, and the rest of the start-up goes through.
    service.enqueue("GET", "/v1/accounts/" + account + "/service-status", FakeAnswer::error(500, "internal", "x"));
    service.enqueue("GET", "/v1/client/experience", FakeAnswer::error(500, "internal", "x"));
    bootstrap();
    expectComplete(*store);
    EXPECT_FALSE(store->serviceStatus.get());
    EXPECT_FALSE(store->clientExperience.get());
    EXPECT_TRUE(store->clientRelease.get());
    EXPECT_FALSE(store->catalogue().shouldRefresh());
}

// The start-up checks whose account an answer is about, as the later refreshes do.
// Unreadable credentials are set aside; the start-up makes up no account until the retry asks for one.
// After a set-aside, neither a relaunch (with or without the preferences) nor a second start-up of the same run
// (the tray's Connect and Quick Connect run one) makes an account: each says how to sign in with the recovery kit. Only
// the person's retry sets up a new account, and then the flag is gone.
TEST_F(BootstrapTest, AfterUnreadableCredentialsOnlyTheRetrySetsUpANewAccount)
{
    // A complete account is stored first, so the garbage below replaces real credentials and any
    // new account would show in the count.
    bootstrap();
    ASSERT_TRUE(credentialStore->set(std::string("garbage"), PersistedCredentialBundle::storageKey));
    const auto before = accounts.accountCount();
    std::unique_ptr<KorvelVPNStore> relaunched;
    for (int launch = 0; launch < 3; ++launch) {
        // The last launch finds the preferences lost: the copy set aside still says what happened.
        if (launch == 2)
            defaults = std::make_shared<platform::MemoryDefaults>();
        relaunched = makeStore();
        // Repeated start-ups in one launch matter as well as relaunches: after the first of them
        // the damaged item has already been set aside, and the missing credentials could be
        // mistaken for a first launch.
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(::testing::Message() << "launch " << launch << ", start-up " << run);
            bootstrap(*relaunched);
            EXPECT_FALSE(relaunched->accountId.get());
            EXPECT_EQ(relaunched->message.get(), std::string(AppCopy::current().credentialSetAsideNotice));
            EXPECT_EQ(relaunched->bootstrapErrorMessage.get(), relaunched->message.get());
            EXPECT_FALSE(relaunched->isLoading.get());
            EXPECT_EQ(accounts.accountCount(), before);
            expectNoActiveLease();
        }
    }
    // The person's explicit request is what allows a new account. It also removes the flag, so the
    // launch after it restores that account in the ordinary way.
    runUntilDone(relaunched->retryAccountSetup());
    expectComplete(*relaunched);
    EXPECT_EQ(accounts.accountCount(), before + 1);
    EXPECT_FALSE(defaults->object(preferences::credentialBundleSetAside.key));
    auto next = makeStore();
    bootstrap(*next);
    expectComplete(*next);
    EXPECT_EQ(next->accountId.get(), relaunched->accountId.get());
}

// Stored credentials that are not damaged (a passing read error, a newer version's bundle, an item of another
// user) are never replaced: no start-up, not even the person's retry, makes an account over them; the window
// says why, from the first start on (which finishes a pending switch before its start-up), and once the cause is
// gone the same account starts again.
TEST_F(BootstrapTest, CredentialsThatAreNotDamagedAreNeverReplaced)
{
    using Operation = platform::MemoryKeychain::Operation;
    const std::string key = PersistedCredentialBundle::storageKey;
    // The expected text is a pointer to a member of AppCopy, read from the current copy when the
    // case is checked.
    const struct {
        const char* name;
        std::optional<platform::KeychainStatus> readFault;
        bool newerVersion;
        std::string_view AppCopy::*text;
    } cases[] = {
        {"an I/O error", platform::keychainIO, false, &AppCopy::setupIssue},
        {"another user's item", platform::keychainNoAccessForItem, false, &AppCopy::credentialOtherUserNotice},
        {"a newer version", std::nullopt, true, &AppCopy::credentialNewerVersionNotice},
    };
    bootstrap();
    const auto account = store->accountId.get();
    // The raw item is kept so that the end of a case can put it back exactly, whatever version the
    // case wrote over it.
    const auto stored = credentialStore->string(key);
    ASSERT_TRUE(account && stored);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = accounts.accountCount();
        if (c.newerVersion) {
            // Just the version is changed. The rest of the bundle stays intact, so a refusal comes
            // from the version and not from damage.
            JsonValue newer = parseJson(*stored);
            newer["version"] = 7;
            ASSERT_TRUE(credentialStore->set(newer.dump(), key));
        }
        // Read before the fault is set. For the newer version this is the altered text, which must
        // survive the start-ups unchanged too.
        const auto kept = credentialStore->string(key);
        // In force until clearFaults(), so that the first start, the start-up and the retry all
        // meet the same error. The filter limits it to reads of the bundle.
        if (c.readFault)
            keychain->failNext(*c.readFault, {Operation::copyData, std::nullopt, key},
                               platform::MemoryKeychain::always);
        auto relaunched = makeStore();
        FakeSwitchTunnel tunnel;
        QObject owner;
        // Called before any start-up of this store, so the credentials are restored here first. It
        // has to return false and give the reason, not treat unreadable credentials as having no
        // switch pending.
        EXPECT_FALSE(runUntilDone(relaunched->accountSwitch().finishAccountSwitch({tunnel, owner})));
        EXPECT_EQ(relaunched->message.get(), std::string(AppCopy::current().*c.text)) << "the first start";
        EXPECT_EQ(relaunched->bootstrapErrorMessage.get(), relaunched->message.get());
        bootstrap(*relaunched);
        runUntilDone(relaunched->retryAccountSetup());
        EXPECT_FALSE(relaunched->accountId.get());
        EXPECT_EQ(relaunched->message.get(), std::string(AppCopy::current().*c.text));
        EXPECT_EQ(accounts.accountCount(), before);
        // The flag would mean that the item had been set aside as damaged, after which a retry may
        // create an account.
        EXPECT_FALSE(defaults->object(preferences::credentialBundleSetAside.key));
        // The faults go first, or the comparison that follows could not read the item either.
        keychain->clearFaults();
        EXPECT_EQ(credentialStore->string(key), kept) << "the item is as it was";

        // Takes the cause away: for the newer version this puts back the readable bundle, for the
        // two read errors it writes what is already there.
        ASSERT_TRUE(credentialStore->set(*stored, key));
        auto recovered = makeStore();
        bootstrap(*recovered);
        expectComplete(*recovered);
        EXPECT_EQ(recovered->accountId.get(), account);
    }
}

// The start-up that sets a damaged bundle aside, killed at each of its writes (every keychain call and
// preference write), then relaunches with a second start-up each: no kill point lets one of them make an
// account; each says how to sign in with the kit, and the person's retry then makes exactly one.
TEST_F(BootstrapTest, ASetAsideKilledAtAnyWriteNeverMakesAnAccountByItself)
{
    const std::string key = PersistedCredentialBundle::storageKey;
    // The number of writes that still succeed before the simulated death. It grows by one per
    // round until a start-up gets through without using up its plan, which covers each kill point
    // in turn.
    for (int writes = 0;; ++writes) {
        SCOPED_TRACE(writes);
        auto inner = std::make_shared<platform::MemoryKeychain>();
        platform::KeychainStores::setDataProtection(inner);
        // Cut off in the middle of its JSON and therefore damaged. It is written straight to the
        // inner keychain before the plan exists, so it does not use up one of the counted writes.
        ASSERT_TRUE(credentialStore->set(std::string("{\"version\":1,"), key));
        auto plan = std::make_shared<credtest::CrashPlan>(writes);
        platform::KeychainStores::setDataProtection(std::make_shared<credtest::CrashingKeychain>(inner, plan));
        // Shares the plan with the keychain: writes to either use up one common count, so the kill
        // can fall between a keychain write and a preference write.
        auto crashingDefaults =
            std::make_shared<credtest::CrashingDefaults>(std::map<std::string, platform::DefaultsValue>{}, plan);
        defaults = crashingDefaults;
        const auto before = accounts.accountCount();
        {
            // The scope ends this store before the plain storage is installed, as a process that
            // died would be gone before the next one starts.
            auto crashing = makeStore();
            bootstrap(*crashing);
        }
        const bool crashed = plan->crashed();
        EXPECT_EQ(accounts.accountCount(), before);

        platform::KeychainStores::setDataProtection(inner);
        // Carries over the preferences as the killed launch left them. They and the inner keychain
        // are all that the next launches know of it.
        defaults = std::make_shared<platform::MemoryDefaults>(crashingDefaults->dictionaryRepresentation());
        std::unique_ptr<KorvelVPNStore> next;
        for (int launch = 0; launch < 2; ++launch) {
            next = makeStore();
            bootstrap(*next);
            // The second run in the same launch finds the item already set aside, and must still
            // not create an account.
            bootstrap(*next);
            EXPECT_FALSE(next->accountId.get()) << "launch " << launch;
            EXPECT_EQ(next->message.get(), std::string(AppCopy::current().credentialSetAsideNotice));
            EXPECT_EQ(accounts.accountCount(), before);
        }
        runUntilDone(next->retryAccountSetup());
        expectComplete(*next);
        EXPECT_EQ(accounts.accountCount(), before + 1);
        expectNoActiveLease();
        // Tested after the relaunches and the retry, so the round without a crash goes through the
        // same checks before the loop ends.
        if (!crashed)
            break;
        ASSERT_LT(writes, 100) << "the crash plan never ran out";
    }
}

TEST_F(BootstrapTest, AnswersAboutAnotherAccountAreNotPublished)
{
    bootstrap();
    const auto account = *store->accountId.get();
    const auto path = [&](const char* tail) { return "/v1/accounts/" + account + tail; };
    {
        SCOPED_TRACE("the entitlement");
        // The request names the right account, but the body is about another. It is the account in
        // the answer that decides whether it may be published.
        service.enqueue("GET", path("/entitlement"),
                        FakeAnswer::json(200, FakeAccountService::entitlementJson("kvl_OTHER").dump()));
        PublishedLog log(*store);
        bootstrap();
        EXPECT_TRUE(log.only({"entitlement"}).empty());
        // A wrong entitlement ends the start-up, whereas a wrong service status, in the next
        // block, just leaves that value empty.
        EXPECT_TRUE(log.only({"serviceStatus"}).empty()) << "nothing more of that run is published";
        EXPECT_EQ(store->message.get(), setupIssueText());
        EXPECT_FALSE(store->isLoading.get());
        expectNoActiveLease();
    }
    {
        SCOPED_TRACE("the service status");
        // A status is on show at this point, so its absence after the start-up means that it was
        // cleared, not that there had been none.
        ASSERT_TRUE(store->serviceStatus.get());
        service.enqueue("GET", path("/service-status"),
                        FakeAnswer::json(200, FakeAccountService::serviceStatusJson("kvl_OTHER").dump()));
        bootstrap();
        expectComplete(*store);
        EXPECT_FALSE(store->serviceStatus.get());
        ASSERT_TRUE(store->entitlement.get());
        EXPECT_EQ(store->entitlement.get()->accountId, account);
    }
}

TEST_F(BootstrapTest, ABusyLeaseStopsTheStartUpBeforeAnyRequest)
{
    auto& coordinator = CommercialOperationCoordinator::shared();
    // A lease of an unrelated kind is enough: the start-up does not get one of its own while any
    // other is active.
    auto other = coordinator.tryBegin(CommercialOperationKind::dedicatedIP, std::nullopt);
    ASSERT_TRUE(other);
    bootstrap();
    EXPECT_EQ(store->message.get(), setupIssueText());
    EXPECT_EQ(store->bootstrapErrorMessage.get(), setupIssueText());
    EXPECT_FALSE(store->isAccountSetupDeferred.get());
    EXPECT_FALSE(store->isLoading.get());
    EXPECT_EQ(service.requestCount(), 0u);
    // The failed start-up must not finish a lease it does not own.
    EXPECT_EQ(coordinator.activeLease(), other);
    coordinator.finish(*other);
}

// Another account operation takes the lease while one of the start-up's account requests is in flight: the run
// publishes nothing more from then on (that answer included), makes no further request and leaves the other
// operation's lease alone.
TEST_F(BootstrapTest, ARunWhoseLeaseWasTakenOverPublishesNothingMore)
{
    bootstrap();
    const std::string account = *store->accountId.get();
    const std::string accountPath = "/v1/accounts/" + account;
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        bool entitlementPublished;
        bool statusPublished;
        bool regionsRequested;
    };
    // The flags show how far a run gets before the held request. Entitlement and status come
    // first, then the two address requests, and the catalogue after those. When the service status
    // is held, for example, the entitlement is already published, the status answer is dropped on
    // arrival, and the catalogue is not requested.
    const Case cases[] = {
        {"entitlement", "GET", accountPath + "/entitlement", false, false, false},
        {"service status", "GET", accountPath + "/service-status", true, false, false},
        {"dedicated address status", "POST", "/v1/dedicated-ip/status", true, true, false},
        {"private address status", "POST", "/v1/private-ip/status", true, true, false},
        {"catalogue", "GET", accountPath + "/nodes", true, true, true},
    };
    auto& coordinator = CommercialOperationCoordinator::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto relaunched = makeStore();
        service.clearRequests();
        service.hold(c.method, c.path);
        std::optional<CommercialOperationLease> other;
        // The lambda runs while the request is in flight: it ends the start-up's lease from
        // outside and takes one for another operation. The ASSERT inside leaves just the lambda,
        // so `other` is checked again afterwards.
        whileHeld(c.method, c.path, relaunched->bootstrap(), [&] {
            const auto taken = coordinator.activeLease();
            ASSERT_TRUE(taken);
            coordinator.finish(*taken);
            other = coordinator.tryBegin(CommercialOperationKind::accountMaintenance, std::nullopt);
        });
        ASSERT_TRUE(other);
        // The account comes from the stored credentials and was there before the lease was lost.
        // Losing the lease stops later values; it does not sign anybody out.
        EXPECT_EQ(relaunched->accountId.get(), account);
        EXPECT_EQ(relaunched->entitlement.get().has_value(), c.entitlementPublished);
        EXPECT_EQ(relaunched->serviceStatus.get().has_value(), c.statusPublished);
        // In the catalogue case the request had already gone out, so it is counted although its
        // answer is not used.
        EXPECT_EQ(requestCount("GET", (accountPath + "/nodes").c_str()), c.regionsRequested ? 1u : 0u);
        EXPECT_EQ(relaunched->regions.get(), RegionCatalogue::fallbackRegions()) << "the fetched catalogue is dropped";
        EXPECT_NE(relaunched->regionCatalogState.get(), RegionCatalogState::available);
        EXPECT_EQ(requestCount("GET", "/v1/client/releases"), 0u);
        EXPECT_FALSE(relaunched->clientRelease.get());
        EXPECT_EQ(relaunched->message.get(), setupIssueText());
        EXPECT_EQ(relaunched->bootstrapErrorMessage.get(), setupIssueText());
        EXPECT_FALSE(relaunched->isLoading.get());
        EXPECT_EQ(coordinator.activeLease(), other) << "the other operation keeps its lease";
        coordinator.finish(*other);
    }
}

// Every way out of the recovery of a refused device session, with the lease's state at the moment the loading
// state ends (given back before it, except when it was no longer the start-up's to give back).
TEST_F(BootstrapTest, TheWaysOutOfTheDeviceSessionRecovery)
{
    bootstrap();
    const std::string account = *store->accountId.get();
    const std::string entitlementPath = "/v1/accounts/" + account + "/entitlement";
    const auto refused = [] { return FakeAnswer::error(401, "access_required", "The device session is not valid."); };
    auto& coordinator = CommercialOperationCoordinator::shared();
    // What the relaunch ends with: the stored device, a new one, or an account without a device.
    enum class Device { kept, replaced, none };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool leaseTakenOver;
        bool setupText;
        bool deferred;
        Device device;
        std::size_t registrations;
        std::size_t entitlementRequests;
        bool releaseLoaded;
    };
    // Queued for a single request. Calling it twice refuses the stored session and then its
    // replacement.
    const auto refuseOnce = [&] { service.enqueue("GET", entitlementPath, refused()); };
    // Refuses one add and one update of the bundle's item, so the commit fails whichever of the
    // two calls the credential store makes first. Other keychain items are not affected.
    const auto bundleWrites = [&] {
        for (auto operation : {platform::MemoryKeychain::Operation::add, platform::MemoryKeychain::Operation::update})
            keychain->failNext(platform::keychainInteractionNotAllowed,
                               platform::MemoryKeychain::CallFilter{
                                   operation, std::nullopt, std::string(PersistedCredentialBundle::storageKey)});
    };
    // The counts tell the ways out apart. No registration means that the recovery stopped before
    // it asked for a device; one registration with one entitlement request means that no session
    // came of it; two entitlement requests mean that the load was repeated with the new device. A
    // rate limit still loads the release and defers the setup, while a 500 at the same point shows
    // the setup text.
    const Case cases[] = {
        {"lease taken over before the recovery",
         [&] {
             refuseOnce();
             service.hold("GET", entitlementPath);
         },
         true, true, false, Device::kept, 0, 1, false},
        {"reduced bundle not committed",
         [&] {
             refuseOnce();
             bundleWrites();
         },
         false, true, false, Device::kept, 0, 1, false},
        {"second load succeeds", refuseOnce, false, false, false, Device::replaced, 1, 2, true},
        {"new registration rate limited",
         [&] {
             refuseOnce();
             service.enqueue("POST", "/v1/devices", FakeAnswer::error(429, "slow_down", "Later."));
         },
         false, false, true, Device::none, 1, 1, true},
        // With the account kept, a failure of the service shows the setup text and its retry rather than nothing.
        {"second load fails at the service",
         [&] {
             refuseOnce();
             service.enqueue("GET", "/v1/accounts/" + account + "/nodes", FakeAnswer::error(500, "internal", "Down."));
         },
         false, true, false, Device::replaced, 1, 2, false},
        {"new registration fails at the service",
         [&] {
             refuseOnce();
             service.enqueue("POST", "/v1/devices", FakeAnswer::error(500, "internal", "Down."));
         },
         false, true, false, Device::none, 1, 1, false},
        {"new session refused too",
         [&] {
             refuseOnce();
             refuseOnce();
         },
         false, true, false, Device::replaced, 1, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto relaunched = makeStore();
        // What the relaunch's start-up restores first.
        const auto stored = storedBundle();
        // Each case needs a stored device to lose. The clean-up at the end of the loop restores
        // one.
        ASSERT_TRUE(stored && stored->snapshot.deviceId);
        const auto device = stored->snapshot.deviceId;
        const auto generation = stored->generation;
        service.clearRequests();
        c.arrange();
        // Stays empty if loading does not end. An empty optional equals neither true nor false, so
        // the comparison below fails in that case as well.
        std::optional<bool> leaseHeldAtTheEnd;
        PublishedLog log(*relaunched);
        auto watch = QObject::connect(relaunched.get(), &ObservableObject::didChange, relaunched.get(),
                                      [&](const QString& name) {
                                          // The signal also comes when loading begins, so the
                                          // value is checked too. Reading the lease inside the
                                          // handler catches the order: after the run, a lease
                                          // given back too late would look the same as one given
                                          // back in time.
                                          if (name == QStringLiteral("isLoading") && !relaunched->isLoading.get())
                                              leaseHeldAtTheEnd = coordinator.activeLease().has_value();
                                      });
        std::optional<CommercialOperationLease> other;
        if (c.leaseTakenOver) {
            whileHeld("GET", entitlementPath, relaunched->bootstrap(), [&] {
                const auto taken = coordinator.activeLease();
                ASSERT_TRUE(taken);
                coordinator.finish(*taken);
                other = coordinator.tryBegin(CommercialOperationKind::accountMaintenance, std::nullopt);
            });
            ASSERT_TRUE(other);
        } else {
            bootstrap(*relaunched);
        }
        // Disconnected before the clean-up, whose own start-up would otherwise overwrite the
        // recorded value.
        QObject::disconnect(watch);

        EXPECT_FALSE(relaunched->isLoading.get());
        // Where the lease was taken over, the one held at that moment belongs to the other
        // operation. In the remaining cases the start-up has given its own back by then.
        EXPECT_EQ(leaseHeldAtTheEnd, c.leaseTakenOver);
        // `other` is empty unless the case took over the lease, so this also checks that no lease
        // is left.
        EXPECT_EQ(coordinator.activeLease(), other);
        const std::optional<std::string> expected =
            c.setupText ? std::optional<std::string>(setupIssueText()) : std::nullopt;
        EXPECT_EQ(relaunched->message.get(), expected);
        EXPECT_EQ(relaunched->bootstrapErrorMessage.get(), expected);
        if (!c.setupText) {
            EXPECT_EQ(log.only({"message", "bootstrapErrorMessage"}),
                      (std::vector<std::string>{"message", "bootstrapErrorMessage"}))
                << "only the start clears them";
        }
        EXPECT_EQ(relaunched->isAccountSetupDeferred.get(), c.deferred);
        EXPECT_EQ(relaunched->accountId.get(), account);
        switch (c.device) {
        case Device::kept:
            EXPECT_EQ(relaunched->deviceId.get(), device);
            // An unchanged generation, together with the stored device below, shows that the
            // failed or abandoned recovery left no partial change.
            EXPECT_EQ(testAccess(*relaunched).credentials().generation(), generation);
            EXPECT_EQ(storedBundle()->snapshot.deviceId, device);
            break;
        case Device::replaced:
            EXPECT_TRUE(relaunched->deviceId.get());
            EXPECT_NE(relaunched->deviceId.get(), device);
            EXPECT_TRUE(credentialsOf(*relaunched).sessionToken);
            break;
        case Device::none:
            EXPECT_FALSE(relaunched->deviceId.get());
            EXPECT_FALSE(credentialsOf(*relaunched).sessionToken);
            break;
        }
        EXPECT_EQ(requestCount("POST", "/v1/devices"), c.registrations);
        EXPECT_EQ(entitlementRequests(), c.entitlementRequests);
        EXPECT_EQ(relaunched->clientRelease.get().has_value(), c.releaseLoaded);
        if (other)
            coordinator.finish(*other);
        // The next case starts from a working session again.
        if (!credentialsOf(*relaunched).sessionToken || relaunched->requiresAccountSwitchResolution()) {
            if (relaunched->requiresAccountSwitchResolution()) {
                ASSERT_TRUE(runUntilDone(relaunched->accountSwitch().rollBackPendingAccountSwitch()));
            }
            bootstrap(*relaunched);
            ASSERT_TRUE(credentialsOf(*relaunched).sessionToken);
        }
    }
}

TEST_F(BootstrapTest, UnfinishedSwitchOrDeletionStopsTheStartUp)
{
    bootstrap();
    auto snapshot = credentialsOf(*store);
    PersistedAccountSwitchJournal journal;
    // The target is the account already signed in, as it is once the target's credentials have
    // been stored and the tunnel reset is what remains.
    journal.phase = PersistedAccountSwitchJournal::Phase::credentialsCommitted;
    journal.targetAccountId = *snapshot.accountId;
    journal.tunnelCleanup = AccountSwitchTunnelCleanup::empty();
    PersistedAccountDeletionJournal deletion;
    deletion.id = UUID::random();
    deletion.generation = 1;
    deletion.phase = PersistedAccountDeletionJournal::Phase::deletedAccountCleanupPending;
    deletion.deletedAccountId = "kvl_OLD";

    struct Case {
        const char* name;
        bool tunnelReset;
        bool switchJournal;
        bool deletionJournal;
    };
    // The reset flag goes with the switch journal and not with the deletion journal, so either
    // kind of unfinished work is tested without the other.
    const Case cases[] = {{"switch journal", true, true, false}, {"deletion journal", false, false, true}};
    for (const auto& c : cases) {
        auto s = makeStore();
        // Restores this store's credentials, so that the next generation is counted from what is
        // stored. After the switch case that is the cleaned bundle.
        bootstrap(*s);
        PersistedCredentialBundle next;
        next.generation = testAccess(*s).credentials().generation() + 1;
        next.snapshot = snapshot;
        next.snapshot.tunnelResetRequired = c.tunnelReset;
        if (c.switchJournal)
            next.accountSwitchJournal = journal;
        if (c.deletionJournal)
            next.accountDeletionJournal = deletion;
        ASSERT_TRUE(runUntilDone(testAccess(*s).credentials().commitCredentialBundle(next))) << c.name;
        service.clearRequests();
        auto relaunched = makeStore();
        bootstrap(*relaunched);
        EXPECT_EQ(relaunched->message.get(), setupIssueText()) << c.name;
        EXPECT_EQ(relaunched->bootstrapErrorMessage.get(), setupIssueText()) << c.name;
        EXPECT_FALSE(relaunched->isAccountSetupDeferred.get()) << c.name;
        EXPECT_FALSE(relaunched->clientRelease.get()) << c.name;
        EXPECT_FALSE(relaunched->isLoading.get()) << c.name;
        // The journal is noticed in the restored credentials, before the service is asked for
        // anything.
        EXPECT_EQ(service.requestCount(), 0u) << c.name;
        expectNoActiveLease();
        // Clean up for the next case.
        PersistedCredentialBundle clean;
        clean.generation = testAccess(*relaunched).credentials().generation() + 1;
        // The same account without a journal, one generation further on. Without this the second
        // case would still find the switch journal of the first.
        clean.snapshot = snapshot;
        ASSERT_TRUE(runUntilDone(testAccess(*relaunched).credentials().commitCredentialBundle(clean))) << c.name;
    }
}

TEST_F(BootstrapTest, AFailedRestoreIsTriedAgainByTheNextStartUp)
{
    // One failing read of the bundle. The error says nothing about what is stored, so the start-up
    // must take it neither for a first launch nor for damage.
    keychain->failNext(platform::keychainInteractionNotAllowed,
                       platform::MemoryKeychain::CallFilter{platform::MemoryKeychain::Operation::copyData, std::nullopt,
                                                            std::string(PersistedCredentialBundle::storageKey)});
    bootstrap();
    EXPECT_EQ(store->message.get(), setupIssueText());
    EXPECT_FALSE(testAccess(*store).credentials().restored());
    // Without knowing whether an account is stored, the start-up must not create one, so it sends
    // nothing.
    EXPECT_EQ(service.requestCount(), 0u);
    bootstrap();
    expectComplete(*store);

    keychain->clearCalls();
    bootstrap();
    for (const auto& call : keychain->calls()) {
        // Both the kind of call and the item have to match: reads of other items and writes of the
        // bundle are allowed in a later start-up.
        bool bundleRead = call.operation == platform::MemoryKeychain::Operation::copyData &&
                          call.query.account == std::string(PersistedCredentialBundle::storageKey);
        EXPECT_FALSE(bundleRead) << "the restore runs once per process";
    }
}

// The stored refund action cannot be read at one launch's restore: nothing of the restore is kept, and the next
// start-up reads the bundle and the action again and shows it.
TEST_F(BootstrapTest, AFailedRefundActionReadIsTriedAgainByTheNextStartUp)
{
    bootstrap();
    AccountDeletionAppStoreRefundAction action;
    action.provider = "app_store";
    action.action = "request_refund";
    action.url = *platform::URL::parse(AccountDeletionAppStoreRefundAction::reportAProblemURLString);
    action.receiptReferences = {"dip-refund:" + std::string(64, 'b')};
    // Checked before saving, so a mistake in the made-up action shows here and not as a failed
    // restore.
    ASSERT_TRUE(action.isValid());
    // As the deletion that ended the account left it in the keychain.
    AccountDeletionRefundActionStore refundActions(
        AccountDeletionRefundActionStorage::credentialStore(*credentialStore));
    ASSERT_NO_THROW(refundActions.save(action));

    // A new store is needed because the first one has already restored its credentials and would
    // not read the action again.
    auto relaunched = makeStore();
    keychain->failNext(platform::keychainInteractionNotAllowed,
                       platform::MemoryKeychain::CallFilter{platform::MemoryKeychain::Operation::copyData, std::nullopt,
                                                            std::string(AccountDeletionRefundActionStore::key)});
    bootstrap(*relaunched);
    // The bundle itself was readable, but one failed read undoes the whole restore. Keeping the
    // credentials without the action would hide the refund for the rest of this run.
    EXPECT_FALSE(testAccess(*relaunched).credentials().restored());
    EXPECT_FALSE(relaunched->accountDeletionRefundAction.get());
    bootstrap(*relaunched);
    expectComplete(*relaunched);
    EXPECT_EQ(relaunched->accountDeletionRefundAction.get(), action);
}

// The first launch dies after any number of writes (keychain and preferences); the next launches finish the
// setup with the same identity, and the service ends with one account and one live device session. The crash
// points are split into ranges that run as tests of their own; the last range runs until a launch no longer
// crashes.
class CrashedFirstLaunchTest : public BootstrapTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(CrashedFirstLaunchTest, EndsWithOneAccount)
{
    // The range includes `from` and excludes `to`.
    auto [from, to] = GetParam();
    for (int writes = from; writes < to; ++writes) {
        // Empty storage for each crash point makes every round a first launch. The fake service
        // lives on through the rounds, so accounts and sessions are compared with the counts taken
        // before the crash.
        auto inner = std::make_shared<platform::MemoryKeychain>();
        auto innerDefaults = std::make_shared<platform::MemoryDefaults>();
        auto plan = std::make_shared<credtest::CrashPlan>(writes);
        platform::KeychainStores::setDataProtection(std::make_shared<credtest::CrashingKeychain>(inner, plan));
        defaults = std::make_shared<credtest::CrashingDefaults>(std::map<std::string, platform::DefaultsValue>{}, plan);
        std::size_t accountsBefore = accounts.accountCount();
        std::size_t sessionsBefore = accounts.liveSessionCount();
        service.clearRequests();
        {
            auto crashing = makeStore();
            bootstrap(*crashing);
            // Even a launch whose writes fail from some point on has to leave the loading state.
            EXPECT_FALSE(crashing->isLoading.get());
        }
        bool crashed = plan->crashed();

        platform::KeychainStores::setDataProtection(inner);
        // The later launches start with empty preferences, so on the device the keychain alone has
        // to carry what is needed to finish the setup.
        defaults = innerDefaults;
        std::unique_ptr<KorvelVPNStore> next;
        // Ends at the first launch that leaves no registration to resolve. One that does is rolled
        // back, which revokes its reserved session, and the next launch registers the device
        // again.
        for (int launch = 0; launch < 3; ++launch) {
            next = makeStore();
            bootstrap(*next);
            // What the start-up coordinator does for an unfinished registration.
            if (!next->requiresAccountSwitchResolution())
                break;
            EXPECT_TRUE(runUntilDone(next->accountSwitch().rollBackPendingAccountSwitch())) << writes;
        }
        expectComplete(*next);
        EXPECT_EQ(accounts.accountCount(), accountsBefore + 1) << "after " << writes << " writes";
        auto keys = service.requests("POST", "/v1/accounts");
        // The requests were cleared at the start of the round, so these are the attempts of one
        // interrupted setup. With a different key the service could take a repeat for a second
        // account.
        for (const auto& request : keys)
            EXPECT_EQ(request.header("Idempotency-Key"), keys[0].header("Idempotency-Key"));
        EXPECT_EQ(accounts.liveSessionCount(), sessionsBefore + 1) << "every other reserved session was revoked";
        expectNoActiveLease();
        // A launch that did not use up its plan has made all its writes, so larger numbers would
        // repeat the same run.
        if (!crashed)
            return;
    }
    // Reached when all launches of the range crashed. That is expected of the earlier ranges,
    // whose ends are below 400; in the last range it means that no launch got through.
    EXPECT_LT(to, 400) << "the crash plan never ran out";
}

// Each range starts where the one before ends. As the end is excluded, 15 is tested once, in the
// second range, and no crash point is left out.
INSTANTIATE_TEST_SUITE_P(WritesBeforeTheCrash, CrashedFirstLaunchTest,
                         ::testing::Values(std::pair(0, 15), std::pair(15, 30), std::pair(30, 45), std::pair(45, 60),
                                           std::pair(60, 75), std::pair(75, 90), std::pair(90, 400)));

TEST_F(BootstrapTest, LostAnswersAreRepeatedWithTheSameIdentity)
{
    // The service creates the account but the answer does not arrive, so the store cannot tell
    // this from a request that failed.
    accounts.loseNextAnswer("POST", "/v1/accounts");
    bootstrap();
    EXPECT_TRUE(store->isAccountSetupDeferred.get());
    // The pending creation stays stored with its key, which is how the second attempt gets the
    // same account instead of another one.
    EXPECT_TRUE(testAccess(*store).credentials().pendingAccountCreation());
    bootstrap();
    expectComplete(*store);
    auto created = service.requests("POST", "/v1/accounts");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].header("Idempotency-Key"), created[1].header("Idempotency-Key"));
    EXPECT_EQ(accounts.accountCount(), 1u);

    // A registration whose answer is lost is revoked and made again.
    accounts.dropSession(*credentialsOf(*store).sessionToken);
    accounts.loseNextAnswer("POST", "/v1/devices");
    auto relaunched = makeStore();
    bootstrap(*relaunched);
    EXPECT_EQ(relaunched->message.get(), setupIssueText());
    // The run that lost the answer revokes the session it had reserved and leaves no journal, so
    // the next start-up can go ahead without a rollback.
    EXPECT_FALSE(relaunched->requiresAccountSwitchResolution()) << "the reserved session was revoked";
    EXPECT_EQ(service.requests("POST", "/v1/device-sessions/revoke").size(), 1u);
    bootstrap(*relaunched);
    expectComplete(*relaunched);
    EXPECT_EQ(accounts.accountCount(), 1u);
    // The device registered by the lost request has no live session left; the one that counts
    // belongs to the second registration.
    EXPECT_EQ(accounts.liveSessionCount(), 1u);
}

} // namespace
} // namespace korvel::test
