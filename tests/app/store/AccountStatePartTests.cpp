#include "app/store/AccountCreation.h"
#include "app/store/AccountCredentials.h"
#include "app/store/AccountDeletion.h"
#include "app/store/AccountState.h"
#include "app/store/AccountSwitch.h"
#include "app/store/DiagnosticsReports.h"
#include "app/store/ExitAddresses.h"
#include "app/store/RegionCatalogue.h"
#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "shared/api/AccountSwitchAPI.h"
#include "shared/api/ExitAddressStatusAPI.h"
#include "shared/api/RegionCatalogAPI.h"
#include "shared/credentials/DedicatedIPCredentialStore.h"
#include "tests/app/store/StorePartFakes.h"
#include "tests/testsupport/FakeAccountService.h"
#include "tests/testsupport/FakeCredentialStore.h"
#include "tests/testsupport/FakeDedicatedIPCredentialAPI.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::test {
namespace {

PersistedCredentialSnapshot signedIn(const std::string& session)
{
    PersistedCredentialSnapshot s;
    s.accountId = "kvl_A";
    s.appStoreAccountToken = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    s.accountAccessToken = "kv_access_A";
    s.deviceId = "dev-A";
    s.sessionToken = session;
    s.deviceFingerprint = "FP";
    s.recoveryKitState = RecoveryKitPersistenceState::confirmed;
    return s;
}

VPNRegion usableTokyo()
{
    VPNRegion made;
    made.id = VPNRegionCode::tokyo;
    made.status = NodeStatus::healthy;
    made.availableNodeCount = 2;
    return made;
}

// The service as the account's state and the parts it drives reach it, every call in one log: "entitlement",
// "status", "dedicated", "private", "regions", "release" and "experience". `during[name]` runs when that call is
// made, before it answers; each answer is for the account asked about.
class FakeAccountStateService final : public AccountSwitchAPI, public RegionCatalogAPI, public ExitAddressStatusAPI {
public:
    std::vector<std::string> calls;
    std::map<std::string, std::function<void()>> during;

    Task<Entitlement> fetchEntitlement(std::string accountId, std::string, std::string, CancellationToken) override
    {
        note("entitlement");
        Entitlement entitlement;
        entitlement.accountId = std::move(accountId);
        co_return entitlement;
    }
    Task<AccountServiceStatus> fetchServiceStatus(std::string accountId, std::optional<std::string>,
                                                  std::optional<std::string>, std::optional<std::string>,
                                                  CancellationToken) override
    {
        note("status");
        AccountServiceStatus status;
        status.accountId = std::move(accountId);
        co_return status;
    }
    Task<std::optional<ClientRelease>> fetchClientRelease(std::string, std::optional<std::string>,
                                                          CancellationToken) override
    {
        note("release");
        co_return std::optional<ClientRelease>(ClientRelease::decode(FakeAccountService::releaseJson()));
    }
    Task<CustomerExperience> fetchClientExperience(LocaleCode, std::string, CancellationToken) override
    {
        note("experience");
        co_return CustomerExperience{};
    }
    Task<std::vector<VPNRegion>> fetchRegions(std::optional<AccountAccessContext>, std::optional<std::string>,
                                              CancellationToken) override
    {
        note("regions");
        co_return std::vector<VPNRegion>{usableTokyo()};
    }
    Task<DedicatedIPStatus> fetchDedicatedIPStatus(std::string, std::string, std::string, CancellationToken) override
    {
        note("dedicated");
        DedicatedIPStatus status;
        status.schemaVersion = 2;
        status.feature = "dedicated_ip";
        status.state = DedicatedIPAssignmentState::unassigned;
        co_return status;
    }
    Task<PrivateIPStatus> fetchPrivateIPStatus(std::string, std::string, std::string, CancellationToken) override
    {
        note("private");
        co_return PrivateIPStatus::decode(FakeAccountService::privateIPStatusJson(true, "tokyo"));
    }

    // A sign-in's own calls; the account's state never makes them.
    Task<AccountRestoreResponse> restoreAccount(AccountRestoreInput, CancellationToken) override { throw unused(); }
    Task<DeviceRegistrationResponse> registerDevice(std::string, std::optional<std::string>, std::string, std::string,
                                                    std::string, std::optional<std::string>, CancellationToken) override
    {
        throw unused();
    }
    Task<void> revokeDeviceSession(std::string, std::string, std::string, std::string, std::string, std::string,
                                   CancellationToken) override
    {
        throw unused();
    }

private:
    void note(const std::string& name)
    {
        calls.push_back(name);
        if (auto hook = during.find(name); hook != during.end())
            hook->second();
    }
    static std::logic_error unused() { return std::logic_error("not a call of the account's state"); }
};

// The account as the catalogue sees it; the state's runs decide when it loads.
class QuietCatalogueAccount final : public RegionCatalogueAccount {
public:
    std::optional<DeviceSessionContext> deviceSessionContext() const override { return std::nullopt; }
    AccountStateRefreshBinding accountStateRefreshBinding() const override { return {}; }
    bool mayRefreshCatalogue() const override { return false; }
    bool mayRecoverCatalogueAlone() const override { return false; }
    bool clientBootstrapMetadataResolved() const override { return true; }
    Task<void> catalogueRefreshed(AccountStateRefreshBinding) override { co_return; }
    void catalogueReplaced() override {}
    bool exitAllowsRegion(VPNRegionCode) const override { return true; }
};

// The account and the region choice as the exit addresses see them, read from the real credentials and catalogue.
class CredentialsExitAccount final : public ExitAccount, public ExitRegionChoice {
public:
    CredentialsExitAccount(const AccountCredentials& credentials, RegionCatalogue& catalogue)
        : credentials_(credentials), catalogue_(catalogue)
    {
    }
    std::optional<std::string> signedInAccountId() const override { return credentials_.accountId.get(); }
    std::optional<DeviceSessionContext> deviceSessionContext() const override
    {
        if (!credentials_.accountId.get() || !credentials_.deviceId.get() || !credentials_.sessionToken())
            return std::nullopt;
        return DeviceSessionContext{*credentials_.accountId.get(), *credentials_.deviceId.get(),
                                    *credentials_.sessionToken()};
    }
    AccountStateRefreshBinding accountStateRefreshBinding() const override { return credentials_.refreshBinding(); }
    std::optional<CommercialAccountBinding> currentCommercialBinding() const override
    {
        return credentials_.commercialBinding();
    }
    const std::vector<VPNRegion>& offeredRegions() const override { return catalogue_.regions.get(); }
    const VPNRegion& chosenRegion() const override { return catalogue_.selectedRegion.get(); }
    void pinRegion(const VPNRegion& region) override { catalogue_.selectListedRegion(region.id); }

private:
    const AccountCredentials& credentials_;
    RegionCatalogue& catalogue_;
};

// The account state built from its rooms: real credentials over a credential store in memory, signed in on this
// device; the parts it drives over fakes of what they take; one fake service for its calls and theirs.
struct AccountStateMachine {
    AccountStateMachine()
    {
        auto bundle = credentials.next(signedIn("ks_first"));
        EXPECT_TRUE(runUntilDone(credentials.commit(bundle, credentials.generation())));
        credentials.apply(bundle);
    }
    // The lease of the running start-up is lost to another operation.
    void takeOverLease()
    {
        coordinator.finish(*coordinator.activeLease());
        EXPECT_TRUE(coordinator.tryBegin(CommercialOperationKind::accountMaintenance, std::nullopt));
    }

    credtest::FakeCredentialStore disk;
    ObservableObject board;
    CommercialOperationCoordinator coordinator;
    AccountCredentials credentials{board, coordinator, disk.defaults(), disk.credentialStore()};
    PartNotices notices{board};
    std::shared_ptr<FakeAccountStateService> service = std::make_shared<FakeAccountStateService>();
    QuietCatalogueAccount catalogueAccount;
    RegionCatalogue catalogue{board, catalogueAccount, service};
    CredentialsExitAccount exitAccount{credentials, catalogue};
    DedicatedIPCredentialStore dedicatedItems{*disk.credentialStore()};
    ExitAddresses exits{board,
                        exitAccount,
                        coordinator,
                        exitAccount,
                        service,
                        disk.defaults(),
                        std::make_shared<DedicatedIPCredentialLifecycle>(
                            std::make_shared<FakeDedicatedIPCredentialAPI>(), dedicatedItems)};
    FakeStoreAccount reportAccount;
    DiagnosticsReports diagnostics{board, reportAccount, std::make_shared<FakeSupportAPI>()};
    FakeCreationAccount creationAccount{credentials};
    AccountCreation creation{credentials, creationAccount, coordinator, std::make_shared<FakeCreationAPI>(disk),
                             "linux",     "Linux"};
    FakeDeletionAccount deletionAccount;
    MemoryJournals journals;
    AccountDeletion deletion{board,
                             deletionAccount,
                             coordinator,
                             notices.notices,
                             std::make_shared<FakeDeletionAPI>(deletionAccount),
                             journals.refundActionStorage()};
    FakeSwitchAccount switchAccount;
    AccountSwitch accountSwitch{
        board,   switchAccount, coordinator, notices.notices, std::make_shared<FakeSwitchAPI>(switchAccount),
        "linux", "Linux"};
    AccountState state{board,
                       credentials,
                       notices.notices,
                       coordinator,
                       service,
                       disk.defaults(),
                       AccountState::Parts{catalogue, exits, diagnostics, creation, deletion, accountSwitch},
                       "linux"};
};

class AccountStatePartTest : public ::testing::Test {
protected:
    // One machine at a time: each installs its credential store as the process's.
    AccountStateMachine& fresh()
    {
        machine.reset();
        machine = std::make_unique<AccountStateMachine>();
        return *machine;
    }
    std::unique_ptr<AccountStateMachine> machine;
};

TEST_F(AccountStatePartTest, AStartUpPublishesEachAnswerOnlyWhileItsLeaseIsCurrentAndAsksNothingAfterTheLoss)
{
    using Calls = std::vector<std::string>;
    struct Case {
        const char* lostDuring;
        Calls asked;
        bool entitlement;
        bool status;
        bool regions;
    };
    const Calls everything{"entitlement", "status", "dedicated", "private", "regions", "release", "experience"};
    for (const Case& c : {
             Case{"entitlement", {"entitlement"}, false, false, false},
             Case{"status", {"entitlement", "status"}, true, false, false},
             Case{"regions", {"entitlement", "status", "dedicated", "private", "regions"}, true, true, false},
             Case{"nothing", everything, true, true, true},
         }) {
        auto& m = fresh();
        m.service->during[c.lostDuring] = [&m] { m.takeOverLease(); };

        runUntilDone(m.state.bootstrap());

        EXPECT_EQ(m.service->calls, c.asked) << c.lostDuring;
        EXPECT_EQ(m.state.entitlement.get().has_value(), c.entitlement) << c.lostDuring;
        EXPECT_EQ(m.state.serviceStatus.get().has_value(), c.status) << c.lostDuring;
        EXPECT_EQ(m.catalogue.regions.get() != RegionCatalogue::fallbackRegions(), c.regions) << c.lostDuring;
        EXPECT_EQ(m.state.clientBootstrapMetadataResolved(), c.regions) << c.lostDuring;
        EXPECT_FALSE(m.state.isLoading.get()) << c.lostDuring;
        EXPECT_EQ(m.notices.notices.bootstrapErrorMessage.get().has_value(), !c.regions) << c.lostDuring;
    }
}

TEST_F(AccountStatePartTest, ARefreshPublishesNothingThatArrivesForOtherCredentialsAndAsksNothingMore)
{
    using Calls = std::vector<std::string>;
    struct Case {
        const char* changedDuring;
        Calls asked;
        bool entitlement;
        bool status;
    };
    for (const Case& c : {
             Case{"entitlement", {"entitlement"}, false, false},
             Case{"status", {"entitlement", "status"}, true, false},
             Case{"nothing", {"entitlement", "status", "dedicated", "private"}, true, true},
         }) {
        auto& m = fresh();
        // Another session of the same account: its answers would match the account, not the credentials.
        m.service->during[c.changedDuring] = [&m] { m.credentials.applySnapshot(signedIn("ks_second")); };

        runUntilDone(m.state.refreshAccountState());

        EXPECT_EQ(m.service->calls, c.asked) << c.changedDuring;
        EXPECT_EQ(m.state.entitlement.get().has_value(), c.entitlement) << c.changedDuring;
        EXPECT_EQ(m.state.serviceStatus.get().has_value(), c.status) << c.changedDuring;
        EXPECT_TRUE(m.notices.messages.empty()) << c.changedDuring;
    }
}

TEST_F(AccountStatePartTest, TheCataloguesFollowUpPublishesTheReleaseAndTheExperienceTogetherOnceForItsCredentials)
{
    auto& m = fresh();
    m.notices.notices.showSetupIssue();

    // Not while the catalogue is unsettled.
    runUntilDone(m.state.catalogueRefreshed(m.credentials.refreshBinding()));
    EXPECT_TRUE(m.service->calls.empty());

    // Credentials that change between the two answers drop both.
    m.catalogue.apply(std::vector<VPNRegion>{usableTokyo()});
    m.service->during["experience"] = [&m] { m.credentials.applySnapshot(signedIn("ks_second")); };
    runUntilDone(m.state.catalogueRefreshed(m.credentials.refreshBinding()));
    EXPECT_EQ(m.service->calls, (std::vector<std::string>{"release", "experience"}));
    EXPECT_FALSE(m.state.clientRelease.get());
    EXPECT_FALSE(m.state.clientExperience.get());
    EXPECT_FALSE(m.state.clientBootstrapMetadataResolved());
    EXPECT_TRUE(m.notices.notices.bootstrapErrorMessage.get()) << "the setup text stays while nothing was resolved";

    // For the credentials as they stand both are published, once, and the setup texts go.
    m.service->during.clear();
    m.service->calls.clear();
    runUntilDone(m.state.catalogueRefreshed(m.credentials.refreshBinding()));
    runUntilDone(m.state.catalogueRefreshed(m.credentials.refreshBinding()));
    EXPECT_EQ(m.service->calls, (std::vector<std::string>{"release", "experience"}))
        << "resolved metadata is not fetched again";
    EXPECT_TRUE(m.state.clientRelease.get());
    EXPECT_TRUE(m.state.clientExperience.get());
    EXPECT_TRUE(m.state.clientBootstrapMetadataResolved());
    EXPECT_FALSE(m.notices.notices.bootstrapErrorMessage.get());
}

} // namespace
} // namespace korvel::test
