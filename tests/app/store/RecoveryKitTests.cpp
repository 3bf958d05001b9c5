// A new account's recovery kit: shown on the account screen over the real store until the person confirms it,
// again after a relaunch before that, never after.
#include "app/style/PremiumButton.h"
#include "app/style/PremiumText.h"
#include "app/views/continuity/AccountContinuityPresentation.h"
#include "app/views/continuity/AccountContinuityView.h"
#include "tests/app/store/StoreAccountTestSupport.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QToolButton>

namespace korvel::test {
namespace {

// Adds what these tests need of a real widget: the account screen built over a TestMac's store,
// and a field or the clipboard read as the text a person would see there.
class RecoveryKitTest : public AccountLifecycleTest {
protected:
    std::unique_ptr<AccountContinuityView> showScreen(TestMac& mac)
    {
        auto view = std::make_unique<AccountContinuityView>(*mac.store, *mac.vpn);
        view->resize(520, 900);
        view->show();
        return view;
    }
    // Gives the text on display, so a masked field yields `continuity::mask` and a revealed one
    // its value.
    static std::string shown(const AccountContinuityView& view, RecoveryField field)
    {
        return view.valueText(field)->toPlainText().toStdString();
    }
    static std::string clipboardText() { return QGuiApplication::clipboard()->text().toStdString(); }
};

// Follows one kit through its whole life: created, shown again after a relaunch, revealed, copied,
// confirmed and gone. Each stage starts from what the one before left, so the steps can't be
// reordered.
TEST_F(RecoveryKitTest, CreatedShownCopiedConfirmedAndGoneAfterRelaunch)
{
    TestMac& mac = first();
    establishAccount(mac);
    // A copy, so that it can still be compared after the relaunches.
    const std::string accountId = *mac.store->accountId.get();
    // The values the service accepts for a sign-in elsewhere.
    const AccountRecoveryKit kit{accountId, accounts.recoveryKey(accountId)};
    EXPECT_EQ(mac.store->pendingRecoveryKit(), kit);
    EXPECT_EQ(mac.storedBundle()->snapshot.recoveryKitState, RecoveryKitPersistenceState::pending);

    // A relaunch before the person confirmed shows the same kit again and makes no account.
    mac.relaunch(api);
    // Restores the account from what the first launch stored. The account count of 1 below tells
    // this apart from a second sign-up, which would have a pending kit as well.
    establishAccount(mac);
    EXPECT_EQ(mac.store->pendingRecoveryKit(), kit);
    EXPECT_EQ(accounts.accountCount(), 1u);

    auto view = showScreen(mac);
    // `isHidden()` reads the card's own flag, where `isVisible()` would also depend on its
    // parents. It is an ASSERT because the clicks below need the card.
    ASSERT_FALSE(view->recoveryCard()->isHidden());
    EXPECT_EQ(shown(*view, RecoveryField::supportCode), continuity::mask);
    EXPECT_EQ(shown(*view, RecoveryField::recoveryKey), continuity::mask);
    // Revealing works field by field: the key appears while the support code keeps its mask.
    view->revealButton(RecoveryField::recoveryKey)->click();
    EXPECT_EQ(shown(*view, RecoveryField::recoveryKey), kit.recoveryKey);
    EXPECT_EQ(shown(*view, RecoveryField::supportCode), continuity::mask);

    // The copy carries the clipboard managers' secret hint and leaves the clipboard after a minute.
    view->copyButton(RecoveryField::recoveryKey)->click();
    // The clipboard owns this object, and the pointer may become invalid once the contents change,
    // so it is read before the clock moves on.
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text().toStdString(), kit.recoveryKey);
    EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    // 59 seconds is just short of the minute. Work already due gets its chance to run before the
    // check, so a copy cleared too early would be noticed. Two more seconds make 61, past the
    // limit.
    clocks().advance(std::chrono::seconds(59));
    ASSERT_TRUE(settleRealWork());
    EXPECT_EQ(clipboardText(), kit.recoveryKey);
    clocks().advance(std::chrono::seconds(2));
    // The clearing arrives through the event loop, so it is waited for. By then the button has
    // also stopped saying that the value was copied.
    EXPECT_TRUE(runEventLoopUntil([] { return clipboardText().empty(); }));
    EXPECT_NE(view->copyButton(RecoveryField::recoveryKey)->text().toStdString(),
              std::string(AppCopy::current().copiedValue));

    view->savedCheckbox()->click();
    view->doneButton()->click();
    // The confirmation finishes on the event loop. The store is waited for first, then the card,
    // which follows it separately, and the stored bundle is read after both.
    ASSERT_TRUE(runEventLoopUntil([&] { return !mac.store->pendingRecoveryKit(); }));
    EXPECT_TRUE(runEventLoopUntil([&] { return view->recoveryCard()->isHidden(); }));
    EXPECT_EQ(mac.storedBundle()->snapshot.recoveryKitState, RecoveryKitPersistenceState::confirmed);

    // The view was built over this Mac's store and vpn, so it goes before the relaunch.
    view.reset();
    mac.relaunch(api);
    establishAccount(mac);
    // The same id shows that the account was restored. A new account would bring a pending kit of
    // its own.
    EXPECT_EQ(mac.store->accountId.get(), accountId);
    EXPECT_FALSE(mac.store->pendingRecoveryKit());
    EXPECT_TRUE(showScreen(mac)->recoveryCard()->isHidden());
}

// Only a kit still pending in the bundle is shown at a launch, and only with both of its values.
TEST_F(RecoveryKitTest, RestoreShowsOnlyAWholePendingKit)
{
    // A valid signed-in snapshot with its kit pending. Each case changes a copy in one respect, so
    // that change alone decides the outcome.
    PersistedCredentialSnapshot pending;
    pending.accountId = "kvl_account";
    pending.appStoreAccountToken = UUID::random().uuidString();
    pending.accountAccessToken = "access-token";
    pending.deviceId = "dev-1";
    pending.sessionToken = "ks_session";
    pending.recoveryKitState = RecoveryKitPersistenceState::pending;
    struct Case {
        const char* name;
        std::function<void(PersistedCredentialSnapshot&)> change;
        bool shown;
    };
    // The two token cases stay pending: with the token absent or empty the kit lacks its key, and
    // that alone hides it.
    const std::vector<Case> cases{
        {"pending", [](PersistedCredentialSnapshot&) {}, true},
        {"confirmed",
         [](PersistedCredentialSnapshot& s) { s.recoveryKitState = RecoveryKitPersistenceState::confirmed; }, false},
        {"missing", [](PersistedCredentialSnapshot& s) { s.recoveryKitState = RecoveryKitPersistenceState::missing; },
         false},
        {"no access token", [](PersistedCredentialSnapshot& s) { s.accountAccessToken = std::nullopt; }, false},
        {"empty access token", [](PersistedCredentialSnapshot& s) { s.accountAccessToken = std::string(); }, false},
    };
    for (const auto& c : cases) {
        PersistedCredentialSnapshot snapshot = pending;
        c.change(snapshot);
        PersistedCredentialBundle bundle;
        bundle.version = 1;
        bundle.generation = 1;
        bundle.snapshot = snapshot;
        // A bundle that breaks the rules could hide the kit by itself, and the cases expecting no
        // kit would then pass for the wrong reason.
        ASSERT_TRUE(isValidCredentialBundle(bundle)) << c.name;
        // Written before the store is made, so the start-up finds it as an earlier launch would
        // have left it.
        credentialStore->writeString(*canonicalCredentialBundleJSON(bundle), PersistedCredentialBundle::storageKey);
        auto relaunched = makeStore();
        // Read while the start-up, its restore done, waits for the account's first answer.
        const std::string entitlement = "/v1/accounts/kvl_account/entitlement";
        service.clearRequests();
        service.hold("GET", entitlement);
        // The kit is made from the snapshot: the account id is its first value and the access
        // token its recovery key.
        whileHeld("GET", entitlement, relaunched->bootstrap(), [&] {
            if (c.shown)
                EXPECT_EQ(relaunched->pendingRecoveryKit(), (AccountRecoveryKit{"kvl_account", "access-token"}))
                    << c.name;
            else
                EXPECT_FALSE(relaunched->pendingRecoveryKit()) << c.name;
        });
    }
}

} // namespace
} // namespace korvel::test
