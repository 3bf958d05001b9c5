// Account deletion, its retry and what the computer keeps afterwards.
#include "tests/app/store/StoreAccountTestSupport.h"

#include "tests/testsupport/CrashingKeychain.h"
#include "tests/testsupport/FakeSupportService.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

namespace korvel::test {
namespace {

const std::string receipt = "dip-refund:" + std::string(64, 'a');

JsonValue refundActionJson(std::vector<std::string> receipts = {receipt})
{
    return JsonValue{{"provider", "app_store"},
                     {"action", "request_refund"},
                     {"url", AccountDeletionAppStoreRefundAction::reportAProblemURLString},
                     {"receiptReferences", receipts}};
}

class AccountDeletionTest : public AccountLifecycleTest {
protected:
    void deleteAccount(TestMac& mac)
    {
        runUntilDone(mac.store->deletion().deleteAccount(mac.vpn->accountTunnelCleanup()));
    }
    void retry(TestMac& mac) { runUntilDone(mac.store->deletion().retry(mac.vpn->accountTunnelCleanup())); }

    // Preferences and keychain items the deleted account leaves on this computer.
    void leaveAccountTraces(TestMac& mac)
    {
        mac.defaults->set("korvelvpn.autoConnect", true);
        mac.defaults->set("korvelvpn.", std::string("bare prefix"));
        mac.defaults->set("Korvelvpn.otherCase", std::string("kept"));
        mac.defaults->set("com.korvel.vpn.appLanguage.v1", std::string("en"));
        mac.defaults->set("korvel.favoriteRegions", std::string("tokyo"));
        mac.defaults->set("korvel.recentConnectedRegions", std::string("london,tokyo"));
        mac.defaults->set("korvelvpn.sessionToken", std::string("legacy"));
        mac.defaults->set(preferences::dataUseDisclosureAccepted.key, true);
        mac.store->acceptDataUseDisclosure();
        mac.credentials->writeString(std::string("Home\nOffice"), credentialitems::trustedWiFiNames.name);
        mac.credentials->writeString(std::string("{}"), "korvelvpn.supportRequest.create.v1");
    }

    void expectTracesGone(TestMac& mac)
    {
        for (const auto& [key, value] : mac.defaults->dictionaryRepresentation()) {
            EXPECT_NE(key.rfind("korvelvpn.", 0), 0u) << key;
        }
        EXPECT_TRUE(mac.defaults->object("Korvelvpn.otherCase"));
        EXPECT_TRUE(mac.defaults->object("com.korvel.vpn.appLanguage.v1"));
        EXPECT_EQ(mac.defaults->string("korvel.favoriteRegions"), "tokyo");
        EXPECT_FALSE(mac.defaults->object("korvel.recentConnectedRegions")) << "where the deleted account connected";
        EXPECT_FALSE(mac.store->hasAcceptedDataUseDisclosure.get());
        EXPECT_FALSE(mac.credentials->string(credentialitems::trustedWiFiNames.name));
        EXPECT_FALSE(mac.credentials->string("korvelvpn.supportRequest.create.v1"));
    }

    void expectWorkingReplacement(TestMac& mac, const std::string& deleted)
    {
        const auto& replacement = mac.store->accountId.get();
        ASSERT_TRUE(replacement);
        EXPECT_NE(*replacement, deleted);
        EXPECT_TRUE(accounts.hasAccount(*replacement));
        auto stored = mac.storedBundle();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->snapshot.accountId, replacement);
        EXPECT_FALSE(stored->accountDeletionJournal);
        // The replacement is a new account like any other: its kit waits to be saved.
        EXPECT_EQ(mac.store->pendingRecoveryKit(),
                  (AccountRecoveryKit{*replacement, credentialsOf(*mac.store).accountAccessToken.value_or("")}));
        EXPECT_EQ(stored->snapshot.recoveryKitState, RecoveryKitPersistenceState::pending);
        EXPECT_NO_THROW(runUntilDone(
            api->fetchEntitlement(*replacement, *mac.store->deviceId.get(), *credentialsOf(*mac.store).sessionToken)));
        EXPECT_EQ(mac.store->entitlement.get()->accountId, *replacement);
        EXPECT_FALSE(mac.vpn->accountLifecycleTunnelOwner.get());
    }
};

TEST_F(AccountDeletionTest, DeletesAndMovesToAWorkingReplacement)
{
    TestMac& mac = first();
    establishAccount(mac);
    const auto deleted = *mac.store->accountId.get();
    const auto fingerprint = mac.storedBundle()->snapshot.deviceFingerprint;
    leaveAccountTraces(mac);
    accounts.setDeletionRefundAction(refundActionJson());
    service.clearRequests();

    deleteAccount(mac);

    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    EXPECT_FALSE(mac.store->message.get());
    EXPECT_FALSE(accounts.hasAccount(deleted));
    expectWorkingReplacement(mac, deleted);
    expectTracesGone(mac);
    EXPECT_NE(mac.storedBundle()->snapshot.deviceFingerprint, fingerprint) << "the deleted account's is not kept";

    // The refund action outlives the journal, in its own item, and comes back after a relaunch.
    ASSERT_TRUE(mac.store->accountDeletionRefundAction.get());
    EXPECT_EQ(mac.store->accountDeletionRefundAction.get()->receiptReferences, std::vector<std::string>{receipt});
    mac.relaunch(api);
    establishAccount(mac);
    EXPECT_TRUE(mac.store->accountDeletionRefundAction.get());
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::idle);

    auto deletions = service.requests("DELETE", "/v1/accounts/" + deleted);
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].header("Idempotency-Key")->rfind("korvel-account-deletion:", 0), 0u);

    // Completing the refund action retires it for good.
    runUntilDone(mac.store->deletion().completeRefundAction());
    EXPECT_FALSE(mac.store->accountDeletionRefundAction.get());
    EXPECT_FALSE(mac.credentials->string(AccountDeletionRefundActionStore::key));
}

// The deleted account's region preference does not carry over to the replacement.
TEST_F(AccountDeletionTest, TheReplacementStartsFromTheBestRegion)
{
    TestMac& mac = first();
    establishAccount(mac);
    const auto deleted = *mac.store->accountId.get();
    mac.store->catalogue().select(mac.store->regions.get()[1]);
    ASSERT_EQ(mac.store->selectedRegion.get().id, VPNRegionCode::london);
    service.enqueue("GET", "/v1/accounts/" + deleted + "/nodes", FakeAnswer::error(500, "internal", "Down."));
    establishAccount(mac);
    ASSERT_EQ(mac.store->selectedRegion.get(), RegionCatalogue::fallbackRegions().front());

    deleteAccount(mac);
    ASSERT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    EXPECT_EQ(mac.store->selectedRegion.get().id, VPNRegionCode::tokyo);
    establishAccount(mac);
    EXPECT_EQ(mac.store->selectedRegion.get().id, VPNRegionCode::tokyo);
}

TEST_F(AccountDeletionTest, RunningTunnelAndItsKeyGoWithTheAccount)
{
    TestMac& mac = first();
    establishAccount(mac);
    const auto deleted = *mac.store->accountId.get();
    auto profile = installProfile(mac);
    profile->connection()->startVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([&] { return profile->connection()->status() == platform::VPNStatus::connected; }));
    const auto identity = ReviewSafeWireGuardIdentityStore::shared().rotate();
    accounts.setDeletionRefundAction(refundActionJson());

    runAdvancing(mac.store->deletion().deleteAccount(mac.vpn->accountTunnelCleanup()));

    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    EXPECT_TRUE(runUntilDone(mac.vpnService->loadAllFromPreferences()).empty());
    EXPECT_ANY_THROW(ReviewSafeWireGuardIdentityStore::shared().load(identity.publicKeyBase64));
    EXPECT_TRUE(testAccess(*mac.vpn).leases().journal().accountLifecycleSnapshot().isEmpty());
    EXPECT_TRUE(mac.store->accountDeletionRefundAction.get()) << "the refund action outlives the tunnel's erase";
    EXPECT_TRUE(mac.credentials->string(AccountDeletionRefundActionStore::key));
    expectWorkingReplacement(mac, deleted);
}

TEST_F(AccountDeletionTest, SwitchFinishingWaitsWhileTheDeletionHoldsTheTunnel)
{
    TestMac& mac = first();
    establishAccount(mac);
    accounts.loseNextAnswer("DELETE", "/v1/accounts/" + *mac.store->accountId.get());
    deleteAccount(mac);
    ASSERT_EQ(mac.vpn->accountLifecycleTunnelOwner.get(), AccountLifecycleTunnelOwner::accountDeletion);

    // No switch is pending: nothing to do, and the deletion keeps the tunnel.
    EXPECT_TRUE(runUntilDone(mac.store->accountSwitch().finishAccountSwitch(switchTunnelOf(*mac.vpn))));
    EXPECT_EQ(mac.vpn->accountLifecycleTunnelOwner.get(), AccountLifecycleTunnelOwner::accountDeletion);
    EXPECT_FALSE(mac.store->isAccountSwitchFinishing.get());
}

// Each deleted account's refund offer joins the one this computer keeps, until the person completes it.
TEST_F(AccountDeletionTest, RefundActionIsMergedKeptAndRetiredOnlyWhenUnchanged)
{
    TestMac& mac = first();
    establishAccount(mac);
    const std::string other = "dip-refund:" + std::string(64, 'b');
    const auto earlier = AccountDeletionAppStoreRefundAction::decode(refundActionJson({receipt}));
    accounts.setDeletionRefundAction(refundActionJson({receipt}));
    deleteAccount(mac);
    ASSERT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    EXPECT_EQ(mac.store->accountDeletionRefundAction.get(), earlier);

    // The replacement is deleted in turn, with another offer.
    accounts.setDeletionRefundAction(refundActionJson({other}));
    deleteAccount(mac);
    ASSERT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    const auto merged = mac.store->accountDeletionRefundAction.get();
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->receiptReferences, (std::vector<std::string>{receipt, other}));

    // And its replacement, without one: the kept offer stays.
    accounts.setDeletionRefundAction(JsonValue());
    deleteAccount(mac);
    ASSERT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    EXPECT_EQ(mac.store->accountDeletionRefundAction.get(), merged);

    // The shown action is not the stored one: nothing is retired.
    mac.store->deletion().showRefundAction(earlier);
    runUntilDone(mac.store->deletion().completeRefundAction());
    EXPECT_TRUE(mac.credentials->string(AccountDeletionRefundActionStore::key));
    EXPECT_EQ(mac.store->accountDeletionRefundAction.get(), earlier);
    mac.store->deletion().showRefundAction(merged);
    runUntilDone(mac.store->deletion().completeRefundAction());
    EXPECT_FALSE(mac.credentials->string(AccountDeletionRefundActionStore::key));
    EXPECT_FALSE(mac.store->accountDeletionRefundAction.get());
}

TEST_F(AccountDeletionTest, GuardsRefuseBeforeAnythingChanges)
{
    TestMac& mac = first();
    establishAccount(mac);
    const auto before = mac.storedBundle();
    // A support ticket being sent: refused, nothing asked or written, the tunnel never claimed.
    service.hold("POST", FakeSupportService::ticketsPath);
    auto sending = mac.store->support().create("Disconnects", "It drops every hour.");
    ASSERT_TRUE(runEventLoopUntil([&] { return !service.requests("POST", FakeSupportService::ticketsPath).empty(); }));
    ASSERT_TRUE(mac.store->isSupportTicketSubmitting.get());
    service.clearRequests();
    deleteAccount(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::failed);
    EXPECT_EQ(mac.storedBundle(), before);
    EXPECT_EQ(service.requestCount(), 0u);
    EXPECT_FALSE(mac.vpn->accountLifecycleTunnelOwner.get());
    service.releaseHeld();
    runUntilDone(sending);

    // A lease held elsewhere: refused, the tunnel claim given back, nothing written.
    auto held = CommercialOperationCoordinator::shared().tryBegin(CommercialOperationKind::dedicatedIP, std::nullopt);
    deleteAccount(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::failed);
    EXPECT_FALSE(mac.vpn->accountLifecycleTunnelOwner.get());
    EXPECT_EQ(mac.storedBundle(), before);
    CommercialOperationCoordinator::shared().finish(*held);
}

TEST_F(AccountDeletionTest, AnUnfinishedSwitchHoldsTheDeletionBack)
{
    TestMac& mac = first();
    establishAccount(mac);
    leaveUnfinishedSwitch(mac);
    mac.relaunch(api);
    // The next launch's start-up reads the bundle and stops at the unfinished switch.
    runUntilDone(mac.store->bootstrap());
    ASSERT_TRUE(mac.store->requiresAccountSwitchResolution());
    const auto before = mac.storedBundle();
    service.clearRequests();

    deleteAccount(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::failed);
    EXPECT_EQ(mac.store->accountContinuityMessage.get(), text(&AppCopy::accountRestoreFinishing));
    EXPECT_EQ(mac.storedBundle(), before);
    EXPECT_EQ(service.requestCount(), 0u);
    EXPECT_FALSE(mac.vpn->accountLifecycleTunnelOwner.get());
}

TEST_F(AccountDeletionTest, AFailedTunnelEraseKeepsTheJournalUntilTheRetryErases)
{
    TestMac& mac = first();
    establishAccount(mac);
    const auto deleted = *mac.store->accountId.get();
    installProfile(mac);
    refuseProfileRemoval(mac);

    runAdvancing(mac.store->deletion().deleteAccount(mac.vpn->accountTunnelCleanup()));

    // Deleted on the service and replaced here, but the profile is still on this computer.
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::completedNeedsAttention);
    EXPECT_FALSE(accounts.hasAccount(deleted));
    const auto replacement = mac.store->accountId.get();
    ASSERT_TRUE(replacement);
    EXPECT_NE(*replacement, deleted);
    auto stored = mac.storedBundle();
    ASSERT_TRUE(stored->accountDeletionJournal);
    EXPECT_EQ(stored->accountDeletionJournal->phase, PersistedAccountDeletionJournal::Phase::replacementEstablished);
    EXPECT_EQ(stored->accountDeletionJournal->replacementAccountId, replacement);
    EXPECT_EQ(mac.vpn->accountLifecycleTunnelOwner.get(), AccountLifecycleTunnelOwner::accountDeletion);
    EXPECT_TRUE(mac.store->isConnectionActionBlocked());
    EXPECT_FALSE(runUntilDone(mac.vpnService->loadAllFromPreferences()).empty());

    mac.profiles->setFaults({});
    service.clearRequests();
    runAdvancing(mac.store->deletion().retry(mac.vpn->accountTunnelCleanup()));
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    EXPECT_TRUE(runUntilDone(mac.vpnService->loadAllFromPreferences()).empty());
    EXPECT_TRUE(service.requests("DELETE", "/v1/accounts/" + deleted).empty());
    EXPECT_TRUE(service.requests("POST", "/v1/accounts").empty()) << "no second replacement account";
    EXPECT_EQ(mac.store->accountId.get(), replacement);
    expectWorkingReplacement(mac, deleted);
}

TEST_F(AccountDeletionTest, UnansweredDeletionIsRetriedWithTheSameKey)
{
    TestMac& mac = first();
    establishAccount(mac);
    const auto deleted = *mac.store->accountId.get();
    // The service deletes the account but the answer is lost.
    accounts.loseNextAnswer("DELETE", "/v1/accounts/" + deleted);
    deleteAccount(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::completedNeedsAttention);
    EXPECT_FALSE(mac.store->message.get());
    auto stored = mac.storedBundle();
    ASSERT_TRUE(stored->accountDeletionJournal);
    EXPECT_EQ(stored->accountDeletionJournal->phase, PersistedAccountDeletionJournal::Phase::remoteDeletionPending);
    EXPECT_EQ(stored->accountDeletionJournal->generation, 1u);
    EXPECT_EQ(mac.vpn->accountLifecycleTunnelOwner.get(), AccountLifecycleTunnelOwner::accountDeletion);
    EXPECT_TRUE(mac.store->isConnectionActionBlocked());

    // Connection actions stay blocked and a second deletion only points at the retry.
    deleteAccount(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::completedNeedsAttention);

    retry(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    auto deletions = service.requests("DELETE", "/v1/accounts/" + deleted);
    ASSERT_EQ(deletions.size(), 2u);
    EXPECT_EQ(deletions[0].header("Idempotency-Key"), deletions[1].header("Idempotency-Key"));
    expectWorkingReplacement(mac, deleted);
}

TEST_F(AccountDeletionTest, AlreadyDeletedAccountCountsAsDeleted)
{
    TestMac& mac = first();
    establishAccount(mac);
    const auto deleted = *mac.store->accountId.get();
    const std::string path = "/v1/accounts/" + deleted;
    service.enqueue("DELETE", path, FakeAnswer::error(503, "unavailable", "Down."));
    deleteAccount(mac);
    ASSERT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::completedNeedsAttention);

    // Any other error keeps the journal waiting for the service.
    service.enqueue("DELETE", path, FakeAnswer::error(404, "route_missing", "No such route."));
    retry(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::completedNeedsAttention);
    EXPECT_EQ(mac.storedBundle()->accountDeletionJournal->phase,
              PersistedAccountDeletionJournal::Phase::remoteDeletionPending);

    // The service deleted it meanwhile (another computer, an answer lost) and no longer knows it.
    service.enqueue("DELETE", path, FakeAnswer::error(404, "not_found", "The account was not found."));
    retry(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    expectWorkingReplacement(mac, deleted);
}

// The first request's "not_found" cannot stand for a lost answer (none was sent before): it keeps the journal,
// and the refund offer the real answer brings is not lost.
TEST_F(AccountDeletionTest, NotFoundOnTheFirstRequestIsNoDeletion)
{
    TestMac& mac = first();
    establishAccount(mac);
    const auto deleted = *mac.store->accountId.get();
    const std::string path = "/v1/accounts/" + deleted;
    service.enqueue("DELETE", path, FakeAnswer::error(404, "not_found", "The account was not found."));
    deleteAccount(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::completedNeedsAttention);
    EXPECT_EQ(mac.storedBundle()->accountDeletionJournal->phase,
              PersistedAccountDeletionJournal::Phase::remoteDeletionPending);
    EXPECT_TRUE(accounts.hasAccount(deleted));

    accounts.setDeletionRefundAction(refundActionJson());
    retry(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    EXPECT_FALSE(accounts.hasAccount(deleted));
    ASSERT_TRUE(mac.store->accountDeletionRefundAction.get());
    EXPECT_EQ(mac.store->accountDeletionRefundAction.get()->receiptReferences, std::vector<std::string>{receipt});
}

TEST_F(AccountDeletionTest, ReleaseOutageDoesNotHoldTheDeletionBack)
{
    TestMac& mac = first();
    establishAccount(mac);
    const auto deleted = *mac.store->accountId.get();
    service.enqueue("GET", "/v1/client/releases", FakeAnswer::error(503, "unavailable", "Down."));
    deleteAccount(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    EXPECT_FALSE(mac.store->clientRelease.get());
    EXPECT_TRUE(mac.store->catalogue().shouldRefresh()) << "the release is fetched again later";
    expectWorkingReplacement(mac, deleted);
}

TEST_F(AccountDeletionTest, ReplacementFailuresTellTheUserAndKeepTheJournal)
{
    TestMac& mac = first();
    establishAccount(mac);
    const auto deleted = *mac.store->accountId.get();
    // A later start-up failed at the catalogue: its setup text stays, in the language it was shown in.
    standardDefaults->set("com.korvel.vpn.appLanguage.v1", std::string("ja"));
    service.enqueue("GET", "/v1/accounts/" + deleted + "/nodes", FakeAnswer::error(500, "internal", "Down."));
    establishAccount(mac);
    const auto earlier = mac.store->bootstrapErrorMessage.get();
    ASSERT_EQ(earlier, std::string(AppCopy::forLanguage(AppLanguage::japanese).setupIssue));
    standardDefaults->set("com.korvel.vpn.appLanguage.v1", std::string("en"));

    // The replacement account cannot be created.
    service.enqueue("POST", "/v1/accounts", FakeAnswer::error(503, "unavailable", "Down."));
    deleteAccount(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::completedNeedsAttention);
    EXPECT_EQ(mac.store->message.get(), text(&AppCopy::setupIssue));
    EXPECT_EQ(mac.store->bootstrapErrorMessage.get(), earlier);
    EXPECT_EQ(mac.storedBundle()->accountDeletionJournal->phase,
              PersistedAccountDeletionJournal::Phase::deletedAccountCleanupPending);

    // The retry goes on from there without asking the service to delete again.
    service.clearRequests();
    retry(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    EXPECT_TRUE(service.requests("DELETE", "/v1/accounts/" + deleted).empty());
    expectWorkingReplacement(mac, deleted);
}

// Offline right after the deletion: the replacement's registration fails and so does the revoke of its reserved
// session. Within the same session, either way out ends the reservation without the switch's texts, and the
// deletion finishes on a working replacement.
TEST_F(AccountDeletionTest, AReplacementsFailedRegistrationDoesNotHoldTheDeletionForTheSession)
{
    for (const bool finishFirst : {false, true}) {
        firstMac.reset();
        TestMac& mac = first();
        establishAccount(mac);
        const auto deleted = *mac.store->accountId.get();
        service.enqueue("POST", "/v1/devices", FakeAnswer::error(503, "unavailable", "Down."));
        service.enqueue("POST", "/v1/device-sessions/revoke", FakeAnswer::error(503, "unavailable", "Down."));
        deleteAccount(mac);
        ASSERT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::completedNeedsAttention) << finishFirst;
        const auto stuck = mac.storedBundle();
        ASSERT_TRUE(stuck->accountSwitchJournal) << finishFirst;
        ASSERT_EQ(stuck->accountSwitchJournal->targetAccountId, mac.store->accountId.get());

        if (finishFirst) {
            // The deletion still owns the tunnel; the reservation is ended all the same.
            EXPECT_TRUE(runUntilDone(mac.store->accountSwitch().finishAccountSwitch(switchTunnelOf(*mac.vpn))))
                << finishFirst;
            EXPECT_FALSE(mac.storedBundle()->accountSwitchJournal);
        }
        retry(mac);
        EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded) << finishFirst;
        expectWorkingReplacement(mac, deleted);
        EXPECT_FALSE(mac.storedBundle()->accountSwitchJournal);
        EXPECT_TRUE(runUntilDone(mac.store->accountSwitch().finishAccountSwitch(switchTunnelOf(*mac.vpn))));
        for (const auto& shown : {mac.store->accountContinuityMessage.get(), mac.store->message.get(),
                                  mac.store->bootstrapErrorMessage.get()}) {
            EXPECT_NE(shown, text(&AppCopy::accountRestoreSucceeded)) << finishFirst;
            EXPECT_NE(shown, text(&AppCopy::accountRestoreFinishing)) << finishFirst;
        }
        EXPECT_EQ(accounts.liveSessionCount(*mac.store->accountId.get()), 1u) << "the reserved session stayed";
    }
}

// An item this version cannot read (a newer one may have written it) shows nothing and is kept at launch; the next
// deletion's refund action replaces it rather than failing on it for good.
TEST_F(AccountDeletionTest, UnreadableRefundItemIsKeptAtLaunchAndReplacedByTheNextAction)
{
    TestMac& mac = first();
    establishAccount(mac);
    mac.credentials->writeString(std::string("not an envelope"), AccountDeletionRefundActionStore::key);
    // The launch's first step restores the credentials; with no switch pending it has nothing more to do.
    auto restored = [&] {
        return runUntilDone(mac.store->accountSwitch().finishAccountSwitch(switchTunnelOf(*mac.vpn))) &&
               mac.store->accountId.get();
    };
    mac.relaunch(api);
    EXPECT_TRUE(restored());
    EXPECT_FALSE(mac.store->accountDeletionRefundAction.get());
    EXPECT_EQ(mac.credentials->string(AccountDeletionRefundActionStore::key), "not an envelope");
    mac.relaunch(api);
    EXPECT_TRUE(restored());
    EXPECT_EQ(mac.credentials->string(AccountDeletionRefundActionStore::key), "not an envelope");

    establishAccount(mac);
    const auto deleted = *mac.store->accountId.get();
    accounts.setDeletionRefundAction(refundActionJson());
    deleteAccount(mac);
    EXPECT_EQ(mac.store->accountDeletionState.get(), AccountDeletionState::succeeded);
    expectWorkingReplacement(mac, deleted);
    ASSERT_TRUE(mac.store->accountDeletionRefundAction.get());
    EXPECT_EQ(mac.store->accountDeletionRefundAction.get()->receiptReferences, std::vector<std::string>{receipt});
    EXPECT_EQ(AccountDeletionRefundActionStore::decodeEnvelope(
                  *mac.credentials->string(AccountDeletionRefundActionStore::key))
                  .action,
              *mac.store->accountDeletionRefundAction.get());
}

// The computer dies after any number of keychain writes during the deletion; the next launches retry until nothing
// is left: the journal is gone, the computer holds a working account, and the deleted account is gone from the
// service unless the deletion never got that far (then the old account is still whole).
class CrashedDeletionTest : public AccountDeletionTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(CrashedDeletionTest, NextLaunchFinishesOrLeavesTheAccountWhole)
{
    auto [from, to] = GetParam();
    for (int writes = from; writes < to; ++writes) {
        auto inner = std::make_shared<platform::MemoryKeychain>();
        platform::KeychainStores::setDataProtection(inner);
        firstMac.reset();
        TestMac& mac = first();
        establishAccount(mac);
        const auto original = *mac.store->accountId.get();
        const auto accountsBefore = accounts.accountCount();

        auto plan = std::make_shared<credtest::CrashPlan>(writes);
        platform::KeychainStores::setDataProtection(std::make_shared<credtest::CrashingKeychain>(inner, plan));
        deleteAccount(mac);
        const bool crashed = plan->crashed();

        platform::KeychainStores::setDataProtection(inner);
        for (int launch = 0; launch < 3; ++launch) {
            // As the start-up does: a registration the crash left half done is settled first.
            mac.relaunch(api);
            runUntilDone(mac.store->accountSwitch().finishAccountSwitch(switchTunnelOf(*mac.vpn)));
            if (!mac.store->hasPendingAccountDeletion())
                break;
            retry(mac);
        }
        // Settled before any further start-up could make an account: the computer holds one the service knows, and the
        // service holds as many accounts as before (the original, or its one replacement).
        const auto settled = mac.store->accountId.get();
        ASSERT_TRUE(settled) << writes;
        EXPECT_TRUE(accounts.hasAccount(*settled)) << writes;
        EXPECT_EQ(accounts.accountCount(), accountsBefore) << writes;
        establishAccount(mac);
        EXPECT_EQ(mac.store->accountId.get(), settled) << writes;
        EXPECT_EQ(accounts.accountCount(), accountsBefore) << writes;
        auto stored = mac.storedBundle();
        ASSERT_TRUE(stored) << writes;
        EXPECT_FALSE(stored->accountDeletionJournal) << writes;
        const auto now = mac.store->accountId.get();
        ASSERT_TRUE(now) << writes;
        if (*now == original) {
            EXPECT_TRUE(accounts.hasAccount(original)) << writes;
        } else {
            EXPECT_FALSE(accounts.hasAccount(original)) << writes;
        }
        EXPECT_NO_THROW(
            runUntilDone(api->fetchEntitlement(*now, *stored->snapshot.deviceId, *stored->snapshot.sessionToken)))
            << writes;
        EXPECT_FALSE(CommercialOperationCoordinator::shared().activeLease()) << writes;
        if (!crashed)
            return;
    }
    EXPECT_LT(to, 300) << "the crash plan never ran out";
}

INSTANTIATE_TEST_SUITE_P(WritesBeforeTheCrash, CrashedDeletionTest,
                         ::testing::Values(std::pair(0, 15), std::pair(15, 30), std::pair(30, 45), std::pair(45, 60),
                                           std::pair(60, 75), std::pair(75, 90), std::pair(90, 300)));

} // namespace
} // namespace korvel::test
