/*
 * Checks the confirmation sheet first through its model alone and then through its widgets, with a
 * confirm step that ends when the test says so. A ControlledStep puts its action into the inputs,
 * confirming starts that action, and finish() answers the newest run and drains the event loop, so
 * the expectations after it see the settled state. Both fixtures share the step and a callback
 * that counts dismissals. The order matters: a confirm has to start the step before finish() is
 * called, because finish() answers the last outcome on record.
 */
#include "app/style/PremiumButton.h"
#include "app/style/PremiumEditorialHero.h"
#include "app/style/PremiumLinkRow.h"
#include "app/style/PremiumPalette.h"
#include "app/style/PremiumText.h"
#include "app/views/sheets/PremiumConfirmationSheetModel.h"
#include "app/views/sheets/PremiumConfirmationSheetView.h"
#include "platform/concurrency/OneShot.h"
#include "platform/testing/ManualClocks.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Sheet.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <QLabel>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

namespace korvel {
namespace {

using Phase = PremiumConfirmationSheetModel::Phase;

// A confirm step the test finishes by hand.
struct ControlledStep {
    // Counts starts, not endings, so a refused confirm shows as an unchanged number.
    int runs = 0;
    // Holds one entry per start, appended along with the count; finish() answers the newest and
    // leaves older ones alone.
    std::vector<OneShot<bool>> outcomes;

    // The returned callable captures this object by pointer, so the step has to outlive the models
    // and views that hold it. In the fixtures it is a member, while those are locals of the test
    // body.
    std::function<Task<bool>()> action()
    {
        return [this]() -> Task<bool> {
            ++runs;
            outcomes.emplace_back();
            // The frame keeps its own copy, because a reference into the vector would dangle once
            // a later run makes it grow. Copies share one state: finish() resolves the element in
            // the vector and this wait ends.
            OneShot<bool> outcome = outcomes.back();
            // From here on the lambda's capture is not read again, so the frame can still end
            // after the model that held the callable is gone.
            co_return co_await outcome.wait();
        };
    }
    void finish(bool succeeded)
    {
        // Needs at least one started run, since back() on an empty vector is undefined. Tests call
        // this right after confirm(), so confirm() has to reach the step without a turn of the
        // event loop.
        outcomes.back().resolve(succeeded);
        // Gives the resumed step and the reaction to its result their turns, so callers can check
        // the outcome right away.
        drainEventLoop();
    }
};

// Leaves the tone, the enabled flag, the supporting text and the link at their defaults. The tests
// build on these: confirming is allowed, the tone is the brand one and no link shows.
PremiumConfirmationSheetInputs inputs(ControlledStep& step)
{
    PremiumConfirmationSheetInputs in;
    in.title = "Rotate credentials";
    in.message = "A new credential replaces the current one.";
    in.confirmTitle = "Rotate";
    in.cancelTitle = "Cancel";
    in.actionFailureMessage = "The credential was not rotated.";
    in.confirmAction = step.action();
    return in;
}

class ConfirmationSheetModelTest : public AppViewTest {
protected:
    ControlledStep step;
    // A count rather than a flag, so that closing twice would show as 2.
    int dismissals = 0;
    std::function<void()> dismiss = [this] { ++dismissals; };
};

TEST_F(ConfirmationSheetModelTest, SuccessDismissesWithoutReenablingTheButtons)
{
    PremiumConfirmationSheetModel model(inputs(step), dismiss);
    EXPECT_EQ(model.phase(), Phase::ready);
    model.confirm();
    EXPECT_EQ(model.phase(), Phase::submitting);
    EXPECT_FALSE(model.isConfirmEnabled());
    EXPECT_FALSE(model.isCancelEnabled());
    EXPECT_TRUE(model.isInteractiveDismissDisabled());
    EXPECT_TRUE(model.showsProgress());

    step.finish(true);

    EXPECT_EQ(dismissals, 1);
    // Success leaves the phase as it was. Going back to ready would turn the buttons on again
    // while the sheet is closing.
    EXPECT_EQ(model.phase(), Phase::submitting);
}

TEST_F(ConfirmationSheetModelTest, FailureKeepsTheSheetOpenWithTheFailureTextFocused)
{
    PremiumConfirmationSheetModel model(inputs(step), dismiss);
    model.confirm();
    step.finish(false);

    EXPECT_EQ(dismissals, 0);
    EXPECT_EQ(model.phase(), Phase::failed);
    EXPECT_TRUE(model.showsFailureLine());
    EXPECT_TRUE(model.failureFocused());
    // Both ways out return after a failure: trying again and cancelling.
    EXPECT_TRUE(model.isConfirmEnabled());
    EXPECT_TRUE(model.isCancelEnabled());

    // Confirming again hides the line at once; it comes back only with another failure.
    model.confirm();
    EXPECT_FALSE(model.showsFailureLine());
    EXPECT_FALSE(model.failureFocused());
    step.finish(true);
    EXPECT_EQ(dismissals, 1);
    // The retry is a second start of the same action, and finish(true) answered that newer run.
    EXPECT_EQ(step.runs, 2);
}

TEST_F(ConfirmationSheetModelTest, ASecondConfirmWhileTheStepRunsStartsNothing)
{
    PremiumConfirmationSheetModel model(inputs(step), dismiss);
    model.confirm();
    // Two confirms come in the same turn and a third after the loop has run, so the guard has to
    // last as long as the step does, not just for one turn.
    model.confirm();
    drainEventLoop();
    model.confirm();
    EXPECT_EQ(step.runs, 1);
    step.finish(false);
    // Still 1 once the step has ended: the refused confirms were dropped, not queued for later.
    EXPECT_EQ(step.runs, 1);
}

TEST_F(ConfirmationSheetModelTest, CancelClosesExceptWhileSubmitting)
{
    PremiumConfirmationSheetModel model(inputs(step), dismiss);
    model.confirm();
    // A cancel during the step is ignored and not remembered. The single dismissal at the end
    // belongs to the cancel that follows the failure.
    model.cancel();
    EXPECT_EQ(dismissals, 0);
    step.finish(false);
    model.cancel();
    EXPECT_EQ(dismissals, 1);
}

TEST_F(ConfirmationSheetModelTest, ConfirmingIsOffWhenNotEnabled)
{
    auto in = inputs(step);
    in.confirmEnabled = false;
    PremiumConfirmationSheetModel model(std::move(in), dismiss);
    EXPECT_FALSE(model.isConfirmEnabled());
    // Calls the model directly, past any disabled button, so the model itself has to refuse to
    // start the step.
    model.confirm();
    drainEventLoop();
    EXPECT_EQ(step.runs, 0);
    EXPECT_EQ(model.phase(), Phase::ready);
    model.cancel();
    EXPECT_EQ(dismissals, 1);
}

TEST_F(ConfirmationSheetModelTest, AFailureWithoutTextShowsNoLine)
{
    auto in = inputs(step);
    // The failure line needs both the failed phase and a text. Without the text the phase still
    // changes and confirming is possible again.
    in.actionFailureMessage.reset();
    PremiumConfirmationSheetModel model(std::move(in), dismiss);
    model.confirm();
    step.finish(false);
    EXPECT_EQ(model.phase(), Phase::failed);
    EXPECT_FALSE(model.showsFailureLine());
    EXPECT_TRUE(model.isConfirmEnabled());
}

TEST_F(ConfirmationSheetModelTest, TheHeaderTakesTheFocusOneTurnAfterShowing)
{
    PremiumConfirmationSheetModel model(inputs(step), dismiss);
    // Showing only schedules the focus; the title gets it when the event loop runs.
    model.shown();
    EXPECT_FALSE(model.titleFocused());
    drainEventLoop();
    EXPECT_TRUE(model.titleFocused());
}

TEST_F(ConfirmationSheetModelTest, ToneChoosesSymbolTintAndButton)
{
    auto in = inputs(step);
    // The inputs are not moved here, because the same object is changed and used again for the
    // second model.
    PremiumConfirmationSheetModel brand(in, dismiss);
    EXPECT_EQ(brand.heroSymbol(), "key.horizontal.fill");
    EXPECT_EQ(brand.heroTint(), PremiumPalette::brand);
    EXPECT_EQ(brand.confirmButtonKind(), PremiumButtonKind::primary);
    EXPECT_FALSE(brand.confirmHasDestructiveRole());
    in.tone = PremiumConfirmationTone::destructive;
    PremiumConfirmationSheetModel destructive(in, dismiss);
    EXPECT_EQ(destructive.heroSymbol(), "trash.fill");
    EXPECT_EQ(destructive.heroTint(), PremiumPalette::danger);
    EXPECT_EQ(destructive.confirmButtonKind(), PremiumButtonKind::destructive);
    EXPECT_TRUE(destructive.confirmHasDestructiveRole());
}

TEST_F(ConfirmationSheetModelTest, ALinkNeedsBothTitleAndAddress)
{
    auto in = inputs(step);
    // Goes through title alone, both, and address alone; only the middle case may show a link.
    in.supportingLinkTitle = "Learn more";
    EXPECT_FALSE(PremiumConfirmationSheetModel(in, dismiss).showsLink());
    in.supportingLinkURL = platform::URL::parse("https://korvelvpn.com/help");
    EXPECT_TRUE(PremiumConfirmationSheetModel(in, dismiss).showsLink());
    in.supportingLinkTitle.reset();
    EXPECT_FALSE(PremiumConfirmationSheetModel(in, dismiss).showsLink());
}

TEST_F(ConfirmationSheetModelTest, TheSheetGoneBeforeTheStepEndsIsLeftAlone)
{
    auto model = std::make_unique<PremiumConfirmationSheetModel>(inputs(step), dismiss);
    model->confirm();
    // The model goes while its step is still waiting, so the result arrives with nobody to take
    // it. A successful end would normally dismiss, which makes the count of 0 meaningful.
    model.reset();
    step.finish(true);
    EXPECT_EQ(dismissals, 0);
}

// Adds nothing to its base. The tests registered on the base fixture do not run again under this
// name.
class ConfirmationSheetViewTest : public ConfirmationSheetModelTest {};

TEST_F(ConfirmationSheetViewTest, WidgetsFollowTheMachine)
{
    auto in = inputs(step);
    in.supportingMessage = "Connected devices reconnect by themselves.";
    PremiumConfirmationSheetView view(std::move(in), dismiss);
    // Without a title and address the link row is not created at all, whereas the failure line
    // exists from the start and is merely hidden.
    EXPECT_EQ(view.linkRow(), nullptr);
    EXPECT_EQ(view.hero()->title(), "Rotate credentials");
    EXPECT_TRUE(platform::isAccessibilityHeader(view.hero()));
    EXPECT_TRUE(view.messageText()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(view.supportingText()->textInteractionFlags(), Qt::NoTextInteraction);
    ASSERT_NE(view.failureLine(), nullptr);
    EXPECT_TRUE(view.failureLine()->isHidden());
    EXPECT_EQ(view.confirmButton()->minimumWidth(), 190);
    EXPECT_EQ(view.confirmButton()->maximumWidth(), 240);
    EXPECT_EQ(view.cancelButton()->objectName(), "premiumConfirmationSheet.cancel");
    EXPECT_EQ(view.confirmButton()->accessibleName(), "Rotate");

    view.confirmButton()->click();
    EXPECT_FALSE(view.confirmButton()->isEnabled());
    EXPECT_FALSE(view.cancelButton()->isEnabled());
    EXPECT_TRUE(view.confirmButton()->showsProgress());
    // A click on a disabled button does nothing in Qt, so the run count stays at 1.
    view.confirmButton()->click();
    EXPECT_EQ(step.runs, 1);

    step.finish(false);
    EXPECT_FALSE(view.failureLine()->isHidden());
    EXPECT_TRUE(view.confirmButton()->isEnabled());
    EXPECT_FALSE(view.confirmButton()->showsProgress());
    EXPECT_EQ(view.failureLine()->accessibleName(), "The credential was not rotated.");

    view.cancelButton()->click();
    EXPECT_EQ(dismissals, 1);
}

TEST_F(ConfirmationSheetViewTest, MessageSpacingAndConfirmWidth)
{
    auto in = inputs(step);
    // Three unbroken 40-letter words, meant to wrap. The height check further down needs at least
    // two lines and asserts that before it calculates.
    in.message = std::string(40, 'm') + " " + std::string(40, 'm') + " " + std::string(40, 'm');
    in.supportingMessage = in.message;
    PremiumConfirmationSheetView view(std::move(in), dismiss);
    view.resize(PremiumConfirmationSheetView::idealSheetSize);
    // Widths, heights and line counts are read below, so the view has to be shown and laid out
    // first.
    view.show();
    drainEventLoop();
    // Extra space between lines: 4 points in the message, 3 in the note.
    const auto spacingOf = [](const PremiumText* text) {
        // The text has no line breaks of its own, so it forms one paragraph and its first block
        // covers all of it.
        const QTextBlockFormat format = text->document()->firstBlock().blockFormat();
        EXPECT_EQ(format.lineHeightType(), QTextBlockFormat::LineDistanceHeight);
        return format.lineHeight();
    };
    EXPECT_DOUBLE_EQ(spacingOf(view.messageText()), 4);
    EXPECT_DOUBLE_EQ(spacingOf(view.supportingText()), 3);
    // The wrapped message is laid out with the spacing and shown whole.
    const PremiumText* message = view.messageText();
    const int width = message->width();
    const int lines = message->document()->firstBlock().layout()->lineCount();
    ASSERT_GE(lines, 2);
    // The same text and font without the extra distance give the baseline. Two lines have one gap
    // and must be at least 4 points taller than it, three lines at least 8.
    const PremiumText unspaced(message->toPlainText().toStdString(), message->font(), PremiumPalette::inkMuted);
    EXPECT_GE(message->heightForWidth(width) - unspaced.heightForWidth(width), (lines - 1) * 4);
    EXPECT_GE(message->height(), message->heightForWidth(width));
    // The filled confirm button takes its full 240 points when the row has room.
    EXPECT_EQ(view.confirmButton()->width(), 240);
    EXPECT_GE(view.confirmButton()->height(), 48);
}

TEST_F(ConfirmationSheetViewTest, TheSheetCannotBeDismissedWhileSubmitting)
{
    QWidget window;
    auto* sheet = PremiumConfirmationSheetView::present(AppSheet::accountDeletion, &window, inputs(step));
    // Turns null when the sheet is destroyed, so the end of the test can ask about the sheet
    // without following a dangling pointer.
    QPointer<platform::Sheet> guard(sheet);
    // The cast is unchecked and relies on present() making this view the sheet's content.
    auto* view = static_cast<PremiumConfirmationSheetView*>(sheet->content());
    EXPECT_EQ(sheet->minimumSize(), QSize(540, 440));
    EXPECT_EQ(sheet->sizeHint(), QSize(580, 480));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);

    view->confirmButton()->click();
    EXPECT_TRUE(sheet->isInteractiveDismissDisabled());
    sheet->reject(); // Escape and the close button
    EXPECT_FALSE(sheet->isDismissed());
    step.finish(false);
    EXPECT_FALSE(sheet->isInteractiveDismissDisabled());

    // The retry succeeds and closes the sheet. No dismiss callback was passed here, so the closing
    // is arranged by present().
    view->confirmButton()->click();
    step.finish(true);
    // A dismissed sheet deletes itself once the event loop runs.
    EXPECT_TRUE(guard.isNull() || guard->isDismissed());
    drainEventLoop();
    // If the event loop has already destroyed the sheet, this deletes null, which does nothing;
    // otherwise it frees the sheet before its window goes.
    delete guard.data();
}

TEST_F(ConfirmationSheetViewTest, ALanguageChangeRewritesEveryTextInPlaceAndKeepsTheRunningStep)
{
    auto in = inputs(step);
    in.supportingMessage = "Connected devices reconnect by themselves.";
    in.supportingLinkTitle = "Manage";
    in.supportingLinkURL = platform::URL::parse("https://example.com/manage");
    // Replaces texts only. The action and the link address stay, so the running step is not
    // touched by a change of language.
    in.retranslate = [](PremiumConfirmationSheetInputs& texts) {
        texts.title = "T2";
        texts.message = "M2";
        texts.supportingMessage = "S2";
        texts.supportingLinkTitle = "L2";
        texts.confirmTitle = "C2";
        texts.cancelTitle = "X2";
        texts.actionFailureMessage = "F2";
    };
    PremiumConfirmationSheetView view(std::move(in), dismiss);
    // Notices a rebuild: a destroyed button leaves this null, and a new one fails the comparison
    // at the end.
    QPointer<QWidget> confirm = view.confirmButton();
    view.confirmButton()->click();

    QEvent change(QEvent::LanguageChange);
    // sendEvent() delivers at once, so the change falls between the start of the step and its
    // failure.
    QCoreApplication::sendEvent(&view, &change);
    step.finish(false);

    // Read after the failure, so the failure line has to carry the new text too. Visible texts
    // stand beside accessible names because one could be updated without the other.
    const std::pair<QString, QString> shown[] = {
        {view.hero()->titleLabel()->text(), "T2"},
        {view.hero()->accessibleName(), "T2"},
        {view.messageText()->toPlainText(), "M2"},
        {view.supportingText()->toPlainText(), "S2"},
        {view.linkRow()->text(), "L2"},
        {view.linkRow()->accessibleName(), "L2"},
        {view.confirmButton()->text(), "C2"},
        {view.confirmButton()->accessibleName(), "C2"},
        {view.cancelButton()->text(), "X2"},
        {view.cancelButton()->accessibleName(), "X2"},
        {view.failureLine()->findChildren<QLabel*>().back()->text(), "F2"},
        {view.failureLine()->accessibleName(), "F2"},
    };
    for (const auto& [text, expected] : shown)
        EXPECT_EQ(text, expected);
    // The same widgets, and the step that ran through the change ended in the sheet.
    EXPECT_EQ(view.confirmButton(), confirm.data());
    EXPECT_EQ(step.runs, 1);
    EXPECT_FALSE(view.failureLine()->isHidden());
}

} // namespace
} // namespace korvel
