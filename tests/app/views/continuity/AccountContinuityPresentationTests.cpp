// What the screen shows in each state, decided without painting.
#include "app/views/continuity/AccountContinuityPresentation.h"
#include "tests/app/views/continuity/ContinuityTestSupport.h"

namespace korvel::testing {
namespace {

using Status = KorvelNetworkPathStatus;
using continuity::present;

class ContinuityPresentationTest : public ContinuityTest {
protected:
    continuity::Presentation shown() { return present(AppCopy::current(), model->state(), *model); }
    const AppCopy& copy() const { return AppCopy::forLanguage(AppLanguage::english); }
};

TEST_F(ContinuityPresentationTest, StatusRowFollowsNetworkMessageAndFailure)
{
    struct Case {
        const char* name;
        Status path;
        std::optional<std::string> message;
        bool failed;
        std::optional<std::string> text;
        bool failureStyle;
    };
    const std::string offline(copy().connectionOffline);
    const Case cases[] = {
        {"nothing to report", Status::satisfied, std::nullopt, false, std::nullopt, false},
        {"offline wins over a message", Status::unsatisfied, "restored", false, offline, true},
        {"needs a connection", Status::requiresConnection, std::nullopt, false, offline, true},
        {"unknown is usable", Status::unknown, "restored", false, "restored", false},
        {"message after a failure", Status::satisfied, "not saved", true, "not saved", true},
        {"empty message keeps its icon", Status::satisfied, "", false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<FakeContinuityBackend>();
        backend->path = c.path;
        backend->message = c.message;
        backend->switchPending = true;
        backend->finishAnswer.resolve(!c.failed);
        makeModel();
        if (c.failed) {
            backend->path = Status::satisfied;
            model->retryAccountSwitch();
            drainEventLoop();
            backend->path = c.path;
        }
        const auto p = shown();
        ASSERT_EQ(p.status.has_value(), c.text.has_value());
        if (!p.status)
            continue;
        EXPECT_EQ(p.status->text, *c.text);
        EXPECT_EQ(p.status->failed, c.failureStyle);
        EXPECT_EQ(p.status->symbol, c.failureStyle ? "exclamationmark.triangle.fill" : "checkmark.circle.fill");
        EXPECT_EQ(p.status->color, c.failureStyle ? continuity::failure : continuity::success);
    }
}

// A reveal button names the value it shows, once, in the interface language.
TEST_F(ContinuityPresentationTest, EachRevealButtonNamesItsOwnValue)
{
    struct Case {
        AppLanguage language;
        bool revealed;
        const char* accountId;
        const char* recoveryKey;
    };
    const Case cases[] = {
        {AppLanguage::english, false, "Show Account ID", "Show recovery key"},
        {AppLanguage::english, true, "Hide Account ID", "Hide recovery key"},
        {AppLanguage::japanese, false, "アカウントIDを表示", "復元キーを表示"},
        {AppLanguage::japanese, true, "アカウントIDを非表示", "復元キーを非表示"},
        {AppLanguage::simplifiedChinese, false, "显示账户标识", "显示恢复密钥"},
        {AppLanguage::simplifiedChinese, true, "隐藏账户标识", "隐藏恢复密钥"},
    };
    backend->kit = sampleKit;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.language)) + (c.revealed ? " revealed" : " masked"));
        makeModel();
        if (c.revealed) {
            model->toggleRevealedRecoveryField(RecoveryField::supportCode);
            model->toggleRevealedRecoveryField(RecoveryField::recoveryKey);
        }
        const auto card = *present(AppCopy::forLanguage(c.language), model->state(), *model).card;
        EXPECT_EQ(card.rows[0].revealAccessibleName, c.accountId);
        EXPECT_EQ(card.rows[1].revealAccessibleName, c.recoveryKey);
    }
}

TEST_F(ContinuityPresentationTest, TheOldFailureTextIsHiddenWhileTheNextAttemptRuns)
{
    backend->kit = sampleKit;
    backend->message = std::string(copy().recoverySaveFailed);
    makeModel();
    model->setConfirmedRecoveryKitSaved(true);
    model->confirmRecoveryKit();
    drainEventLoop();
    backend->confirmAnswer.resolve(false);
    drainEventLoop();
    ASSERT_TRUE(shown().status);
    EXPECT_TRUE(shown().status->failed);

    backend->confirmAnswer = {};
    model->confirmRecoveryKit();
    EXPECT_FALSE(shown().status) << "never the old failure with a check mark";
    drainEventLoop();
    backend->confirmAnswer.resolve(false);
    drainEventLoop();
    ASSERT_TRUE(shown().status);
    EXPECT_EQ(shown().status->text, copy().recoverySaveFailed);
    EXPECT_TRUE(shown().status->failed);
}

TEST_F(ContinuityPresentationTest, CardRowsAreMaskedRevealedAndCopiedOneAtATime)
{
    backend->kit = AccountRecoveryKit{"A1", std::string(200, 'k')};
    makeModel();
    auto card = *shown().card;
    for (const auto& row : card.rows) {
        EXPECT_EQ(row.shownText, "•••• •••• ••••");
        EXPECT_EQ(row.revealSymbol, "eye");
        EXPECT_EQ(row.copyTitle, "Copy");
        EXPECT_EQ(row.copySymbol, "doc.on.doc");
    }
    EXPECT_EQ(card.rows[0].valueAccessibleName, "Account ID, Show Account ID");
    EXPECT_FALSE(card.doneEnabled);

    model->toggleRevealedRecoveryField(RecoveryField::supportCode);
    model->copyRecoveryValue("A1", RecoveryField::supportCode);
    model->copyRecoveryValue(backend->kit->recoveryKey, RecoveryField::recoveryKey);
    card = *shown().card;
    EXPECT_EQ(card.rows[0].shownText, "A1");
    EXPECT_EQ(card.rows[0].revealSymbol, "eye.slash");
    EXPECT_EQ(card.rows[0].revealTitle, "Hide Account ID");
    EXPECT_EQ(card.rows[1].revealTitle, "Show recovery key");
    EXPECT_EQ(card.rows[0].copyTitle, "Copy");
    EXPECT_EQ(card.rows[1].copyTitle, "Copied");
    EXPECT_EQ(card.rows[1].copySymbol, "checkmark");
    // No accessible text carries a value, revealed or not.
    for (const auto& row : card.rows)
        for (const auto& name : {row.valueAccessibleName, row.revealAccessibleName, row.copyAccessibleName}) {
            EXPECT_EQ(name.find("A1"), std::string::npos) << name;
            EXPECT_EQ(name.find("kkkk"), std::string::npos) << name;
        }

    // Revealing the typed key in the form reveals nothing in the card.
    model->toggleRecoveryKeyReveal();
    EXPECT_EQ(shown().card->rows[1].shownText, "•••• •••• ••••");
}

TEST_F(ContinuityPresentationTest, DoneButtonFollowsTheCheckboxAndTheRunningConfirmation)
{
    backend->kit = sampleKit;
    makeModel();
    struct Step {
        const char* name;
        std::function<void()> act;
        bool enabled;
        bool progress;
    };
    const Step steps[] = {
        {"unconfirmed", [] {}, false, false},
        {"ready", [this] { model->setConfirmedRecoveryKitSaved(true); }, true, false},
        {"confirming", [this] { model->confirmRecoveryKit(); }, false, true},
        {"failed",
         [this] {
             backend->confirmAnswer.resolve(false);
             drainEventLoop();
         },
         true, false},
        {"unticked", [this] { model->setConfirmedRecoveryKitSaved(false); }, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        const auto card = *shown().card;
        EXPECT_EQ(card.doneEnabled, step.enabled);
        EXPECT_EQ(card.doneShowsProgress, step.progress);
    }
    backend->kit.reset();
    EXPECT_FALSE(shown().card);
}

TEST_F(ContinuityPresentationTest, SwitchSectionReplacesTheFormAndFollowsRetryAndNetwork)
{
    struct Case {
        const char* name;
        bool retrying;
        Status path;
        bool enabled;
    };
    const Case cases[] = {
        {"idle and online", false, Status::satisfied, true},
        {"idle and offline", false, Status::unsatisfied, false},
        {"retrying", true, Status::satisfied, false},
        {"retrying then offline", true, Status::requiresConnection, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<FakeContinuityBackend>();
        backend->switchPending = true;
        backend->kit = sampleKit;
        makeModel();
        if (c.retrying)
            model->retryAccountSwitch();
        backend->path = c.path;
        const auto p = shown();
        EXPECT_TRUE(p.card);
        EXPECT_FALSE(p.signIn);
        ASSERT_TRUE(p.switchSection);
        EXPECT_EQ(p.switchSection->finishEnabled, c.enabled);
        EXPECT_EQ(p.switchSection->finishShowsProgress, c.retrying);
        EXPECT_EQ(p.switchSection->finishTitle, "Finish account switch");
        backend->finishAnswer.resolve(true);
        drainEventLoop();
    }
}

TEST_F(ContinuityPresentationTest, SignInLabelAndControlsFollowTheAttempt)
{
    struct Case {
        const char* name;
        bool inFlight;
        bool failedBefore;
        const char* title;
        bool progress;
        bool fieldsEnabled;
    };
    const Case cases[] = {
        {"fresh", false, false, "Sign in", false, true},
        {"after a failure", false, true, "Try again", false, true},
        {"in flight", true, false, "Recovering your account…", true, false},
        {"in flight after a failure", true, true, "Recovering your account…", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<FakeContinuityBackend>();
        makeModel();
        model->setSupportCode("KV-ACCOUNT-1");
        model->setRecoveryKey("ABCD-EFGH-IJKL-MNOP");
        if (c.failedBefore) {
            backend->restoreAnswer.resolve(false);
            model->submitAccountRestore();
            drainEventLoop();
        }
        backend->restoreInFlight = c.inFlight;
        const auto form = *shown().signIn;
        EXPECT_EQ(form.signInTitle, c.title);
        EXPECT_EQ(form.signInShowsProgress, c.progress);
        EXPECT_EQ(form.accountFieldEnabled, c.fieldsEnabled);
        EXPECT_EQ(form.keyFieldEnabled, c.fieldsEnabled);
        EXPECT_EQ(form.signInEnabled, !c.inFlight);
        EXPECT_EQ(form.signInHint, copy().neverShareRecoveryKey);
    }
}

TEST_F(ContinuityPresentationTest, RevealToggleOfTheTypedKey)
{
    makeModel();
    auto form = *shown().signIn;
    EXPECT_TRUE(form.keyMasked);
    EXPECT_EQ(form.revealKeySymbol, "eye");
    EXPECT_EQ(form.revealKeyAccessibleName, "Show recovery key");
    model->setRecoveryKey("typed");
    model->toggleRecoveryKeyReveal();
    form = *shown().signIn;
    EXPECT_FALSE(form.keyMasked);
    EXPECT_EQ(form.revealKeySymbol, "eye.slash");
    EXPECT_EQ(form.revealKeyAccessibleName, "Hide recovery key");
    EXPECT_EQ(model->state().recoveryKey, "typed");
}

TEST_F(ContinuityPresentationTest, TextsFollowTheLanguage)
{
    makeModel();
    for (auto language : {AppLanguage::simplifiedChinese, AppLanguage::japanese}) {
        useLanguage(language);
        const auto p = shown();
        EXPECT_EQ(p.title, AppCopy::forLanguage(language).accountContinuityTitle);
        EXPECT_EQ(p.signIn->title, AppCopy::forLanguage(language).restoreAccountTitle);
    }
}

} // namespace
} // namespace korvel::testing
