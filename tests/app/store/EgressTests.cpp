#include "tests/app/store/StoreDedicatedIPSupport.h"
#include "tests/app/store/StoreTestSupport.h"

#include "tests/testsupport/KorvelVPNStoreTestAccess.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace korvel::test {
namespace {

class EgressTest : public StoreTest {
protected:
    EgressTest()
    {
        store = makeStore(dedicatedIP.lifecycle);
        runUntilDone(store->bootstrap());
        service.clearRequests();
    }
    const VPNRegion& regionNamed(VPNRegionCode code) const
    {
        for (const auto& r : store->regions.get()) {
            if (r.id == code)
                return r;
        }
        throw std::runtime_error("no such region");
    }
    // The service reports `status`, and a refresh takes it in (with the private-IP status after it).
    void serviceReports(const JsonValue& status)
    {
        accounts.setDedicatedIPStatus(status);
        runUntilDone(store->exits().refreshDedicatedIPStatus());
    }
    // An address assigned in `region`, which this device claims or renews on the refresh.
    void assignedIn(const char* region)
    {
        auto status = FakeAccountService::notEntitledDedicatedIPStatus();
        status["state"] = "active";
        status["assignment"] = {{"region", region}, {"city", "City"}, {"countryCode", "XX"}};
        serviceReports(status);
        ASSERT_TRUE(store->dedicatedIPStatus.get() && store->dedicatedIPStatus.get()->assignment);
        ASSERT_EQ(rawValue(store->dedicatedIPStatus.get()->assignment->region), std::string_view(region));
    }
    void privateIPReadyIn(const std::string& region)
    {
        accounts.setPrivateIPStatus(FakeAccountService::privateIPStatusJson(true, region));
        runUntilDone(store->exits().refreshPrivateIPStatus());
    }

    StoreDedicatedIPLifecycle dedicatedIP;
};

TEST_F(EgressTest, ChoosingTheExit)
{
    struct Case {
        const char* name;
        DedicatedIPEgressMode mode;
        std::function<void()> arrange;
        DedicatedIPEgressMode result;
        std::optional<DedicatedIPOperationNotice> dedicatedNotice;
        std::optional<PrivateIPOperationNotice> privateNotice;
        std::optional<std::string> storedMode;
    };
    auto none = [] {};
    auto accepted = [&] { store->exits().acceptDedicatedIPPrivacyDisclosure(); };
    const Case cases[] = {
        {"dedicated without status, disclosure accepted", DedicatedIPEgressMode::dedicated, accepted,
         DedicatedIPEgressMode::shared, DedicatedIPOperationNotice::locationUnavailable, std::nullopt, std::nullopt},
        {"dedicated without status, not accepted", DedicatedIPEgressMode::dedicated, none,
         DedicatedIPEgressMode::shared, DedicatedIPOperationNotice::privacyAcceptanceRequired, std::nullopt,
         std::nullopt},
        {"dedicated in a region missing from the catalogue", DedicatedIPEgressMode::dedicated,
         [&] {
             accepted();
             assignedIn("sydney");
         },
         DedicatedIPEgressMode::shared, DedicatedIPOperationNotice::locationUnavailable, std::nullopt, std::nullopt},
        {"dedicated granted", DedicatedIPEgressMode::dedicated,
         [&] {
             accepted();
             assignedIn("london");
         },
         DedicatedIPEgressMode::dedicated, std::nullopt, std::nullopt, "dedicated"},
        {"private without status", DedicatedIPEgressMode::privateIP, none, DedicatedIPEgressMode::privateIP,
         std::nullopt, PrivateIPOperationNotice::locationUnavailable, "private_ip"},
        {"private ready", DedicatedIPEgressMode::privateIP, [&] { privateIPReadyIn("london"); },
         DedicatedIPEgressMode::privateIP, std::nullopt, std::nullopt, "private_ip"},
        {"shared", DedicatedIPEgressMode::shared,
         [&] {
             // A claim refused before it is sent, and a private-IP refresh the service fails.
             EXPECT_FALSE(runUntilDone(store->exits().claimDedicatedIP(VPNRegion{})));
             ASSERT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::claimFailed);
             service.enqueue("POST", "/v1/private-ip/status", FakeAnswer::error(500, "internal", "x"));
             runUntilDone(store->exits().refreshPrivateIPStatus());
             ASSERT_EQ(store->privateIPNotice.get(), PrivateIPOperationNotice::refreshFailed);
         },
         DedicatedIPEgressMode::shared, std::nullopt, std::nullopt, "shared"},
    };
    for (const auto& c : cases) {
        defaults->removeObject(preferences::selectedEgressMode.key);
        defaults->set(preferences::selectedPrivateIPAccount.key, std::string("kvl_EARLIER"));
        store->exits().forgetAccount();
        store->exits().forgetPrivacyDisclosure();
        store->catalogue().select(regionNamed(VPNRegionCode::tokyo));
        c.arrange();
        store->exits().selectEgressMode(c.mode);
        EXPECT_EQ(store->selectedEgressMode.get(), c.result) << c.name;
        EXPECT_EQ(store->dedicatedIPNotice.get(), c.dedicatedNotice) << c.name;
        EXPECT_EQ(store->privateIPNotice.get(), c.privateNotice) << c.name;
        EXPECT_EQ(defaults->string(preferences::selectedEgressMode.key), c.storedMode) << c.name;
        bool privateChoice = c.result == DedicatedIPEgressMode::privateIP;
        EXPECT_EQ(defaults->string(preferences::selectedPrivateIPAccount.key),
                  privateChoice ? store->accountId.get() : std::optional<std::string>("kvl_EARLIER"))
            << c.name;
        if (c.result != DedicatedIPEgressMode::shared && !c.privateNotice) {
            EXPECT_EQ(store->selectedRegion.get().id, VPNRegionCode::london) << c.name;
        }
    }

    // A store that has not read its credentials yet has no account to keep the private choice for.
    auto early = makeStore(dedicatedIP.lifecycle);
    ASSERT_FALSE(early->accountId.get());
    early->exits().selectEgressMode(DedicatedIPEgressMode::privateIP);
    EXPECT_FALSE(defaults->object(preferences::selectedPrivateIPAccount.key));
}

TEST_F(EgressTest, PublishingADedicatedStatus)
{
    // A status of another schema or feature is not taken in: a notice instead.
    for (const auto& [field, value] : {std::pair<const char*, JsonValue>{"schemaVersion", 3},
                                       std::pair<const char*, JsonValue>{"feature", "private_ip"}}) {
        auto rejected = FakeAccountService::notEntitledDedicatedIPStatus();
        rejected["state"] = "unassigned";
        rejected[field] = value;
        store->exits().selectEgressMode(DedicatedIPEgressMode::shared);
        serviceReports(rejected);
        EXPECT_FALSE(store->dedicatedIPStatus.get()) << field;
        EXPECT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::refreshFailed) << field;
    }

    // A usable status brings back a stored dedicated choice, and only that.
    store->exits().acceptDedicatedIPPrivacyDisclosure();
    defaults->set(preferences::selectedEgressMode.key, std::string("shared"));
    assignedIn("london");
    EXPECT_EQ(store->dedicatedIPStatus.get()->state, DedicatedIPAssignmentState::active);
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    defaults->set(preferences::selectedEgressMode.key, std::string("dedicated"));
    assignedIn("london");
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::dedicated);
    EXPECT_EQ(store->selectedRegion.get().id, VPNRegionCode::london);

    // One that may no longer be used moves the exit back to shared, without a notice.
    dedicatedIP.api->redeemEdits.push_back(
        [](DedicatedIPStatus& s) { s.state = DedicatedIPAssignmentState::suspended; });
    assignedIn("london");
    EXPECT_EQ(store->dedicatedIPStatus.get()->state, DedicatedIPAssignmentState::suspended);
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    EXPECT_FALSE(store->dedicatedIPNotice.get());

    // A revocation the tunnels have not yet confirmed shows the status as releasing.
    assignedIn("london");
    ASSERT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::dedicated);
    dedicatedIP.api->convergence = "awaiting_runtime_ack";
    EXPECT_TRUE(runUntilDone(store->exits().revokeDedicatedIPCredential()));
    ASSERT_TRUE(store->dedicatedIPStatus.get());
    EXPECT_EQ(store->dedicatedIPStatus.get()->state, DedicatedIPAssignmentState::releasing);
    ASSERT_TRUE(store->dedicatedIPStatus.get()->runtimeRevocation);
    EXPECT_EQ(store->dedicatedIPStatus.get()->runtimeRevocation->runtimeConvergence, "awaiting_runtime_ack");
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    EXPECT_FALSE(store->isDedicatedIPLoading.get());
}

// A published catalogue is handed to the exits: the chosen address's region is selected in it again.
TEST_F(EgressTest, CatalogueAndPinnedExits)
{
    auto london = regionNamed(VPNRegionCode::london);
    auto tokyo = regionNamed(VPNRegionCode::tokyo);
    store->exits().acceptDedicatedIPPrivacyDisclosure();
    assignedIn("london");
    store->exits().selectEgressMode(DedicatedIPEgressMode::dedicated);
    ASSERT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::dedicated);
    store->catalogue().apply({tokyo, london});
    EXPECT_EQ(store->selectedRegion.get(), london);
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::dedicated);
    store->catalogue().apply({tokyo});
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    EXPECT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::locationUnavailable);

    // A private address keeps its mode: a notice while its region is not offered, the region once it is.
    store->catalogue().apply({tokyo, london});
    privateIPReadyIn("london");
    store->exits().selectEgressMode(DedicatedIPEgressMode::privateIP);
    ASSERT_FALSE(store->privateIPNotice.get());
    store->catalogue().apply({tokyo});
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::privateIP);
    EXPECT_EQ(store->privateIPNotice.get(), PrivateIPOperationNotice::locationUnavailable);
    ASSERT_EQ(store->selectedRegion.get(), tokyo);
    store->catalogue().apply({tokyo, london});
    EXPECT_FALSE(store->privateIPNotice.get());
    EXPECT_EQ(store->selectedRegion.get(), london) << "the pinned region wins over the one selected";
}

TEST_F(EgressTest, ThePrivateIPRefreshThatStartedLastWins)
{
    // The first answer (Tokyo) is held back until the second refresh (London) has published.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> served{0};
    service.on("POST", "/v1/private-ip/status", [&](const RecordedRequest&) {
        int n = ++served;
        if (n == 1) {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
        }
        auto body = FakeAccountService::privateIPStatusJson(true, n == 1 ? "tokyo" : "london");
        return FakeAnswer::json(200, body.dump());
    });
    auto older = store->exits().refreshPrivateIPStatus();
    ASSERT_TRUE(runEventLoopUntil([&] { return served.load() == 1; }));
    auto newer = store->exits().refreshPrivateIPStatus();
    runUntilDone(newer);
    EXPECT_EQ(store->privateIPStatus.get()->assignment->region, VPNRegionCode::london);
    EXPECT_FALSE(store->isPrivateIPLoading.get());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    runUntilDone(older);
    EXPECT_EQ(store->privateIPStatus.get()->assignment->region, VPNRegionCode::london);
    service.on("POST", "/v1/private-ip/status",
               FakeAnswer::json(200, FakeAccountService::privateIPStatusJson(false).dump()));

    // The account's state reset while a refresh waits makes it publish nothing.
    store->exits().forgetAccount();
    service.hold("POST", "/v1/private-ip/status");
    auto waiting = store->exits().refreshPrivateIPStatus();
    ASSERT_TRUE(runEventLoopUntil([&] { return service.requests("POST", "/v1/private-ip/status").size() == 3; }));
    EXPECT_TRUE(store->isPrivateIPLoading.get());
    store->exits().forgetAccount();
    service.releaseHeld();
    runUntilDone(waiting);
    EXPECT_FALSE(store->privateIPStatus.get());
    EXPECT_FALSE(store->isPrivateIPLoading.get());
}

TEST_F(EgressTest, PrivateIPChoiceComesBackAndFailuresKeepIt)
{
    defaults->set(preferences::selectedEgressMode.key, std::string("private_ip"));
    defaults->set(preferences::selectedPrivateIPAccount.key, *store->accountId.get());
    accounts.setPrivateIPStatus(FakeAccountService::privateIPStatusJson(true, "london"));
    runUntilDone(store->exits().refreshPrivateIPStatus());
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::privateIP);
    EXPECT_EQ(store->selectedRegion.get().id, VPNRegionCode::london);
    EXPECT_FALSE(store->privateIPNotice.get());
    EXPECT_TRUE(store->exits().isSelectedEgressUsable());

    service.enqueue("POST", "/v1/private-ip/status", FakeAnswer::error(500, "internal", "x"));
    runUntilDone(store->exits().refreshPrivateIPStatus());
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::privateIP);
    EXPECT_FALSE(store->privateIPStatus.get());
    EXPECT_EQ(store->privateIPNotice.get(), PrivateIPOperationNotice::refreshFailed);

    testAccess(*store).sessionToken() = std::nullopt;
    service.clearRequests();
    runUntilDone(store->exits().refreshPrivateIPStatus());
    EXPECT_EQ(service.requestCount(), 0u);
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
}

} // namespace
} // namespace korvel::test
