/*
 * Tests how the settings model hands protection preferences to the VPN side, using a fake backend
 * that records calls and clocks that are moved by hand. A change is stored at once, sets the
 * status to applying and starts a 250 ms wait; then one backend call carries the current values.
 * The test resolves that call, and the model publishes the result, goes round again for newer
 * changes, or rolls back. Account operations close a gate that stops this flow, and the last group
 * of tests covers starting and confirming an account deletion. Since time and answers come from
 * the test, each must be advanced or resolved before its effect can be checked.
 */
#include "app/copy/AccountPrivacyCopy.h"
#include "app/copy/AppCopy.h"
#include "app/views/settings/AccountPrivacyControlsView.h"
#include "app/views/settings/SettingsModel.h"
#include "app/vpn/VPNController.h"
#include "tests/app/views/settings/SettingsTestSupport.h"

#include <QCoreApplication>

#include <chrono>

namespace korvel::test {
namespace settings_sync_tests {
namespace {

using namespace std::chrono_literals;
using Result = ProtectionPreferenceApplyResult;
using Status = ProtectionSettingsStatus;

// Resolving an answer can queue further steps, each of which may queue the next, hence several
// passes instead of one.
void drain()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

class SettingsSyncTest : public SettingsTest {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        // Needs the backend, so it comes after the base set-up.
        model = std::make_unique<SettingsModel>(backend);
    }
    void TearDown() override
    {
        // The model goes first, then the queue is drained while the backend and the stores still
        // exist, so that leftover work does not run after the base class has taken them down.
        model.reset();
        drain();
        SettingsTest::TearDown();
    }

    // Resolves one recorded call and lets the waiting pass run on, so expectations can follow
    // directly. The index counts from zero in order of arrival, and at() throws if that call was
    // not made.
    void answer(std::size_t call, Result result)
    {
        backend->calls.at(call)->answer.resolve(result);
        drain();
    }
    std::size_t callCount() const { return backend->calls.size(); }

    // Held by pointer so that a test can replace it, as if the screen were opened anew, or reset
    // it, as if the screen had gone.
    std::unique_ptr<SettingsModel> model;
};

TEST_F(SettingsSyncTest, ABurstWithinTheWaitReachesTheControllerInOneCallWithTheValuesOfThatMoment)
{
    model->setAutoConnect(false);
    EXPECT_EQ(model->protectionSettingsStatus(), Status::applying(false));
    clocks().advance(100ms);
    model->setAutoConnect(true);
    // The clock now stands at 100 + 149 = 249 ms after the first change, one short of the wait.
    // Had the second change restarted the wait, the call would come at 350 ms and the count check
    // after the next millisecond would fail.
    clocks().advance(149ms);
    EXPECT_EQ(callCount(), 0u) << "the wait counts from the first change";
    clocks().advance(1ms);
    ASSERT_EQ(callCount(), 1u);
    // The second value, true, arrives: the settings are read when the call is made, not when the
    // wait starts.
    EXPECT_TRUE(backend->calls[0]->stored.autoConnect);
    EXPECT_FALSE(backend->calls[0]->reconnect);

    answer(0, Result::applied);
    EXPECT_EQ(model->protectionSettingsStatus(), Status::applied(false));
    EXPECT_EQ(model->lastAppliedProtectionSettings(), model->currentProtectionSettings());
    EXPECT_FALSE(model->hasPreferenceSyncTask());
    clocks().advance(1s);
    EXPECT_EQ(callCount(), 1u);
}

// Each change raises a generation number. When a call returns and the number has moved on, its
// result is out of date for the screen, so the pass records what was applied and runs again with
// the current values.
TEST_F(SettingsSyncTest, AChangeDuringACallIsHandedOverRightAfterItByAGenerationRePass)
{
    model->setAutoConnect(false);
    clocks().advance(250ms);
    ASSERT_EQ(callCount(), 1u);
    const std::uint64_t generation = model->preferenceSyncGeneration();
    model->setTrustedWiFi(true);
    EXPECT_EQ(model->preferenceSyncGeneration(), generation + 1);

    answer(0, Result::applied);
    ASSERT_EQ(callCount(), 2u) << "the next pass starts at once, with no new wait";
    EXPECT_TRUE(backend->calls[1]->stored.trustedWiFi);
    EXPECT_EQ(model->protectionSettingsStatus(), Status::applying(false)) << "the overtaken result is not shown";
    // The first call left with both switches off. Recording the present values instead would claim
    // that trusted Wi-Fi had been applied before the second call was answered.
    EXPECT_FALSE(model->lastAppliedProtectionSettings().trustedWiFi) << "the first call took the first values";
    EXPECT_FALSE(model->lastAppliedProtectionSettings().autoConnect);

    answer(1, Result::reconnected);
    // The flag in the applied status tells whether a reconnect took place: true for a reconnected
    // result, false for a plain applied one.
    EXPECT_EQ(model->protectionSettingsStatus(), Status::applied(true));
    EXPECT_TRUE(model->lastAppliedProtectionSettings().trustedWiFi);
    EXPECT_FALSE(model->hasPreferenceSyncTask());
}

// A reconnect request sticks until a call takes it. The auto-connect change made during the same
// wait must not erase it, and once the first call has carried it, the next call goes out without
// one.
TEST_F(SettingsSyncTest, OnlyTheBoostAsksForAReconnectAndThePassTakesTheRequest)
{
    model->setRestrictedNetworkBoost(true);
    EXPECT_EQ(model->protectionSettingsStatus(), Status::applying(true));
    model->setAutoConnect(false);
    EXPECT_EQ(model->protectionSettingsStatus(), Status::applying(true)) << "the request is kept, not replaced";
    clocks().advance(250ms);
    ASSERT_EQ(callCount(), 1u);
    EXPECT_TRUE(backend->calls[0]->reconnect);
    // Cleared while the call is still unanswered, so a boost change made during the call can raise
    // a new request of its own.
    EXPECT_FALSE(model->pendingRuntimeReconnect());
    answer(0, Result::appliedReconnectPending);
    EXPECT_EQ(model->protectionSettingsStatus(), Status::appliedReconnectPending());

    model->setAutoConnect(true);
    clocks().advance(250ms);
    ASSERT_EQ(callCount(), 2u);
    EXPECT_FALSE(backend->calls[1]->reconnect);
    answer(1, Result::applied);
}

TEST_F(SettingsSyncTest, ARefusedChangeIsRolledBackOnScreenAndStartsNoNewSync)
{
    // Both refusals must end the same way. Each round writes its starting values again and builds
    // a new model, so the second does not depend on what the first left behind.
    for (const Result refused : {Result::failed, Result::rolledBack}) {
        SCOPED_TRACE(static_cast<int>(refused));
        saveTrustedWiFiNamesStorage("Home", *defaults, store);
        defaults->set(preferences::autoConnect.key, true);
        defaults->set(preferences::restrictedNetworkBoost.key, true);
        defaults->set(preferences::trustedWiFi.key, true);
        model = std::make_unique<SettingsModel>(backend);
        model->reloadProtectionSettingsOnAppear();
        // Makes this round's call number 0 again; the backend is shared by both rounds.
        backend->calls.clear();
        const ProtectionSettingsSnapshot before = model->currentProtectionSettings();

        model->setAutoConnect(false);
        model->setRestrictedNetworkBoost(false);
        model->setTrustedWiFiDraft("Office");
        model->addTrustedWiFiName();
        // The edit reaches the store before any call is made, so a rollback has to correct the
        // store as well as the screen.
        EXPECT_EQ(storedNames(), "Home\nOffice");
        clocks().advance(250ms);
        ASSERT_EQ(callCount(), 1u);
        answer(0, refused);

        EXPECT_EQ(model->currentProtectionSettings(), before);
        EXPECT_EQ(storedNames(), "Home") << "the restored names are saved";
        EXPECT_EQ(model->protectionSettingsStatus(), Status::failed());
        EXPECT_EQ(model->lastAppliedProtectionSettings(), before);
        EXPECT_FALSE(model->isRollingBackProtectionSettings());
        EXPECT_FALSE(model->hasPreferenceSyncTask());
        // Four times the normal wait, enough for a sync started by the restored values to show up
        // as a second call.
        clocks().advance(1s);
        EXPECT_EQ(callCount(), 1u) << "the restored switches start no sync of their own";
    }
}

// Covers three ways a deletion can show itself while a call is running. The pass then ends
// quietly: even a failed answer changes neither the status nor the last applied settings, and the
// user's values are not rolled back.
TEST_F(SettingsSyncTest, AnAccountDeletionStartingDuringACallEndsThePassWithoutPublishing)
{
    const std::function<void(SettingsScreenValues&)> deletions[] = {
        [](auto& v) { v.accountDeletionState = AccountDeletionState::deleting; },
        [](auto& v) { v.accountDeletionState = AccountDeletionState::cleaning; },
        [](auto& v) { v.hasPendingAccountDeletion = true; },
    };
    int index = 0;
    for (const auto& deletion : deletions) {
        SCOPED_TRACE(index++);
        // Clears the deletion set by the previous round; with the gate still closed, the change
        // below would start no sync.
        backend->screen = {};
        backend->calls.clear();
        model = std::make_unique<SettingsModel>(backend);
        const auto lastApplied = model->lastAppliedProtectionSettings();
        // Flips the current value instead of setting a fixed one, because the stored preference
        // carries over from round to round and a fixed value might be no change at all.
        model->setTrustedWiFi(!model->trustedWiFi());
        clocks().advance(250ms);
        ASSERT_EQ(callCount(), 1u);
        backend->publish(deletion);
        answer(0, Result::failed);
        EXPECT_EQ(model->protectionSettingsStatus(), Status::applying(false)) << "the status keeps its value";
        EXPECT_EQ(model->lastAppliedProtectionSettings(), lastApplied);
        EXPECT_NE(model->currentProtectionSettings(), lastApplied) << "nothing is rolled back";
        EXPECT_FALSE(model->hasPreferenceSyncTask());

        // While the gate is closed a switch stores its value and nothing more.
        model->setAutoConnect(!model->autoConnect());
        EXPECT_EQ(model->protectionSettingsStatus(), Status::applying(false));
        EXPECT_FALSE(model->hasPreferenceSyncTask());
        clocks().advance(1s);
        EXPECT_EQ(callCount(), 1u);
    }
}

// Unlike a deletion in progress, a tunnel owner makes the model drop its task at once and return
// to idle. The backend call cannot be taken back, so its late answer must find itself outdated and
// leave alone both the settings and the task started since.
TEST_F(SettingsSyncTest, ATunnelOwnerAbandonsTheSyncAndALaterTaskKeepsItsSlot)
{
    model->setAutoConnect(false);
    clocks().advance(250ms);
    ASSERT_EQ(callCount(), 1u);
    const std::uint64_t generation = model->preferenceSyncGeneration();

    backend->publish([](auto& v) { v.accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountSwitch; });
    EXPECT_EQ(model->protectionSettingsStatus(), Status::idle());
    EXPECT_FALSE(model->hasPreferenceSyncTask());
    // The raised generation marks the running call's pass as overtaken.
    EXPECT_EQ(model->preferenceSyncGeneration(), generation + 1);

    // The owner goes again and a new change starts a new task while the old call still runs.
    backend->publish([](auto& v) { v.accountLifecycleTunnelOwner.reset(); });
    model->setAutoConnect(true);
    ASSERT_TRUE(model->hasPreferenceSyncTask());

    answer(0, Result::failed);
    EXPECT_TRUE(model->autoConnect()) << "the abandoned pass rolls nothing back";
    EXPECT_EQ(model->protectionSettingsStatus(), Status::applying(false));
    EXPECT_TRUE(model->hasPreferenceSyncTask()) << "the abandoned task leaves the new task's slot alone";
    // The clock has not moved since the new change, so the new task is still waiting and the old
    // call is the only one recorded.
    EXPECT_EQ(callCount(), 1u);

    // So one task, not two, serves the next changes.
    model->setRestrictedNetworkBoost(false);
    clocks().advance(250ms);
    ASSERT_EQ(callCount(), 2u);
    // Setting the boost to false asks for a reconnect just as setting it to true does. The request
    // joins the wait already begun by the auto-connect change.
    EXPECT_TRUE(backend->calls[1]->reconnect);
    answer(1, Result::applied);
    EXPECT_EQ(model->protectionSettingsStatus(), Status::applied(false));
    EXPECT_FALSE(model->hasPreferenceSyncTask());
}

// With no active region the call names Tokyo. Once the controller reports London as active, that
// region takes precedence in the next call.
TEST_F(SettingsSyncTest, TheRegionIsTheControllersActiveOneElseTheSelectedOne)
{
    model->setAutoConnect(false);
    clocks().advance(250ms);
    ASSERT_EQ(callCount(), 1u);
    EXPECT_EQ(backend->calls[0]->region.id, VPNRegionCode::tokyo);
    answer(0, Result::applied);

    backend->sync.activeRegion = settingsRegion(VPNRegionCode::london, "London", "GB");
    model->setAutoConnect(true);
    clocks().advance(250ms);
    ASSERT_EQ(callCount(), 2u);
    EXPECT_EQ(backend->calls[1]->region.id, VPNRegionCode::london);
    answer(1, Result::applied);
}

// A finished, failed or idle deletion leaves editing open. Deleting, cleaning, a pending deletion
// or any tunnel owner closes it. The completedNeedsAttention state appears twice because the
// pending flag alone decides there: open without it, closed with it.
TEST_F(SettingsSyncTest, TheGateClosesForAnyAccountOperationInThatOrder)
{
    struct Case {
        std::optional<AccountLifecycleTunnelOwner> owner;
        AccountDeletionState state;
        bool pendingDeletion;
        bool canEdit;
    };
    const Case cases[] = {
        {std::nullopt, AccountDeletionState::idle, false, true},
        {std::nullopt, AccountDeletionState::succeeded, false, true},
        {std::nullopt, AccountDeletionState::failed, false, true},
        {std::nullopt, AccountDeletionState::completedNeedsAttention, false, true},
        {std::nullopt, AccountDeletionState::deleting, false, false},
        {std::nullopt, AccountDeletionState::cleaning, false, false},
        {std::nullopt, AccountDeletionState::completedNeedsAttention, true, false},
        {AccountLifecycleTunnelOwner::accountDeletion, AccountDeletionState::idle, false, false},
        {AccountLifecycleTunnelOwner::accountSwitch, AccountDeletionState::idle, false, false},
    };
    for (const auto& c : cases) {
        // The values are written straight to the backend without publishing a change, so the check
        // passes only if the gate is worked out from current values each time it is asked.
        backend->screen.accountLifecycleTunnelOwner = c.owner;
        backend->screen.accountDeletionState = c.state;
        backend->screen.hasPendingAccountDeletion = c.pendingDeletion;
        EXPECT_EQ(model->canEditProtectionSettings(), c.canEdit)
            << static_cast<int>(c.state) << " " << c.pendingDeletion << " " << c.owner.has_value();
    }
}

// Follows names through adding, refusing and removing. Surrounding blanks are cut both when adding
// and when removing, so " Home " removes the stored "Home".
TEST_F(SettingsSyncTest, TrustedNamesAreCleanedSavedAndHandedOverOnlyWhileTheGateIsOpen)
{
    model->setTrustedWiFiDraft("  Home\t ");
    model->addTrustedWiFiName();
    EXPECT_EQ(storedNames(), "Home");
    EXPECT_EQ(model->trustedWiFiDraft(), "");
    EXPECT_EQ(model->protectionSettingsStatus(), Status::applying(false));

    // A refused name adds nothing and leaves the draft as typed.
    model->setTrustedWiFiDraft("192.168.0.1");
    model->addTrustedWiFiName();
    EXPECT_EQ(storedNames(), "Home");
    EXPECT_EQ(model->trustedWiFiDraft(), "192.168.0.1");

    model->setTrustedWiFiDraft("Office");
    model->addTrustedWiFiName();
    model->removeTrustedWiFiName(" Home ");
    EXPECT_EQ(storedNames(), "Office");
    EXPECT_EQ(model->trustedWiFiNames(), std::vector<std::string>{"Office"});
    // The clock stood still during the edits, so adding Home, adding Office and removing Home all
    // fall within one wait, and the call carries just the end result.
    clocks().advance(250ms);
    ASSERT_EQ(callCount(), 1u) << "three edits, one call";
    EXPECT_EQ(backend->calls[0]->stored.trustedWiFiNamesStorage, "Office");
    answer(0, Result::applied);

    // With the gate closed, neither adding nor removing touches the stored names, and the draft
    // stays so the typed text is not lost.
    backend->screen.accountDeletionState = AccountDeletionState::deleting;
    model->setTrustedWiFiDraft("Cafe");
    model->addTrustedWiFiName();
    model->removeTrustedWiFiName("Office");
    EXPECT_EQ(storedNames(), "Office");
    EXPECT_EQ(model->trustedWiFiDraft(), "Cafe");
}

// A failed save is not reported; the list shows what is stored, and nothing that was not stored is handed over.
TEST_F(SettingsSyncTest, ANameTheStoreDidNotKeepIsNeitherShownNorHandedOver)
{
    saveTrustedWiFiNamesStorage("Home", *defaults, store);
    model->reloadProtectionSettingsOnAppear();
    using Operation = platform::MemoryKeychain::Operation;
    // All three kinds of write fail, so the test holds whichever one the save uses. Reading still
    // works, which lets the model show what the store really contains.
    for (const auto operation : {Operation::add, Operation::update, Operation::remove})
        keychain->failNext(platform::keychainIO,
                           {operation, std::nullopt, std::string(credentialitems::trustedWiFiNames.name)},
                           platform::MemoryKeychain::always);
    model->setTrustedWiFiDraft("Office");
    model->addTrustedWiFiName();
    model->removeTrustedWiFiName("Home");
    EXPECT_EQ(storedNames(), "Home");
    EXPECT_EQ(model->trustedWiFiNames(), std::vector<std::string>{"Home"});
    // Since the stored names did not change, there is nothing to sync and the status does not move
    // to applying.
    EXPECT_EQ(model->protectionSettingsStatus(), Status::idle());
    clocks().advance(1s);
    EXPECT_EQ(callCount(), 0u);
}

// Appearing on screen counts as a starting point, not as a change. The stored names are loaded
// with duplicates removed, "Home\nHome\nCafe" becoming "Home\nCafe", and the result is taken as
// already applied, so no call follows.
TEST_F(SettingsSyncTest, ShowingTheScreenReloadsTheNamesAndTakesThemAsApplied)
{
    saveTrustedWiFiNamesStorage("Home\nHome\nCafe", *defaults, store);
    defaults->set(preferences::trustedWiFi.key, true);
    model->reloadProtectionSettingsOnAppear();
    EXPECT_EQ(model->trustedWiFiNamesStorage(), "Home\nCafe");
    EXPECT_EQ(model->lastAppliedProtectionSettings(), (ProtectionSettingsSnapshot{true, false, true, "Home\nCafe"}));
    EXPECT_EQ(model->protectionSettingsStatus(), Status::idle());
    EXPECT_EQ(callCount(), 0u);
}

// Idle has no message at all, and the applied message is the same with or without a reconnect.
TEST_F(SettingsSyncTest, TheStatusLineNamesEachOutcome)
{
    const AppCopy& copy = AppCopy::current();
    EXPECT_EQ(protectionStatusMessage(Status::idle(), copy), std::nullopt);
    EXPECT_EQ(protectionStatusMessage(Status::applying(true), copy), std::string(copy.protectionApplying));
    EXPECT_EQ(protectionStatusMessage(Status::applied(false), copy), std::string(copy.protectionApplied));
    EXPECT_EQ(protectionStatusMessage(Status::applied(true), copy), std::string(copy.protectionApplied));
    EXPECT_EQ(protectionStatusMessage(Status::appliedReconnectPending(), copy), std::string(copy.protectionReconnect));
    EXPECT_EQ(protectionStatusMessage(Status::failed(), copy), std::string(copy.protectionApplyFailed));
}

// The call outlives the model, so its answer must not reach back into the destroyed object.
TEST_F(SettingsSyncTest, TheScreenGoingWhileACallRunsLeavesTheCallToFinishAlone)
{
    model->setAutoConnect(false);
    clocks().advance(250ms);
    ASSERT_EQ(callCount(), 1u);
    model.reset();
    answer(0, Result::failed);
    // The default of true makes a missing preference fail too: the test passes only if false is
    // still stored.
    EXPECT_FALSE(storedBooleanPreference(*defaults, preferences::autoConnect.key).value_or(true))
        << "no screen, no rollback";
}

// ---- Account deletion from the settings screen ----

TEST_F(SettingsSyncTest, TheDeleteButtonRetriesAnUnfinishedDeletionAtOnceAndReloadsTheNames)
{
    // A stored name and a half-typed draft are both put in place first, so that their
    // disappearance after the retry can be seen.
    saveTrustedWiFiNamesStorage("Home", *defaults, store);
    model->reloadProtectionSettingsOnAppear();
    model->setTrustedWiFiDraft("Caf");
    // In this state the account has been confirmed for deletion before, so the button retries
    // directly instead of opening the sheet.
    backend->screen.accountDeletionState = AccountDeletionState::completedNeedsAttention;
    // The retry's local reset removes the names.
    backend->afterRetry = [this] { store.remove(credentialitems::trustedWiFiNames.name); };
    model->requestAccountDeletion();
    drain();
    EXPECT_EQ(backend->log, std::vector<std::string>{"retryAccountDeletion"});
    EXPECT_FALSE(model->showingDeleteAccountConfirmation());
    EXPECT_EQ(model->trustedWiFiNamesStorage(), "");
    EXPECT_EQ(model->trustedWiFiDraft(), "");
}

// In the three states tried here the button just opens the sheet and the backend is not touched.
// The deletion itself starts from the sheet's confirm action.
TEST_F(SettingsSyncTest, TheDeleteButtonOtherwiseAsksForConfirmationAndTheSheetDeletes)
{
    for (const auto state :
         {AccountDeletionState::idle, AccountDeletionState::failed, AccountDeletionState::succeeded}) {
        backend->screen.accountDeletionState = state;
        // Closes the sheet again, since the flag left from the previous state would make the next
        // check pass by itself.
        model->setShowingDeleteAccountConfirmation(false);
        model->requestAccountDeletion();
        EXPECT_TRUE(model->showingDeleteAccountConfirmation());
    }
    EXPECT_TRUE(backend->log.empty());

    const AccountPrivacyCopy& copy = AccountPrivacyCopy::current();
    // Taken before the App Store flag is set and kept for the later checks, including the confirm
    // action, while a second set of inputs shows the App Store variant.
    auto inputs = model->deleteAccountConfirmationInputs(copy);
    EXPECT_EQ(inputs.title, std::string(copy.deleteConfirmation));
    EXPECT_EQ(inputs.message, std::string(copy.deleteAccountBody));
    // Apple's subscription, its warning and its restore note only for a purchase made there.
    EXPECT_FALSE(inputs.supportingMessage);
    EXPECT_FALSE(inputs.supportingLinkTitle);
    EXPECT_FALSE(inputs.supportingLinkURL);
    backend->screen.purchasedThroughAppStore = true;
    const auto appStore = model->deleteAccountConfirmationInputs(copy);
    EXPECT_EQ(appStore.message, std::string(copy.deleteAccountBodyAppStore));
    EXPECT_EQ(appStore.supportingMessage, std::string(copy.subscriptionWarning));
    EXPECT_EQ(appStore.supportingLinkTitle, std::string(copy.manageAppleSubscription));
    EXPECT_EQ(appStore.supportingLinkURL, AccountPrivacyControlsView::subscriptionManagementURL());
    EXPECT_EQ(inputs.confirmTitle, std::string(copy.deleteAccount));
    EXPECT_EQ(inputs.cancelTitle, std::string(copy.cancel));
    EXPECT_EQ(inputs.actionFailureMessage, std::string(copy.deletionFailed));
    EXPECT_EQ(inputs.tone, PremiumConfirmationTone::destructive);
    EXPECT_TRUE(inputs.confirmEnabled);

    backend->deletionOutcome = AccountDeletionState::failed;
    // The action's result tells the sheet whether to close: false for a failed deletion, true once
    // the account is gone even if something still needs attention. The same action can be run
    // again, as the two log entries show.
    EXPECT_FALSE(runUntilDone(inputs.confirmAction())) << "a failed deletion keeps the sheet open";
    backend->deletionOutcome = AccountDeletionState::completedNeedsAttention;
    EXPECT_TRUE(runUntilDone(inputs.confirmAction())) << "the account is gone: the status line tells the rest";
    EXPECT_EQ(backend->log, (std::vector<std::string>{"deleteAccount", "deleteAccount"}));
}

// Starts from a state where deletion is allowed, then breaks one condition at a time and restores
// it before the next, so each refusal has a single cause.
TEST_F(SettingsSyncTest, ADeletionMayStartOnlyWithAnAuthenticatedAccountAndAnIdleController)
{
    EXPECT_TRUE(model->canDeleteAccount());
    backend->screen.connectionCommandInFlight = true;
    EXPECT_FALSE(model->canDeleteAccount());
    EXPECT_FALSE(model->deleteAccountConfirmationInputs(AccountPrivacyCopy::current()).confirmEnabled);
    backend->screen.connectionCommandInFlight = false;
    backend->screen.accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountDeletion;
    EXPECT_FALSE(model->canDeleteAccount());
    backend->screen.accountLifecycleTunnelOwner.reset();
    backend->screen.accountAuthenticated = false;
    EXPECT_FALSE(model->canDeleteAccount());
}

// Completing the step makes the model ask the backend to reload the refund action. The request
// shows up in the log after the queue has been drained.
TEST_F(SettingsSyncTest, TheRefundStepCompletesThroughTheStore)
{
    model->completeRefundAction();
    drain();
    EXPECT_EQ(backend->log, std::vector<std::string>{"reloadAccountDeletionRefundAction"});
}

} // namespace
} // namespace settings_sync_tests
} // namespace korvel::test
