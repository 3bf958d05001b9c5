/*
 * Runs the account state together with the real parts it drives, over an in-memory credential
 * store and one fake service that logs its calls in order. A test picks a call by name and hooks
 * an event into it, such as losing the operation lease or changing the session, so the event lands
 * after the request is made and before its answer returns. It then compares the call log with what
 * became visible in the account values, the region catalogue and the notices. Together the cases
 * pin down when a late answer is dropped, when the remaining requests are skipped and what a
 * replacement account may inherit.
 */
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
#include "shared/credentials/LocalAccountStateError.h"
#include "tests/app/store/PartCredentials.h"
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

// Two snapshots from here differ in the session token alone. Applying "ks_second" over "ks_first"
// therefore changes the credentials while account, access token and device stay the same, which a
// check on the account id alone would not notice.
PersistedCredentialSnapshot signedInWithSession(const std::string& session)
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

// Serves both as the fake service's region answer and as a list applied directly to the catalogue.
// It has to differ from the fallback list, because the start-up test recognises a published
// catalogue by that difference.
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
    // Tests compare the whole list, so an extra, missing or reordered call fails them, not just a
    // wrong count.
    std::vector<std::string> calls;
    // A hook stays in place until it is cleared and runs on each call of its name. A key that no
    // call uses, such as "nothing", leaves the run undisturbed.
    std::map<std::string, std::function<void()>> during;

    Task<Entitlement> fetchEntitlement(std::string accountId, std::string, std::string, CancellationToken) override
    {
        note("entitlement");
        Entitlement entitlement;
        // The parameter is taken by value, so the coroutine moves from its own copy. Echoing the
        // id lets a test tell whose entitlement was published.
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
    // Like the other two sign-in calls, this has no co_return and so is an ordinary function, not
    // a coroutine: the exception leaves at the call itself rather than when the task is awaited.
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
        // The name is logged before the hook runs, so the call during which something is lost
        // still appears. Losing the lease during "entitlement" gives the log {"entitlement"}, not
        // an empty one.
        calls.push_back(name);
        // Looking the name up with find avoids operator[], which would insert an empty function
        // for an unhooked name, and calling that would throw.
        if (auto hook = during.find(name); hook != during.end())
            hook->second();
    }
    static std::logic_error unused() { return std::logic_error("not a call of the account's state"); }
};

// The account state built from its rooms: real credentials over a credential store in memory, signed in on this
// device, and the account's values; the parts it drives, real and meeting each other and it as in the store; one
// fake service for its calls and theirs.
struct AccountStateMachine {
    // The lease of the running start-up is lost to another operation.
    void takeOverLease()
    {
        // Needs an operation to be holding the lease, since the result is dereferenced unchecked.
        // Finishing it first frees the coordinator for an operation of another kind, and the
        // expectation confirms that the takeover really happened.
        coordinator.finish(*coordinator.activeLease());
        EXPECT_TRUE(coordinator.tryBegin(CommercialOperationKind::accountMaintenance, std::nullopt));
    }

    // Members are constructed in declaration order, and the four references below point into this
    // one, so it has to come first. Several later members keep lambdas that capture this, so a
    // machine must stay at the address where it was built.
    PartCredentials creds{signedInWithSession("ks_first")};
    credtest::FakeCredentialStore& disk = creds.disk;
    ObservableObject& board = creds.board;
    CommercialOperationCoordinator& coordinator = creds.coordinator;
    AccountCredentials& credentials = creds.credentials;
    AccountValues values{board, credentials};
    PartNotices notices{board};
    std::shared_ptr<FakeAccountStateService> service = std::make_shared<FakeAccountStateService>();
    DedicatedIPCredentialStore dedicatedItems{*disk.credentialStore()};
    // The catalogue passed here is declared further down and is not constructed yet, so this
    // constructor may hold on to it but must not use it. The order cannot simply be swapped,
    // because the catalogue's constructor arguments call exits.regionRule().
    ExitAddresses exits{board,
                        credentials,
                        coordinator,
                        catalogue,
                        service,
                        disk.defaults(),
                        std::make_shared<DedicatedIPCredentialLifecycle>(
                            std::make_shared<FakeDedicatedIPCredentialAPI>(), dedicatedItems)};
    // The follow-ups reach the state through this, and the state is the last member. They must not
    // run until the whole machine is built.
    RegionCatalogue catalogue{
        board,
        credentials,
        values,
        RegionCatalogue::FollowUps{
            [this](AccountStateRefreshBinding binding) { return state.catalogueRefreshed(binding); },
            [this] { exits.catalogueChanged(); },
        },
        exits.regionRule(),
        service};
    DiagnosticsReports diagnostics{board, credentials, values, catalogue, std::make_shared<FakeSupportAPI>()};
    // Declared ahead of the support part that receives it, as erased is for the local data and
    // journals for the deletion below.
    std::vector<std::string> supportRemovals;
    PartSupport support{board, credentials, values, notices.notices, supportRemovals};
    AccountSwitch accountSwitch{board,
                                credentials,
                                support.tickets,
                                values,
                                AccountSwitch::AccountRuns{
                                    [this] { return state.awaitRestoredCredentials(); },
                                    [this](const PersistedCredentialBundle& bundle, SignedInAccountState signedIn) {
                                        state.adoptSignedInAccount(bundle, std::move(signedIn));
                                    },
                                },
                                notices.notices,
                                std::make_shared<FakeSwitchAPI>(credentials),
                                "linux",
                                "Linux"};
    std::vector<std::string> erased;
    PartLocalData localData{board, creds, notices.notices, erased};
    MemoryJournals journals;
    // Both replacement callbacks pass on the deletion's own lease instead of starting another
    // operation, so the state's work counts as part of the deletion and stops when that lease is
    // lost.
    AccountDeletion deletion{
        board,
        AccountDeletion::Rooms{
            .credentials = credentials,
            .account = values,
            .localData = localData.data,
            .notices = notices.notices,
            .support = support.tickets,
            .exits = exits,
            .accountSwitch = accountSwitch,
        },
        AccountDeletion::Replacement{
            [this](PersistedAccountDeletionJournal journal, CommercialOperationLease lease) {
                return state.moveToReplacementAccount(std::move(journal), lease);
            },
            [this](CommercialOperationLease lease) { return state.refreshAccountScopedState(lease); },
        },
        std::make_shared<FakeDeletionAPI>(credentials), journals.refundActionStorage()};
    AccountCreation creation{credentials, accountSwitch, values, coordinator, std::make_shared<FakeCreationAPI>(disk),
                             "macos",     "Linux"};
    // Comes last because it takes the parts above already built. Destruction runs in reverse, so
    // the state goes before the parts it was given.
    AccountState state{values,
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
        // Without this reset, make_unique would build the new machine before the assignment
        // destroyed the old one, and the two would overlap. References returned by an earlier call
        // dangle from here on.
        machine.reset();
        machine = std::make_unique<AccountStateMachine>();
        return *machine;
    }
    std::unique_ptr<AccountStateMachine> machine;
};

TEST_F(AccountStatePartTest, AStartUpPublishesEachAnswerOnlyWhileItsLeaseIsCurrentAndAsksNothingAfterTheLoss)
{
    using Calls = std::vector<std::string>;
    // The name in lostDuring is both the hook's key and the label printed on failure. The three
    // flags say what should be visible afterwards: a loss during "status" keeps the entitlement,
    // which was published earlier, but drops the status answer and asks for nothing more.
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
        // Relies on bootstrap holding a lease by the time it makes the call, since takeOverLease
        // ends the active one.
        m.service->during[c.lostDuring] = [&m] { m.takeOverLease(); };

        runUntilDone(m.state.bootstrap());

        EXPECT_EQ(m.service->calls, c.asked) << c.lostDuring;
        EXPECT_EQ(m.values.entitlement.get().has_value(), c.entitlement) << c.lostDuring;
        EXPECT_EQ(m.values.serviceStatus.get().has_value(), c.status) << c.lostDuring;
        // An untouched catalogue holds the fallback list rather than an empty one, so publication
        // shows as a difference from that list.
        EXPECT_EQ(m.catalogue.regions.get() != RegionCatalogue::fallbackRegions(), c.regions) << c.lostDuring;
        // The regions flag also stands for the release metadata, which is requested after the
        // regions: a lease lost by then leaves it unresolved. Inverted, the same flag says whether
        // the start-up left an error message.
        EXPECT_EQ(m.values.clientBootstrapMetadataResolved(), c.regions) << c.lostDuring;
        // Expected in the lost-lease cases too: a start-up that gives up must still end the
        // loading state.
        EXPECT_FALSE(m.values.isLoading.get()) << c.lostDuring;
        EXPECT_EQ(m.notices.notices.bootstrapErrorMessage.get().has_value(), !c.regions) << c.lostDuring;
    }
}

TEST_F(AccountStatePartTest, ARefreshPublishesNothingThatArrivesForOtherCredentialsAndAsksNothingMore)
{
    using Calls = std::vector<std::string>;
    // No lease is taken over here; the change is in the credentials the refresh started with.
    // Answers published before the change stay, so a change during "status" still leaves the
    // entitlement. An undisturbed refresh makes four calls and asks for no regions, release or
    // experience.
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
        m.service->during[c.changedDuring] = [&m] { m.credentials.applySnapshot(signedInWithSession("ks_second")); };

        runUntilDone(m.state.refreshAccountState());

        EXPECT_EQ(m.service->calls, c.asked) << c.changedDuring;
        EXPECT_EQ(m.values.entitlement.get().has_value(), c.entitlement) << c.changedDuring;
        EXPECT_EQ(m.values.serviceStatus.get().has_value(), c.status) << c.changedDuring;
        // A refresh dropped because the credentials changed stays silent, unlike an interrupted
        // start-up, which leaves an error message.
        EXPECT_TRUE(m.notices.messages.empty()) << c.changedDuring;
    }
}

// The refresh a deletion's replacement account runs under its lease.
TEST_F(AccountStatePartTest, TheReplacementsRefreshPublishesWhatArrivedAndAsksNothingOnceTheLeaseIsLost)
{
    auto& m = fresh();
    // Taking a lease and finishing it at once yields a genuine lease that is no longer current.
    const auto lease = *m.coordinator.tryBegin(CommercialOperationKind::accountDeletion, std::nullopt);
    m.coordinator.finish(lease);

    // The entitlement is requested and published even under the lost lease; the loss surfaces as
    // an exception before the status is requested. The start-up differs in that it drops an
    // entitlement arriving after the loss.
    EXPECT_THROW(runUntilDone(m.state.refreshAccountScopedState(lease)), LocalAccountStateError);
    EXPECT_TRUE(m.values.entitlement.get());
    EXPECT_EQ(m.service->calls, std::vector<std::string>{"entitlement"});
}

// The deletion's move to a replacement account: a lease already lost changes nothing; otherwise nothing the
// deleted account left is shown with the new one, and the deletion's journal stays for the deletion to end.
TEST_F(AccountStatePartTest, TheMoveToAReplacementLeavesNothingOfTheDeletedAccountButTheJournal)
{
    auto& m = fresh();
    // Stored before the move, because the end of the test expects this same journal in the
    // credentials in memory and in the bundle on disk.
    PersistedAccountDeletionJournal journal;
    journal.id = UUID::random();
    journal.generation = 1;
    journal.phase = PersistedAccountDeletionJournal::Phase::deletedAccountCleanupPending;
    journal.deletedAccountId = "kvl_A";
    ASSERT_TRUE(runUntilDone(m.credentials.replaceDeletionJournal(std::nullopt, journal)));
    m.accountSwitch.showContinuityMessage(std::string("kit"));
    // The catalogue has to be settled before the follow-up on the next line, which otherwise
    // fetches no release or experience.
    m.catalogue.apply(std::vector<VPNRegion>{usableTokyo()});
    runUntilDone(m.state.catalogueRefreshed(m.credentials.refreshBinding()));
    runUntilDone(m.state.refreshServiceStatus());
    runUntilDone(m.exits.refreshPrivateIPStatus());
    runUntilDone(m.diagnostics.upload("connected", std::nullopt));
    // Checks that the values really are filled. Without this, the later expectations that they are
    // empty could pass on values that were never set.
    ASSERT_TRUE(m.values.clientRelease.get() && m.values.clientExperience.get() && m.values.serviceStatus.get());
    ASSERT_TRUE(m.exits.privateIPStatus.get() && m.diagnostics.message.get());

    const auto lost = *m.coordinator.tryBegin(CommercialOperationKind::accountDeletion, std::nullopt);
    m.coordinator.finish(lost);
    // Taken before the refused move, so an unchanged generation shows that the lost lease was
    // noticed before the credentials were touched.
    const auto generation = m.credentials.generation();
    EXPECT_THROW(runUntilDone(m.state.moveToReplacementAccount(journal, lost)), LocalAccountStateError);
    EXPECT_EQ(m.credentials.generation(), generation);
    EXPECT_EQ(m.credentials.accountId.get(), "kvl_A");
    EXPECT_TRUE(m.values.clientRelease.get());
    EXPECT_TRUE(m.accountSwitch.accountContinuityMessage.get());

    const auto lease = *m.coordinator.tryBegin(CommercialOperationKind::accountDeletion, std::nullopt);
    // This time the lease is still held while the move runs, and the test finishes it afterwards
    // in the role of the deletion. The result is the id of the new account.
    const auto replacement = runUntilDone(m.state.moveToReplacementAccount(journal, lease));
    m.coordinator.finish(lease);
    EXPECT_NE(replacement, "kvl_A");
    EXPECT_EQ(m.credentials.accountId.get(), replacement);
    EXPECT_EQ(m.credentials.deletionJournal(), journal);
    ASSERT_TRUE(m.disk.storedBundle());
    EXPECT_EQ(m.disk.storedBundle()->accountDeletionJournal, journal);
    ASSERT_TRUE(m.values.entitlement.get());
    // The entitlement has to name the new account, while the service status, fetched earlier for
    // "kvl_A", has to be gone rather than carried over.
    EXPECT_EQ(m.values.entitlement.get()->accountId, replacement);
    EXPECT_FALSE(m.values.serviceStatus.get());
    EXPECT_FALSE(m.accountSwitch.accountContinuityMessage.get());
    EXPECT_FALSE(m.exits.privateIPStatus.get());
    EXPECT_EQ(m.catalogue.regions.get(), RegionCatalogue::fallbackRegions());
    // Unknown means unsettled again, so the new account does not start with a catalogue that was
    // loaded for the deleted one.
    EXPECT_EQ(m.catalogue.state.get(), RegionCatalogState::unknown);
    EXPECT_FALSE(m.values.clientRelease.get());
    EXPECT_FALSE(m.values.clientExperience.get());
    EXPECT_FALSE(m.values.clientBootstrapMetadataResolved());
    EXPECT_FALSE(m.diagnostics.message.get());
    // The presence check matters: an empty optional also compares unequal to "FP", so the next
    // expectation alone would pass with no fingerprint at all.
    ASSERT_TRUE(m.credentials.deviceFingerprint());
    EXPECT_NE(m.credentials.deviceFingerprint(), "FP") << "the new account is a new device";
}

TEST_F(AccountStatePartTest, TheCataloguesFollowUpPublishesTheReleaseAndTheExperienceTogetherOnceForItsCredentials)
{
    auto& m = fresh();
    // Puts up the setup text first, so that the test can watch it survive the dropped answers and
    // disappear after the successful run.
    m.notices.notices.showSetupIssue();

    // Not while the catalogue is unsettled.
    runUntilDone(m.state.catalogueRefreshed(m.credentials.refreshBinding()));
    EXPECT_TRUE(m.service->calls.empty());

    // Credentials that change between the two answers drop both.
    m.catalogue.apply(std::vector<VPNRegion>{usableTokyo()});
    // The binding passed on the next line is taken before the run and describes "ks_first". When
    // the hook switches to "ks_second", the release has already been answered but must not have
    // been published on its own.
    m.service->during["experience"] = [&m] { m.credentials.applySnapshot(signedInWithSession("ks_second")); };
    runUntilDone(m.state.catalogueRefreshed(m.credentials.refreshBinding()));
    EXPECT_EQ(m.service->calls, (std::vector<std::string>{"release", "experience"}));
    EXPECT_FALSE(m.values.clientRelease.get());
    EXPECT_FALSE(m.values.clientExperience.get());
    EXPECT_FALSE(m.values.clientBootstrapMetadataResolved());
    EXPECT_TRUE(m.notices.notices.bootstrapErrorMessage.get()) << "the setup text stays while nothing was resolved";

    // For the credentials as they stand both are published, once, and the setup texts go.
    m.service->during.clear();
    m.service->calls.clear();
    // Each call takes a new binding, which now matches the "ks_second" credentials. The first run
    // fetches and publishes; the second finds the metadata resolved, so two runs leave one pair of
    // calls in the log.
    runUntilDone(m.state.catalogueRefreshed(m.credentials.refreshBinding()));
    runUntilDone(m.state.catalogueRefreshed(m.credentials.refreshBinding()));
    EXPECT_EQ(m.service->calls, (std::vector<std::string>{"release", "experience"}))
        << "resolved metadata is not fetched again";
    EXPECT_TRUE(m.values.clientRelease.get());
    EXPECT_TRUE(m.values.clientExperience.get());
    EXPECT_TRUE(m.values.clientBootstrapMetadataResolved());
    EXPECT_FALSE(m.notices.notices.bootstrapErrorMessage.get());
}

} // namespace
} // namespace korvel::test
