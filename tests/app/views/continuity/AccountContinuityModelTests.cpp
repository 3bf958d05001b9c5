// The screen's actions and handlers over a store double and virtual time.
#include "tests/app/views/continuity/ContinuityTestSupport.h"

#include "platform/testing/ManualClocks.h"

namespace korvel::testing {
namespace {

using Status = KorvelNetworkPathStatus;
using namespace std::chrono_literals;

class ContinuityModelTest : public ContinuityTest {};

TEST_F(ContinuityModelTest, PathChangesRetryTheSwitchOnlyWhenTheNetworkReturnsAndOneIsPending)
{
    struct Case {
        const char* name;
        Status from;
        Status to;
        bool switchPending;
        bool retryRunning;
        int finishes;
    };
    const Case cases[] = {
        {"returns with a switch pending", Status::unsatisfied, Status::satisfied, true, false, 1},
        {"returns with nothing pending", Status::unsatisfied, Status::satisfied, false, false, 0},
        {"goes away", Status::satisfied, Status::unsatisfied, true, false, 0},
        {"requires a connection", Status::satisfied, Status::requiresConnection, true, false, 0},
        {"becomes unknown", Status::unsatisfied, Status::unknown, true, false, 0},
        {"returns while a retry runs", Status::unsatisfied, Status::satisfied, true, true, 1},
        {"republished unchanged", Status::satisfied, Status::satisfied, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<FakeContinuityBackend>();
        backend->path = c.from;
        backend->switchPending = c.switchPending;
        auto& m = makeModel();
        if (c.retryRunning) {
            backend->path = Status::satisfied;
            m.retryAccountSwitch();
            backend->path = c.from;
            backend->publish();
        }
        backend->path = c.to;
        backend->publish();
        drainEventLoop();
        EXPECT_EQ(backend->finishes, c.finishes);
        EXPECT_EQ(m.state().isRetryingAccountSwitch, c.finishes > 0);
        EXPECT_FALSE(m.state().continuityFailed);
        backend->finishAnswer.resolve(true);
        drainEventLoop();
    }
}

TEST_F(ContinuityModelTest, UnknownPathCountsAsUsable)
{
    backend->path = Status::unknown;
    EXPECT_FALSE(makeModel().isNetworkUnavailable());
}

TEST_F(ContinuityModelTest, RetryOutcomeSetsTheFlagsAndIsRefusedOffline)
{
    backend->switchPending = true;
    backend->path = Status::unsatisfied;
    auto& m = makeModel();
    m.retryAccountSwitch();
    EXPECT_EQ(backend->finishes, 0);
    EXPECT_FALSE(m.state().isRetryingAccountSwitch);

    backend->path = Status::satisfied;
    m.retryAccountSwitch();
    m.retryAccountSwitch();
    drainEventLoop();
    EXPECT_EQ(backend->finishes, 1);
    backend->finishAnswer.resolve(false);
    drainEventLoop();
    EXPECT_TRUE(m.state().continuityFailed);
    EXPECT_FALSE(m.state().isRetryingAccountSwitch);

    backend->finishAnswer = {};
    m.retryAccountSwitch();
    EXPECT_FALSE(m.state().continuityFailed);
    drainEventLoop();
    backend->finishAnswer.resolve(true);
    drainEventLoop();
    EXPECT_FALSE(m.state().continuityFailed);
    EXPECT_FALSE(m.state().isRetryingAccountSwitch);
}

TEST_F(ContinuityModelTest, ConcealingHidesValuesAndTakesOnlyItsOwnCopyOffTheClipboard)
{
    backend->kit = sampleKit;
    auto& m = makeModel();
    m.setSupportCode("typed id");
    m.setRecoveryKey("typed key");

    // Revealed and copied, then the window becomes inactive.
    m.toggleRevealedRecoveryField(RecoveryField::recoveryKey);
    m.toggleRecoveryKeyReveal();
    m.copyRecoveryValue(sampleKit.supportCode, RecoveryField::supportCode);
    EXPECT_EQ(clipboardText(), sampleKit.supportCode);
    m.handleScenePhaseChange(false);
    EXPECT_TRUE(m.state().revealedRecoveryFields.empty());
    EXPECT_FALSE(m.state().revealsRecoveryKey);
    EXPECT_FALSE(m.state().copiedField);
    EXPECT_FALSE(m.state().copiedPrivateValue);
    EXPECT_EQ(clipboardText(), "");
    EXPECT_EQ(m.state().supportCode, "typed id");
    EXPECT_EQ(m.state().recoveryKey, "typed key");

    // Copied, then other text copied elsewhere: it stays.
    m.copyRecoveryValue(sampleKit.recoveryKey, RecoveryField::recoveryKey);
    setClipboardText("a note");
    m.handleScenePhaseChange(false);
    EXPECT_EQ(clipboardText(), "a note");
    EXPECT_FALSE(m.state().copiedField);

    // Nothing copied: the clipboard is not touched; back to active changes nothing.
    m.toggleRevealedRecoveryField(RecoveryField::supportCode);
    m.handleScenePhaseChange(true);
    EXPECT_EQ(m.state().revealedRecoveryFields.size(), 1u);
    m.handleScenePhaseChange(false);
    EXPECT_EQ(clipboardText(), "a note");
    EXPECT_TRUE(m.state().revealedRecoveryFields.empty());
}

TEST_F(ContinuityModelTest, CopyIsMarkedSecretAndExpiresAfterSixtySecondsOnlyIfUnchanged)
{
    backend->kit = sampleKit;
    auto& m = makeModel();
    m.copyRecoveryValue(sampleKit.supportCode, RecoveryField::supportCode);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    // Copying does not reveal.
    EXPECT_TRUE(m.state().revealedRecoveryFields.empty());

    clocks().advance(20s);
    drainEventLoop();
    m.copyRecoveryValue(sampleKit.recoveryKey, RecoveryField::recoveryKey);
    clocks().advance(40s);
    drainEventLoop();
    // The first copy's expiry leaves the later one alone.
    EXPECT_EQ(clipboardText(), sampleKit.recoveryKey);
    EXPECT_EQ(m.state().copiedField, RecoveryField::recoveryKey);
    clocks().advance(20s);
    drainEventLoop();
    EXPECT_EQ(clipboardText(), "");
    EXPECT_FALSE(m.state().copiedField);
    EXPECT_FALSE(m.state().copiedPrivateValue);

    // Other text copied meanwhile survives the expiry; the mark still goes.
    m.copyRecoveryValue(sampleKit.supportCode, RecoveryField::supportCode);
    setClipboardText("a note");
    clocks().advance(60s);
    drainEventLoop();
    EXPECT_EQ(clipboardText(), "a note");
    EXPECT_FALSE(m.state().copiedField);
}

TEST_F(ContinuityModelTest, ExpiryOutlivesTheScreen)
{
    makeModel().copyRecoveryValue(sampleKit.recoveryKey, RecoveryField::recoveryKey);
    model.reset();
    clocks().advance(60s);
    drainEventLoop();
    EXPECT_EQ(clipboardText(), "");
}

TEST_F(ContinuityModelTest, AChangedPendingKitConcealsAndUnticks)
{
    backend->kit = sampleKit;
    auto& m = makeModel();
    m.toggleRevealedRecoveryField(RecoveryField::supportCode);
    m.setConfirmedRecoveryKitSaved(true);

    // The same kit published again is no change.
    backend->publish();
    EXPECT_EQ(m.state().revealedRecoveryFields.size(), 1u);
    EXPECT_TRUE(m.state().confirmedRecoveryKitSaved);

    m.copyRecoveryValue(sampleKit.supportCode, RecoveryField::supportCode);
    backend->kit.reset();
    backend->publish();
    EXPECT_TRUE(m.state().revealedRecoveryFields.empty());
    EXPECT_FALSE(m.state().confirmedRecoveryKitSaved);
    EXPECT_FALSE(m.state().copiedField);
    EXPECT_EQ(clipboardText(), "");
}

TEST_F(ContinuityModelTest, ConfirmationRunsOnceAndKeepsTheCardOnFailure)
{
    backend->kit = sampleKit;
    backend->message = "earlier failure";
    auto& m = makeModel();
    m.confirmRecoveryKit();
    drainEventLoop();
    EXPECT_EQ(backend->confirmations, 0) << "unticked";

    m.setConfirmedRecoveryKitSaved(true);
    m.toggleRevealedRecoveryField(RecoveryField::recoveryKey);
    m.confirmRecoveryKit();
    m.confirmRecoveryKit();
    drainEventLoop();
    EXPECT_EQ(backend->confirmations, 1);
    EXPECT_TRUE(m.state().isConfirmingRecoveryKit);
    EXPECT_EQ(m.state().supersededMessage, "earlier failure");

    backend->confirmAnswer.resolve(false);
    drainEventLoop();
    EXPECT_TRUE(m.state().continuityFailed);
    EXPECT_FALSE(m.state().isConfirmingRecoveryKit);
    EXPECT_TRUE(m.state().confirmedRecoveryKitSaved);
    EXPECT_EQ(m.state().revealedRecoveryFields.size(), 1u);
    EXPECT_FALSE(m.state().supersededMessage);

    backend->confirmAnswer = {};
    m.confirmRecoveryKit();
    EXPECT_FALSE(m.state().continuityFailed);
    drainEventLoop();
    backend->confirmAnswer.resolve(true);
    drainEventLoop();
    EXPECT_FALSE(m.state().continuityFailed);
    EXPECT_TRUE(m.state().revealedRecoveryFields.empty());
}

TEST_F(ContinuityModelTest, SubmissionGuardsStopBeforeAnythingChanges)
{
    struct Case {
        const char* name;
        const char* code;
        const char* key;
        bool inFlight;
        Status path;
    };
    const Case cases[] = {
        {"blank account ID", " \n\t", "ABCD-EFGH-IJKL-MNOP", false, Status::satisfied},
        {"blank recovery key", "KV-ACCOUNT-1", "\u3000 ", false, Status::satisfied},
        {"in flight", "KV-ACCOUNT-1", "ABCD-EFGH-IJKL-MNOP", true, Status::satisfied},
        {"offline", "KV-ACCOUNT-1", "ABCD-EFGH-IJKL-MNOP", false, Status::unsatisfied},
        {"needs a connection", "KV-ACCOUNT-1", "ABCD-EFGH-IJKL-MNOP", false, Status::requiresConnection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<FakeContinuityBackend>();
        backend->restoreInFlight = c.inFlight;
        backend->path = c.path;
        auto& m = makeModel();
        m.setSupportCode(c.code);
        m.setRecoveryKey(c.key);
        m.setFocusedLoginField(LoginField::recoveryKey);
        EXPECT_FALSE(m.canSubmitAccountRestore());
        m.submitAccountRestore();
        drainEventLoop();
        EXPECT_TRUE(backend->restores.empty());
        EXPECT_EQ(m.state().focusedLoginField, LoginField::recoveryKey);
    }
}

TEST_F(ContinuityModelTest, SubmissionHandsTheUntrimmedTextsAndRecordsTheOutcome)
{
    struct Case {
        const char* name;
        bool succeeded;
        bool switchPending;
        bool failed;
        bool emptied;
    };
    const Case cases[] = {
        {"restored", true, false, false, true},
        {"switch left to finish", false, true, false, true},
        {"failed", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<FakeContinuityBackend>();
        auto& m = makeModel();
        m.setSupportCode("  KV-ACCOUNT-1\n");
        m.setRecoveryKey("\tABCD-EFGH-IJKL-MNOP ");
        m.toggleRecoveryKeyReveal();
        m.setFocusedLoginField(LoginField::recoveryKey);
        m.submitAccountRestore();
        EXPECT_FALSE(m.state().focusedLoginField);
        drainEventLoop();
        ASSERT_EQ(backend->restores.size(), 1u);
        EXPECT_EQ(backend->restores[0].first, "  KV-ACCOUNT-1\n");
        EXPECT_EQ(backend->restores[0].second, "\tABCD-EFGH-IJKL-MNOP ");
        backend->switchPending = c.switchPending;
        backend->restoreAnswer.resolve(c.succeeded);
        drainEventLoop();
        EXPECT_EQ(m.state().continuityFailed, c.failed);
        EXPECT_EQ(m.state().restoreFailed, c.failed);
        EXPECT_EQ(m.state().supportCode.empty(), c.emptied);
        EXPECT_EQ(m.state().recoveryKey.empty(), c.emptied);
        EXPECT_EQ(m.state().revealsRecoveryKey, !c.emptied);
    }
}

TEST_F(ContinuityModelTest, ReturnInTheAccountFieldOnlyMovesTheFocus)
{
    auto& m = makeModel();
    m.submitSupportCode();
    EXPECT_EQ(m.state().focusedLoginField, LoginField::recoveryKey);
    drainEventLoop();
    EXPECT_TRUE(backend->restores.empty());
}

} // namespace
} // namespace korvel::testing
