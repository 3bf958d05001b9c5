/*
 * Tests the state a KorvelVPNStore shows or derives from its credentials, preferences, client
 * release and region catalogue, against fakes for the service, keychain, defaults and tunnels.
 * Most tests are tables whose rows name an input or a situation and the answer expected of one or
 * two predicates. Where the situation must last while the predicate is read, the row carries a
 * During, which brings the store there and then calls the Check it is handed, sometimes with a
 * request still unanswered. Such rows get a newly started store each but share the fixture's
 * fakes, so helpers that alter something shared put it back.
 */
#include "tests/app/store/StoreTestSupport.h"

#include "tests/app/store/StorePartFakes.h"

#include "app/copy/AppCopy.h"
#include "app/store/ClientVersion.h"
#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"

#include <cstdlib>
#include <functional>

namespace korvel::test {
namespace {

// Builds a one-line region for the tables. The city is just the code's raw value, so regions
// differ only by code, status, latency and node count; nullopt stands for an unknown latency or
// count.
VPNRegion region(VPNRegionCode code, NodeStatus status, std::optional<std::int64_t> latency,
                 std::optional<std::int64_t> available)
{
    std::string city(rawValue(code));
    return VPNRegion(code, city, "XX", status, latency, 1, available);
}

const VPNRegion tokyoHealthy = region(VPNRegionCode::tokyo, NodeStatus::healthy, 40, 2);

JsonValue releaseDocument(bool updateRequired, bool withRuntime, bool connectionReady = true)
{
    auto json = FakeAccountService::releaseJson(updateRequired, connectionReady);
    // Erasing the member gives a release that lacks runtime altogether, which the tables treat as
    // a different case from a runtime that is present but not ready.
    if (!withRuntime)
        json.erase("runtime");
    return json;
}

// The smallest journal the tests need: a deletion that has reached its cleanup phase for the given
// account, under a new random id on each call.
PersistedAccountDeletionJournal deletionJournal(const std::string& account)
{
    PersistedAccountDeletionJournal journal;
    journal.id = UUID::random();
    journal.generation = 1;
    journal.phase = PersistedAccountDeletionJournal::Phase::deletedAccountCleanupPending;
    journal.deletedAccountId = account;
    return journal;
}

// A tunnel whose stop for an account's deletion waits until `stopped` is resolved.
class SlowStoppingTunnel final : public AccountDeletionTunnel {
public:
    bool asked = false;
    OneShot<bool> stopped;

    Task<bool> stopTunnelForAccountLifecycle() override
    {
        // Set before the coroutine suspends, so a test that sees it true knows the deletion has
        // reached the stop and is about to wait there.
        asked = true;
        auto waiting = stopped.wait();
        co_return co_await waiting;
    }
    Task<void> eraseAccountLifecycleTunnelState() override { co_return; }
    void endAccountDeletionTunnelOwnership() override {}
};

// Fixture of helpers that return a During. A helper only describes a situation; nothing happens
// until the During is called with a store, which lets a table be built once and each row run
// against its own store.
class StoreStateTest : public StoreTest {
protected:
    // Reads what a case asks while the state it made stands (inside a run held at a request, for some).
    using Check = std::function<void()>;
    using During = std::function<void(KorvelVPNStore&, const Check&)>;

    // A change made before the check.
    static During changed(std::function<void(KorvelVPNStore&)> change)
    {
        // The change is moved into the returned function because the During outlives this call. It
        // runs to its end before the check, so the check sees a settled state, not one in
        // progress.
        return [change = std::move(change)](KorvelVPNStore& s, const Check& check) {
            change(s);
            check();
        };
    }
    // The check made while a start-up waits for the client release, the catalogue published before it.
    During whileStartingUp()
    {
        return [this](KorvelVPNStore& s, const Check& check) {
            service.clearRequests();
            // The hold has to be in place before the start-up begins, otherwise the release could
            // be answered before the check has run.
            service.hold("GET", "/v1/client/releases");
            whileHeld("GET", "/v1/client/releases", s.bootstrap(), check);
        };
    }
    // The check made while the catalogue's refresh, or else a start-up's fetch of it, waits for the service.
    During whileCatalogueFetches(bool refresh)
    {
        return [this, refresh](KorvelVPNStore& s, const Check& check) {
            // The path is built when the During runs, not when the table is made, because it needs
            // the account id of that row's store. The store must therefore already have an
            // account.
            const auto nodes = "/v1/accounts/" + *s.accountId.get() + "/nodes";
            service.hold("GET", nodes);
            if (refresh) {
                whileHeld("GET", nodes, s.catalogue().refresh(), check);
            } else {
                (void)whileHeld("GET", nodes, s.catalogue().load(s.accountAccessContext()), check);
            }
        };
    }
    // Another start-up, the service answering with this release.
    During withRelease(JsonValue document)
    {
        // The release is put back to the default as soon as the start-up has read it. The fake
        // account service is shared by all rows of a table, and the store keeps what it fetched,
        // so the check still sees the given document.
        return changed([this, document = std::move(document)](KorvelVPNStore& s) {
            accounts.setRelease(document);
            bootstrap(s);
            accounts.setRelease(FakeAccountService::releaseJson());
        });
    }
    // The check made while a sign-in waits for the service's answer; the service then refuses its key.
    During whileSigningIn()
    {
        return [this](KorvelVPNStore& s, const Check& check) {
            // Requests recorded so far are dropped first, leaving the sign-in's own request as the
            // one of interest.
            service.clearRequests();
            service.hold("POST", "/v1/accounts/restore");
            whileHeld("POST", "/v1/accounts/restore",
                      s.accountSwitch().restoreAccount("kvl_SOMEONE_ELSE", "not-this-accounts-key",
                                                       AccountSwitchTunnelHandle{switchTunnel, switchOwner}),
                      check);
        };
    }
    // The check made while a deletion waits for the tunnel to stop, before its journal is written.
    During whileDeleting()
    {
        // The deletion is stopped at its first wait on the tunnel, where it is running but has
        // written nothing that would block by itself. After the check the tunnel reports a failed
        // stop, and the deletion is run to its end before the local tunnel it uses goes out of
        // scope.
        return [](KorvelVPNStore& s, const Check& check) {
            SlowStoppingTunnel tunnel;
            auto deleting = s.deletion().deleteAccount(tunnel);
            ASSERT_TRUE(runEventLoopUntil([&] { return tunnel.asked; }));
            // Without this the row could pass for the wrong reason: a written journal also blocks
            // connecting, as the "deletion journal" row shows.
            ASSERT_FALSE(s.hasPendingAccountDeletion());
            check();
            tunnel.stopped.resolve(false);
            runUntilDone(deleting);
        };
    }
    // A deletion refused up front: another account operation holds the lease.
    During afterRefusedDeletion()
    {
        // The lease is taken under another kind of operation, so the deletion finds it busy and
        // ends. It is given back before the check, which then sees only what the refusal left in
        // the store. The coordinator is shared beyond this store, so a lease kept here would also
        // refuse operations in later rows.
        return changed([this](KorvelVPNStore& s) {
            auto& coordinator = CommercialOperationCoordinator::shared();
            auto held = coordinator.tryBegin(CommercialOperationKind::dedicatedIP, std::nullopt);
            runUntilDone(s.deletion().deleteAccount(deletionTunnel));
            coordinator.finish(*held);
        });
    }
    // A store over this computer's account whose start-up ran; the client release fails when asked.
    std::unique_ptr<KorvelVPNStore> startedStore(bool releaseFails = false)
    {
        // The failing answer must be queued before the start-up that consumes it. Recorded
        // requests are cleared afterwards, so that a test sees only those it causes itself.
        auto s = makeStore();
        if (releaseFails)
            service.enqueue("GET", "/v1/client/releases", FakeAnswer::error(500, "internal", "x"));
        bootstrap(*s);
        service.clearRequests();
        return s;
    }

    FakeSwitchTunnel switchTunnel;
    QObject switchOwner;
    FakeDeletionTunnel deletionTunnel;
};

TEST_F(StoreStateTest, ConstructionStartsFromTheFallbackAndTouchesNothing)
{
    // The fixture already has a store, so earlier keychain calls are forgotten here and the empty
    // list below speaks for the new store alone.
    keychain->clearCalls();
    auto fresh = makeStore();
    const auto& fallback = RegionCatalogue::fallbackRegions();
    // The fallback is one offline region with no nodes. It gives the store something to select
    // before any catalogue arrives, yet can't open the connect gate, as ConnectGate checks.
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].id, VPNRegionCode::tokyo);
    EXPECT_EQ(fallback[0].status, NodeStatus::offline);
    EXPECT_EQ(fallback[0].availableNodeCount, 0);
    EXPECT_EQ(fresh->regions.get(), fallback);
    EXPECT_EQ(fresh->selectedRegion.get(), fallback[0]);
    EXPECT_EQ(fresh->regionCatalogState.get(), RegionCatalogState::unknown);
    EXPECT_EQ(fresh->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    EXPECT_EQ(fresh->accountDeletionState.get(), AccountDeletionState::idle);
    EXPECT_FALSE(fresh->isLoading.get());
    EXPECT_TRUE(fresh->supportTickets.get().empty());
    // One expectation covers all the optionals: it fails if any of them holds a value, without
    // telling which.
    EXPECT_FALSE(fresh->accountId.get() || fresh->deviceId.get() || fresh->entitlement.get() ||
                 fresh->clientRelease.get() || fresh->message.get() || fresh->dedicatedIPStatus.get() ||
                 fresh->privateIPStatus.get() || fresh->pendingRecoveryKit());
    // Generation 0 and not restored mean that construction has not loaded credentials; that is
    // left to the start-up.
    EXPECT_EQ(testAccess(*fresh).credentials().generation(), 0u);
    EXPECT_FALSE(testAccess(*fresh).credentials().restored());
    EXPECT_TRUE(keychain->calls().empty());
    EXPECT_TRUE(defaults->dictionaryRepresentation().empty());

    // Addresses are compared because both stores must use the same coordinator object. Two equal
    // but separate ones would let an operation in one store overlap with one in the other.
    EXPECT_EQ(&testAccess(*fresh).credentials().commercialOperationCoordinator(),
              &testAccess(*store).credentials().commercialOperationCoordinator());
}

TEST_F(StoreStateTest, DisclosureFlagsComeFromThePreferencesUnlessForced)
{
    struct Case {
        const char* environment; // nullptr: unset
        bool storedDataUse;
        bool storedDedicatedV2;
        bool storedDedicatedOldKey;
        bool dataUse;
        bool dedicated;
    };
    // Only "1" and "true" force the data use disclosure to be shown as not accepted, even when
    // acceptance is stored. Values such as "0", "01" and the empty text leave the stored answer in
    // force. The dedicated IP flag ignores the variable, as the "1" row shows, and the last row
    // shows that acceptance under the old key does not count.
    const Case cases[] = {
        {nullptr, false, false, false, false, false}, {nullptr, true, true, false, true, true},
        {"1", true, true, false, false, true},        {"true", true, false, false, true, false},
        {"0", true, false, false, true, false},       {"01", true, false, false, true, false},
        {"", true, false, false, true, false},        {nullptr, false, false, true, false, false},
    };
    for (const auto& c : cases) {
        // New defaults for each row, so that acceptance stored by one row can't show up in the
        // next.
        defaults = std::make_shared<platform::MemoryDefaults>();
        if (c.storedDataUse)
            defaults->set(preferences::dataUseDisclosureAccepted.key, true);
        if (c.storedDedicatedV2)
            defaults->set(preferences::dedicatedIPPrivacyDisclosureAccepted.key, true);
        if (c.storedDedicatedOldKey)
            defaults->set("korvelvpn.dedicatedIPPrivacyDisclosureAccepted", true);
        if (c.environment) {
            ::setenv(KorvelVPNStore::forceDataUseDisclosureVariable, c.environment, 1);
        } else {
            ::unsetenv(KorvelVPNStore::forceDataUseDisclosureVariable);
        }
        // Taken before the store is built and compared afterwards: reading the flags must write
        // nothing, so forcing does not erase a stored acceptance and the old key is neither moved
        // nor removed.
        auto before = defaults->dictionaryRepresentation();
        auto fresh = makeStore();
        EXPECT_EQ(fresh->hasAcceptedDataUseDisclosure.get(), c.dataUse) << (c.environment ? c.environment : "unset");
        EXPECT_EQ(fresh->hasAcceptedDedicatedIPPrivacyDisclosure.get(), c.dedicated);
        EXPECT_EQ(defaults->dictionaryRepresentation(), before);
    }
    ::unsetenv(KorvelVPNStore::forceDataUseDisclosureVariable);
}

// Identity matters here, not equality: a lifecycle passed in must be the very object the exits
// use, while the fixture's store has a different one.
TEST_F(StoreStateTest, AGivenLifecycleIsUsedAsIs)
{
    auto lifecycle = std::make_shared<DedicatedIPCredentialLifecycle>(api);
    auto withLifecycle = makeStore(lifecycle);
    EXPECT_EQ(&withLifecycle->exits().credentialLifecycle(), lifecycle.get());
    EXPECT_NE(&store->exits().credentialLifecycle(), lifecycle.get());
}

TEST_F(StoreStateTest, ConnectGate)
{
    auto ready = [](KorvelVPNStore&, const Check& check) { check(); };
    // Publishes a list through the catalogue's own command, so the selection follows from the list
    // as it would after a fetch, and the row then tests whether that list offers anything usable.
    auto listing = [](std::vector<VPNRegion> list) {
        return changed([list = std::move(list)](KorvelVPNStore& s) { s.catalogue().apply(list); });
    };
    // A degraded region is usable only with a known, positive node count: 3 nodes open the gate,
    // while 0 and an unknown count keep it shut. A missing count must not be read as "some".
    auto degradedUncounted = region(VPNRegionCode::london, NodeStatus::degraded, 20, 3);
    degradedUncounted.availableNodeCount = std::nullopt;
    struct Case {
        const char* name;
        During during;
        bool blocked;
    };
    // Every row starts from a state that allows connecting, which the "ready" row proves, and
    // changes one thing. A blocked result can thus be put down to that change. The rows expecting
    // false matter as much: a refused deletion, a degraded region with nodes and a background
    // catalogue refresh must not lock the user out.
    const Case cases[] = {
        {"ready", ready, false},
        {"loading", whileStartingUp(), true},
        {"restoring", whileSigningIn(), true},
        {"deleting", whileDeleting(), true},
        {"cleaning",
         changed([](KorvelVPNStore& s) { testAccess(s).accountDeletionState() = AccountDeletionState::cleaning; }),
         true},
        {"deletion failed", afterRefusedDeletion(), false},
        {"tunnel reset due", changed([](KorvelVPNStore& s) {
             // Works on a copy of the current credentials and applies it whole, so the reset flag
             // is the only difference from the ready state.
             auto snapshot = credentialsOf(s);
             snapshot.tunnelResetRequired = true;
             testAccess(s).credentials().applySnapshot(snapshot);
         }),
         true},
        {"deletion journal", changed([](KorvelVPNStore& s) {
             // The bundle carries the store's own credentials beside the journal. A journal for
             // another account, "kvl_OLD", is still enough to block, although the present account
             // is complete.
             PersistedCredentialBundle bundle;
             bundle.snapshot = credentialsOf(s);
             bundle.accountDeletionJournal = deletionJournal("kvl_OLD");
             testAccess(s).credentials().apply(bundle);
         }),
         true},
        // Texts no stored bundle holds.
        {"no account", changed([](KorvelVPNStore& s) { testAccess(s).accountId() = std::nullopt; }), true},
        {"empty account", changed([](KorvelVPNStore& s) { testAccess(s).accountId() = std::string(); }), true},
        {"empty device", changed([](KorvelVPNStore& s) { testAccess(s).deviceId() = std::string(); }), true},
        {"no session", changed([](KorvelVPNStore& s) { testAccess(s).sessionToken() = std::nullopt; }), true},
        {"only the fallback region", listing(RegionCatalogue::fallbackRegions()), true},
        {"no regions", listing({}), true},
        {"degraded with nodes", listing({region(VPNRegionCode::london, NodeStatus::degraded, 20, 3)}), false},
        {"degraded without nodes", listing({region(VPNRegionCode::london, NodeStatus::degraded, 20, 0)}), true},
        {"degraded, count unknown", listing({degradedUncounted}), true},
        {"draining", listing({region(VPNRegionCode::london, NodeStatus::draining, 20, 3)}), true},
        {"update required", withRelease(releaseDocument(true, true)), true},
        {"release without runtime", withRelease(releaseDocument(false, false)), true},
        {"runtime not ready", withRelease(releaseDocument(false, true, false)), true},
        {"release ready", withRelease(releaseDocument(false, true)), false},
        {"deferred setup, catalogue refreshing",
         [this](KorvelVPNStore& s, const Check& check) {
             // Account setup is marked as deferred while a refresh is in flight, and connecting
             // stays possible. A start-up still waiting for its release does block, as in the
             // "loading" row.
             testAccess(s).isAccountSetupDeferred() = true;
             whileCatalogueFetches(true)(s, check);
         },
         false},
    };
    for (const auto& c : cases) {
        // A new store for each row, since the changes to credentials, release and catalogue are
        // not undone.
        auto s = startedStore();
        c.during(*s, [&] { EXPECT_EQ(s->isConnectionActionBlocked(), c.blocked) << c.name; });
    }
    // The fixture's own store has not run a start-up, so it has no account and must be blocked
    // from the outset.
    EXPECT_TRUE(store->isConnectionActionBlocked()) << "a store just built";
}

TEST_F(StoreStateTest, CatalogueRecoveryAndRefreshPredicates)
{
    // The catalogue's own commands put it in the case's state (a fetch in flight shows loading).
    auto arrange = [](KorvelVPNStore& s, RegionCatalogState state) {
        if (state == RegionCatalogState::unknown)
            s.catalogue().resetToDefault();
        if (state == RegionCatalogState::available)
            s.catalogue().apply({tokyoHealthy});
        // A failed catalogue is reached in two steps: an empty list is applied first, then the
        // failure is noted. Loading has no branch because only a fetch in flight produces it; for
        // that state the function merely asserts that it holds.
        if (state == RegionCatalogState::confirmedEmpty || state == RegionCatalogState::failed)
            s.catalogue().apply({});
        if (state == RegionCatalogState::failed)
            s.catalogue().noteRequestFailed();
        ASSERT_EQ(s.regionCatalogState.get(), state);
    };
    struct Case {
        const char* name;
        RegionCatalogState state;
        During during;
        bool recovery;
        bool refresh;
    };
    auto none = [](KorvelVPNStore&, const Check& check) { check(); };
    // Recovery is the stricter predicate: in each row where it is true, refresh is true as well. A
    // failed catalogue normally wants both. A refresh in flight, a required update, a sign-in or a
    // deletion turns off recovery alone, while a start-up, deferred setup or an empty account
    // turns off both.
    const Case cases[] = {
        {"unknown", RegionCatalogState::unknown, none, false, true},
        {"loading", RegionCatalogState::loading, whileCatalogueFetches(false), false, true},
        {"available, metadata unresolved", RegionCatalogState::available, none, true, true},
        {"confirmed empty", RegionCatalogState::confirmedEmpty, none, true, true},
        {"failed", RegionCatalogState::failed, none, true, true},
        {"failed while refreshing", RegionCatalogState::failed, whileCatalogueFetches(true), false, true},
        {"failed while loading", RegionCatalogState::failed, whileStartingUp(), false, false},
        {"failed, setup deferred", RegionCatalogState::failed,
         changed([](KorvelVPNStore& s) { testAccess(s).isAccountSetupDeferred() = true; }), false, false},
        {"failed, update required", RegionCatalogState::failed, withRelease(releaseDocument(true, false)), false, true},
        {"failed, release not ready", RegionCatalogState::failed, withRelease(releaseDocument(false, false)), true,
         true},
        {"failed, empty account", RegionCatalogState::failed,
         changed([](KorvelVPNStore& s) { testAccess(s).accountId() = std::string(); }), false, false},
        {"failed, restoring", RegionCatalogState::failed, whileSigningIn(), false, true},
        {"failed, deleting", RegionCatalogState::failed,
         changed([](KorvelVPNStore& s) { testAccess(s).accountDeletionState() = AccountDeletionState::cleaning; }),
         false, true},
    };
    for (const auto& c : cases) {
        // The start-up's release failed, so the client metadata is still to be fetched.
        auto s = startedStore(true);
        c.during(*s, [&] {
            // Runs inside the check because the held start-up or fetch has its own effect on the
            // catalogue. For "failed while refreshing" the state is loading when the check begins
            // and is set to failed here, with the request still waiting; arranged earlier, it
            // would have been overwritten.
            arrange(*s, c.state);
            EXPECT_EQ(s->catalogue().needsRecovery(), c.recovery) << c.name;
            EXPECT_EQ(s->catalogue().shouldRefresh(), c.refresh) << c.name;
        });
    }
    // No account has been loaded into this store yet, so there is nothing to recover or refresh
    // even though its catalogue is unknown.
    EXPECT_FALSE(store->catalogue().needsRecovery());
    EXPECT_FALSE(store->catalogue().shouldRefresh());

    // Once the metadata is resolved an available catalogue needs nothing more, nor does one being fetched.
    bootstrap();
    ASSERT_EQ(store->regionCatalogState.get(), RegionCatalogState::available);
    EXPECT_FALSE(store->catalogue().needsRecovery());
    EXPECT_FALSE(store->catalogue().shouldRefresh());
    const auto nodes = "/v1/accounts/" + *store->accountId.get() + "/nodes";
    service.clearRequests();
    service.hold("GET", nodes);
    whileHeld("GET", nodes, store->catalogue().refresh(), [&] {
        // The counterpart of the "loading" row above, which expects a refresh. There the release
        // had failed and the metadata was still wanted; here it is resolved, so the fetch in
        // flight is enough.
        ASSERT_EQ(store->regionCatalogState.get(), RegionCatalogState::loading);
        EXPECT_FALSE(store->catalogue().shouldRefresh());
    });
}

TEST_F(StoreStateTest, AccessContextCopiesTheCredentials)
{
    EXPECT_FALSE(store->accountAccessContext());
    // An empty account id still yields a context; only a missing one yields none. Code that needs
    // a usable account has to test for emptiness itself, as the connect gate does.
    testAccess(*store).accountId() = std::string();
    auto context = store->accountAccessContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->accountId, "");
    EXPECT_FALSE(context->deviceId);

    auto started = startedStore();
    const auto stored = credentialsOf(*started);
    // Guards the dereferences below, and makes sure the comparison is between four real values
    // rather than between absent ones.
    ASSERT_TRUE(stored.accountId && stored.deviceId && stored.sessionToken && stored.accountAccessToken);
    EXPECT_EQ(started->accountAccessContext(), (AccountAccessContext{*stored.accountId, stored.deviceId,
                                                                     stored.sessionToken, stored.accountAccessToken}));
}

// What the support centre learns of the session instead of the session itself.
TEST_F(StoreStateTest, ADeviceSessionIsADeviceIdAndASessionToken)
{
    // Presence is what counts, not content: two empty texts make a session, although the connect
    // gate rejects an empty device id. Rows can share one store because each sets both fields.
    struct Case {
        const char* name;
        std::optional<std::string> deviceId;
        std::optional<std::string> sessionToken;
        bool expected;
    };
    const std::vector<Case> cases{
        {"neither", std::nullopt, std::nullopt, false}, {"no device", std::nullopt, "ks_session", false},
        {"no session", "dev-1", std::nullopt, false},   {"both", "dev-1", "ks_session", true},
        {"empty texts count as present", "", "", true},
    };
    for (const auto& c : cases) {
        testAccess(*store).deviceId() = c.deviceId;
        testAccess(*store).sessionToken() = c.sessionToken;
        EXPECT_EQ(store->hasDeviceSession(), c.expected) << c.name;
    }
}

TEST_F(StoreStateTest, PreferredRegion)
{
    using C = VPNRegionCode;
    using S = NodeStatus;
    struct Case {
        const char* name;
        std::vector<VPNRegion> list;
        C matching;
        std::optional<std::size_t> expected; // index into list; nullopt: the fallback region
    };
    // The order of choice is: a usable match, then healthy before degraded, then lower latency
    // with an unknown one last, then list order. So a degraded London at 300 beats a healthy Tokyo
    // at 10 when London is asked for. Where Sydney is asked for it isn't in the list, which leaves
    // the ranking to decide: healthy at 200 beats degraded at 20.
    const Case cases[] = {
        {"the match wins over a faster region",
         {region(C::tokyo, S::healthy, 10, 1), region(C::london, S::degraded, 300, 1)},
         C::london,
         1},
        {"an unusable match is skipped",
         {region(C::london, S::offline, 10, 1), region(C::tokyo, S::healthy, 10, 1)},
         C::london,
         1},
        {"healthy before degraded",
         {region(C::london, S::degraded, 20, 1), region(C::tokyo, S::healthy, 200, 1)},
         C::sydney,
         1},
        {"a latency before none",
         {region(C::london, S::healthy, std::nullopt, 1), region(C::tokyo, S::healthy, 30, 1)},
         C::sydney,
         1},
        {"ties keep the list order",
         {region(C::london, S::healthy, std::nullopt, 1), region(C::tokyo, S::healthy, std::nullopt, 1)},
         C::sydney,
         0},
        {"empty", {}, C::tokyo, std::nullopt},
        {"only offline", {region(C::london, S::offline, 10, 1)}, C::london, std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = RegionCatalogue::preferredRegion(c.list, c.matching);
        // With no usable region the result is the fallback and not an offline entry from the list,
        // even if that entry matches the code asked for.
        EXPECT_EQ(chosen, c.expected ? c.list[*c.expected] : RegionCatalogue::fallbackRegions()[0]) << c.name;
    }
}

TEST_F(StoreStateTest, ClientVersion)
{
    struct Case {
        std::optional<std::string> input;
        std::optional<std::string> expected;
    };
    // Surrounding white space is trimmed, and the rest must be digits in dot-separated parts, none
    // of them empty: " 2.10.0\n" becomes "2.10.0", while "2..1", ".2" and "2." give nothing. The
    // number of parts is not limited to three. Digits outside ASCII are accepted and returned
    // unchanged.
    const Case cases[] = {
        {" 2.10.0\n", "2.10.0"},      {"1.2.3.4.5", "1.2.3.4.5"}, {"2..1", std::nullopt}, {".2", std::nullopt},
        {"2.", std::nullopt},         {"2.1a", std::nullopt},     {"", std::nullopt},     {"   ", std::nullopt},
        {std::nullopt, std::nullopt}, {"\u0663.1", "\u0663.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizedClientVersion(c.input), c.expected) << c.input.value_or("<none>");
    }
    // Pins the version the client reports, so this literal has to change together with it.
    EXPECT_EQ(currentClientVersion(), "1.2.0");
}

TEST_F(StoreStateTest, DataUseGateAndAcceptances)
{
    const auto& en = AppCopy::forLanguage(AppLanguage::english);
    // A refused gate returns false and explains itself in the message, but records nothing:
    // neither the flag nor the preference may change just because the user was asked.
    EXPECT_FALSE(store->requireDataUseDisclosure());
    EXPECT_EQ(store->message.get(), std::string(en.dataUseNeedsAcceptance));
    EXPECT_FALSE(store->hasAcceptedDataUseDisclosure.get());
    EXPECT_FALSE(defaults->object(preferences::dataUseDisclosureAccepted.key));

    // The language is looked up each time a message is written, not kept from construction, so the
    // same store answers in Japanese after this change. It is read from the standard defaults,
    // whereas acceptances go to the store's own defaults.
    standardDefaults->set("com.korvel.vpn.appLanguage.v1", std::string("ja"));
    EXPECT_FALSE(store->requireDataUseDisclosure());
    EXPECT_EQ(store->message.get(), std::string(AppCopy::forLanguage(AppLanguage::japanese).dataUseNeedsAcceptance));
    standardDefaults->set("com.korvel.vpn.appLanguage.v1", std::string("zh-Hans"));
    store->acceptDataUseDisclosure();
    const std::string accepted(AppCopy::forLanguage(AppLanguage::simplifiedChinese).dataUseAccepted);
    EXPECT_EQ(store->message.get(), accepted);
    EXPECT_TRUE(defaults->boolValue(preferences::dataUseDisclosureAccepted.key));
    // Once accepted, the gate leaves the line as it stands: any text it wrote now would be English.
    standardDefaults->set("com.korvel.vpn.appLanguage.v1", std::string("en"));
    EXPECT_TRUE(store->requireDataUseDisclosure());
    EXPECT_EQ(store->message.get(), accepted);

    // Asking for the dedicated exit before accepting leaves a notice and shared egress.
    store->exits().selectEgressMode(DedicatedIPEgressMode::dedicated);
    ASSERT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::privacyAcceptanceRequired);
    ASSERT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    store->exits().acceptDedicatedIPPrivacyDisclosure();
    // Accepting clears the notice and stores the answer but does not carry out the earlier
    // request: egress stays shared until dedicated is selected again. The message is also left
    // alone, so it still holds the data use text.
    EXPECT_TRUE(store->hasAcceptedDedicatedIPPrivacyDisclosure.get());
    EXPECT_FALSE(store->dedicatedIPNotice.get());
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    EXPECT_EQ(store->message.get(), accepted);
    EXPECT_TRUE(defaults->boolValue(preferences::dedicatedIPPrivacyDisclosureAccepted.key));

    // A second store over the same defaults stands in for a relaunch and shows that both
    // acceptances were saved, not just held in memory.
    auto relaunched = makeStore();
    EXPECT_TRUE(relaunched->hasAcceptedDataUseDisclosure.get());
    EXPECT_TRUE(relaunched->hasAcceptedDedicatedIPPrivacyDisclosure.get());
}

} // namespace
} // namespace korvel::test
