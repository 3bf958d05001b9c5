// The screen's widgets over the store double: what input and clicks reach the model, and pictures of every
// state in each language.
#include "app/store/SupportTextValidation.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumText.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "app/views/support/SupportMessageText.h"
#include "app/views/support/SupportTicketView.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Shapes.h"
#include "tests/app/views/support/SupportViewTestSupport.h"
#include "tests/testsupport/ScreenshotHarness.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace korvel::testing {
namespace {

using platform::FontWeight;
using platform::TextStyle;
using Status = KorvelNetworkPathStatus;
using A = CustomerSupportActor;
using S = CustomerSupportTicketStatus;

void typeInto(QWidget* edit, const QString& text)
{
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(edit, &press);
    }
}

int neededHeight(QWidget& view, int width)
{
    view.resize(width, view.height());
    view.layout()->activate();
    const int hinted = view.sizeHint().height();
    return view.layout()->hasHeightForWidth() ? std::max(hinted, view.layout()->heightForWidth(width)) : hinted;
}

class SupportTicketViewTest : public SupportViewTest {
protected:
    std::unique_ptr<SupportTicketView> makeView()
    {
        auto view = std::make_unique<SupportTicketView>(backend);
        view->resize(520, 900);
        return view;
    }

    // Shown, active and with the tickets listed.
    std::unique_ptr<SupportTicketView> activeViewWithTickets()
    {
        listTickets();
        auto view = makeView();
        view->show();
        view->activateWindow();
        drainEventLoop();
        answer(backend->refreshAnswers, true);
        return view;
    }

    // Three tickets, the first with a short conversation.
    void listTickets()
    {
        backend->tickets = {
            supportTicket("ticket-1001", "The connection drops every evening after a few minutes", S::waiting,
                          {supportMessage("m1", A::customer,
                                          "Since Monday the tunnel disconnects around 8 pm and does not come back "
                                          "until I press connect again.",
                                          820000000),
                           supportMessage("m2", A::support,
                                          "Thanks for the details. Could you send a connection snapshot the next "
                                          "time it happens?",
                                          820003600)}),
            supportTicket("ticket-1002", "Refund for the yearly plan", S::inProgress),
            supportTicket("ticket-1003", "Japan servers", S::resolved),
        };
    }
};

TEST_F(SupportTicketViewTest, InputAndClicksReachTheModel)
{
    listTickets();
    auto view = makeView();
    view->show();
    drainEventLoop();
    ASSERT_EQ(backend->refreshes, 1); // on appearance
    answer(backend->refreshAnswers, true);
    EXPECT_FALSE(view->accountSetupNotice()->isVisible());
    EXPECT_FALSE(view->sendButton()->isEnabled());

    typeInto(view->subjectField(), "Hi");
    typeInto(view->messageField(), "Help me");
    EXPECT_EQ(view->model().state().subject, "Hi");
    EXPECT_EQ(view->model().state().ticketBody, "Help me");
    EXPECT_TRUE(view->sendButton()->isEnabled());
    view->sendButton()->click();
    ASSERT_EQ(backend->creations.size(), 1u);
    EXPECT_FALSE(view->subjectField()->isEnabled());
    EXPECT_TRUE(view->sendButton()->showsProgress());
    backend->ticketMessage = std::string(copy().supportTicketOpened);
    answer(backend->creationAnswers, true);
    EXPECT_EQ(view->subjectField()->text(), "");
    EXPECT_EQ(view->messageField()->toPlainText(), "");
    EXPECT_TRUE(view->resultLabel()->isVisible());

    ASSERT_EQ(view->ticketCards().size(), 3u);
    view->ticketCards()[1]->click();
    EXPECT_EQ(backend->opens, std::vector<std::string>{"ticket-1002"});
    EXPECT_EQ(view->model().state().selectedTicketId, "ticket-1002");
    EXPECT_EQ(view->detailSubject()->text(), "Refund for the yearly plan");

    view->refreshButton()->click();
    EXPECT_EQ(backend->refreshes, 2);

    typeInto(view->replyField(), "Any news?");
    EXPECT_TRUE(view->replyButton()->isEnabled());
    view->replyButton()->click();
    ASSERT_EQ(backend->replies.size(), 1u);
    EXPECT_EQ(backend->replies[0].first, "ticket-1002");
}

// While a ticket or a reply is sent, its button's spinner stands 9 points before "Sending…", drawn in the accent
// colour rather than the label's.
TEST_F(SupportTicketViewTest, TheSendButtonsSpinnerIsInTheAccentColourNinePointsBeforeItsText)
{
    listTickets();
    auto view = makeView();
    view->resize(520, 900);
    view->show();
    drainEventLoop();
    answer(backend->refreshAnswers, true);
    const auto expectSending = [&](PremiumButton* button) {
        ASSERT_TRUE(button->showsProgress());
        EXPECT_EQ(button->text().toStdString(), std::string(copy().supportSending));
        const auto geometry = button->labelGeometry();
        ASSERT_TRUE(geometry.progress);
        EXPECT_DOUBLE_EQ(geometry.title.left() - geometry.progress->right(), 9.0);
        // The darkest point of the spinner is the accent colour, not the muted label colour beside it.
        const QImage image = button->grab().toImage();
        const qreal scale = image.devicePixelRatio();
        QColor darkest = Qt::white;
        const QRect box = QRectF(geometry.progress->topLeft() * scale, geometry.progress->size() * scale).toRect();
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.red() + pixel.green() + pixel.blue() < darkest.red() + darkest.green() + darkest.blue())
                    darkest = pixel;
            }
        EXPECT_LT(darkest.red(), 50) << darkest.name().toStdString();
        EXPECT_GT(darkest.green() - darkest.red(), 60) << darkest.name().toStdString();
    };
    typeInto(view->subjectField(), "Hi");
    typeInto(view->messageField(), "Help me");
    view->sendButton()->click();
    drainEventLoop();
    {
        SCOPED_TRACE("a new ticket");
        expectSending(view->sendButton());
    }
    answer(backend->creationAnswers, true);
    view->ticketCards()[1]->click();
    typeInto(view->replyField(), "Any news?");
    view->replyButton()->click();
    ASSERT_EQ(backend->replies.size(), 1u);
    // The store says its reply is under way.
    backend->replySubmitting = true;
    backend->publish();
    drainEventLoop();
    {
        SCOPED_TRACE("a reply");
        expectSending(view->replyButton());
    }
}

// Sent from the keyboard, a ticket leaves the focus in the composer (the button it was on is disabled while it
// sends), on the subject once it takes input again, and a reader hears the result.
TEST_F(SupportTicketViewTest, SendingKeepsTheFocusInTheComposerAndAnnouncesTheResult)
{
    std::vector<std::string> heard;
    platform::setLiveStatusObserver([&](QWidget*, const QString& text) { heard.push_back(text.toStdString()); });
    auto view = activeViewWithTickets();
    typeInto(view->subjectField(), "Hi");
    typeInto(view->messageField(), "Help me");
    view->sendButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(view->sendButton()->hasFocus());
    view->sendButton()->click();
    drainEventLoop();
    ASSERT_EQ(backend->creations.size(), 1u);
    ASSERT_FALSE(view->sendButton()->isEnabled());
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_NE(focus, view->refreshButton());
    EXPECT_TRUE(focus == view->composeSection() || view->composeSection()->isAncestorOf(focus))
        << focus->metaObject()->className() << " " << focus->objectName().toStdString();

    backend->ticketMessage = std::string(copy().supportTicketOpened);
    answer(backend->creationAnswers, true);
    drainEventLoop();
    EXPECT_EQ(QApplication::focusWidget(), view->subjectField());
    EXPECT_NE(std::find(heard.begin(), heard.end(), std::string(copy().supportTicketOpened)), heard.end());
    platform::setLiveStatusObserver({});

    // Moved on meanwhile, the person keeps the focus where they put it.
    typeInto(view->subjectField(), "Again");
    typeInto(view->messageField(), "Still broken");
    view->sendButton()->setFocus(Qt::TabFocusReason);
    view->sendButton()->click();
    drainEventLoop();
    view->refreshButton()->setFocus(Qt::TabFocusReason);
    answer(backend->creationAnswers, true);
    drainEventLoop();
    EXPECT_EQ(QApplication::focusWidget(), view->refreshButton());
}

TEST_F(SupportTicketViewTest, TabLeavesTheMessageAndReplyFieldsAndIsNoText)
{
    auto view = activeViewWithTickets();
    view->ticketCards()[0]->click();
    drainEventLoop();
    for (QTextEdit* field : {view->messageField(), view->replyField()}) {
        SCOPED_TRACE(field->objectName().toStdString());
        field->setFocus(Qt::OtherFocusReason);
        typeInto(field, "Hi");
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t"));
        QCoreApplication::sendEvent(field, &tab);
        drainEventLoop();
        EXPECT_EQ(field->toPlainText(), "Hi");
        EXPECT_FALSE(field->hasFocus()) << "Tab moved on";
    }
}

TEST_F(SupportTicketViewTest, TheSectionsFollowTheStoresState)
{
    listTickets();
    auto view = makeView();
    view->show();
    answer(backend->refreshAnswers, true);
    EXPECT_TRUE(view->ticketStrip()->isVisible());
    EXPECT_EQ(view->messageBubbles().size(), 2u);
    EXPECT_EQ(view->ticketStrip()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    backend->ticketsLoading = true;
    backend->publish();
    EXPECT_TRUE(view->loadingRow()->isVisible());
    EXPECT_FALSE(view->ticketStrip()->isVisible());
    EXPECT_FALSE(view->detailPanel()->isVisible());
    EXPECT_FALSE(view->refreshButton()->isEnabled());

    backend->ticketsLoading = false;
    backend->tickets.clear();
    backend->publish();
    EXPECT_TRUE(view->emptyText()->isVisible());

    backend->path = Status::unsatisfied;
    backend->publish();
    EXPECT_TRUE(view->offlineNotice()->isVisible());
    EXPECT_FALSE(view->refreshButton()->isEnabled());

    backend->context.reset();
    backend->publish();
    EXPECT_TRUE(view->accountSetupNotice()->isVisible());
    EXPECT_FALSE(view->composeSection()->isVisible());
    EXPECT_FALSE(view->ticketsSection()->isVisible());
    EXPECT_FALSE(view->retryAccountSetupButton()->isEnabled());
}

// Mouse users reach the later tickets with a vertical wheel; at the strip's end the turn goes to the page.
TEST_F(SupportTicketViewTest, AVerticalWheelScrollsTheTicketStrip)
{
    listTickets();
    auto view = makeView();
    view->resize(320, 900);
    view->show();
    answer(backend->refreshAnswers, true);
    drainEventLoop();
    QScrollBar* bar = view->ticketStrip()->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    QWidget* over = view->ticketCards().front();
    const auto turn = [&](int degrees) {
        const QPointF at(over->width() / 2.0, over->height() / 2.0);
        QWheelEvent wheel(at, over->mapToGlobal(at), QPoint(), QPoint(0, degrees), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(view->ticketStrip()->viewport(), &wheel);
        return wheel.isAccepted();
    };
    EXPECT_TRUE(turn(-120));
    EXPECT_GT(bar->value(), 0);
    for (int i = 0; i < 100 && bar->value() < bar->maximum(); ++i)
        turn(-120);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_FALSE(turn(-120));
    EXPECT_TRUE(turn(120));
    EXPECT_LT(bar->value(), bar->maximum());
}

std::vector<CustomerSupportMessage> numberedMessages(std::size_t count, const std::string& text = "Message ")
{
    std::vector<CustomerSupportMessage> messages;
    for (std::size_t i = 0; i < count; ++i) {
        // Named: GCC 12 at -O3 reads "m" + a temporary string as an overflow.
        const std::string number = std::to_string(i);
        messages.push_back(
            supportMessage("m" + number, i % 2 ? A::support : A::customer, text + number, 820000000 + double(i)));
    }
    return messages;
}

// A view shows the latest messages of a long thread and says so; a thread that grows keeps the bubbles
// that still show the same messages.
TEST_F(SupportTicketViewTest, ALongThreadShowsItsLatestMessagesAndKeepsTheBubblesItCan)
{
    const auto bubbleId = [](QWidget* bubble) { return bubble->objectName().toStdString(); };
    backend->tickets = {supportTicket("ticket-1", "Long", S::open, numberedMessages(3))};
    auto view = makeView();
    view->show();
    answer(backend->refreshAnswers, true);
    ASSERT_EQ(view->messageBubbles().size(), 3u);
    EXPECT_FALSE(view->findChild<QLabel*>("support-earlier-messages")->isVisible());
    const std::vector<QWidget*> before = view->messageBubbles();

    backend->tickets[0].messages = numberedMessages(4);
    backend->publish();
    view->refresh();
    ASSERT_EQ(view->messageBubbles().size(), 4u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), view->messageBubbles().begin())) << "kept, not made again";
    EXPECT_EQ(bubbleId(view->messageBubbles().back()), "support-message-m3");

    const std::size_t cap = supportticket::maximumShownMessages;
    for (const std::size_t count : {cap, cap + 1, 3000 + std::size_t{0}}) {
        SCOPED_TRACE(count);
        backend->tickets[0].messages = numberedMessages(count);
        backend->publish();
        view->refresh();
        ASSERT_EQ(view->messageBubbles().size(), std::min(count, cap));
        EXPECT_EQ(bubbleId(view->messageBubbles().front()),
                  "support-message-m" + std::to_string(count - std::min(count, cap)));
        EXPECT_EQ(bubbleId(view->messageBubbles().back()), "support-message-m" + std::to_string(count - 1));
        auto* earlier = view->findChild<QLabel*>("support-earlier-messages");
        EXPECT_EQ(earlier->isVisible(), count > cap);
        if (count > cap) {
            EXPECT_EQ(earlier->text().toStdString(), std::string(copy().supportEarlierMessagesHidden));
        }
    }
}

// Both multi-line fields stop at the message limit, so what they hold may be sent, and a huge paste never
// reaches the layout or the model whole; the note under a full message says the rest was left out.
TEST_F(SupportTicketViewTest, TheMessageAndReplyFieldsStopAtTheMessageLimit)
{
    listTickets();
    auto view = makeView();
    view->show();
    answer(backend->refreshAnswers, true);
    const int maximum = int(supportMessageMaximumLength);
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // two UTF-16 units
    struct Case {
        const char* name;
        QString before; // already in the field
        int selected;   // units at its end selected (replaced by the paste)
        QString pasted;
        QString typed;
        QString expected;
    };
    const Case cases[] = {
        {"5 MB pasted", {}, 0, QString(5 << 20, 'x'), {}, QString(maximum, 'x')},
        {"pasted over a selection",
         QString(maximum, 'a'),
         10,
         QString(20, 'b'),
         {},
         QString(maximum - 10, 'a') + QString(10, 'b')},
        {"typed at the maximum", QString(maximum, 'a'), 0, {}, "zz", QString(maximum, 'a')},
        {"typed below it", QString(maximum - 1, 'a'), 0, {}, "yz", QString(maximum - 1, 'a') + "y"},
        {"never half a pair", QString(maximum - 1, 'a'), 0, emoji + emoji, {}, QString(maximum - 1, 'a')},
    };
    for (QTextEdit* field : {view->messageField(), view->replyField()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            field->setPlainText(c.before);
            QTextCursor cursor = field->textCursor();
            cursor.movePosition(QTextCursor::End);
            cursor.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, c.selected);
            field->setTextCursor(cursor);
            if (!c.pasted.isEmpty()) {
                QApplication::clipboard()->setText(c.pasted);
                field->paste();
            }
            typeInto(field, c.typed);
            EXPECT_EQ(field->toPlainText().size(), c.expected.size());
            EXPECT_EQ(field->toPlainText(), c.expected);
        }
    }
    // What the model holds is what the field shows, and it may be sent; the note says the rest was left out,
    // and goes once there is room again.
    QApplication::clipboard()->setText(QString(5 << 20, 'x'));
    for (QTextEdit* field : {view->messageField(), view->replyField()}) {
        field->setPlainText({});
        field->paste();
    }
    EXPECT_EQ(view->model().state().ticketBody.size(), std::size_t(maximum));
    EXPECT_EQ(view->model().state().replyBody.size(), std::size_t(maximum));
    EXPECT_TRUE(normalizedSupportReply(view->model().state().replyBody));
    EXPECT_NE(view->model().replyBlock(), supportticket::ReplyBlock::invalidReply);
    auto shown = supportticket::present(view->model());
    ASSERT_TRUE(shown.compose);
    EXPECT_EQ(shown.compose->message.note, std::string(copy().supportMessageLimitReached));
    QKeyEvent backspace(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QCoreApplication::sendEvent(view->messageField(), &backspace);
    shown = supportticket::present(view->model());
    ASSERT_TRUE(shown.compose);
    EXPECT_FALSE(shown.compose->message.note) << "a message within the rule has no note";
}

// Layouts ask a text's height at several widths in one pass; a thread laid out again at a width it has seen
// measures none of its texts again.
TEST_F(SupportTicketViewTest, AThreadsTextsAreMeasuredOncePerWidth)
{
    PremiumText text("A message long enough to wrap over a few lines at the narrower widths asked here.", QFont(),
                     supportticket::ink);
    const std::uint64_t start = PremiumText::measuringLayouts();
    std::vector<int> heights;
    for (int round = 0; round < 3; ++round)
        for (int width : {80, 160, 240})
            heights.push_back(text.heightForWidth(width));
    EXPECT_EQ(PremiumText::measuringLayouts() - start, 4u) << "the ideal width and one layout per width";
    EXPECT_GT(heights[0], heights[2]);
    EXPECT_EQ(heights[0], heights[3]);
    text.setText("Another text");
    text.heightForWidth(80);
    EXPECT_EQ(PremiumText::measuringLayouts() - start, 6u) << "a new text is measured afresh";

    backend->tickets = {
        supportTicket("ticket-1", "Long", S::open, numberedMessages(supportticket::maximumShownMessages))};
    auto view = makeView();
    view->show();
    answer(backend->refreshAnswers, true);
    ASSERT_EQ(view->messageBubbles().size(), supportticket::maximumShownMessages);
    for (int width : {520, 600, 520, 600}) {
        SCOPED_TRACE(width);
        view->resize(width, 900);
        neededHeight(*view, width);
        drainEventLoop();
    }
    const std::uint64_t settled = SupportMessageText::measuringLayouts();
    for (int width : {520, 600, 520, 600}) {
        view->resize(width, 900);
        neededHeight(*view, width);
        drainEventLoop();
    }
    EXPECT_EQ(SupportMessageText::measuringLayouts(), settled);
}

// A width at or beyond a text's ideal one breaks no line the unwrapped layout did not: its height is known without
// a layout, however often and however wide a layout asks (sizing a page from the size hints of texts as long as a
// message may be asks such widths).
TEST_F(SupportTicketViewTest, AWidthBeyondATextsIdealOneLaysNothingOut)
{
    std::string longest;
    while (longest.size() + 80 < supportMessageMaximumLength)
        longest += "The tunnel dropped again after a few minutes on the evening network, and came back. ";
    for (const std::string& text : {std::string("A line of a message."), longest}) {
        SCOPED_TRACE(text.size());
        SupportMessageText message(text, premiumFont(TextStyle::subheadline), supportticket::ink);
        const QSize hint = message.sizeHint();
        const std::uint64_t start = SupportMessageText::measuringLayouts();
        for (int width : {hint.width(), hint.width() + 1, hint.width() + 447, 1 << 20})
            EXPECT_EQ(message.heightForWidth(width), hint.height()) << width;
        EXPECT_EQ(SupportMessageText::measuringLayouts(), start);
        EXPECT_GT(message.heightForWidth(hint.width() / 3), hint.height()) << "a narrower width wraps";
        EXPECT_EQ(SupportMessageText::measuringLayouts(), start + 1);
    }
}

// Opening a thread measures each text unwrapped (which also gives its height at its ideal width), at the width
// the page gives it and at most at one more width a layout asks while sizing the page, never at a width no
// layout gives it (a text's default width, or the thread's own while it was hidden), whether the thread arrives
// in a showing page or in one shown afterwards.
TEST_F(SupportTicketViewTest, OpeningAThreadMeasuresEachTextOnlyAtTheWidthsTheLayoutsGive)
{
    const std::size_t count = supportticket::maximumShownMessages;
    for (const bool showing : {true, false}) {
        SCOPED_TRACE(showing ? "arrives in a showing page" : "shown afterwards");
        TearDown();
        SetUp();
        // Texts wider unwrapped than a bubble's header, so a bubble's ideal width is its text's.
        backend->tickets = {supportTicket(
            "ticket-1", "Long", S::open,
            numberedMessages(count, "The tunnel dropped again after a few minutes on the evening network, message "))};
        const std::uint64_t start = SupportMessageText::measuringLayouts();
        auto view = makeView();
        if (showing) {
            view->show();
            answer(backend->refreshAnswers, true);
        } else {
            view->model().selectTicket(backend->tickets[0]);
            ASSERT_EQ(view->messageBubbles().size(), count);
            view->show();
        }
        drainEventLoop();
        ASSERT_EQ(view->messageBubbles().size(), count);
        EXPECT_EQ(view->messageBubbles().back()->findChild<SupportMessageText*>()->width(), 520 - 24);
        EXPECT_LE(SupportMessageText::measuringLayouts() - start, 3 * count);
    }
}

// A page that a scroll area is given before the area has a size of its own is asked its height at the area's default
// width, with and without its scroll bar: no text is laid out for those widths, and once the area is sized and shown
// each text is measured at the width it gets.
TEST_F(SupportTicketViewTest, APageGivenToAScrollAreaWithoutASizeMeasuresItsTextsOnlyOnceSized)
{
    // Texts as long as a person may write: wider unwrapped than any of those widths.
    std::string longest;
    while (longest.size() + 100 < supportMessageMaximumLength)
        longest += "The tunnel dropped again after a few minutes on the evening network, and came back. ";
    const std::size_t count = 20;
    backend->tickets = {supportTicket("ticket-1", "Long", S::open, numberedMessages(count, longest))};
    const std::uint64_t start = SupportMessageText::measuringLayouts();
    auto* view = new SupportTicketView(backend);
    view->model().selectTicket(backend->tickets[0]);
    ASSERT_EQ(view->messageBubbles().size(), count);
    QScrollArea area;
    area.setWidgetResizable(true);
    area.setFrameShape(QFrame::NoFrame);
    area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area.setWidget(view);
    // At most the unwrapped layout of each text, which every measure starts from.
    EXPECT_LE(SupportMessageText::measuringLayouts() - start, count);

    area.setAttribute(Qt::WA_DontShowOnScreen);
    area.resize(520, 900);
    area.show();
    drainEventLoop();
    const int width = view->messageBubbles().back()->findChild<SupportMessageText*>()->width();
    EXPECT_EQ(width, area.viewport()->width() - 24);
    EXPECT_LE(SupportMessageText::measuringLayouts() - start, 2 * count);
}

// Texts as long as a person may write, in paragraphs of differing lengths (blank lines and CJK among them), so
// a guess from their length is off by some lines.
std::string longestMessage(std::size_t i)
{
    const std::string words = "The tunnel dropped again after a few minutes on the evening network, and came back. ";
    const std::string cjk = "連接在晚上經常中斷，重新連接後才恢復。接続が毎晩切れます。";
    std::string text;
    for (std::size_t paragraph = 0; text.size() + 400 < supportMessageMaximumLength; ++paragraph) {
        for (std::size_t n = 0; n < 1 + (i + paragraph) % 4; ++n)
            text += (paragraph + n) % 3 ? words : cjk;
        text += paragraph % 2 ? "\n\n" : "\n";
    }
    return text;
}

// An estimating text shapes nothing to answer a width it was not laid out at; laid out at its width, it answers
// the height a text that never guessed answers there, and says whether that replaced a different guess.
TEST_F(SupportTicketViewTest, AnEstimatingTextIsLaidOutOnlyAtTheWidthItIsShownAt)
{
    const QFont font = premiumFont(TextStyle::subheadline);
    const std::string texts[] = {"", "Hi", "First paragraph.\n\nThird line after a blank one.", longestMessage(0),
                                 std::string(1300, 'x'), "連接在晚上經常中斷，重新連接後才恢復。接続が毎晩切れます。",
                                 // No spaces: a line may break between any two of these.
                                 [] {
                                     std::string text;
                                     for (int i = 0; i < 20; ++i)
                                         text += "接続が毎晩切れます";
                                     return text;
                                 }()};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        SupportMessageText exact(text, font, supportticket::ink);
        SupportMessageText guessing(text, font, supportticket::ink);
        guessing.setEstimatingHeights(true);
        const std::uint64_t start = SupportMessageText::measuringLayouts();
        const int wide = guessing.heightForWidth(480);
        const int narrow = guessing.heightForWidth(120);
        EXPECT_GE(narrow, wide);
        EXPECT_EQ(guessing.sizeHint().width() == 0, text.empty());
        EXPECT_EQ(SupportMessageText::measuringLayouts(), start) << "a guess shaped the text";
        // A guess good enough that replacing it seldom moves much: within half to twice the real height.
        const int real = exact.heightForWidth(120);
        EXPECT_LE(narrow, 2 * real);
        EXPECT_GE(2 * narrow, real);

        guessing.resize(120, narrow);
        EXPECT_TRUE(guessing.heightIsEstimated());
        const std::uint64_t laidOut = SupportMessageText::measuringLayouts();
        EXPECT_EQ(guessing.layOutAtShownWidth(), narrow != real);
        EXPECT_EQ(SupportMessageText::measuringLayouts(), laidOut + 1);
        EXPECT_FALSE(guessing.heightIsEstimated());
        EXPECT_EQ(guessing.heightForWidth(120), real);
        EXPECT_FALSE(guessing.layOutAtShownWidth()) << "laid out twice at one width";
        EXPECT_EQ(SupportMessageText::measuringLayouts(), laidOut + 1);
    }
}

// The thread as the application shows it, in a 520 by 900 scroll area: given the ticket once shown, or given to
// the area before it was sized.
class ScrolledThreadTest : public SupportTicketViewTest {
protected:
    static constexpr std::size_t count = 40;

    void open(bool selectedFirst)
    {
        std::vector<CustomerSupportMessage> messages;
        for (std::size_t i = 0; i < count; ++i)
            messages.push_back(supportMessage(std::string("m").append(std::to_string(i)),
                                              i % 2 ? A::support : A::customer, longestMessage(i),
                                              820000000 + double(i)));
        backend->tickets = {supportTicket("ticket-1", "Long", S::open, std::move(messages))};
        start = SupportMessageText::measuringLayouts();
        view = new SupportTicketView(backend);
        if (selectedFirst)
            view->model().selectTicket(backend->tickets[0]);
        area = std::make_unique<QScrollArea>();
        area->setWidgetResizable(true);
        area->setFrameShape(QFrame::NoFrame);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area->setWidget(view);
        area->setAttribute(Qt::WA_DontShowOnScreen);
        area->resize(520, 900);
        area->show();
        if (!selectedFirst)
            view->model().selectTicket(backend->tickets[0]);
        drainEventLoop();
        ASSERT_EQ(view->messageBubbles().size(), count);
    }

    SupportMessageText* text(std::size_t i) const
    {
        return view->messageBubbles()[i]->findChild<SupportMessageText*>();
    }
    int topInView(std::size_t i) const { return view->messageBubbles()[i]->mapTo(area->viewport(), QPoint(0, 0)).y(); }
    bool inView(std::size_t i) const
    {
        const int top = topInView(i);
        return top < area->viewport()->height() && top + view->messageBubbles()[i]->height() > 0;
    }
    // Shown at the height a text that never guessed has at its width.
    void expectLaidOutInView() const
    {
        int shown = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!inView(i))
                continue;
            SCOPED_TRACE(i);
            ++shown;
            EXPECT_FALSE(text(i)->heightIsEstimated());
            SupportMessageText exact(text(i)->text().toStdString(), text(i)->font(), supportticket::ink);
            EXPECT_EQ(text(i)->height(), exact.heightForWidth(text(i)->width()));
        }
        EXPECT_GT(shown, 0);
    }

    std::uint64_t start = 0;
    SupportTicketView* view = nullptr;
    std::unique_ptr<QScrollArea> area;
};

TEST_F(ScrolledThreadTest, OpeningLaysOutOnlyTheTextsNearTheView)
{
    for (const bool selectedFirst : {false, true}) {
        SCOPED_TRACE(selectedFirst ? "given before the area was sized" : "given once shown");
        TearDown();
        SetUp();
        open(selectedFirst);
        expectLaidOutInView();
        std::size_t guessed = 0;
        for (std::size_t i = 0; i < count; ++i)
            guessed += text(i)->heightIsEstimated();
        // Each text is some 1,000 px tall here: a handful are near a 900 px view.
        EXPECT_GE(guessed, count - 8);
        const std::uint64_t made = SupportMessageText::measuringLayouts() - start;
        // Given before sizing, each text was also laid out unwrapped once (see above).
        EXPECT_LE(made, (selectedFirst ? count : 0) + 2 * (count - guessed));
        // What the view draws was laid out before: drawing it lays out nothing more.
        const std::uint64_t before = SupportMessageText::measuringLayouts();
        area->viewport()->grab();
        EXPECT_EQ(SupportMessageText::measuringLayouts(), before);
    }
}

// Scrolling lays out the texts that come near the view before they are drawn, and the message at the view's top
// stays where the scroll put it while the guesses around it are replaced; a view sent to the end stays there.
TEST_F(ScrolledThreadTest, ScrollingLaysOutWhatComesIntoViewWithoutMovingWhatIsShown)
{
    open(false);
    QScrollBar* bar = area->verticalScrollBar();
    const auto firstInView = [this] {
        std::size_t i = 0;
        while (i + 1 < count && !inView(i))
            ++i;
        return i;
    };
    // Where the scroll put the message at the view's top, and whether it is still there once the view settles.
    const auto scrollKeeps = [&](const std::function<void()>& scroll) {
        scroll();
        const std::size_t top = firstInView();
        const int offset = topInView(top);
        drainEventLoop();
        EXPECT_EQ(topInView(top), offset) << "what was shown moved";
        expectLaidOutInView();
    };

    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    drainEventLoop();
    EXPECT_EQ(bar->value(), bar->maximum()) << "the end moved away";
    EXPECT_TRUE(inView(count - 1));
    expectLaidOutInView();

    const std::size_t middle = count / 2;
    ASSERT_TRUE(text(middle)->heightIsEstimated());
    std::vector<int> heightsBefore;
    for (QWidget* bubble : view->messageBubbles())
        heightsBefore.push_back(bubble->height());
    // The view's top 37 px into the middle message.
    scrollKeeps([&] { bar->setValue(bar->value() + topInView(middle) + 37); });
    EXPECT_EQ(topInView(middle), -37);
    int changedAbove = 0;
    for (std::size_t i = 0; i < middle; ++i)
        changedAbove += view->messageBubbles()[i]->height() != heightsBefore[i];
    ASSERT_GT(changedAbove, 0) << "no guess above was replaced: nothing could have moved";

    // Page by page, as the keyboard does, through the texts not laid out yet.
    for (int page = 0; page < 100 && bar->value() < bar->maximum(); ++page)
        scrollKeeps([&] { bar->triggerAction(QAbstractSlider::SliderPageStepAdd); });
    EXPECT_TRUE(inView(count - 1));
}

// The scrolled thread as the application shows it, halfway down, in each language: nothing drawn is cut off or
// overlaps once the guesses near the view are replaced.
TEST_F(ScrolledThreadTest, AScrolledThreadHalfwayDownInEachLanguage)
{
    for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}) {
        SCOPED_TRACE(std::string(rawValue(language)));
        TearDown();
        SetUp();
        useLanguage(language);
        open(false);
        QScrollBar* bar = area->verticalScrollBar();
        bar->setValue(bar->value() + topInView(count / 2) - 200);
        drainEventLoop();
        expectLaidOutInView();
        renderScreenshot(*area, "support-ticket-scrolled-thread-" + std::string(rawValue(language)), area->size());
        EXPECT_TRUE(inView(count / 2));
    }
}

// A message's text is drawn without an editor, yet measures and looks exactly as the selectable text it stands
// for, at every width a layout may give it.
TEST_F(SupportTicketViewTest, AMessagesTextMeasuresAndDrawsAsTheSelectableTextItStandsFor)
{
    const QFont font = premiumFont(TextStyle::subheadline);
    const std::string texts[] = {
        "Hi",
        "Since Monday the tunnel disconnects around 8 pm and does not come back until I press connect again.",
        "First paragraph.\n\nThird line after a blank one,\n  indented, with a tab\there.",
        "連接在晚上經常中斷，重新連接後才恢復。接続が毎晩切れます。",
        "ReferenceWithoutSpaces-0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz",
        "",
    };
    for (const std::string& text : texts) {
        // The last is the ideal width, whose height the unwrapped layout gives.
        for (int width : {60, 211, 467, 0}) {
            SCOPED_TRACE(text + " at " + std::to_string(width));
            PremiumText editor(text, font, supportticket::ink);
            editor.setSelectable(true);
            SupportMessageText light(text, font, supportticket::ink);
            EXPECT_EQ(light.sizeHint().width(), editor.sizeHint().width());
            if (width == 0)
                width = std::max(1, editor.sizeHint().width());
            EXPECT_EQ(light.minimumSizeHint(), editor.minimumSizeHint());
            EXPECT_EQ(light.sizePolicy(), editor.sizePolicy());
            const int height = editor.heightForWidth(width);
            ASSERT_EQ(light.heightForWidth(width), height);
            const auto picture = [&](QWidget& widget) {
                widget.setAttribute(Qt::WA_DontShowOnScreen);
                widget.resize(width, std::max(height, 1));
                widget.show();
                drainEventLoop();
                QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
                image.fill(Qt::transparent);
                widget.render(&image, {}, {}, QWidget::DrawChildren);
                return image;
            };
            const QImage expected = picture(editor);
            const QImage drawn = picture(light);
            EXPECT_TRUE(drawn == expected) << "the pixels differ";
            EXPECT_EQ(light.editor(), nullptr);
        }
    }
}

// A press on a message's text hands it to a selectable editor at once: dragging selects, Ctrl+C copies, a double
// click takes a word, and the context menu's event reaches the editor. The texts nobody touched make none, and
// assistive technologies read each text as it is.
TEST_F(SupportTicketViewTest, AMessagesTextIsSelectedAndCopiedThroughTheEditorAPressMakes)
{
    listTickets();
    auto view = makeView();
    view->show();
    view->activateWindow();
    answer(backend->refreshAnswers, true);
    drainEventLoop();
    ASSERT_EQ(view->messageBubbles().size(), 2u);
    const auto texts = [&] {
        std::vector<SupportMessageText*> found;
        for (QWidget* bubble : view->messageBubbles())
            found.push_back(bubble->findChild<SupportMessageText*>());
        return found;
    };
    SupportMessageText* first = texts()[0];
    SupportMessageText* second = texts()[1];
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(view->messageBubbles()[0]->findChildren<QTextEdit*>().isEmpty()) << "an editor made up front";
    const QString body = QStringLiteral(
        "Since Monday the tunnel disconnects around 8 pm and does not come back until I press connect again.");
    ASSERT_EQ(first->text(), body);
    QAccessibleInterface* readable = QAccessible::queryAccessibleInterface(first);
    ASSERT_NE(readable, nullptr);
    EXPECT_EQ(readable->role(), QAccessible::StaticText);
    EXPECT_EQ(readable->text(QAccessible::Name), body);
    EXPECT_EQ(readable->text(QAccessible::Value), body);

    const auto mouse = [](QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButtons held) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, target->mapToGlobal(at), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &event);
    };
    const QFontMetrics metrics(first->font());
    // From the text's start to the end of "Since Monday".
    const QPoint from(1, metrics.height() / 2);
    const QPoint to(metrics.horizontalAdvance(QStringLiteral("Since Monday")) + 1, metrics.height() / 2);
    mouse(first, QEvent::MouseButtonPress, from, Qt::LeftButton);
    ASSERT_NE(first->editor(), nullptr);
    mouse(first, QEvent::MouseMove, to, Qt::LeftButton);
    mouse(first, QEvent::MouseButtonRelease, to, Qt::NoButton);
    EXPECT_EQ(first->editor()->textCursor().selectedText(), QStringLiteral("Since Monday"));
    EXPECT_EQ(first->editor()->geometry(), first->rect());
    EXPECT_TRUE(first->editor()->hasFocus());
    EXPECT_EQ(first->editor()->toPlainText(), body);
    QApplication::clipboard()->clear();
    QKeyEvent copyKey(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
    QCoreApplication::sendEvent(first->editor(), &copyKey);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Since Monday"));
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    QCoreApplication::sendEvent(first->editor(), &typed);
    EXPECT_EQ(first->editor()->toPlainText(), body) << "the text took a keystroke";
    EXPECT_EQ(second->editor(), nullptr);

    // A double click on the second text, which has no editor yet, takes the word under it.
    const QPoint word(metrics.horizontalAdvance(QStringLiteral("Tha")), metrics.height() / 2);
    mouse(second, QEvent::MouseButtonPress, word, Qt::LeftButton);
    mouse(second, QEvent::MouseButtonRelease, word, Qt::NoButton);
    ASSERT_NE(second->editor(), nullptr);
    QMouseEvent twice(QEvent::MouseButtonDblClick, word, second->mapToGlobal(word), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(second->editor()->viewport(), &twice);
    EXPECT_EQ(second->editor()->textCursor().selectedText(), QStringLiteral("Thanks"));

    // A bubble made again for a new message has no editor until it is pressed.
    backend->tickets[0].messages.push_back(supportMessage("m3", A::customer, "Still happening.", 820007200));
    backend->publish();
    drainEventLoop();
    ASSERT_EQ(view->messageBubbles().size(), 3u);
    EXPECT_EQ(texts()[2]->editor(), nullptr);
    EXPECT_TRUE(view->messageBubbles()[2]->findChildren<QTextEdit*>().isEmpty());
}

// A bubble draws its header itself, as the two labels in a row it replaces drew them.
TEST_F(SupportTicketViewTest, ABubblesHeaderLooksAsItsLabelsDid)
{
    listTickets();
    backend->tickets[0].messages.push_back(supportMessage("m3", A::customer, "One word", 820007200 + 59));
    auto view = makeView();
    view->show();
    answer(backend->refreshAnswers, true);
    drainEventLoop();
    const auto shown = supportticket::present(view->model());
    ASSERT_TRUE(shown.tickets && shown.tickets->detail);
    const auto& messages = shown.tickets->detail->messages;
    ASSERT_EQ(view->messageBubbles().size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(messages[i].id);
        QWidget* bubble = view->messageBubbles()[i];
        // The bubble as a row of two labels over the same text, in the same padding and spacing.
        QWidget reference;
        reference.setAttribute(Qt::WA_DontShowOnScreen);
        auto* column = new QVBoxLayout(&reference);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(5);
        auto* header = new QHBoxLayout;
        header->setSpacing(8);
        header->addWidget(premiumLabel(messages[i].author, premiumFont(TextStyle::caption, FontWeight::bold),
                                       supportticket::ink, &reference, false));
        header->addStretch(1);
        header->addWidget(premiumLabel(messages[i].timestamp, premiumFont(TextStyle::caption2), supportticket::muted,
                                       &reference, false));
        column->addLayout(header);
        column->addWidget(new SupportMessageText(messages[i].body, premiumFont(TextStyle::subheadline),
                                                 supportticket::ink, &reference));
        EXPECT_EQ(bubble->sizeHint(), reference.sizeHint());
        EXPECT_EQ(bubble->minimumSizeHint(), reference.minimumSizeHint());
        EXPECT_EQ(bubble->heightForWidth(bubble->width()), reference.heightForWidth(bubble->width()));
        reference.resize(bubble->size());
        reference.show();
        drainEventLoop();
        const auto picture = [](QWidget& widget) {
            QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            widget.render(&image, {}, {}, QWidget::DrawChildren);
            return image;
        };
        // The reference has no fill: the bubble's is painted behind it.
        QImage expected(bubble->size(), QImage::Format_ARGB32_Premultiplied);
        expected.fill(Qt::white);
        {
            QPainter painter(&expected);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.fillPath(platform::continuousRoundedRect(QRectF(bubble->rect()), 12), messages[i].fill.qColor());
        }
        {
            QPainter painter(&expected);
            reference.render(&painter, {}, {}, QWidget::DrawChildren);
        }
        EXPECT_TRUE(picture(*bubble) == expected) << "the pixels differ";
    }
}

// One picture per state and language, for people to look at.
TEST_F(SupportTicketViewTest, ScreenshotsOfEveryStateInEachLanguage)
{
    struct State {
        const char* name;
        std::function<void(SupportTicketView&)> setUp;
    };
    const std::vector<State> states{
        {"empty", [this](SupportTicketView&) { answer(backend->refreshAnswers, true); }},
        {"loading",
         [this](SupportTicketView&) {
             listTickets();
             backend->ticketsLoading = true;
             backend->publish();
         }},
        {"list",
         [this](SupportTicketView& view) {
             listTickets();
             backend->publish();
             answer(backend->refreshAnswers, true);
             view.model().selectTicket(backend->tickets[1]);
         }},
        {"thread",
         [this](SupportTicketView& view) {
             listTickets();
             backend->publish();
             answer(backend->refreshAnswers, true);
             view.model().setReplyBody("It happened again tonight at 8:05 pm.");
             backend->threadMessage = std::string(copy().supportReplySent);
             backend->publish();
         }},
        {"sending",
         [this](SupportTicketView& view) {
             answer(backend->refreshAnswers, true);
             view.model().setSubject("Cannot connect from the hotel Wi-Fi");
             view.model().setTicketBody("The app stays on connecting and then shows an error.");
             view.model().submitTicket();
         }},
        {"failed",
         [this](SupportTicketView& view) {
             listTickets();
             backend->publish();
             backend->threadMessage = std::string(copy().supportLoadIssue);
             answer(backend->refreshAnswers, false);
             view.model().setSubject("Cannot connect from the hotel Wi-Fi");
             view.model().setTicketBody("The app stays on connecting and then shows an error.");
             view.model().submitTicket();
             backend->ticketMessage = std::string(copy().supportIssue);
             answer(backend->creationAnswers, false);
         }},
        {"invalid",
         [this](SupportTicketView& view) {
             answer(backend->refreshAnswers, true);
             view.model().setSubject("x");
             view.model().setTicketBody(" ");
         }},
        {"offline",
         [this](SupportTicketView& view) {
             answer(backend->refreshAnswers, true);
             backend->path = Status::unsatisfied;
             view.model().setSubject("Cannot connect");
             view.model().setTicketBody("Nothing loads.");
         }},
        {"long-thread",
         [this](SupportTicketView&) {
             backend->tickets = {supportTicket("ticket-1", "The connection drops every evening", S::waiting,
                                               numberedMessages(supportticket::maximumShownMessages + 5))};
             backend->publish();
             answer(backend->refreshAnswers, true);
         }},
        {"account-setup",
         [this](SupportTicketView&) {
             backend->account.reset();
             backend->context.reset();
             backend->publish();
         }},
    };
    for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}) {
        for (const auto& state : states) {
            SCOPED_TRACE(std::string(state.name) + " " + std::string(rawValue(language)));
            TearDown();
            SetUp();
            useLanguage(language);
            auto view = makeView();
            view->show();
            drainEventLoop();
            state.setUp(*view);
            view->refresh();
            const std::string name =
                std::string("support-ticket-") + state.name + "-" + std::string(rawValue(language));
            const bool tall = std::string_view(state.name) == "long-thread";
            renderScreenshot(*view, name, QSize(520, tall ? 1200 : neededHeight(*view, 520)));
            // A narrow column: long texts wrap instead of being cut off.
            renderScreenshot(*view, name + "-narrow", QSize(320, neededHeight(*view, 320)));
        }
    }
}

} // namespace
} // namespace korvel::testing
