#include "tests/app/store/StoreTestSupport.h"

#include "platform/text/Text.h"
#include "tests/testsupport/FakeDedicatedIPCredentialAPI.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace korvel::test {
namespace {

DedicatedIPStatus usableStatus(VPNRegionCode code)
{
    auto expires = text::formatISO8601(Clocks::shared().wallNow().addingSeconds(3600), true);
    return FakeDedicatedIPCredentialAPI::makeStatus(code, 1, expires);
}

class EgressTest : public StoreTest {
protected:
    EgressTest()
    {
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
};

TEST_F(EgressTest, ChoosingTheExit)
{
    struct Case {
        const char* name;
        DedicatedIPEgressMode mode;
        std::function<void(KorvelVPNStore&)> arrange;
        DedicatedIPEgressMode result;
        std::optional<DedicatedIPOperationNotice> dedicatedNotice;
        std::optional<PrivateIPOperationNotice> privateNotice;
        std::optional<std::string> storedMode;
    };
    auto none = [](KorvelVPNStore&) {};
    const Case cases[] = {
        {"dedicated without status, disclosure accepted", DedicatedIPEgressMode::dedicated,
         [](KorvelVPNStore& s) { testAccess(s).hasAcceptedDedicatedIPPrivacyDisclosure() = true; },
         DedicatedIPEgressMode::shared, DedicatedIPOperationNotice::locationUnavailable, std::nullopt, std::nullopt},
        {"dedicated without status, not accepted", DedicatedIPEgressMode::dedicated, none,
         DedicatedIPEgressMode::shared, DedicatedIPOperationNotice::privacyAcceptanceRequired, std::nullopt,
         std::nullopt},
        {"dedicated in a region missing from the catalogue", DedicatedIPEgressMode::dedicated,
         [](KorvelVPNStore& s) {
             testAccess(s).hasAcceptedDedicatedIPPrivacyDisclosure() = true;
             testAccess(s).dedicatedIPStatus() = usableStatus(VPNRegionCode::sydney);
         },
         DedicatedIPEgressMode::shared, DedicatedIPOperationNotice::locationUnavailable, std::nullopt, std::nullopt},
        {"dedicated granted", DedicatedIPEgressMode::dedicated,
         [](KorvelVPNStore& s) {
             testAccess(s).hasAcceptedDedicatedIPPrivacyDisclosure() = true;
             testAccess(s).dedicatedIPStatus() = usableStatus(VPNRegionCode::london);
         },
         DedicatedIPEgressMode::dedicated, std::nullopt, std::nullopt, "dedicated"},
        {"private without status", DedicatedIPEgressMode::privateIP, none, DedicatedIPEgressMode::privateIP,
         std::nullopt, PrivateIPOperationNotice::locationUnavailable, "private_ip"},
        {"private ready", DedicatedIPEgressMode::privateIP,
         [](KorvelVPNStore& s) {
             testAccess(s).privateIPStatus() =
                 PrivateIPStatus::decode(FakeAccountService::privateIPStatusJson(true, "london"));
         },
         DedicatedIPEgressMode::privateIP, std::nullopt, std::nullopt, "private_ip"},
        {"shared", DedicatedIPEgressMode::shared,
         [](KorvelVPNStore& s) {
             testAccess(s).dedicatedIPNotice() = DedicatedIPOperationNotice::claimFailed;
             testAccess(s).privateIPNotice() = PrivateIPOperationNotice::refreshFailed;
         },
         DedicatedIPEgressMode::shared, std::nullopt, std::nullopt, "shared"},
    };
    for (const auto& c : cases) {
        defaults->removeObject(preferences::selectedEgressMode.key);
        defaults->set(preferences::selectedPrivateIPAccount.key, std::string("kvl_EARLIER"));
        testAccess(*store).dedicatedIPStatus() = std::nullopt;
        testAccess(*store).privateIPStatus() = std::nullopt;
        testAccess(*store).hasAcceptedDedicatedIPPrivacyDisclosure() = false;
        testAccess(*store).selectedRegion() = regionNamed(VPNRegionCode::tokyo);
        c.arrange(*store);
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

    testAccess(*store).accountId() = std::nullopt;
    store->exits().selectEgressMode(DedicatedIPEgressMode::privateIP);
    EXPECT_FALSE(defaults->object(preferences::selectedPrivateIPAccount.key));
}

TEST_F(EgressTest, PublishingADedicatedStatus)
{
    auto status = usableStatus(VPNRegionCode::london);
    auto rejected = status;
    rejected.schemaVersion = 3;
    testAccess(*store).applyDedicatedIPStatus(rejected);
    EXPECT_FALSE(store->dedicatedIPStatus.get());
    EXPECT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::refreshFailed);
    rejected = status;
    rejected.feature = "private_ip";
    testAccess(*store).dedicatedIPNotice() = std::nullopt;
    testAccess(*store).applyDedicatedIPStatus(rejected);
    EXPECT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::refreshFailed);

    // A usable status brings back a stored dedicated choice, and only that.
    testAccess(*store).hasAcceptedDedicatedIPPrivacyDisclosure() = true;
    defaults->set(preferences::selectedEgressMode.key, std::string("shared"));
    testAccess(*store).applyDedicatedIPStatus(status);
    EXPECT_EQ(store->dedicatedIPStatus.get(), status);
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    defaults->set(preferences::selectedEgressMode.key, std::string("dedicated"));
    testAccess(*store).applyDedicatedIPStatus(status);
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::dedicated);
    EXPECT_EQ(store->selectedRegion.get().id, VPNRegionCode::london);

    // One that may no longer be used moves the exit back to shared, without a notice.
    auto expired = status;
    expired.state = DedicatedIPAssignmentState::suspended;
    testAccess(*store).dedicatedIPNotice() = std::nullopt;
    testAccess(*store).applyDedicatedIPStatus(expired);
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    EXPECT_FALSE(store->dedicatedIPNotice.get());

    // A pending revocation shows the status as releasing.
    testAccess(*store).applyDedicatedIPStatus(status);
    testAccess(*store).isDedicatedIPLoading() = true;
    auto receipt = FakeDedicatedIPCredentialAPI::makeReceipt(UUID::random().lowercaseString(), "awaiting_runtime_ack");
    testAccess(*store).applyDedicatedIPRuntimeRevocation(receipt);
    EXPECT_EQ(store->dedicatedIPStatus.get()->state, DedicatedIPAssignmentState::releasing);
    EXPECT_EQ(store->dedicatedIPStatus.get()->runtimeRevocation, receipt);
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    EXPECT_FALSE(store->isDedicatedIPLoading.get());
}

TEST_F(EgressTest, CatalogueAndPinnedExits)
{
    auto london = regionNamed(VPNRegionCode::london);
    auto tokyo = regionNamed(VPNRegionCode::tokyo);
    testAccess(*store).hasAcceptedDedicatedIPPrivacyDisclosure() = true;
    testAccess(*store).dedicatedIPStatus() = usableStatus(VPNRegionCode::london);
    testAccess(*store).selectedEgressMode() = DedicatedIPEgressMode::dedicated;
    store->catalogue().apply({tokyo, london});
    EXPECT_EQ(store->selectedRegion.get(), london) << "the pinned region wins over the preferred one";
    store->catalogue().apply({tokyo});
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::shared);
    EXPECT_EQ(store->dedicatedIPNotice.get(), DedicatedIPOperationNotice::locationUnavailable);

    testAccess(*store).dedicatedIPStatus() = std::nullopt;
    testAccess(*store).dedicatedIPNotice() = std::nullopt;
    testAccess(*store).selectedEgressMode() = DedicatedIPEgressMode::dedicated;
    store->catalogue().apply({tokyo});
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::dedicated) << "no status known yet";

    auto notReady = PrivateIPStatus::decode(FakeAccountService::privateIPStatusJson(false));
    testAccess(*store).selectedEgressMode() = DedicatedIPEgressMode::privateIP;
    testAccess(*store).privateIPStatus() = notReady;
    store->catalogue().apply({tokyo, london});
    EXPECT_EQ(store->selectedEgressMode.get(), DedicatedIPEgressMode::privateIP);
    EXPECT_EQ(store->privateIPNotice.get(), PrivateIPOperationNotice::locationUnavailable);
    testAccess(*store).privateIPStatus() =
        PrivateIPStatus::decode(FakeAccountService::privateIPStatusJson(true, "london"));
    store->catalogue().apply({tokyo, london});
    EXPECT_FALSE(store->privateIPNotice.get());
    EXPECT_EQ(store->selectedRegion.get(), london);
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

    // A reset while a refresh waits makes it publish nothing.
    testAccess(*store).privateIPStatus() = std::nullopt;
    service.hold("POST", "/v1/private-ip/status");
    auto waiting = store->exits().refreshPrivateIPStatus();
    ASSERT_TRUE(runEventLoopUntil([&] { return service.requests("POST", "/v1/private-ip/status").size() == 3; }));
    EXPECT_TRUE(store->isPrivateIPLoading.get());
    testAccess(*store).resetPrivateIPState();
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
