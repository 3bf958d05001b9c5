// The screen's widgets over the store double: what input and clicks reach the model, and pictures of every
// state in each language.
#include "app/style/PremiumButton.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "app/views/support/SupportTicketView.h"
#include "tests/app/views/support/SupportViewTestSupport.h"
#include "tests/testsupport/ScreenshotHarness.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QToolButton>
#include <QWheelEvent>

namespace korvel::testing {
namespace {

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

std::vector<CustomerSupportMessage> numberedMessages(std::size_t count)
{
    std::vector<CustomerSupportMessage> messages;
    for (std::size_t i = 0; i < count; ++i)
        messages.push_back(supportMessage("m" + std::to_string(i), i % 2 ? A::support : A::customer,
                                          "Message " + std::to_string(i), 820000000 + double(i)));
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
