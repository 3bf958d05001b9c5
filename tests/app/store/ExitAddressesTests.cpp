#include "app/store/ExitAddresses.h"
#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "platform/concurrency/OneShot.h"
#include "platform/testing/MemoryDefaults.h"
#include "shared/api/ExitAddressStatusAPI.h"
#include "shared/credentials/DedicatedIPCredentialStore.h"
#include "shared/credentials/PreferenceList.h"
#include "tests/app/store/PartCredentials.h"
#include "tests/app/store/StorePartFakes.h"
#include "tests/testsupport/FakeAccountService.h"
#include "tests/testsupport/FakeDedicatedIPCredentialAPI.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::test {
namespace {

VPNRegion usableRegion(VPNRegionCode code)
{
    VPNRegion made;
    made.id = code;
    made.status = NodeStatus::healthy;
    made.availableNodeCount = 2;
    return made;
}

// The two status calls: each answers its status after `gate` is resolved when one is set.
class FakeExitStatusAPI final : public ExitAddressStatusAPI {
public:
    std::optional<OneShot<bool>> gate;
    DedicatedIPStatus dedicated;
    PrivateIPStatus privateIP = PrivateIPStatus::decode(FakeAccountService::privateIPStatusJson(true, "london"));
    int calls = 0;

    FakeExitStatusAPI()
    {
        dedicated.schemaVersion = 2;
        dedicated.feature = "dedicated_ip";
        dedicated.state = DedicatedIPAssignmentState::unassigned;
    }
    Task<DedicatedIPStatus> fetchDedicatedIPStatus(std::string, std::string, std::string, CancellationToken) override
    {
        ++calls;
        co_await held();
        co_return DedicatedIPStatus(dedicated); // a copy: co_return of a member moves it out
    }
    Task<PrivateIPStatus> fetchPrivateIPStatus(std::string, std::string, std::string, CancellationToken) override
    {
        ++calls;
        co_await held();
        co_return PrivateIPStatus(privateIP);
    }

private:
    Task<void> held()
    {
        if (gate) {
            auto waiting = *gate;
            co_await waiting.wait();
        }
    }
};

// The exit addresses built alone, over real credentials (signed in on one device), a real catalogue listing Tokyo
// and London (Tokyo selected), a fake service, preferences and credential items in memory.
class ExitAddressesPartTest : public ::testing::Test {
protected:
    ExitAddressesPartTest()
    {
        catalogue.apply({usableRegion(VPNRegionCode::tokyo), usableRegion(VPNRegionCode::london)});
    }

    ObservableObject board;
    PartCredentials creds;
    AccountValues account{board, creds.credentials};
    std::shared_ptr<FakeExitStatusAPI> api = std::make_shared<FakeExitStatusAPI>();
    std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
    std::map<std::string, std::string> items;
    DedicatedIPCredentialStore credentialItems{
        [this](const std::string& key) -> std::optional<std::string> {
            auto found = items.find(key);
            return found == items.end() ? std::nullopt : std::optional<std::string>(found->second);
        },
        [this](const std::string& value, const std::string& key) { items[key] = value; },
        [this](const std::string& key) { items.erase(key); },
        [this](const std::string& prefix) {
            std::erase_if(items, [&](const auto& item) { return item.first.starts_with(prefix); });
        },
    };
    std::shared_ptr<DedicatedIPCredentialLifecycle> lifecycle = std::make_shared<DedicatedIPCredentialLifecycle>(
        std::make_shared<FakeDedicatedIPCredentialAPI>(), credentialItems);
    ExitAddresses exits{board, creds.credentials, creds.coordinator, catalogue, api, defaults, lifecycle};
    RegionCatalogue catalogue{board,  creds.credentials, account, quietCatalogueFollowUps(), exits.regionRule(),
                              nullptr};
};

TEST_F(ExitAddressesPartTest, AStatusIsTakenInOnlyForTheCredentialsTheLeaseAndTheRefreshItWasAskedFor)
{
    struct Case {
        const char* name;
        bool dedicated;
        std::function<void()> meanwhile;
        bool published;
        bool busyAfter;
    };
    const Case cases[] = {
        {"dedicated, nothing changed", true, [] {}, true, false},
        {"dedicated, credentials changed", true, [&] { creds.changeCredentials(); }, false, true},
        {"dedicated, lease lost", true, [&] { creds.coordinator.finish(*creds.coordinator.activeLease()); }, false,
         false},
        {"private, nothing changed", false, [] {}, true, false},
        {"private, credentials changed", false, [&] { creds.changeCredentials(); }, false, true},
        {"private, a newer refresh's reset", false, [&] { exits.dropPrivateIPRefresh(); }, false, false},
        {"private, the account forgotten", false, [&] { exits.forgetAccount(); }, false, false},
    };
    for (const auto& c : cases) {
        exits.forgetAccount();
        const auto lease = *creds.coordinator.tryBegin(CommercialOperationKind::dedicatedIP, std::nullopt);
        api->calls = 0;
        api->gate.emplace();
        auto running = c.dedicated ? exits.refreshDedicatedIPStatus(lease) : exits.refreshPrivateIPStatus();
        // The lease is checked after a hop through the main loop, then the request goes out.
        ASSERT_TRUE(runEventLoopUntil([&] { return api->calls == 1; })) << c.name;
        EXPECT_TRUE(c.dedicated ? exits.isDedicatedIPLoading.get() : exits.isPrivateIPLoading.get()) << c.name;
        c.meanwhile();
        api->gate->resolve(true);
        runUntilDone(running);
        const bool published =
            c.dedicated ? exits.dedicatedIPStatus.get().has_value() : exits.privateIPStatus.get().has_value();
        EXPECT_EQ(published, c.published) << c.name;
        EXPECT_EQ(c.dedicated ? exits.isDedicatedIPLoading.get() : exits.isPrivateIPLoading.get(), c.busyAfter)
            << c.name;
        EXPECT_FALSE(exits.dedicatedIPNotice.get()) << c.name;
        EXPECT_FALSE(exits.privateIPNotice.get()) << c.name;
        if (creds.coordinator.isCurrent(lease))
            creds.coordinator.finish(lease);
    }
}

TEST_F(ExitAddressesPartTest, EveryDedicatedCommandWaitsForItsLeaseAndGivesItBack)
{
    std::vector<std::string> published;
    QObject::connect(&board, &ObservableObject::didChange, &board,
                     [&](const QString& name) { published.push_back(name.toStdString()); });
    const auto other = creds.coordinator.tryBegin(CommercialOperationKind::accountMaintenance, std::nullopt);
    runUntilDone(exits.refreshDedicatedIPStatus());
    EXPECT_FALSE(runUntilDone(exits.claimDedicatedIP(usableRegion(VPNRegionCode::london))));
    EXPECT_FALSE(runUntilDone(exits.rotateDedicatedIPCredential()));
    EXPECT_FALSE(runUntilDone(exits.revokeDedicatedIPCredential()));
    EXPECT_FALSE(runUntilDone(exits.recoverDedicatedIPCredential()));
    EXPECT_EQ(api->calls, 0) << "no private-IP refresh either";
    EXPECT_EQ(creds.coordinator.activeLease(), other) << "the other operation keeps its lease";
    EXPECT_EQ(published, std::vector<std::string>{}) << "nothing is published without the lease";

    creds.coordinator.finish(*other);
    const auto taken = creds.coordinator.nextGeneration();
    runUntilDone(exits.refreshDedicatedIPStatus());
    EXPECT_EQ(exits.dedicatedIPStatus.get(), api->dedicated);
    EXPECT_TRUE(exits.privateIPStatus.get()) << "the private-IP status follows";
    EXPECT_EQ(creds.coordinator.nextGeneration(), taken + 1) << "one lease taken";
    EXPECT_FALSE(creds.coordinator.activeLease()) << "and given back";
    EXPECT_FALSE(exits.isDedicatedIPLoading.get());
}

TEST_F(ExitAddressesPartTest, ThePrivateChoiceComesBackOnlyForTheAccountItWasMadeFor)
{
    exits.selectEgressMode(DedicatedIPEgressMode::privateIP);
    EXPECT_EQ(defaults->string(preferences::selectedPrivateIPAccount.key), "account-1");

    struct Case {
        const char* name;
        std::function<void()> between;
        const char* restoredFor;
        DedicatedIPEgressMode expected;
    };
    const Case cases[] = {
        {"the same account", [] {}, "account-1", DedicatedIPEgressMode::privateIP},
        {"another account", [] {}, "account-2", DedicatedIPEgressMode::shared},
        {"after the stored choice was forgotten", [&] { exits.forgetStoredChoice(); }, "account-1",
         DedicatedIPEgressMode::shared},
    };
    for (const auto& c : cases) {
        exits.forgetAccount();
        ASSERT_EQ(exits.selectedEgressMode.get(), DedicatedIPEgressMode::shared) << c.name;
        c.between();
        exits.restoreStoredChoice(c.restoredFor);
        EXPECT_EQ(exits.selectedEgressMode.get(), c.expected) << c.name;
    }

    creds.signOut();
    exits.selectEgressMode(DedicatedIPEgressMode::privateIP);
    exits.forgetAccount();
    exits.restoreStoredChoice("account-1");
    EXPECT_EQ(exits.selectedEgressMode.get(), DedicatedIPEgressMode::shared)
        << "a choice made without an account is no account's";
}

TEST_F(ExitAddressesPartTest, AnAssignedPrivateAddressPinsItsRegionThroughEveryCatalogue)
{
    exits.selectEgressMode(DedicatedIPEgressMode::privateIP);
    EXPECT_EQ(exits.privateIPNotice.get(), PrivateIPOperationNotice::locationUnavailable) << "no status yet";
    EXPECT_FALSE(exits.allowsRegion(VPNRegionCode::tokyo));
    EXPECT_FALSE(exits.isSelectedEgressUsable());

    runUntilDone(exits.refreshPrivateIPStatus());
    EXPECT_EQ(catalogue.selectedRegion.get().id, VPNRegionCode::london);
    EXPECT_FALSE(exits.privateIPNotice.get());
    EXPECT_TRUE(exits.isSelectedEgressUsable());
    EXPECT_EQ(exits.egressPinnedRegion(), VPNRegionCode::london);
    EXPECT_TRUE(exits.allowsRegion(VPNRegionCode::london));
    EXPECT_FALSE(exits.allowsRegion(VPNRegionCode::tokyo));

    // A catalogue without London: it selects another region, and the choice stays private with a notice.
    catalogue.apply({usableRegion(VPNRegionCode::tokyo)});
    EXPECT_EQ(catalogue.selectedRegion.get().id, VPNRegionCode::tokyo);
    exits.catalogueChanged();
    EXPECT_EQ(exits.selectedEgressMode.get(), DedicatedIPEgressMode::privateIP);
    EXPECT_EQ(exits.privateIPNotice.get(), PrivateIPOperationNotice::locationUnavailable);
    EXPECT_FALSE(exits.isSelectedEgressUsable());

    catalogue.apply({usableRegion(VPNRegionCode::tokyo), usableRegion(VPNRegionCode::london)});
    exits.catalogueChanged();
    EXPECT_EQ(catalogue.selectedRegion.get().id, VPNRegionCode::london);
    EXPECT_FALSE(exits.privateIPNotice.get());
    EXPECT_TRUE(exits.isSelectedEgressUsable());

    exits.selectEgressMode(DedicatedIPEgressMode::shared);
    EXPECT_TRUE(exits.allowsRegion(VPNRegionCode::tokyo));
    EXPECT_FALSE(exits.egressPinnedRegion());
}

TEST_F(ExitAddressesPartTest, AClaimedDedicatedAddressIsUsableOnlyAcceptedAndInItsRegion)
{
    catalogue.select(usableRegion(VPNRegionCode::london));
    EXPECT_EQ(catalogue.selectedRegion.get().id, VPNRegionCode::london) << "shared egress takes any region";
    catalogue.select(usableRegion(VPNRegionCode::tokyo));
    runUntilDone(exits.refreshDedicatedIPStatus());
    ASSERT_TRUE(runUntilDone(exits.claimDedicatedIP(usableRegion(VPNRegionCode::london))));
    EXPECT_EQ(exits.selectedEgressMode.get(), DedicatedIPEgressMode::shared) << "the privacy is not accepted yet";
    exits.acceptDedicatedIPPrivacyDisclosure();
    exits.selectEgressMode(DedicatedIPEgressMode::dedicated);
    ASSERT_EQ(exits.selectedEgressMode.get(), DedicatedIPEgressMode::dedicated);
    EXPECT_EQ(exits.egressPinnedRegion(), VPNRegionCode::london);
    EXPECT_EQ(catalogue.selectedRegion.get().id, VPNRegionCode::london);
    EXPECT_TRUE(exits.isSelectedEgressUsable());

    catalogue.select(usableRegion(VPNRegionCode::tokyo));
    EXPECT_EQ(catalogue.selectedRegion.get().id, VPNRegionCode::london) << "the address pins its region";
    exits.forgetPrivacyDisclosure();
    EXPECT_FALSE(exits.isSelectedEgressUsable()) << "the privacy acceptance withdrawn";
    exits.acceptDedicatedIPPrivacyDisclosure();
    EXPECT_TRUE(exits.isSelectedEgressUsable());

    // Catalogues the exits were not told of: one without London moves the selection, the next keeps it there.
    catalogue.apply({usableRegion(VPNRegionCode::tokyo)});
    catalogue.apply({usableRegion(VPNRegionCode::tokyo), usableRegion(VPNRegionCode::london)});
    ASSERT_EQ(catalogue.selectedRegion.get().id, VPNRegionCode::tokyo);
    EXPECT_EQ(exits.selectedEgressMode.get(), DedicatedIPEgressMode::dedicated);
    EXPECT_FALSE(exits.isSelectedEgressUsable()) << "another region than the address's is selected";
    catalogue.select(usableRegion(VPNRegionCode::london));
    EXPECT_TRUE(exits.isSelectedEgressUsable());
}

} // namespace
} // namespace korvel::test
