// The screen's widgets over the store double: input, focus and Return order, and pictures of every state.
#include "app/copy/AppCopy.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumText.h"
#include "app/views/continuity/AccountContinuityView.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "platform/ui/Accessibility.h"
#include "tests/app/views/continuity/ContinuityTestSupport.h"
#include "tests/testsupport/ScreenshotHarness.h"

#include <QAccessible>
#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace korvel::testing {
namespace {

using Status = KorvelNetworkPathStatus;

// Key presses as the user makes them, so the field's edit and Return signals run.
void typeInto(QLineEdit* edit, const QString& text)
{
    // Each character goes out as its own press with key code 0, since the line edit inserts the
    // event's text and not its key. sendEvent delivers at once, so the field's text and its edit
    // signals are done when this returns.
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(edit, &press);
    }
}

// The line edit knows Return by the key code, so no text is passed. The event goes straight to the
// given field, whichever widget has the focus.
void pressReturn(QLineEdit* edit)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(edit, &press);
}

// Every announcement made while it lives, with the widget it came from.
struct Listening {
    // Keeps a reference to the caller's vector, so the vector must be declared first and outlive
    // this object.
    explicit Listening(std::vector<std::pair<QWidget*, QString>>& into)
    {
        platform::setLiveStatusObserver(
            [&into](QWidget* widget, const QString& text) { into.emplace_back(widget, text); });
    }
    // A copy's destructor would remove the observer while the first object still counts on it.
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening() { platform::setLiveStatusObserver({}); }
};

// The view brings its own model, reached through view->model(), so these tests use the fixture's
// backend but not its makeModel().
class ContinuityViewTest : public ContinuityTest {
protected:
    // The view reads the backend while it is built, so a test sets the starting values before this
    // call and uses publish() for later changes. The fixed size gives the layout the same room in
    // each test.
    std::unique_ptr<AccountContinuityView> makeView()
    {
        auto view = std::make_unique<AccountContinuityView>(backend);
        view->resize(520, 900);
        return view;
    }
};

// Follows one sign-in from an empty form to a successful answer. The steps build on each other:
// the text typed halfway is what the last Return submits.
TEST_F(ContinuityViewTest, TypingReturnAndTheButtonFollowTheFormOrder)
{
    auto view = makeView();
    view->show();
    view->activateWindow();
    QLineEdit* account = view->supportCodeField();
    QLineEdit* key = view->recoveryKeyField();
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(view->signInButton()->isEnabled());

    // Tab walks the form in reading order: the account ID, the key, then the key's reveal button.
    account->setFocus();
    QWidget* afterAccount = account->nextInFocusChain();
    // The focus chain also holds widgets that Tab passes over, such as plain containers, so the
    // loop skips to the next one that takes Tab. The chain is a ring, so the search comes back to
    // the field at the latest.
    while (afterAccount && !(afterAccount->focusPolicy() & Qt::TabFocus))
        afterAccount = afterAccount->nextInFocusChain();
    EXPECT_EQ(afterAccount, key);
    QWidget* afterKey = key->nextInFocusChain();
    while (afterKey && !(afterKey->focusPolicy() & Qt::TabFocus))
        afterKey = afterKey->nextInFocusChain();
    EXPECT_EQ(afterKey, view->recoveryKeyRevealButton());

    // Return in the empty account field only moves on.
    account->setFocus();
    pressReturn(account);
    // The model moves the focus mark during the key press itself. The drain after it gives a
    // restore started by mistake the time to reach the backend, without which the check for no
    // restores would prove little.
    EXPECT_EQ(view->model().state().focusedLoginField, LoginField::recoveryKey);
    drainEventLoop();
    EXPECT_TRUE(backend->restores.empty());

    // The spaces around the ID are deliberate input: the model's state and the recorded restore
    // must both hold them unchanged, so trimming is not done on this side of the backend.
    typeInto(account, " KV-ACCOUNT-1 ");
    typeInto(key, "ABCD-EFGH-IJKL-MNOP");
    EXPECT_EQ(view->model().state().supportCode, " KV-ACCOUNT-1 ");
    EXPECT_TRUE(view->signInButton()->isEnabled());

    // Offline disables the button, not the fields.
    backend->path = Status::unsatisfied;
    // The button is checked with no drain in between: the view must react to the change signal
    // within the call.
    backend->publish();
    EXPECT_FALSE(view->signInButton()->isEnabled());
    EXPECT_TRUE(key->isEnabled());
    backend->path = Status::satisfied;
    backend->publish();

    // Revealing changes only how the key is drawn, so the text has to be the same afterwards.
    view->recoveryKeyRevealButton()->click();
    EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(key->text(), "ABCD-EFGH-IJKL-MNOP");

    // Return in the key field submits what was typed.
    pressReturn(key);
    // The restore runs as a task, so it is given the event loop before the count is read. The
    // count is an ASSERT because the next line indexes the first entry.
    drainEventLoop();
    ASSERT_EQ(backend->restores.size(), 1u);
    EXPECT_EQ(backend->restores[0].first, " KV-ACCOUNT-1 ");
    // The answer only wakes the waiting task, and the second drain lets the view handle it.
    // Success empties both fields and masks the key again, though it was revealed when submitted.
    backend->restoreAnswer.resolve(true);
    drainEventLoop();
    EXPECT_EQ(account->text(), "");
    EXPECT_EQ(key->text(), "");
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
}

// A failed sign-in gives the keyboard back to the control the attempt was started from, though the attempt
// disables the form meanwhile and a control follows the form in the window.
TEST_F(ContinuityViewTest, AFailedSignInLeavesTheKeyboardWhereTheAttemptStarted)
{
    struct Start {
        const char* name;
        std::function<QWidget*(AccountContinuityView&)> control;
        std::function<void(QWidget&)> press;
    };
    const Start starts[] = {
        {"the sign-in button", [](auto& view) -> QWidget* { return view.signInButton(); },
         [](QWidget& button) {
             // A button is held down by the press of Space and clicks on its release, so both
             // events are needed.
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
             QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
             QCoreApplication::sendEvent(&button, &press);
             QCoreApplication::sendEvent(&button, &release);
         }},
        {"Return in the key field", [](auto& view) -> QWidget* { return view.recoveryKeyField(); },
         [](QWidget& field) { pressReturn(static_cast<QLineEdit*>(&field)); }},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        // Each row needs its own backend: the first row's entry in restores would make the count
        // below 2, and its restoreAnswer has already been resolved.
        backend = std::make_shared<FakeContinuityBackend>();
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        // The window owns the view and the layout, so the raw pointers need no delete and end with
        // the row.
        auto* view = new AccountContinuityView(backend, &window);
        column->addWidget(view);
        auto* after = new QToolButton(&window);
        after->setFocusPolicy(Qt::StrongFocus);
        column->addWidget(after);
        window.resize(520, 900);
        window.show();
        window.activateWindow();
        // Both fields are filled before the focus is set, because a disabled sign-in button could
        // not take it.
        typeInto(view->supportCodeField(), "KV-7");
        typeInto(view->recoveryKeyField(), "short");
        QWidget* control = start.control(*view);
        control->setFocus(Qt::TabFocusReason);
        // Asks the window for its own focus widget, which is known even where the test platform
        // does not make the window active.
        ASSERT_EQ(window.focusWidget(), control);
        start.press(*control);
        drainEventLoop();
        ASSERT_EQ(backend->restores.size(), 1u);
        // The store tells of the attempt, which disables the form.
        backend->restoreInFlight = true;
        backend->publish();
        drainEventLoop();
        // Were the control still enabled, Qt would have had no cause to move the focus and the
        // rest of the row would prove nothing.
        ASSERT_FALSE(control->isEnabled());
        EXPECT_NE(window.focusWidget(), after) << "the attempt handed the keyboard on";
        // The flag and the message are set before the answer is given, so whichever the view
        // handles first, the answer or the change signal, it reads an attempt that is already
        // over.
        backend->restoreInFlight = false;
        backend->message = std::string(AppCopy::current().accountRestoreInvalidInput);
        backend->restoreAnswer.resolve(false);
        backend->publish();
        drainEventLoop();
        EXPECT_TRUE(control->isEnabled());
        EXPECT_EQ(window.focusWidget(), control);
    }
}

TEST_F(ContinuityViewTest, TheKeysRevealButtonIsAFullSizeTargetInsideTheKeysFrame)
{
    auto view = makeView();
    view->show();
    // Showing and draining lets the layouts settle, so the sizes read below are final ones.
    drainEventLoop();
    QToolButton* reveal = view->recoveryKeyRevealButton();
    QLineEdit* key = view->recoveryKeyField();
    EXPECT_GE(reveal->width(), 44);
    EXPECT_GE(reveal->height(), 44);
    // Inside the key's frame, beside the key's text and not over it.
    QWidget* frame = key->parentWidget();
    // With the same parent, the button's and the field's geometry() are both in the frame's
    // coordinates and can be compared with frame->rect() and with each other.
    EXPECT_EQ(reveal->parentWidget(), frame);
    EXPECT_TRUE(frame->rect().contains(reveal->geometry())) << frame->height();
    EXPECT_LE(key->geometry().right(), reveal->geometry().left());
    EXPECT_EQ(frame->height(), view->supportCodeField()->parentWidget()->height()) << "both fields stand alike";
}

// The key's reveal toggle is a 44 x 44 target: a click anywhere in the square, the corners included, reaches the
// toggle and switches the key between masked and plain; a click just beside it does not.
TEST_F(ContinuityViewTest, AClickAnywhereInTheKeysFortyFourPointRevealSquareToggles)
{
    auto view = makeView();
    view->show();
    drainEventLoop();
    QToolButton* reveal = view->recoveryKeyRevealButton();
    QLineEdit* key = view->recoveryKeyField();
    // The points below are worked out for exactly this size, so another size ends the test here.
    ASSERT_EQ(reveal->size(), QSize(44, 44));
    // Clicks as the window would: the point decides which widget gets the events, and that widget
    // is returned. Sending the events straight to the toggle would hide a neighbour lying over one
    // of its corners.
    const auto clickAt = [&](QPoint inReveal) {
        const QPoint inView = reveal->mapTo(view.get(), inReveal);
        QWidget* target = view->childAt(inView);
        // The cast gives both returns the type QWidget*; a bare nullptr would make the lambda's
        // deduced return types differ.
        if (!target)
            return static_cast<QWidget*>(nullptr);
        const QPointF local = target->mapFrom(view.get(), inView);
        QMouseEvent press(QEvent::MouseButtonPress, local, target->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        // The buttons argument is the state after the event, so it names the left button for the
        // press and none for the release.
        QMouseEvent release(QEvent::MouseButtonRelease, local, target->mapToGlobal(local), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(target, &press);
        QCoreApplication::sendEvent(target, &release);
        drainEventLoop();
        return target;
    };
    // Pixels count from 0, so in a 44-wide square 43 is the last column and the last row. The
    // points are the four corners and one near the middle.
    const QPoint inside[] = {{0, 0}, {43, 0}, {0, 43}, {43, 43}, {22, 22}};
    QLineEdit::EchoMode expected = key->echoMode();
    for (const QPoint& point : inside) {
        // Packs the point into one number for the failure text: (43, 0) reads 4300 and (0, 43)
        // reads 43.
        SCOPED_TRACE(point.x() * 100 + point.y());
        EXPECT_EQ(clickAt(point), reveal);
        // Each click must flip the mode once. From the masked start, the five clicks end on
        // Normal, and the click outside has to leave it so.
        expected = expected == QLineEdit::Password ? QLineEdit::Normal : QLineEdit::Password;
        EXPECT_EQ(key->echoMode(), expected);
    }
    // x = -1 is the pixel just left of the toggle, at mid height. What lies there may take the
    // click, but the key's echo mode must not change.
    EXPECT_NE(clickAt({-1, 22}), reveal) << "the square ends at its edge";
    EXPECT_EQ(key->echoMode(), expected);
}

// Text typed under one account must not be carried into the next. The fields are read right after
// publish(), so the view has to clear them within the signal.
TEST_F(ContinuityViewTest, TheFieldsEmptyWhenTheAccountChanges)
{
    auto view = makeView();
    view->show();
    typeInto(view->supportCodeField(), "KV-ACCOUNT-1");
    typeInto(view->recoveryKeyField(), "ABCD-EFGH-IJKL-MNOP");
    backend->account = "KV-FRESH-0002";
    backend->publish();
    EXPECT_EQ(view->supportCodeField()->text(), "");
    EXPECT_EQ(view->recoveryKeyField()->text(), "");
    EXPECT_FALSE(view->signInButton()->isEnabled());
}

// Walks a kit through its whole life: masked, revealed and copied, ticked as saved, confirmed,
// then replaced by a new one.
TEST_F(ContinuityViewTest, CardShowsTheMaskAndNoWidgetNamesASecret)
{
    backend->kit = sampleKit;
    auto view = makeView();
    EXPECT_EQ(view->valueText(RecoveryField::recoveryKey)->toPlainText().toStdString(), continuity::mask);
    EXPECT_FALSE(view->doneButton()->isEnabled());

    view->revealButton(RecoveryField::recoveryKey)->click();
    view->copyButton(RecoveryField::supportCode)->click();
    EXPECT_EQ(view->valueText(RecoveryField::recoveryKey)->toPlainText().toStdString(), sampleKit.recoveryKey);
    // The copy happens within the click, so the clipboard is read without a drain.
    EXPECT_EQ(clipboardText(), sampleKit.supportCode);
    EXPECT_EQ(view->copyButton(RecoveryField::supportCode)->text(), "Copied");
    // The search runs while the key is revealed and the ID has just been copied, the moment a
    // value could slip into a name, a description or a tooltip. It covers every widget under the
    // view, not just the card's rows.
    for (QWidget* widget : view->findChildren<QWidget*>()) {
        for (const QString& text : {widget->accessibleName(), widget->accessibleDescription(), widget->toolTip()}) {
            EXPECT_FALSE(text.contains(QString::fromStdString(sampleKit.recoveryKey))) << text.toStdString();
            EXPECT_FALSE(text.contains(QString::fromStdString(sampleKit.supportCode))) << text.toStdString();
        }
    }

    view->savedCheckbox()->click();
    EXPECT_TRUE(view->doneButton()->isEnabled());
    view->doneButton()->click();
    // The button is blocked and shows progress before the backend has answered, so a second click
    // cannot start another confirmation.
    EXPECT_FALSE(view->doneButton()->isEnabled());
    EXPECT_TRUE(view->doneButton()->showsProgress());
    drainEventLoop();
    // The kit is removed before the drain, so the model finds none pending when it wakes from the
    // answer.
    backend->confirmAnswer.resolve(true);
    backend->kit.reset();
    drainEventLoop();
    backend->publish();
    EXPECT_TRUE(view->recoveryCard()->isHidden());
    // No virtual time has passed, so it is the confirmation that emptied the clipboard and not the
    // copy's expiry.
    EXPECT_EQ(clipboardText(), "");
    // A kit pending later starts unticked and masked.
    backend->kit = AccountRecoveryKit{"KV-ACCOUNT-0002", "ZZZZ-YYYY-XXXX-WWWW"};
    backend->publish();
    EXPECT_FALSE(view->recoveryCard()->isHidden());
    EXPECT_FALSE(view->savedCheckbox()->isChecked());
    EXPECT_EQ(view->valueText(RecoveryField::recoveryKey)->toPlainText().toStdString(), continuity::mask);
}

// Each press of Copy is confirmed, also one while the row already says "Copied" (its name does not change then), and
// a refresh with nothing new confirms nothing.
TEST_F(ContinuityViewTest, EveryPressOfCopyIsAnnouncedOnce)
{
    backend->kit = sampleKit;
    auto view = makeView();
    view->show();
    drainEventLoop();
    std::vector<std::pair<QWidget*, QString>> heard;
    // Starts to listen only once the view is shown and drained, so anything said on opening is
    // left out.
    const Listening listening(heard);
    const QString copied = QString::fromUtf8(AppCopy::current().copiedValue.data(),
                                             static_cast<qsizetype>(AppCopy::current().copiedValue.size()));
    struct Step {
        const char* name;
        std::function<void()> act;
        int announcements;
    };
    // The order matters: the rows that copy again need the row above them to have left "Copied" on
    // the button. No virtual time is advanced between steps, so no copy expires.
    const Step steps[] = {
        {"the account ID copied", [&] { view->copyButton(RecoveryField::supportCode)->click(); }, 1},
        {"a refresh with nothing new", [&] { backend->publish(); }, 0},
        {"the account ID copied again", [&] { view->copyButton(RecoveryField::supportCode)->click(); }, 1},
        {"the key copied", [&] { view->copyButton(RecoveryField::recoveryKey)->click(); }, 1},
        {"the key copied again", [&] { view->copyButton(RecoveryField::recoveryKey)->click(); }, 1},
        {"revealed", [&] { view->revealButton(RecoveryField::recoveryKey)->click(); }, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The list is emptied before each step, so its size is that step's own count.
        heard.clear();
        step.act();
        drainEventLoop();
        ASSERT_EQ(static_cast<int>(heard.size()), step.announcements);
        for (const auto& [widget, text] : heard)
            EXPECT_EQ(text, copied);
    }
}

// A revealed value leaves only through Copy, and input methods are told not to learn what is typed.
TEST_F(ContinuityViewTest, SecretsLeaveOnlyThroughCopy)
{
    backend->kit = sampleKit;
    auto view = makeView();
    view->show();
    view->revealButton(RecoveryField::recoveryKey)->click();
    PremiumText* value = view->valueText(RecoveryField::recoveryKey);
    ASSERT_EQ(value->toPlainText().toStdString(), sampleKit.recoveryKey);
    EXPECT_EQ(value->textInteractionFlags(), Qt::NoTextInteraction);
    EXPECT_EQ(value->contextMenuPolicy(), Qt::NoContextMenu);
    // A known text on the clipboard makes an unwanted copy visible; with an empty one, copying an
    // empty selection would look the same as copying nothing.
    setClipboardText("before");
    // Ctrl+A comes before Ctrl+C, so that a widget which still obeyed the keys would have
    // something selected to copy.
    for (int key : {Qt::Key_A, Qt::Key_C}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier);
        QCoreApplication::sendEvent(value, &press);
    }
    EXPECT_EQ(value->textCursor().selectedText(), QString());
    EXPECT_EQ(clipboardText(), "before");

    const Qt::InputMethodHints sensitive = Qt::ImhSensitiveData | Qt::ImhNoPredictiveText;
    // QLineEdit rewrites these hints whenever its echo mode is set, and Normal clears both. The
    // view has to put them back after a reveal, which is why the hints are checked masked,
    // revealed and masked again.
    for (bool revealed : {false, true, false}) {
        // Clicks only if the field is not yet in the wanted mode: the first round finds it masked
        // and leaves it, the other two click once each.
        if ((view->recoveryKeyField()->echoMode() == QLineEdit::Normal) != revealed)
            view->recoveryKeyRevealButton()->click();
        ASSERT_EQ(view->recoveryKeyField()->echoMode() == QLineEdit::Normal, revealed);
        for (QLineEdit* field : {view->supportCodeField(), view->recoveryKeyField()})
            EXPECT_EQ(field->inputMethodHints() & sensitive, sensitive) << revealed;
    }
}

TEST_F(ContinuityViewTest, LeavingTheActiveWindowConcealsTheValues)
{
    backend->kit = sampleKit;
    auto view = makeView();
    view->revealButton(RecoveryField::supportCode)->click();
    // Reports the loss of the active window directly, so the test does not depend on how the
    // platform handles window activation. The value must be masked by the time the call returns.
    view->sceneActiveChanged(false);
    EXPECT_EQ(view->valueText(RecoveryField::supportCode)->toPlainText().toStdString(), continuity::mask);
}

TEST_F(ContinuityViewTest, SwitchSectionTakesTheFormsPlace)
{
    backend->switchPending = true;
    auto view = makeView();
    // The view is never shown here, so isVisible() would be false for each section. isHidden()
    // tells what the view itself has hidden.
    EXPECT_TRUE(view->signInSection()->isHidden());
    EXPECT_FALSE(view->switchSection()->isHidden());
    view->finishButton()->click();
    EXPECT_FALSE(view->finishButton()->isEnabled());
    EXPECT_TRUE(view->finishButton()->showsProgress());
    drainEventLoop();
    // Nothing is published after this, so the failed answer alone must make the view read the new
    // message and show the row.
    backend->message = "still finishing";
    backend->finishAnswer.resolve(false);
    drainEventLoop();
    EXPECT_TRUE(view->finishButton()->isEnabled());
    EXPECT_FALSE(view->statusRow()->isHidden());
    EXPECT_EQ(view->statusRow()->systemImage(), "exclamationmark.triangle.fill");
}

// The status row and the offline notice in its place are a live status: what they say is announced when it
// changes or when the row comes back, not when the screen opens or the same text is set again.
TEST_F(ContinuityViewTest, TheStatusRowAnnouncesWhatItNowSays)
{
    std::vector<std::pair<QWidget*, QString>> heard;
    const Listening listening(heard);

    backend->message = "Opened with this.";
    auto view = makeView();
    view->show();
    drainEventLoop();
    QWidget* row = view->statusRow();
    // Queried once and kept for the whole table: its Name is asked for anew at each announced step
    // and has to match what was said.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(row);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::StatusBar);
    EXPECT_TRUE(heard.empty()) << "the screen's appearance is no change";

    const QString offline = QString::fromUtf8(AppCopy::current().connectionOffline.data(),
                                              static_cast<qsizetype>(AppCopy::current().connectionOffline.size()));
    struct Step {
        const char* name;
        std::function<void()> change;
        // nullopt means that the step must stay silent.
        std::optional<QString> announced;
    };
    // Each row starts from the state the last one left. "Signed in." is still the message while
    // offline takes its place, so going online announces it again; after the row was empty, the
    // same text counts as new.
    const Step steps[] = {
        {"a new message", [&] { backend->message = "Signed in."; }, QStringLiteral("Signed in.")},
        {"the same message again", [] {}, std::nullopt},
        {"offline", [&] { backend->path = Status::unsatisfied; }, offline},
        {"online again", [&] { backend->path = Status::satisfied; }, QStringLiteral("Signed in.")},
        {"no message", [&] { backend->message = std::nullopt; }, std::nullopt},
        {"the message back", [&] { backend->message = "Signed in."; }, QStringLiteral("Signed in.")},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        heard.clear();
        step.change();
        // Also runs for the step that changes nothing, which is what shows that a plain refresh is
        // silent.
        backend->publish();
        drainEventLoop();
        if (!step.announced) {
            EXPECT_TRUE(heard.empty());
            continue;
        }
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].first, row);
        EXPECT_EQ(heard[0].second, *step.announced);
        EXPECT_EQ(accessible->text(QAccessible::Name), *step.announced);
        EXPECT_TRUE(row->isVisible());
    }
}

// The tag ends up in the picture's file name and in the failure trace.
const std::pair<AppLanguage, const char*> languages[] = {
    {AppLanguage::simplifiedChinese, "zh-Hans"}, {AppLanguage::english, "en"}, {AppLanguage::japanese, "ja"}};

// Twelve scenes in three languages give 36 pictures. The test itself checks only that each file
// exists.
TEST_F(ContinuityViewTest, ScreenshotsOfEveryStateInEveryLanguage)
{
    // before sets the backend's values while no view exists yet; after drives the finished view
    // through its model, and may answer the backend's operations.
    struct Scene {
        const char* name;
        std::function<void(FakeContinuityBackend&)> before;
        std::function<void(AccountContinuityView&, FakeContinuityBackend&)> after;
    };
    const AccountRecoveryKit longKit{"KV-7F3A-92C1-4D8E", "QX7M-4TZP-K2WR-9HNB-D5VC-L8JF-3GSY-6ERA"};
    const std::vector<Scene> scenes = {
        {"sign-in", [](auto&) {}, [](auto&, auto&) {}},
        {"sign-in-failed", [](auto&) {},
         [](auto& view, auto& b) {
             view.model().setSupportCode("KV-7");
             view.model().setRecoveryKey("short");
             view.model().submitAccountRestore();
             // Lets the attempt reach the backend and wait there, so the failure comes as the
             // answer to a running attempt. The other failure scenes do the same.
             drainEventLoop();
             b.message = std::string(AppCopy::current().accountRestoreInvalidInput);
             b.restoreAnswer.resolve(false);
             drainEventLoop();
         }},
        {"sign-in-in-flight", [](auto& b) { b.restoreInFlight = true; },
         [](auto& view, auto&) {
             // No attempt is submitted here: the backend's flag alone puts the form in flight, and
             // the texts only fill the fields.
             view.model().setSupportCode("KV-7F3A-92C1-4D8E");
             view.model().setRecoveryKey("QX7M-4TZP-K2WR-9HNB");
         }},
        {"offline", [](auto& b) { b.path = KorvelNetworkPathStatus::unsatisfied; }, [](auto&, auto&) {}},
        {"kit-masked", [&](auto& b) { b.kit = longKit; }, [](auto&, auto&) {}},
        {"kit-revealed-copied", [&](auto& b) { b.kit = longKit; },
         [&](auto& view, auto&) {
             view.model().toggleRevealedRecoveryField(RecoveryField::supportCode);
             view.model().toggleRevealedRecoveryField(RecoveryField::recoveryKey);
             view.model().copyRecoveryValue(longKit.recoveryKey, RecoveryField::recoveryKey);
             view.model().setConfirmedRecoveryKitSaved(true);
         }},
        {"kit-confirming", [&](auto& b) { b.kit = longKit; },
         [](auto& view, auto&) {
             view.model().setConfirmedRecoveryKitSaved(true);
             // The confirmation is left unanswered, so the picture shows it under way. The loop's
             // end answers it.
             view.model().confirmRecoveryKit();
         }},
        {"kit-save-failed", [&](auto& b) { b.kit = longKit; },
         [](auto& view, auto& b) {
             view.model().setConfirmedRecoveryKitSaved(true);
             view.model().confirmRecoveryKit();
             drainEventLoop();
             b.message = std::string(AppCopy::current().recoverySaveFailed);
             b.confirmAnswer.resolve(false);
             drainEventLoop();
         }},
        {"switch-pending", [](auto& b) { b.switchPending = true; }, [](auto&, auto&) {}},
        {"switch-finishing",
         [](auto& b) {
             b.switchPending = true;
             b.kit = AccountRecoveryKit{"KV-7F3A-92C1-4D8E", "QX7M-4TZP-K2WR-9HNB"};
         },
         [](auto& view, auto&) { view.model().retryAccountSwitch(); }},
        {"switch-failed", [](auto& b) { b.switchPending = true; },
         [](auto& view, auto& b) {
             view.model().retryAccountSwitch();
             drainEventLoop();
             b.message = std::string(AppCopy::current().accountRestoreFinishing);
             b.finishAnswer.resolve(false);
             drainEventLoop();
         }},
        {"restored", [](auto& b) { b.message = std::string(AppCopy::current().accountRestoreSucceeded); },
         [](auto&, auto&) {}},
    };
    for (const auto& [language, tag] : languages) {
        for (const auto& scene : scenes) {
            SCOPED_TRACE(std::string(scene.name) + " " + tag);
            // The language comes first, because the scenes take their messages from
            // AppCopy::current() when they run and the view is built with its texts.
            useLanguage(language);
            backend = std::make_shared<FakeContinuityBackend>();
            scene.before(*backend);
            auto view = makeView();
            scene.after(*view, *backend);
            // The scenes change the model and the backend directly and do not publish, so the
            // widgets are brought up to date before the picture.
            view->refresh();
            QWidget frame;
            QPalette page = frame.palette();
            page.setColor(QPalette::Window, QColor(0xF7, 0xFA, 0xF8));
            frame.setPalette(page);
            frame.setAutoFillBackground(true);
            auto* layout = new QVBoxLayout(&frame);
            layout->setContentsMargins(20, 20, 20, 20);
            view->setParent(&frame);
            layout->addWidget(view.get());
            // The stretch takes up spare height, so the view stays at the top and is not pulled
            // apart.
            layout->addStretch(1);
            // The names are put together from scene and language, for example
            // continuity-kit-masked-en, so a scene's name must be unique or its picture would
            // replace another.
            const auto path =
                renderScreenshot(frame, std::string("continuity-") + scene.name + "-" + tag, QSize(480, 0));
            EXPECT_TRUE(std::filesystem::exists(path)) << path;
            // While the view is the frame's child, both the frame and the unique_ptr would delete
            // it. The frame is destroyed first, so the view must be taken out before the round
            // ends.
            view->setParent(nullptr);
            // Scenes such as kit-confirming leave an operation waiting. Answering all three and
            // draining lets the tasks end while the view and the backend are still alive.
            for (auto* answer : {&backend->restoreAnswer, &backend->confirmAnswer, &backend->finishAnswer})
                answer->resolve(true);
            drainEventLoop();
            // The scene with the copied key leaves it on the clipboard, which the next scene must
            // not find.
            QGuiApplication::clipboard()->clear();
        }
    }
}

} // namespace
} // namespace korvel::testing
