// The screen's actions and checks over the store double: loading and selection, the send, refresh, open, reply
// and account setup actions with their guards, and what each does with the store's answer.
#include "app/store/SupportTextValidation.h"
#include "tests/app/views/support/SupportViewTestSupport.h"

namespace korvel::testing {
namespace support_ticket_model_tests {
namespace {

using Status = KorvelNetworkPathStatus;
using supportticket::RefreshBlock;
using supportticket::ReplyBlock;
using supportticket::SendBlock;

// Repeats the unit count times. The length in UTF-16 units is count times that of the unit, so 60
// emoji give 120.
std::string repeated(const std::string& unit, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

const std::string emoji = "\xF0\x9F\x98\x80"; // outside the Basic Multilingual Plane: 2 UTF-16 units

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class SupportModelTest : public SupportViewTest {};

// --- Loading and selection ---

TEST_F(SupportModelTest, LoadAsksTheStoreOnlyForAReadyAccountAndAUsableNetwork)
{
    struct Case {
        const char* name;
        // The fields are account, device, session and token. An account is ready with a non-empty
        // token, or with a device and a session together. An empty string counts as missing, as
        // the rows here and in the tests below show.
        std::optional<AccountAccessContext> context;
        Status path;
        bool loads;
    };
    const AccountAccessContext ready{"a", "d", "s", std::nullopt};
    const std::vector<Case> cases{
        {"no account", std::nullopt, Status::satisfied, false},
        {"device without session", AccountAccessContext{"a", "d", std::nullopt, std::string()}, Status::satisfied,
         false},
        {"empty token, device and session", ready, Status::satisfied, true},
        {"unsatisfied", ready, Status::unsatisfied, false},
        {"requires connection", ready, Status::requiresConnection, false},
        {"unknown path", ready, Status::unknown, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own backend, so the counters and the pending answers start from
        // nothing.
        backend = std::make_shared<FakeSupportTicketBackend>();
        backend->context = c.context;
        backend->path = c.path;
        // A ticket is listed in every case. Where no load may start, the selection must stay empty
        // all the same, so a refused load does not pick a ticket either.
        backend->tickets = {supportTicket("ticket-a", "A")};
        makeModel().appeared();
        drainEventLoop();
        EXPECT_EQ(backend->refreshes, c.loads ? 1 : 0);
        if (!c.loads) {
            EXPECT_FALSE(model->state().selectedTicketId);
            EXPECT_FALSE(model->state().threadFeedbackFailed);
        }
        // Loads still pending are ended here, before the next case replaces the backend and the
        // model.
        for (auto& a : backend->refreshAnswers)
            a.resolve(false);
        drainEventLoop();
    }
}

TEST_F(SupportModelTest, LeavingTheScreenCancelsOnlyItsOwnLoad)
{
    makeModel().appeared();
    backend->account = "account-2";
    backend->context = AccountAccessContext{"account-2", "d", "s", "t"};
    backend->publish();
    drainEventLoop();
    // Neither load has been answered, so both are pending when the screen is left. The first token
    // belongs to the appearance, the second to the account change.
    ASSERT_EQ(backend->refreshTokens.size(), 2u);
    model->disappeared();
    EXPECT_TRUE(backend->refreshTokens[0].isCancelled());
    // The account change's load is not tied to the screen.
    EXPECT_FALSE(backend->refreshTokens[1].isCancelled());
}

// A quick close and reopen: the cancelled load is no failure, and the new appearance loads once it has ended
// (the store refuses a second load while one runs).
TEST_F(SupportModelTest, AReopenedScreenLoadsAfterItsCancelledLoadWithoutAFailure)
{
    // A load that ends with false while the store has a text counts as a failure. This leftover
    // text would therefore mark the cancelled load as failed if the model did not tell
    // cancellation apart.
    backend->threadMessage = "Reply sent";
    makeModel().appeared();
    drainEventLoop();
    ASSERT_EQ(backend->refreshes, 1);
    model->disappeared();
    model->appeared();
    drainEventLoop();
    // The second appearance has to wait. Asking now would meet the store's refusal, and the
    // reopened screen would be left without a load.
    EXPECT_EQ(backend->refreshes, 1);
    // The store ends a cancelled load unpublished, with the text it found.
    backend->refreshAnswers[0].resolve(false);
    drainEventLoop();
    EXPECT_FALSE(model->state().threadFeedbackFailed);
    ASSERT_EQ(backend->refreshes, 2);
    // The new load has a token of its own, which the earlier cancellation must not reach.
    EXPECT_FALSE(backend->refreshTokens[1].isCancelled());
    backend->threadMessage = "The list could not be loaded";
    // This is a real failure with a text to show. Passing over the cancelled load must not hide
    // the failure of the one after it.
    backend->refreshAnswers[1].resolve(false);
    drainEventLoop();
    EXPECT_TRUE(model->state().threadFeedbackFailed);
}

TEST_F(SupportModelTest, SelectionFollowsTheListTheStorePublishes)
{
    makeModel().appeared();
    backend->tickets = {supportTicket("ticket-a", "A"), supportTicket("ticket-b", "B")};
    backend->publish();
    answer(backend->refreshAnswers, true);
    EXPECT_EQ(model->state().selectedTicketId, "ticket-a");

    // The same tickets in another order: the selection follows the id and not the position.
    backend->tickets = {supportTicket("ticket-b", "B"), supportTicket("ticket-a", "A")};
    backend->publish();
    EXPECT_EQ(model->state().selectedTicketId, "ticket-a");

    // The selected ticket is gone, so the first ticket of the new list takes over, even though
    // ticket-b was already known.
    backend->tickets = {supportTicket("ticket-c", "C"), supportTicket("ticket-b", "B")};
    backend->publish();
    EXPECT_EQ(model->state().selectedTicketId, "ticket-c");

    // With nothing listed there is no fallback, so both the id and the selected ticket are empty.
    backend->tickets.clear();
    backend->publish();
    EXPECT_FALSE(model->state().selectedTicketId);
    EXPECT_FALSE(model->selectedTicket());
}

TEST_F(SupportModelTest, AnEqualListLeavesAnUnlistedSelectionAlone)
{
    backend->tickets = {supportTicket("ticket-a", "A")};
    makeModel();
    // Selected by a load that found the list as it was, then published again unchanged.
    model->selectTicket(supportTicket("ticket-z", "Z"));
    // The model looks at the selection again only when the published list differs from the one it
    // knows. Were it done on each publish, the unlisted id would be replaced here.
    backend->publish();
    EXPECT_EQ(model->state().selectedTicketId, "ticket-z");
    // The selected ticket falls back to the first listed one while the id names none.
    EXPECT_EQ(model->selectedTicket()->id, "ticket-a");
}

TEST_F(SupportModelTest, ASelectionMadeDuringTheFetchStays)
{
    backend->tickets = {supportTicket("ticket-a", "A"), supportTicket("ticket-b", "B")};
    makeModel().appeared();
    backend->path = Status::unsatisfied; // the tap selects without opening
    model->selectTicket(backend->tickets[1]);
    // A finished load fills the selection only when it is empty. Taking the first listed ticket
    // regardless would move the user from ticket-b to ticket-a.
    answer(backend->refreshAnswers, true);
    EXPECT_EQ(model->state().selectedTicketId, "ticket-b");
    EXPECT_TRUE(backend->opens.empty());
}

TEST_F(SupportModelTest, AnotherAccountClearsTheSelectionAndLoadsItsTicketsKeepingUnsentTexts)
{
    backend->tickets = {supportTicket("ticket-a", "A")};
    makeModel().appeared();
    answer(backend->refreshAnswers, true);
    model->setSubject("Half a subject");
    model->setTicketBody("Half a message");
    model->setReplyBody("Half a reply");
    ASSERT_EQ(model->state().selectedTicketId, "ticket-a");

    backend->account = "account-2";
    backend->context = AccountAccessContext{"account-2", "device-1", "session-2", std::nullopt};
    backend->publish();
    // The selection goes at once, within the publish, so no ticket of the previous account stays
    // selected. The load for the new account starts only when the event loop runs, which is why
    // the count is still 1 here and 2 after the drain.
    EXPECT_FALSE(model->state().selectedTicketId);
    EXPECT_EQ(backend->refreshes, 1);
    drainEventLoop();
    EXPECT_EQ(backend->refreshes, 2);
    backend->tickets = {supportTicket("ticket-x", "X")};
    backend->publish();
    answer(backend->refreshAnswers, true);
    EXPECT_EQ(model->state().selectedTicketId, "ticket-x");
    // The unsent texts belong to the form and not to the account, so neither the change nor the
    // load that follows clears them.
    EXPECT_EQ(model->state().subject, "Half a subject");
    EXPECT_EQ(model->state().ticketBody, "Half a message");
    EXPECT_EQ(model->state().replyBody, "Half a reply");
}

TEST_F(SupportModelTest, AFailedLoadMarksTheThreadMessageAndTheNextSuccessClearsIt)
{
    makeModel().appeared();
    // The mark needs both a false answer and a text from the store. The last part of this test
    // gives the false answer without the text.
    backend->threadMessage = std::string(copy().supportLoadIssue);
    answer(backend->refreshAnswers, false);
    EXPECT_TRUE(model->state().threadFeedbackFailed);

    // The earlier mark stays until an answer arrives; here the success removes it.
    model->refreshTickets();
    backend->threadMessage.reset();
    answer(backend->refreshAnswers, true);
    EXPECT_FALSE(model->state().threadFeedbackFailed);

    // Refused at once (a load runs) with no message: not a failure to show.
    model->refreshTickets();
    answer(backend->refreshAnswers, false);
    EXPECT_FALSE(model->state().threadFeedbackFailed);
}

TEST_F(SupportModelTest, RefreshKeepsASelectionAndFillsAnEmptyOne)
{
    // The screen never appears in this test, so each load comes from an explicit refresh.
    makeModel();
    model->refreshTickets();
    answer(backend->refreshAnswers, true);
    EXPECT_FALSE(model->state().selectedTicketId);

    // The list is set without a publish, so the selection can only come from the refresh when it
    // ends.
    backend->tickets = {supportTicket("ticket-a", "A"), supportTicket("ticket-b", "B")};
    model->refreshTickets();
    answer(backend->refreshAnswers, true);
    EXPECT_EQ(model->state().selectedTicketId, "ticket-a");

    // The network is taken away for the tap so that it selects without opening, then given back
    // because the refresh needs it.
    backend->path = Status::unsatisfied;
    model->selectTicket(backend->tickets[1]);
    backend->path = Status::satisfied;
    model->refreshTickets();
    answer(backend->refreshAnswers, true);
    EXPECT_EQ(model->state().selectedTicketId, "ticket-b");
}

TEST_F(SupportModelTest, RefreshAndOpenDoNothingWithoutAReadyAccountOrNetwork)
{
    backend->tickets = {supportTicket("ticket-a", "A"), supportTicket("ticket-b", "B")};
    makeModel();
    // Each pass starts again from a ready account and a usable network and breaks one condition,
    // so no guard can hide behind another.
    for (auto setUp : std::vector<std::function<void()>>{
             [&] { backend->context.reset(); },
             [&] {
                 backend->context = AccountAccessContext{"a", "d", std::string(), std::nullopt};
             },
             [&] { backend->path = Status::unsatisfied; },
             [&] { backend->path = Status::requiresConnection; },
         }) {
        backend->context = AccountAccessContext{"a", "d", "s", "t"};
        backend->path = Status::satisfied;
        setUp();
        model->refreshTickets();
        // Selecting works even when opening is refused. The second call goes back to ticket-a, so
        // that the next pass's check on ticket-b proves a new selection and not a leftover.
        model->selectTicket(backend->tickets[1]);
        EXPECT_EQ(model->state().selectedTicketId, "ticket-b");
        model->selectTicket(backend->tickets[0]);
    }
    EXPECT_EQ(backend->refreshes, 0);
    EXPECT_TRUE(backend->opens.empty());
}

TEST_F(SupportModelTest, OpeningATicketSelectsItAndMarksTheOutcome)
{
    backend->tickets = {supportTicket("ticket-a", "A"), supportTicket("ticket-b", "B")};
    makeModel();
    model->selectTicket(backend->tickets[1]);
    EXPECT_EQ(model->state().selectedTicketId, "ticket-b");
    ASSERT_EQ(backend->opens, std::vector<std::string>{"ticket-b"});
    // This test sets no thread message, yet the failure is marked: opening goes by the answer,
    // whereas a load also needs a text.
    answer(backend->openAnswers, false);
    EXPECT_TRUE(model->state().threadFeedbackFailed);

    // The selected ticket again: fetched again.
    model->selectTicket(backend->tickets[1]);
    EXPECT_EQ(backend->opens.size(), 2u);
    answer(backend->openAnswers, true);
    EXPECT_FALSE(model->state().threadFeedbackFailed);
}

TEST_F(SupportModelTest, RefreshButtonRulesInOrder)
{
    struct Case {
        const char* name;
        std::optional<AccountAccessContext> context;
        bool loading;
        Status path;
        RefreshBlock expected;
    };
    // The token alone makes this account ready. The one below has a device but no session, and its
    // empty token does not count.
    const AccountAccessContext ready{"a", std::nullopt, std::nullopt, "t"};
    const AccountAccessContext deviceOnly{"a", "d", std::nullopt, std::string()};
    // The upper rows meet several blocks at once, so the expected value shows which one wins: no
    // account, then not authenticated, then loading, then the network. A path that requires a
    // connection counts as offline, an unknown one does not.
    const std::vector<Case> cases{
        {"no account, loading, offline", std::nullopt, true, Status::unsatisfied, RefreshBlock::noAccount},
        {"device only, loading", deviceOnly, true, Status::unsatisfied, RefreshBlock::notAuthenticated},
        {"loading and offline", ready, true, Status::unsatisfied, RefreshBlock::loading},
        {"offline", ready, false, Status::requiresConnection, RefreshBlock::networkUnavailable},
        {"unknown path", ready, false, Status::unknown, RefreshBlock::none},
        {"ready", ready, false, Status::satisfied, RefreshBlock::none},
    };
    makeModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The values are changed without a publish, so refreshBlock() has to read the store when
        // asked and may not keep an earlier result.
        backend->context = c.context;
        backend->ticketsLoading = c.loading;
        backend->path = c.path;
        EXPECT_EQ(model->refreshBlock(), c.expected);
    }
}

// --- Sending a new ticket ---

TEST_F(SupportModelTest, TicketInputBoundsCountTrimmedUTF16Units)
{
    struct Case {
        const char* name;
        std::string subject;
        std::string message;
        bool accepted;
    };
    // Both texts are trimmed before counting. The subject may have 2 to 120 units and the message
    // 2 to 4000, so one emoji is a full subject while one letter is not.
    const std::vector<Case> cases{
        {"two letters in blanks", " \n Hi \t\n", "Fine", true},
        {"one letter", "H", "Fine", false},
        {"blanks only", " \n\t ", "Fine", false},
        {"subject 120", repeated("s", 120), "Fine", true},
        {"subject 121", repeated("s", 121), "Fine", false},
        {"one emoji counts 2", emoji, "Fine", true},
        {"60 emoji count 120", repeated(emoji, 60), "Fine", true},
        {"61 emoji count 122", repeated(emoji, 61), "Fine", false},
        {"inner blanks count", "a b", "Fine", true},
        {"message 4000", "Hi", repeated("m", 4000), true},
        {"message 4001", "Hi", repeated("m", 4001), false},
        {"message one unit", "Hi", "m", false},
        {"message in blanks", "Hi", "\n  ok  \n", true},
    };
    makeModel();
    // One model serves all the cases. Both texts are overwritten each time, so nothing carries
    // over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->setSubject(c.subject);
        model->setTicketBody(c.message);
        EXPECT_EQ(model->canSubmitTicket(), c.accepted);
        // The same rule as the store's.
        EXPECT_EQ(normalizedSupportTicketInput(c.subject, c.message).has_value(), c.accepted);
    }
}

TEST_F(SupportModelTest, SendButtonRulesInOrder)
{
    struct Case {
        const char* name;
        std::optional<AccountAccessContext> context;
        bool storeSubmitting;
        Status path;
        std::string subject;
        SendBlock expected;
    };
    const AccountAccessContext ready{"a", "d", "s", std::nullopt};
    // The order is submission blocked, then network, then input. The first covers a missing or
    // unauthenticated account as well as a send the store already has running. A session without a
    // device is not authenticated. The subject "x" is one unit and so invalid, which lets the rows
    // show what outranks it.
    const std::vector<Case> cases{
        {"no account, offline, bad input", std::nullopt, false, Status::unsatisfied, "x", SendBlock::submissionBlocked},
        {"unauthenticated", AccountAccessContext{"a", std::nullopt, "s", std::nullopt}, false, Status::satisfied, "Hi",
         SendBlock::submissionBlocked},
        {"store sends, offline", ready, true, Status::unsatisfied, "x", SendBlock::submissionBlocked},
        {"offline, bad input", ready, false, Status::requiresConnection, "x", SendBlock::networkUnavailable},
        {"bad input", ready, false, Status::unknown, "x", SendBlock::invalidInput},
        {"ready", ready, false, Status::satisfied, "Hi", SendBlock::none},
    };
    makeModel();
    // The message stays valid, so only the subject can make the input fail.
    model->setTicketBody("The tunnel drops");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->context = c.context;
        backend->ticketSubmitting = c.storeSubmitting;
        backend->path = c.path;
        model->setSubject(c.subject);
        EXPECT_EQ(model->sendBlock(), c.expected);
    }
}

TEST_F(SupportModelTest, SubmitGuardsChangeNothingNotEvenAnEarlierCaption)
{
    makeModel();
    // A one-unit subject is refused with a caption. That caption is the earlier state which the
    // guards below must leave alone.
    model->setSubject("H");
    model->setTicketBody("Fine");
    model->submitTicket();
    // This is a copy and not a reference, so the later comparisons set the old caption against the
    // current one.
    const auto before = model->state().feedback;
    ASSERT_TRUE(before);
    // The form is valid from here on. Each pass is then stopped by the one condition its setup
    // breaks, not by the input.
    model->setSubject("Hello");
    for (auto setUp : std::vector<std::function<void()>>{
             [&] { backend->context.reset(); },
             [&] {
                 backend->context = AccountAccessContext{"a", "d", std::nullopt, std::nullopt};
             },
             [&] { backend->ticketSubmitting = true; },
             [&] { backend->path = Status::unsatisfied; },
             [&] { backend->path = Status::requiresConnection; },
         }) {
        backend->context = AccountAccessContext{"a", "d", "s", "t"};
        backend->ticketSubmitting = false;
        backend->path = Status::satisfied;
        setUp();
        // The guards must return before a send clears the old caption and its mark. Clearing first
        // would lose the caption although nothing was sent.
        model->submitTicket();
        EXPECT_EQ(model->state().feedback, before);
        EXPECT_TRUE(model->state().feedbackFailed);
        EXPECT_FALSE(model->state().submissionInFlight);
    }
    EXPECT_TRUE(backend->creations.empty());
}

TEST_F(SupportModelTest, RefusedInputNamesTheSubjectFirst)
{
    struct Case {
        const char* name;
        std::string subject;
        std::string message;
        bool namesSubject;
    };
    // In the second row both texts are invalid and the subject is the one named. The message is
    // named only when the subject passes, as in the last row.
    const std::vector<Case> cases{
        {"one-letter subject", "H", "A valid message", true},
        {"subject 121, empty message", repeated("s", 121), "", true},
        {"blank subject", "  \n ", "A valid message", true},
        {"message 4001", "Hello", repeated("m", 4001), false},
    };
    makeModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->setSubject(c.subject);
        model->setTicketBody(c.message);
        model->submitTicket();
        EXPECT_TRUE(model->state().feedbackFailed);
        EXPECT_EQ(model->state().feedback,
                  std::string(c.namesSubject ? copy().supportSubjectRequirement : copy().supportMessageRequirement));
        EXPECT_FALSE(model->state().submissionInFlight);
    }
    // Invalid input stops in the model, so the store is never asked to create any of these.
    EXPECT_TRUE(backend->creations.empty());
}

TEST_F(SupportModelTest, ASuccessfulSendClearsTheFormAndSelectsTheNewestTicket)
{
    backend->tickets = {supportTicket("ticket-old", "Old")};
    makeModel();
    model->setSubject("  VPN drops \n");
    model->setTicketBody("\n It drops every hour.  ");
    model->submitTicket();
    ASSERT_EQ(backend->creations.size(), 1u);
    // The store gets the trimmed texts, while the form keeps what was typed until the answer
    // arrives, so a failure loses nothing.
    EXPECT_EQ(backend->creations[0], (std::pair<std::string, std::string>{"VPN drops", "It drops every hour."}));
    EXPECT_TRUE(model->state().submissionInFlight);
    EXPECT_TRUE(model->isSubmissionBlocked());
    EXPECT_EQ(model->state().subject, "  VPN drops \n");

    // A second tap while it runs does nothing.
    model->submitTicket();
    // The text is still valid and the store double does not report a send of its own, so it is the
    // model's own flag that stops the second tap.
    EXPECT_EQ(backend->creations.size(), 1u);

    // The new ticket is placed first and published before the answer. After a success the model
    // selects the first listed ticket, so the store has to have the new one in front by then.
    backend->tickets.insert(backend->tickets.begin(), supportTicket("ticket-new", "VPN drops"));
    backend->ticketMessage = std::string(copy().supportTicketOpened);
    backend->publish();
    answer(backend->creationAnswers, true);
    const auto& s = model->state();
    EXPECT_EQ(s.subject, "");
    EXPECT_EQ(s.ticketBody, "");
    EXPECT_EQ(s.selectedTicketId, "ticket-new");
    EXPECT_FALSE(s.feedbackFailed);
    // The caption is the store's text, taken when the answer arrives.
    EXPECT_EQ(s.feedback, std::string(copy().supportTicketOpened));
    EXPECT_FALSE(s.submissionInFlight);
}

TEST_F(SupportModelTest, AFailedSendKeepsTheFormAndShowsTheStoreText)
{
    backend->tickets = {supportTicket("ticket-a", "A"), supportTicket("ticket-b", "B")};
    makeModel();
    // Without a network the tap selects ticket-b and opens nothing. It is not the first ticket, so
    // a failed send that wrongly jumped to the first one would show.
    backend->path = Status::unsatisfied;
    model->selectTicket(backend->tickets[1]);
    backend->path = Status::satisfied;
    model->setSubject("VPN drops");
    model->setTicketBody("It drops every hour.");
    model->submitTicket();
    // The text is set before the answer, because the model reads it when the send ends.
    backend->ticketMessage = std::string(copy().supportIssue);
    answer(backend->creationAnswers, false);
    const auto& s = model->state();
    EXPECT_EQ(s.subject, "VPN drops");
    EXPECT_EQ(s.ticketBody, "It drops every hour.");
    EXPECT_EQ(s.selectedTicketId, "ticket-b");
    EXPECT_TRUE(s.feedbackFailed);
    EXPECT_EQ(s.feedback, std::string(copy().supportIssue));
    EXPECT_FALSE(s.submissionInFlight);

    // Declined at once with no text of the store's: failed, without a caption.
    backend->ticketMessage.reset();
    // A send that gets past the guards clears the old caption and mark at once, before any answer.
    // The two checks below look at that moment.
    model->submitTicket();
    EXPECT_FALSE(model->state().feedback);
    EXPECT_FALSE(model->state().feedbackFailed);
    answer(backend->creationAnswers, false);
    // The mark goes by the answer alone, so the send counts as failed even though there is no text
    // to show.
    EXPECT_TRUE(model->state().feedbackFailed);
    EXPECT_FALSE(model->state().feedback);
    EXPECT_FALSE(model->state().submissionInFlight);
}

// --- Replies ---

TEST_F(SupportModelTest, ReplyButtonRulesInOrder)
{
    struct Case {
        const char* name;
        bool replying;
        Status path;
        std::string reply;
        ReplyBlock expected;
    };
    // The order is a running reply, then the network, then the text. A reply is measured after
    // trimming, so " a " counts as one unit and is refused, while a single emoji passes with two.
    const std::vector<Case> cases{
        {"replying, offline, empty", true, Status::unsatisfied, "", ReplyBlock::replySubmitting},
        {"offline, empty", false, Status::requiresConnection, "", ReplyBlock::networkUnavailable},
        {"blanks only", false, Status::satisfied, " \n ", ReplyBlock::invalidReply},
        {"one unit", false, Status::satisfied, " a ", ReplyBlock::invalidReply},
        {"4001 units", false, Status::satisfied, repeated("r", 4001), ReplyBlock::invalidReply},
        {"4000 units", false, Status::unknown, repeated("r", 4000), ReplyBlock::none},
        {"emoji counts 2", false, Status::satisfied, emoji, ReplyBlock::none},
    };
    // No ticket is listed in this test, and the last rows still report no block: replyBlock() does
    // not consider whether there is a ticket to answer. sendReply() deals with that itself.
    makeModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->replySubmitting = c.replying;
        backend->path = c.path;
        model->setReplyBody(c.reply);
        EXPECT_EQ(model->replyBlock(), c.expected);
    }
}

TEST_F(SupportModelTest, SendReplyGuardsLeaveTheFailureMarkAlone)
{
    makeModel();
    model->setReplyBody("Thanks, still broken");
    model->sendReply(); // no tickets
    backend->tickets = {supportTicket("ticket-a", "A")};
    // The failed load needs a text to be marked, and the mark must be set before the guards can be
    // seen to leave it alone.
    backend->threadMessage = "x";
    model->refreshTickets();
    answer(backend->refreshAnswers, false);
    ASSERT_TRUE(model->state().threadFeedbackFailed);
    // A ticket is listed now, so a reply has a target, and each pass is stopped only by the
    // condition its setup breaks.
    for (auto setUp : std::vector<std::function<void()>>{
             [&] { model->setReplyBody(" a "); },
             [&] { model->setReplyBody(repeated("r", 4001)); },
             [&] { backend->replySubmitting = true; },
             [&] { backend->path = Status::unsatisfied; },
         }) {
        model->setReplyBody("Thanks, still broken");
        backend->replySubmitting = false;
        backend->path = Status::satisfied;
        setUp();
        model->sendReply();
        EXPECT_TRUE(model->state().threadFeedbackFailed);
    }
    // This covers the very first call too, which had a valid text and a network but no ticket.
    EXPECT_TRUE(backend->replies.empty());
}

TEST_F(SupportModelTest, AReplyGoesToTheTicketSelectedWhenPressed)
{
    backend->tickets = {supportTicket("ticket-a", "A"), supportTicket("ticket-b", "B")};
    makeModel();
    model->setReplyBody("  Still broken \n");
    // The target is fixed at the press. The selection moves to ticket-b while the reply is still
    // running, and the reply must stay with ticket-a.
    model->sendReply(); // nothing selected: the first listed
    backend->path = Status::unsatisfied;
    model->selectTicket(backend->tickets[1]);
    backend->path = Status::satisfied;
    ASSERT_EQ(backend->replies.size(), 1u);
    // The reply is handed on as typed, blanks included. Trimming is used only to judge its length
    // here, unlike a new ticket, whose texts are trimmed before they are handed on.
    EXPECT_EQ(backend->replies[0], (std::pair<std::string, std::string>{"ticket-a", "  Still broken \n"}));
    // A success empties the field, although another ticket has been selected since.
    answer(backend->replyAnswers, true);
    EXPECT_EQ(model->state().replyBody, "");
    EXPECT_FALSE(model->state().threadFeedbackFailed);

    model->setReplyBody("Another");
    model->sendReply();
    EXPECT_EQ(backend->replies.back().first, "ticket-b");
    // On failure the text stays for another try. The thread is marked without this test setting a
    // store message.
    answer(backend->replyAnswers, false);
    EXPECT_EQ(model->state().replyBody, "Another");
    EXPECT_TRUE(model->state().threadFeedbackFailed);
}

// --- Account setup ---

TEST_F(SupportModelTest, AccountSetupRetryRunsTheBootstrapThenLoads)
{
    // Both are removed before the model is built, so it starts without an account and the later
    // change counts as a new one.
    backend->account.reset();
    backend->context.reset();
    makeModel();
    EXPECT_EQ(model->setupRetryBlock(), supportticket::SetupRetryBlock::none);
    backend->bootstrapping = true;
    EXPECT_EQ(model->setupRetryBlock(), supportticket::SetupRetryBlock::bootstrapRunning);
    // Both blocked presses have to be refused by the action itself. The count of zero bootstraps
    // below covers this one and the one without a connection.
    model->retryAccountSetup();
    backend->bootstrapping = false;
    backend->path = Status::requiresConnection;
    EXPECT_EQ(model->setupRetryBlock(), supportticket::SetupRetryBlock::networkUnavailable);
    model->retryAccountSetup();
    EXPECT_EQ(backend->bootstraps, 0);

    // A failed bootstrap: nothing more.
    backend->path = Status::unknown;
    model->retryAccountSetup();
    answer(backend->bootstrapAnswers, false);
    // The answer was false and there is still no account, so there is nothing to load.
    EXPECT_EQ(backend->refreshes, 0);

    // This time the account arrives while the bootstrap is still running. Its publish starts the
    // first load, independent of the bootstrap's answer.
    model->retryAccountSetup();
    backend->account = "account-1";
    backend->context = AccountAccessContext{"account-1", "d", "s", "t"};
    backend->tickets = {};
    backend->publish(); // the account change loads by itself
    drainEventLoop();
    EXPECT_EQ(backend->refreshes, 1);
    // The answer is false again, but the account is ready now and the second load starts. What
    // decides is the account's state once the bootstrap ends, not its answer. The first load has
    // not been answered yet and does not hold this one back.
    answer(backend->bootstrapAnswers, false);
    EXPECT_EQ(backend->refreshes, 2);
}

} // namespace
} // namespace support_ticket_model_tests
} // namespace korvel::testing
