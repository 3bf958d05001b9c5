// What the screen shows, decided without painting: which sections, the notes, labels and captions, the tickets
// body, the cards and the thread, in each language.
#include "app/views/support/SupportTicketPresentation.h"
#include "tests/app/views/support/SupportViewTestSupport.h"

namespace korvel::testing {
namespace {

using Status = KorvelNetworkPathStatus;
using supportticket::present;
using supportticket::TicketsBody;
namespace st = supportticket;

// Each test sets the store double `backend` up in some state, asks `present(*model)` what the
// screen would show and compares the parts of the returned value; no widget takes part. Most tests
// change fields of `backend` and call `present` again without `publish()`, so the presentation has
// to read the double's state at the time of the call. The model adds what the store does not hold:
// the typed text, the chosen ticket and whether the last answer was a failure.
class SupportPresentationTest : public SupportViewTest {};

TEST_F(SupportPresentationTest, StatusTitlesInEachLanguage)
{
    using S = CustomerSupportTicketStatus;
    struct Case {
        AppLanguage language;
        S status;
        const char* title;
    };
    // The titles are spelled out instead of being read from the copy, so two statuses swapped in
    // the mapping, or a text put under the wrong language, fails here.
    const std::vector<Case> cases{
        {AppLanguage::simplifiedChinese, S::open, "待处理"},
        {AppLanguage::simplifiedChinese, S::inProgress, "处理中"},
        {AppLanguage::simplifiedChinese, S::waiting, "等待你的回复"},
        {AppLanguage::simplifiedChinese, S::resolved, "已解决"},
        {AppLanguage::english, S::open, "Open"},
        {AppLanguage::english, S::inProgress, "In progress"},
        {AppLanguage::english, S::waiting, "Waiting for you"},
        {AppLanguage::english, S::resolved, "Resolved"},
        {AppLanguage::japanese, S::open, "受付済み"},
        {AppLanguage::japanese, S::inProgress, "対応中"},
        {AppLanguage::japanese, S::waiting, "返信待ち"},
        {AppLanguage::japanese, S::resolved, "解決済み"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(st::statusTitle(AppCopy::forLanguage(c.language), c.status), c.title);
    }
}

TEST_F(SupportPresentationTest, WithoutAReadyAccountOnlyTheNoticeShows)
{
    // Three ways of not being ready: no context at all, a context without its last two values, and
    // one where both are empty strings. An empty value thus counts like a missing one.
    const std::vector<std::optional<AccountAccessContext>> notReady{
        std::nullopt,
        AccountAccessContext{"a", "d", std::nullopt, std::nullopt},
        AccountAccessContext{"a", "d", std::string(), std::string()},
    };
    makeModel();
    for (const auto& context : notReady) {
        backend->context = context;
        const auto p = present(*model);
        // An assertion that stops the test, because the lines below dereference the notice.
        ASSERT_TRUE(p.notice);
        EXPECT_FALSE(p.compose);
        EXPECT_FALSE(p.tickets);
        EXPECT_EQ(p.notice->text, copy().supportAccountRequired);
        EXPECT_EQ(p.notice->retryTitle, copy().setupRetryAction);
        EXPECT_TRUE(p.notice->retryEnabled());
    }
    // The network and a running bootstrap disable the retry but keep the notice.
    backend->bootstrapping = true;
    // The loop leaves its last context, the one with empty strings, in the double, so the notice
    // is still there to dereference.
    EXPECT_FALSE(present(*model).notice->retryEnabled());
    // Put back first, so that the next check fails the retry for the network alone.
    backend->bootstrapping = false;
    backend->path = Status::unsatisfied;
    EXPECT_FALSE(present(*model).notice->retryEnabled());

    // Differs from the last unready context in its third value only: "s" instead of an empty
    // string, with the fourth still empty. That one value brings the sections back, and it does so
    // while the path is still unsatisfied, so being offline hides neither section.
    backend->context = AccountAccessContext{"a", "d", "s", std::string()};
    const auto p = present(*model);
    EXPECT_FALSE(p.notice);
    EXPECT_TRUE(p.compose);
    EXPECT_TRUE(p.tickets);
}

TEST_F(SupportPresentationTest, ComposeNotesAndPlaceholdersFollowTheTypedText)
{
    struct Case {
        const char* name;
        std::string subject;
        std::string message;
        bool subjectPlaceholder;
        bool subjectNote;
        bool messagePlaceholder;
        bool messageNote;
    };
    // The placeholder goes by whether anything was typed, the note by whether what was typed is
    // acceptable. One blank therefore hides the subject's placeholder and brings its note, while
    // an empty field has a placeholder and no note. For lengths, a subject of 120 passes and 121
    // does not; a message of 2 ("ok") passes, 1 and 4001 do not.
    const std::vector<Case> cases{
        {"empty", "", "", true, false, true, false},
        {"one blank", " ", "", false, true, true, false},
        {"bounds", std::string(120, 's'), "ok", false, false, false, false},
        {"over bounds", std::string(121, 's'), std::string(4001, 'm'), false, true, false, true},
        {"one unit", "s", "m", false, true, false, true},
    };
    makeModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One model serves all rows, so each row sets both fields and nothing is left over from
        // the row before.
        model->setSubject(c.subject);
        model->setTicketBody(c.message);
        // Copied out, not bound to a reference: `present` returns a temporary, and a reference
        // into it would dangle after this line. The dereference needs a ready account, which the
        // fixture's starting context has to provide.
        const auto compose = *present(*model).compose;
        EXPECT_EQ(compose.subject.placeholderVisible, c.subjectPlaceholder);
        EXPECT_EQ(compose.subject.note.has_value(), c.subjectNote);
        EXPECT_EQ(compose.message.placeholderVisible, c.messagePlaceholder);
        EXPECT_EQ(compose.message.note.has_value(), c.messageNote);
        // Checked in every row because the name and the hints must stay the same whether a
        // placeholder, a note or neither is showing.
        EXPECT_EQ(compose.subject.accessibleName, copy().subjectPlaceholder);
        EXPECT_EQ(compose.subject.accessibleHint, copy().supportSubjectRequirement);
        EXPECT_EQ(compose.message.accessibleHint, copy().supportMessageRequirement);
    }
}

TEST_F(SupportPresentationTest, SendLabelOfflineNoticeAndResult)
{
    makeModel();
    model->setSubject("Hello");
    model->setTicketBody("World");
    auto compose = *present(*model).compose;
    EXPECT_EQ(compose.heading, copy().sendTicket);
    // The parentheses around the braced value are needed: without them the preprocessor would take
    // its comma as the start of another macro argument.
    EXPECT_EQ(compose.sendLabel, (st::SubmitLabel{false, std::string(copy().sendTicket)}));
    EXPECT_TRUE(compose.sendEnabled());
    EXPECT_FALSE(compose.offlineNotice);
    EXPECT_FALSE(compose.result);

    // The store sends a ticket started elsewhere: sending, fields and button disabled.
    backend->ticketSubmitting = true;
    compose = *present(*model).compose;
    EXPECT_EQ(compose.sendLabel, (st::SubmitLabel{true, std::string(copy().supportSending)}));
    EXPECT_FALSE(compose.subject.enabled);
    EXPECT_FALSE(compose.message.enabled);
    EXPECT_FALSE(compose.sendEnabled());
    backend->ticketSubmitting = false;

    // A failure: "Try again" and the caption in the failure style; sending wins over the failed title.
    model->submitTicket();
    // The store's words are set before the answer is delivered, so text and outcome are both in
    // place when the result is presented.
    backend->ticketMessage = std::string(copy().supportIssue);
    answer(backend->creationAnswers, false);
    compose = *present(*model).compose;
    EXPECT_EQ(compose.sendLabel.title, copy().retryAction);
    // The row is compared with what `feedbackRow` builds, then its symbol and colour are checked
    // by value, since a mistake inside `feedbackRow` would be the same on both sides of this
    // comparison.
    EXPECT_EQ(compose.result, st::feedbackRow(std::string(copy().supportIssue), true));
    EXPECT_EQ(compose.result->symbol, "exclamationmark.triangle.fill");
    EXPECT_EQ(compose.result->color, st::alert);
    // The model still remembers the failure here, so the title would be "Try again" if the sending
    // flag did not come first.
    backend->ticketSubmitting = true;
    EXPECT_EQ(present(*model).compose->sendLabel.title, copy().supportSending);
    backend->ticketSubmitting = false;

    // Offline: the notice, a disabled button, fields still editable.
    backend->path = Status::requiresConnection;
    // `requiresConnection` counts as offline, whereas `unknown` further down does not: a path that
    // is not known yet brings no notice.
    compose = *present(*model).compose;
    EXPECT_EQ(compose.offlineNotice, std::string(copy().connectionOffline));
    EXPECT_FALSE(compose.sendEnabled());
    EXPECT_TRUE(compose.subject.enabled);
    backend->path = Status::unknown;
    EXPECT_FALSE(present(*model).compose->offlineNotice);

    // A success shows the store's text in the success style.
    model->submitTicket();
    backend->ticketMessage = std::string(copy().supportTicketOpened);
    answer(backend->creationAnswers, true);
    compose = *present(*model).compose;
    // The success also clears the remembered failure, so the button goes back from "Try again" to
    // its first title.
    EXPECT_EQ(compose.sendLabel.title, copy().sendTicket);
    EXPECT_EQ(compose.result->color, st::accent);
    EXPECT_EQ(compose.result->symbol, "checkmark.circle.fill");
    EXPECT_FALSE(compose.sendEnabled()); // the fields are empty again

    // An empty store text shows no caption.
    model->setSubject("Hello");
    model->setTicketBody("World");
    model->submitTicket();
    backend->ticketMessage = std::string();
    // A failed answer on purpose: even a failure gets no caption when there are no words to put in
    // it.
    answer(backend->creationAnswers, false);
    EXPECT_FALSE(present(*model).compose->result);
}

TEST_F(SupportPresentationTest, TicketsBodyIsLoadingThenEmptyThenTheList)
{
    makeModel();
    backend->ticketsLoading = true;
    backend->threadMessage = "Loaded before";
    auto section = *present(*model).tickets;
    EXPECT_EQ(section.body, TicketsBody::loading);
    EXPECT_FALSE(section.refreshEnabled());
    EXPECT_EQ(section.loadingText, copy().supportLoadingThreads);
    ASSERT_TRUE(section.threadFeedback); // under the loading row too

    // Tickets arriving while the flag is still set change nothing: loading comes before the list,
    // and neither cards nor a detail are built behind it.
    backend->tickets = {supportTicket("ticket-a", "A")};
    section = *present(*model).tickets;
    EXPECT_EQ(section.body, TicketsBody::loading);
    EXPECT_TRUE(section.cards.empty());
    EXPECT_FALSE(section.detail);

    backend->ticketsLoading = false;
    backend->tickets.clear();
    // The feedback depends on its text, not on the body, so it has to be emptied here for the row
    // to go.
    backend->threadMessage = std::string();
    section = *present(*model).tickets;
    EXPECT_EQ(section.body, TicketsBody::empty);
    EXPECT_EQ(section.emptyText, copy().supportNoTickets);
    EXPECT_EQ(section.title, copy().supportConversationsTitle);
    EXPECT_EQ(section.refreshAccessibleName, copy().supportRefreshThreads);
    EXPECT_FALSE(section.threadFeedback);
}

TEST_F(SupportPresentationTest, CardsMarkTheSelectedTicketAndTheDetailShowsIt)
{
    using S = CustomerSupportTicketStatus;
    backend->tickets = {supportTicket("ticket-a", "A", S::open), supportTicket("ticket-b", "B", S::waiting),
                        supportTicket("ticket-c", "C", S::resolved)};
    // Nothing is selected by hand, yet the first ticket comes out as selected and fills the
    // detail: the first in the list is the default.
    makeModel();
    auto section = *present(*model).tickets;
    // Both assertions stop the test before the cards are indexed and the detail is dereferenced.
    ASSERT_EQ(section.body, TicketsBody::list);
    ASSERT_EQ(section.cards.size(), 3u);
    // "Open" is the English title, so this test relies on the fixture starting in English. Mint
    // marks the selected card, paper the others.
    EXPECT_EQ(section.cards[0], (st::TicketCard{"ticket-a", "A", "Open", true, st::mint}));
    EXPECT_EQ(section.cards[1], (st::TicketCard{"ticket-b", "B", "Waiting for you", false, st::paper}));
    EXPECT_EQ(section.detail->ticketId, "ticket-a");

    // Offline on purpose: choosing a ticket the list already holds must move the mark and the
    // detail without a network.
    backend->path = Status::unsatisfied;
    model->selectTicket(backend->tickets[2]);
    section = *present(*model).tickets;
    EXPECT_FALSE(section.cards[0].selected);
    EXPECT_TRUE(section.cards[2].selected);
    EXPECT_EQ(section.detail->ticketId, "ticket-c");
    EXPECT_EQ(section.detail->statusTitle, "Resolved");
}

// A message longer than any person writes is cut, on a character boundary, with an ellipsis; others are shown
// whole.
TEST_F(SupportPresentationTest, AHugeMessageIsShownCutWithAnEllipsis)
{
    // The limit is in UTF-16 units while the strings here are UTF-8, so bytes and units differ as
    // soon as a text leaves ASCII.
    const std::size_t cap = st::maximumShownMessageLength;
    const std::string emoji = "\U0001F600"; // two UTF-16 units
    const std::string ellipsis = "\u2026";
    // "é" takes two bytes but one unit, so this text has twice `cap` bytes and exactly `cap`
    // units. A limit counted in bytes would cut it.
    std::string accented; // more bytes than the maximum, as many units
    for (std::size_t i = 0; i < cap; ++i)
        accented += "\u00e9";
    struct Case {
        const char* name;
        std::string body;
        std::string shown;
    };
    // The ellipsis is added after the cut and not counted: `cap + 1` letters become `cap` letters
    // and "…". With `cap - 1` letters and an emoji the text has `cap + 1` units and a cut at `cap`
    // would fall inside the pair, so the whole emoji goes and `cap - 1` letters remain.
    const Case cases[] = {
        {"short", "Hello", "Hello"},
        {"at the maximum", std::string(cap, 'a'), std::string(cap, 'a')},
        {"one past it", std::string(cap + 1, 'a'), std::string(cap, 'a') + ellipsis},
        {"a pair across the maximum", std::string(cap - 1, 'a') + emoji, std::string(cap - 1, 'a') + ellipsis},
        {"more bytes than units", accented, accented},
        {"7 MB", std::string(7 << 20, 'x'), std::string(cap, 'x') + ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(st::shownMessageBody(c.body), c.shown);
    }

    // The same 7 MB body once more, now through a ticket, to show that the thread really uses the
    // cut text.
    backend->tickets = {
        supportTicket("ticket-1", "Huge", CustomerSupportTicketStatus::open,
                      {supportMessage("m1", CustomerSupportActor::support, std::string(7 << 20, 'x'))})};
    makeModel();
    const auto detail = *present(*model).tickets->detail;
    ASSERT_EQ(detail.messages.size(), 1u);
    EXPECT_EQ(detail.messages[0].body, std::string(cap, 'x') + ellipsis);
}

// A very long list makes the first cards only, in its order; a selected ticket past them still has its card.
TEST_F(SupportPresentationTest, AVeryLongListShowsItsFirstCardsAndTheSelectedOne)
{
    const std::size_t cap = st::maximumShownTickets;
    for (std::size_t i = 0; i < 20000; ++i)
        backend->tickets.push_back(supportTicket("ticket-" + std::to_string(i), "Subject " + std::to_string(i)));
    makeModel();
    auto section = *present(*model).tickets;
    ASSERT_EQ(section.cards.size(), cap);
    EXPECT_EQ(section.cards.front().id, "ticket-0");
    EXPECT_EQ(section.cards.back().id, "ticket-" + std::to_string(cap - 1));
    EXPECT_TRUE(section.cards.front().selected);

    // This index lies past the cards shown, so the ticket gets one extra card at the end, making
    // `cap + 1`. The tickets between, from `cap` to `cap + 6`, still have none.
    model->selectTicket(backend->tickets[cap + 7]);
    section = *present(*model).tickets;
    ASSERT_EQ(section.cards.size(), cap + 1);
    EXPECT_EQ(section.cards.back().id, "ticket-" + std::to_string(cap + 7));
    EXPECT_TRUE(section.cards.back().selected);
    EXPECT_EQ(section.detail->ticketId, "ticket-" + std::to_string(cap + 7));

    // The selected ticket leaves with the rest of the list, so no extra card may remain: three
    // tickets give three cards, not four.
    backend->tickets.resize(3);
    backend->publish();
    EXPECT_EQ(present(*model).tickets->cards.size(), 3u);
}

TEST_F(SupportPresentationTest, TheThreadKeepsTheTicketsOrderWithAuthorsAndColours)
{
    using A = CustomerSupportActor;
    // The first message is an hour later than the second (820003600 against 820000000), so sorting
    // by time would swap them. The bodies are traps too: the asterisks must not become bold text,
    // and "supportIssue", also the name of a copy field, must not be replaced by that field's
    // text.
    backend->tickets = {supportTicket("ticket-a", "A", CustomerSupportTicketStatus::inProgress,
                                      {supportMessage("m2", A::support, "Later **first**", 820003600),
                                       supportMessage("m1", A::customer, "supportIssue", 820000000)})};
    for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}) {
        useLanguage(language);
        const AppCopy& texts = AppCopy::forLanguage(language);
        makeModel();
        const auto detail = *present(*model).tickets->detail;
        ASSERT_EQ(detail.messages.size(), 2u);
        EXPECT_EQ(detail.messages[0].id, "m2");
        EXPECT_EQ(detail.messages[0].author, texts.supportAgentLabel);
        EXPECT_EQ(detail.messages[0].fill, st::paper);
        EXPECT_EQ(detail.messages[0].body, "Later **first**");
        EXPECT_EQ(detail.messages[1].author, texts.supportCustomerLabel);
        EXPECT_EQ(detail.messages[1].fill, st::mint);
        EXPECT_EQ(detail.messages[1].body, "supportIssue");
        EXPECT_EQ(detail.messages[0].timestamp, st::messageTimestamp(Date{820003600}, language));
        EXPECT_EQ(detail.messages[1].timestamp, st::messageTimestamp(Date{820000000}, language));
        EXPECT_EQ(detail.reply.accessibleName, texts.supportReplyPlaceholder);
        EXPECT_EQ(detail.reply.accessibleHint, texts.supportMessageRequirement);
        EXPECT_EQ(detail.replyLabel.title, texts.supportReplyAction);
    }
    // The timestamp follows the interface language.
    EXPECT_NE(st::messageTimestamp(Date{820000000}, AppLanguage::english),
              st::messageTimestamp(Date{820000000}, AppLanguage::japanese));
}

// A refresh reuses the times it wrote before; each message still shows its own, in the language shown.
TEST_F(SupportPresentationTest, EachRefreshShowsEachMessagesOwnTime)
{
    using A = CustomerSupportActor;
    // Replaces the whole list with one ticket whose id stays the same, so successive calls look
    // like refreshes of one conversation.
    const auto thread = [&](std::vector<std::pair<std::string, double>> messages) {
        std::vector<CustomerSupportMessage> list;
        for (const auto& [id, at] : messages)
            list.push_back(supportMessage(id, A::customer, "supportIssue", at));
        backend->tickets = {supportTicket("ticket-a", "A", CustomerSupportTicketStatus::inProgress, list)};
    };
    // Calls `makeModel()` before every reading, so the times are read through a newly presented
    // thread and not from an earlier result.
    const auto timestamps = [&] {
        makeModel();
        const auto detail = *present(*model).tickets->detail;
        std::vector<std::string> shown;
        for (const auto& message : detail.messages)
            shown.push_back(message.timestamp);
        return shown;
    };
    // Formats each time directly, without going through a thread, so a time reused for the wrong
    // message shows as a difference.
    const auto expected = [](std::vector<double> at, AppLanguage language) {
        std::vector<std::string> texts;
        for (double seconds : at)
            texts.push_back(st::messageTimestamp(Date{seconds}, language));
        return texts;
    };
    useLanguage(AppLanguage::english);
    thread({{"m1", 820000000}, {"m2", 820003600}});
    EXPECT_EQ(timestamps(), expected({820000000, 820003600}, AppLanguage::english));
    // The same thread again, then a message more at the front and one time changed.
    EXPECT_EQ(timestamps(), expected({820000000, 820003600}, AppLanguage::english));
    // "m0" moves "m1" from the first place to the second, and "m2" keeps its id but gets another
    // time. Reusing a text by position or by id would show an old time here.
    thread({{"m0", 819900000}, {"m1", 820000000}, {"m2", 820090000}});
    EXPECT_EQ(timestamps(), expected({819900000, 820000000, 820090000}, AppLanguage::english));
    // Same messages, other language: a text reused by its time alone would still be in English.
    useLanguage(AppLanguage::japanese);
    EXPECT_EQ(timestamps(), expected({819900000, 820000000, 820090000}, AppLanguage::japanese));
}

TEST_F(SupportPresentationTest, TheReplyLabelFollowsOnlyTheStoresReplyFlag)
{
    backend->tickets = {supportTicket("ticket-a", "A")};
    makeModel();
    // The reply needs an acceptable text, or the button would be disabled for that reason and the
    // checks below would say nothing about the flags.
    model->setReplyBody("Still broken");
    backend->ticketSubmitting = true; // a ticket being created does not touch the reply button
    auto detail = *present(*model).tickets->detail;
    EXPECT_EQ(detail.replyLabel, (st::SubmitLabel{false, std::string(copy().supportReplyAction)}));
    EXPECT_TRUE(detail.replyEnabled());
    EXPECT_TRUE(detail.reply.enabled);
    EXPECT_FALSE(detail.reply.placeholderVisible);

    backend->replySubmitting = true;
    detail = *present(*model).tickets->detail;
    EXPECT_EQ(detail.replyLabel, (st::SubmitLabel{true, std::string(copy().supportSending)}));
    EXPECT_FALSE(detail.replyEnabled());
    EXPECT_FALSE(detail.reply.enabled);

    backend->replySubmitting = false;
    backend->path = Status::unsatisfied;
    detail = *present(*model).tickets->detail;
    // Unlike the fields for a new ticket, which stay editable offline, the reply field is disabled
    // together with its button.
    EXPECT_FALSE(detail.reply.enabled);
    EXPECT_FALSE(detail.replyEnabled());
}

TEST_F(SupportPresentationTest, ThreadFeedbackTakesTheFailureMark)
{
    makeModel();
    backend->threadMessage = std::string(copy().supportReplySent);
    auto feedback = *present(*model).tickets->threadFeedback;
    EXPECT_FALSE(feedback.failed);
    EXPECT_EQ(feedback.color, st::accent);

    model->refreshTickets();
    // The words in the double are the same as before, "reply sent" included. Only the answer
    // differs, so the failure mark has to come from the outcome of the refresh and not from the
    // text.
    answer(backend->refreshAnswers, false);
    feedback = *present(*model).tickets->threadFeedback;
    EXPECT_TRUE(feedback.failed);
    EXPECT_EQ(feedback.color, st::alert);
    EXPECT_EQ(feedback.text, copy().supportReplySent);
}

// The store keeps its messages as it wrote them, in the language of that moment; after a language change the screen
// gives the application's own in the new language, the creation's and the thread's, and the service's words as
// they came.
TEST_F(SupportPresentationTest, TheStoresMessagesFollowTheLanguageNowInForce)
{
    // Pointers to members, so one entry can be read from the copy of any language: `written` gives
    // the text the store kept, `shown` the text expected on the screen.
    const std::string_view AppCopy::*storeTexts[] = {&AppCopy::supportAccountRequired,   &AppCopy::supportIssue,
                                                     &AppCopy::supportTicketOpened,      &AppCopy::supportLoadIssue,
                                                     &AppCopy::supportReplyIssue,        &AppCopy::supportReplySent,
                                                     &AppCopy::supportMessageRequirement};
    makeModel();
    model->setSubject("Hello");
    model->setTicketBody("World");
    // A creation that fails now leaves a result on the screen, written in the starting language,
    // for the check after the loops.
    model->submitTicket();
    backend->ticketMessage = std::string(copy().supportIssue);
    answer(backend->creationAnswers, false);
    for (const auto field : storeTexts)
        for (AppLanguage written : allCases<AppLanguage>())
            for (AppLanguage shown : allCases<AppLanguage>()) {
                const std::string before(AppCopy::forLanguage(written).*field);
                SCOPED_TRACE(before + " shown in " + std::string(rawValue(shown)));
                backend->threadMessage = before;
                // Switched after the text is stored, as when a person changes the language with a
                // message already showing. Pairs of the same language are included and must leave
                // the text alone.
                useLanguage(shown);
                const auto p = present(*model);
                ASSERT_TRUE(p.tickets && p.tickets->threadFeedback);
                EXPECT_EQ(p.tickets->threadFeedback->text, AppCopy::forLanguage(shown).*field);
                // The translation belongs to what is presented. Writing it back would change the
                // store's own state from a function that only describes the screen.
                EXPECT_EQ(backend->threadMessage, before) << "the store's text is the store's";
            }
    useLanguage(AppLanguage::japanese);
    // The creation's text was set once, before the loops, and the language has changed many times
    // since; it must still be found and given in Japanese.
    EXPECT_EQ(present(*model).compose->result->text, AppCopy::forLanguage(AppLanguage::japanese).supportIssue);
    // Matches none of the application's own texts, so it passes through untouched, in English
    // under a Japanese interface.
    backend->threadMessage = "Too many tickets today.";
    EXPECT_EQ(present(*model).tickets->threadFeedback->text, "Too many tickets today.");
    useLanguage(AppLanguage::english);
}

} // namespace
} // namespace korvel::testing
