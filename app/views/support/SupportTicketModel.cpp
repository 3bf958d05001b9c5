/*
 * Holds the ticket screen's drafts, selection and feedback, and decides when the backend's
 * operations may start. An action checks its preconditions and starts a task; the task's coroutine
 * awaits the backend, writes the outcome into state_ and calls notify(). In the other direction,
 * backendChanged() compares the account and the list with the remembered ones, then reloads or
 * corrects the selection. Each task holds a shared pointer to the model, so it can finish after
 * the screen has let go of it.
 */
#include "app/views/support/SupportTicketModel.h"

#include "app/copy/AppCopy.h"
#include "app/store/SupportTextValidation.h"
#include "platform/text/Text.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <optional>

namespace korvel {

namespace supportticket {

namespace {

// The UTF-16 length of the text trimmed of white space and newlines at both ends. Asked on every keystroke, so
// counted in one pass over the text, never copied; a broken sequence counts as the one replacement character
// trimming makes of it.
std::size_t trimmedLength(std::string_view text)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    // units counts the UTF-16 units passed so far; first and lastEnd bound the part between the
    // outer white space. For two spaces, "a", an emoji, a space, "b" and a space, first is 2 and
    // lastEnd is 7, so the length is 5: the emoji counts as two and the inner space stays.
    std::size_t units = 0;
    std::optional<std::size_t> first;
    std::size_t lastEnd = 0;
    for (std::int64_t i = 0; i < length;) {
        UChar32 c = 0;
        // Moves i past one code point and sets c negative for a broken sequence, so c is tested
        // for that before the cast to char32_t.
        U8_NEXT(p, i, length, c);
        const std::size_t start = units;
        units += c > 0xFFFF ? 2 : 1;
        if (c < 0 || !text::isWhitespaceOrNewline(static_cast<char32_t>(c))) {
            if (!first)
                first = start;
            lastEnd = units;
        }
    }
    // An empty text, or one of white space alone, never sets first and has length 0.
    return first ? lastEnd - *first : 0;
}

} // namespace

bool subjectWithinBounds(const std::string& subject)
{
    // Both limits are inclusive and apply to the trimmed text, so padding neither helps a short
    // subject nor spoils a long one.
    const auto length = trimmedLength(subject);
    return length >= supportTextMinimumLength && length <= supportSubjectMaximumLength;
}

bool messageWithinBounds(const std::string& message)
{
    const auto length = trimmedLength(message);
    return length >= supportTextMinimumLength && length <= supportMessageMaximumLength;
}

bool isNetworkUnavailable(KorvelNetworkPathStatus status)
{
    return status == KorvelNetworkPathStatus::unsatisfied || status == KorvelNetworkPathStatus::requiresConnection;
}

} // namespace supportticket

namespace {

std::optional<std::string> firstTicketId(const std::vector<CustomerSupportTicket>& tickets)
{
    if (tickets.empty())
        return std::nullopt;
    return tickets.front().id;
}

} // namespace

std::shared_ptr<SupportTicketModel> SupportTicketModel::make(std::shared_ptr<SupportTicketBackend> backend)
{
    // The model must be owned by a shared_ptr from the start, because its actions call
    // shared_from_this().
    return std::shared_ptr<SupportTicketModel>(new SupportTicketModel(std::move(backend)));
}

// The account and tickets present now are the baseline, so the first backendChanged() does not
// take them for a change. They are read through backend_, as the parameter has been moved from.
SupportTicketModel::SupportTicketModel(std::shared_ptr<SupportTicketBackend> backend)
    : backend_(std::move(backend)), lastAccountId_(backend_->accountId()), lastTickets_(backend_->supportTickets())
{
}

bool SupportTicketModel::isAccountReady() const
{
    const auto context = backend_->accountAccessContext();
    return context && context->isAuthenticated();
}

bool SupportTicketModel::isNetworkUnavailable() const
{
    return supportticket::isNetworkUnavailable(backend_->pathStatus());
}

bool SupportTicketModel::isSubmissionBlocked() const
{
    if (!isAccountReady() || state_.submissionInFlight)
        return true;
    return backend_->isSupportTicketSubmitting();
}

bool SupportTicketModel::canSubmitTicket() const
{
    // The message counts only once the subject passes.
    return supportticket::subjectWithinBounds(state_.subject) && supportticket::messageWithinBounds(state_.ticketBody);
}

std::optional<CustomerSupportTicket> SupportTicketModel::selectedTicket() const
{
    const auto tickets = backend_->supportTickets();
    if (tickets.empty())
        return std::nullopt;
    // A selected ID the list lacks falls through to the first ticket without changing state_: with
    // tickets 7 and 8 and 9 selected, the answer is 7. reconcileSelection is what moves the stored
    // ID.
    if (state_.selectedTicketId) {
        for (const auto& ticket : tickets)
            if (ticket.id == *state_.selectedTicketId)
                return ticket;
    }
    return tickets.front();
}

bool SupportTicketModel::isSendingTicket() const
{
    // The model's flag covers the time from the press until the outcome is written; the backend's
    // covers a creation it reports itself.
    return state_.submissionInFlight || backend_->isSupportTicketSubmitting();
}

supportticket::SendBlock SupportTicketModel::sendBlock() const
{
    using supportticket::SendBlock;
    // The first reason wins, in the order submitTicket() checks: offline with an empty subject
    // gives networkUnavailable, not invalidInput.
    if (isSubmissionBlocked())
        return SendBlock::submissionBlocked;
    if (isNetworkUnavailable())
        return SendBlock::networkUnavailable;
    if (!canSubmitTicket())
        return SendBlock::invalidInput;
    return SendBlock::none;
}

supportticket::RefreshBlock SupportTicketModel::refreshBlock() const
{
    using supportticket::RefreshBlock;
    const auto context = backend_->accountAccessContext();
    // A missing account and one not authenticated are told apart here, while isAccountReady()
    // treats them alike.
    if (!context)
        return RefreshBlock::noAccount;
    if (!context->isAuthenticated())
        return RefreshBlock::notAuthenticated;
    if (backend_->isSupportTicketsLoading())
        return RefreshBlock::loading;
    if (isNetworkUnavailable())
        return RefreshBlock::networkUnavailable;
    return RefreshBlock::none;
}

supportticket::ReplyBlock SupportTicketModel::replyBlock() const
{
    using supportticket::ReplyBlock;
    if (backend_->isSupportReplySubmitting())
        return ReplyBlock::replySubmitting;
    if (isNetworkUnavailable())
        return ReplyBlock::networkUnavailable;
    // The reply rule, without the trimmed copy sending makes.
    if (!supportticket::messageWithinBounds(state_.replyBody))
        return ReplyBlock::invalidReply;
    return ReplyBlock::none;
}

supportticket::SetupRetryBlock SupportTicketModel::setupRetryBlock() const
{
    using supportticket::SetupRetryBlock;
    if (backend_->isLoading())
        return SetupRetryBlock::bootstrapRunning;
    if (isNetworkUnavailable())
        return SetupRetryBlock::networkUnavailable;
    return SetupRetryBlock::none;
}

void SupportTicketModel::setSubject(std::string text)
{
    // Kept exactly as typed; the bounds checks allow for outer white space themselves, so nothing
    // is trimmed under the cursor.
    state_.subject = std::move(text);
    notify();
}

void SupportTicketModel::setTicketBody(std::string text)
{
    state_.ticketBody = std::move(text);
    notify();
}

void SupportTicketModel::setReplyBody(std::string text)
{
    state_.replyBody = std::move(text);
    notify();
}

void SupportTicketModel::submitTicket()
{
    // These refusals leave no feedback text; only invalid input below does.
    if (!isAccountReady() || state_.submissionInFlight || backend_->isSupportTicketSubmitting() ||
        isNetworkUnavailable())
        return;
    auto input = normalizedSupportTicketInput(state_.subject, state_.ticketBody);
    if (!input) {
        state_.feedbackFailed = true;
        const AppCopy& copy = AppCopy::current();
        // Names the first field at fault: when both are wrong the subject's requirement shows, and
        // the message's only once the subject passes.
        state_.feedback =
            std::string(supportticket::subjectWithinBounds(state_.subject) ? copy.supportMessageRequirement
                                                                           : copy.supportSubjectRequirement);
        notify();
        return;
    }
    // Raised before the task starts, so a second press is refused even before the backend reports
    // that it is submitting.
    state_.submissionInFlight = true;
    state_.feedback.reset();
    state_.feedbackFailed = false;
    notify();
    // The fields keep the text as typed; only the store receives it trimmed.
    auto self = shared_from_this();
    TaskHandle::start([self, input = std::move(*input)](CancellationToken) {
        return performTicketCreation(self, input.subject, input.message);
    });
}

// The parameters are by value so that the coroutine's frame owns them: the starting lambda and its
// captures need not last until the backend answers.
Task<void> SupportTicketModel::performTicketCreation(std::shared_ptr<SupportTicketModel> self, std::string subject,
                                                     std::string message)
{
    const bool created = co_await self->backend_->createSupportTicket(std::move(subject), std::move(message));
    auto& s = self->state_;
    // A failure keeps both drafts for another try. After a success the selection goes to whichever
    // ticket the backend now lists first.
    if (created) {
        s.subject.clear();
        s.ticketBody.clear();
        s.selectedTicketId = firstTicketId(self->backend_->supportTickets());
    }
    s.feedbackFailed = !created;
    // Read only after the await, when the backend has left its outcome text; a success may bring
    // one too.
    s.feedback = self->backend_->supportTicketMessage();
    s.submissionInFlight = false;
    self->notify();
}

void SupportTicketModel::sendReply()
{
    auto ticket = selectedTicket();
    // The normalized reply serves only as a check here and is thrown away; performReply sends the
    // draft itself.
    if (!ticket || !normalizedSupportReply(state_.replyBody) || backend_->isSupportReplySubmitting() ||
        isNetworkUnavailable())
        return;
    state_.threadFeedbackFailed = false;
    notify();
    // The ticket selected now, whatever is selected when the store answers.
    auto self = shared_from_this();
    TaskHandle::start([self, ticket = std::move(*ticket)](CancellationToken) { return performReply(self, ticket); });
}

Task<void> SupportTicketModel::performReply(std::shared_ptr<SupportTicketModel> self, CustomerSupportTicket ticket)
{
    // The text as typed; the store trims and checks it again.
    const bool sent = co_await self->backend_->replyToSupportTicket(ticket.id, self->state_.replyBody);
    if (sent)
        self->state_.replyBody.clear();
    self->state_.threadFeedbackFailed = !sent;
    self->notify();
}

void SupportTicketModel::refreshTickets()
{
    if (!isAccountReady() || isNetworkUnavailable())
        return;
    auto self = shared_from_this();
    TaskHandle::start([self](CancellationToken) { return performTicketRefresh(self); });
}

Task<void> SupportTicketModel::performTicketRefresh(std::shared_ptr<SupportTicketModel> self)
{
    const bool refreshed = co_await self->backend_->refreshSupportTickets(CancellationToken());
    self->settleAfterRefresh(refreshed);
}

void SupportTicketModel::settleAfterRefresh(bool refreshed)
{
    // A refresh that ended without publishing counts as failed only if the backend has a thread
    // text to show with it; a success clears the mark.
    state_.threadFeedbackFailed = !refreshed && backend_->supportThreadMessage().has_value();
    // A selection made while the fetch ran stays; reconcileSelection has dealt with a list that lost it.
    if (!state_.selectedTicketId)
        state_.selectedTicketId = firstTicketId(backend_->supportTickets());
    notify();
}

void SupportTicketModel::selectTicket(const CustomerSupportTicket& ticket)
{
    // The selection shows at once, before the thread is fetched, and stays even if openTicket()
    // refuses to start or the fetch fails.
    state_.selectedTicketId = ticket.id;
    notify();
    openTicket(ticket.id);
}

void SupportTicketModel::openTicket(const std::string& id)
{
    if (!isAccountReady() || isNetworkUnavailable())
        return;
    auto self = shared_from_this();
    TaskHandle::start([self, id](CancellationToken) { return performTicketOpen(self, id); });
}

Task<void> SupportTicketModel::performTicketOpen(std::shared_ptr<SupportTicketModel> self, std::string id)
{
    const bool opened = co_await self->backend_->openSupportTicket(std::move(id));
    // Unlike a refresh, a false result marks a failure here whether or not the backend left a
    // text.
    self->state_.threadFeedbackFailed = !opened;
    self->notify();
}

void SupportTicketModel::retryAccountSetup()
{
    if (backend_->isLoading() || isNetworkUnavailable())
        return;
    auto self = shared_from_this();
    TaskHandle::start([self](CancellationToken) { return performAccountSetupRetry(self); });
}

Task<void> SupportTicketModel::performAccountSetupRetry(std::shared_ptr<SupportTicketModel> self)
{
    co_await self->backend_->bootstrap();
    // Whatever the bootstrap achieved: the load checks the account and the network itself.
    co_await loadTickets(self);
}

Task<void> SupportTicketModel::loadTickets(std::shared_ptr<SupportTicketModel> self, CancellationToken token)
{
    // Checked when the load runs, not when it was asked for, since a bootstrap or an earlier load
    // may have been awaited in between.
    if (!self->isAccountReady() || self->isNetworkUnavailable())
        co_return;
    const bool refreshed = co_await self->backend_->refreshSupportTickets(token);
    // A load cancelled by leaving the screen did not fail: the flag the screen had stays.
    if (token.isCancelled())
        co_return;
    self->settleAfterRefresh(refreshed);
}

Task<void> SupportTicketModel::loadTicketsAfter(std::shared_ptr<SupportTicketModel> self, TaskHandle previous,
                                                CancellationToken token)
{
    // The store takes one load at a time: one still ending would refuse this one.
    if (previous.isValid())
        co_await previous.finished();
    // The screen may have been left while the earlier load was ending; without this look a
    // cancelled load would still go to the backend.
    if (token.isCancelled())
        co_return;
    co_await loadTickets(std::move(self), std::move(token));
}

void SupportTicketModel::startLoad()
{
    auto self = shared_from_this();
    TaskHandle::start([self](CancellationToken) { return loadTickets(self); });
}

void SupportTicketModel::appeared()
{
    // The old handle is copied before appearanceLoad_ is overwritten, as the new load has to wait
    // for the old one to end. Cancelling it first keeps that wait short. On the first appearance
    // there is no earlier load, and the isValid() test skips the wait.
    TaskHandle previous = appearanceLoad_;
    previous.cancel();
    auto self = shared_from_this();
    // Leaving the screen cancels this load; the store then ends it quietly.
    appearanceLoad_ = TaskHandle::start(
        [self, previous](CancellationToken token) { return loadTicketsAfter(self, previous, std::move(token)); });
}

void SupportTicketModel::disappeared()
{
    // Reaches only the load appeared() started; creations, replies and the load after an account
    // change run on.
    appearanceLoad_.cancel();
}

void SupportTicketModel::reconcileSelection(const std::vector<CustomerSupportTicket>& tickets)
{
    if (state_.selectedTicketId) {
        for (const auto& ticket : tickets)
            if (ticket.id == *state_.selectedTicketId)
                return;
    }
    // Reached when nothing is selected or the selected ticket has left the list. With 5 selected,
    // a new list of 8 and 5 changes nothing, one of 8 and 9 moves the selection to 8, and an empty
    // one clears it.
    state_.selectedTicketId = firstTicketId(tickets);
    notify();
}

void SupportTicketModel::backendChanged()
{
    // The remembered values move on before a handler runs, so a change published from inside one is not taken
    // for a second change.
    auto account = backend_->accountId();
    const bool accountChanged = account != lastAccountId_;
    lastAccountId_ = std::move(account);
    if (accountChanged) {
        // The unsent texts and the feedback stay. The load starts on the next turn of the loop: the store
        // publishes the account's other credentials after its ID.
        state_.selectedTicketId.reset();
        // The captured pointer keeps the model alive until the queued call has run.
        QMetaObject::invokeMethod(
            this, [self = shared_from_this()] { self->startLoad(); }, Qt::QueuedConnection);
    }
    // Comes after the account check, which clears the selection: when both changed,
    // reconcileSelection takes the new list's first ticket instead of looking for the former
    // account's.
    auto tickets = backend_->supportTickets();
    if (tickets != lastTickets_) {
        lastTickets_ = tickets;
        reconcileSelection(tickets);
    }
    // Sent even when neither value changed, because the loading flags and the network status are
    // read straight from the backend and may be what changed.
    notify();
}

} // namespace korvel
