/*
 * Sends new tickets and replies, and keeps the shown list and messages in step with the answers. A
 * submission checks the state and the text, gets its idempotency key, suspends on the service, and
 * then closes the request and merges the returned ticket. refresh and open share isLoading, so one
 * of them runs at a time, while create and reply have flags and key states of their own. Each
 * operation takes the credentials' refresh binding before it suspends and compares it afterwards,
 * so an answer for other credentials changes neither the list nor the messages.
 */
#include "app/store/SupportTickets.h"

#include "app/copy/AppCopy.h"
#include "app/store/SupportTextValidation.h"
#include "platform/concurrency/Clocks.h"
#include "platform/text/Text.h"
#include "shared/api/SupportAPI.h"

#include <algorithm>
#include <unordered_set>

namespace korvel {

namespace {

std::string copyText(std::string_view AppCopy::*field)
{
    return std::string(AppCopy::current().*field);
}

void sortNewestUpdateFirst(std::vector<CustomerSupportTicket>& tickets)
{
    // Stable, because keepOnePerId keeps the first of equals: tickets with the same time stay in
    // the order they came in.
    std::stable_sort(tickets.begin(), tickets.end(),
                     [](const CustomerSupportTicket& a, const CustomerSupportTicket& b) {
                         return a.updatedAt.secondsSinceReferenceDate > b.updatedAt.secondsSinceReferenceDate;
                     });
}

// One ticket per id, as a merge keeps it: the most recently updated one (the first listed among equals).
void keepOnePerId(std::vector<CustomerSupportTicket>& sortedTickets)
{
    // insert reports false for an id already seen. A at 10, B at 9, A at 7 leaves A at 10 and B at
    // 9; unsorted input could lose the newer copy.
    std::unordered_set<std::string> seen;
    std::erase_if(sortedTickets, [&](const CustomerSupportTicket& ticket) { return !seen.insert(ticket.id).second; });
}

std::optional<AccountAccessContext> authenticated(std::optional<AccountAccessContext> context)
{
    if (context && context->isAuthenticated())
        return context;
    return std::nullopt;
}

SupportRequestIdempotencyState idempotencyState(const SupportRequestIdempotencyJournalStorage& storage)
{
    SupportRequestIdempotencyState state;
    state.journalStorage = storage;
    state.journalTTL = 900;
    state.now = [] { return Clocks::shared().wallNow(); };
    return state;
}

} // namespace

// Both idempotency states copy journals_, so that member must stay declared before them: members
// are initialised in declaration order, whatever the order written here.
SupportTickets::SupportTickets(ObservableObject& publisher, const AccountCredentials& credentials,
                               const AccountValues& account, ServiceStatusRefresh refreshServiceStatus,
                               Notices& notices, std::shared_ptr<SupportTicketAPI> api,
                               SupportRequestIdempotencyJournalStorage journals)
    : isSubmitting(&publisher, "isSupportTicketSubmitting", false), ticketMessage(&publisher, "supportTicketMessage"),
      tickets(&publisher, "supportTickets"), isLoading(&publisher, "isSupportTicketsLoading", false),
      isReplySubmitting(&publisher, "isSupportReplySubmitting", false),
      threadMessage(&publisher, "supportThreadMessage"), credentials_(credentials), account_(account),
      refreshServiceStatus_(std::move(refreshServiceStatus)), notices_(notices), api_(std::move(api)),
      journals_(std::move(journals)), createIdempotency_(idempotencyState(journals_)),
      replyIdempotency_(idempotencyState(journals_))
{
}

bool SupportTickets::canSubmit() const
{
    return !account_.isAccountChanging();
}

void SupportTickets::forgetAccount()
{
    tickets = {};
    ticketMessage = std::nullopt;
    threadMessage = std::nullopt;
    // The stored journals can stay: the account id is part of their digest, so a request of
    // another account does not match them.
    createIdempotency_.pending = std::nullopt;
    replyIdempotency_.pending = std::nullopt;
}

bool SupportTickets::purgeJournals()
{
    try {
        journals_.purgeAll();
    } catch (...) {
        return false;
    }
    createIdempotency_.pending = std::nullopt;
    replyIdempotency_.pending = std::nullopt;
    return true;
}

void SupportTickets::merge(const CustomerSupportTicket& ticket)
{
    auto merged = tickets.get();
    // Replaces the held copy even if that one carries a later update time, so the list keeps one
    // entry for this id.
    std::erase_if(merged, [&](const CustomerSupportTicket& listed) { return listed.id == ticket.id; });
    merged.push_back(ticket);
    sortNewestUpdateFirst(merged);
    if (mergedDuringList_)
        mergedDuringList_->push_back(ticket.id);
    tickets = std::move(merged);
}

// A journal that cannot be removed does not turn an accepted request into a failed one, so callers
// go on to show success.
void SupportTickets::closeRequest(SupportRequestIdempotencyState& state, const SupportRequestIdentity& identity,
                                  const std::string& key)
{
    try {
        state.completeRequest(identity, key);
    } catch (...) {
        // The service has the request; only its journal is left, and the next request of the kind removes it.
        state.settleAcceptedRequest(identity, key);
    }
}

Task<bool> SupportTickets::create(std::string subject, std::string body)
{
    // No suspension lies between this check and isSubmitting = true, so a second call on the main
    // thread cannot pass in between.
    if (isSubmitting.get())
        co_return false;
    if (!canSubmit())
        co_return false;
    auto publish = [this](std::string_view AppCopy::*field) {
        notices_.showMessage(copyText(field));
        ticketMessage = copyText(field);
    };
    auto context = authenticated(credentials_.accessContext());
    if (!context) {
        publish(&AppCopy::supportAccountRequired);
        co_return false;
    }
    auto input = normalizedSupportTicketInput(subject, body);
    if (!input) {
        // The check above does not say which text failed, so the subject is measured again: "a"
        // has length 1 and asks for a subject, while "Help" fits and leaves the message to blame.
        const std::size_t subjectLength = text::utf16Length(text::trimmingWhitespaceAndNewlines(subject));
        const bool subjectFits =
            subjectLength >= supportTextMinimumLength && subjectLength <= supportSubjectMaximumLength;
        publish(subjectFits ? &AppCopy::supportMessageRequirement : &AppCopy::supportSubjectRequirement);
        co_return false;
    }
    isSubmitting = true;
    ticketMessage = std::nullopt;
    const auto binding = credentials_.refreshBinding();
    const SupportRequestIdentity identity{SupportRequestIdentity::Kind::create, context->accountId, std::nullopt,
                                          input->subject, input->message};
    std::string key;
    try {
        // Taken before sending: when no key can be secured, nothing goes to the service.
        key = createIdempotency_.idempotencyKey(identity, [] { return UUID::random(); });
    } catch (...) {
        publish(&AppCopy::supportIssue);
        isSubmitting = false;
        co_return false;
    }

    std::optional<SupportTicketResponse> response;
    // An exception only leaves response empty. The pending key stays, so sending the same text
    // again repeats the key instead of asking for a second ticket.
    try {
        SupportTicketCreationInput request{
            context->accountId, context->deviceId, context->sessionToken, context->accountAccessToken, key,
            input->subject,     input->message};
        auto sent = api_->createSupportTicket(std::move(request));
        response = co_await sent;
    } catch (...) {
    }
    if (credentials_.refreshBinding() != binding) {
        // The ticket was made for credentials no longer in force: the journal keeps its key, and the list
        // of the account it belongs to brings it in.
        isSubmitting = false;
        co_return false;
    }
    // An answer whose two ids disagree counts as a failure too, with the key kept for a repeat.
    if (!response || response->ticket.id != response->id) {
        publish(&AppCopy::supportIssue);
        isSubmitting = false;
        co_return false;
    }
    closeRequest(createIdempotency_, identity, key);
    merge(response->ticket);
    auto statusRefresh = refreshServiceStatus_();
    co_await statusRefresh;
    publish(&AppCopy::supportTicketOpened);
    isSubmitting = false;
    co_return true;
}

// Common start of refresh and open: an empty result means the caller must stop, and isLoading is
// set only with a returned Load, which the caller ends by clearing it.
std::optional<SupportTickets::Load> SupportTickets::beginLoad(bool emptyListWithoutAccount)
{
    if (isLoading.get())
        return std::nullopt;
    auto context = authenticated(credentials_.accessContext());
    if (!context) {
        if (emptyListWithoutAccount)
            tickets = {};
        threadMessage = copyText(&AppCopy::supportAccountRequired);
        return std::nullopt;
    }
    // threadMessage is saved here, before it is cleared, so that a cancelled load can put it back.
    Load load{*context, credentials_.refreshBinding(), threadMessage.get()};
    isLoading = true;
    threadMessage = std::nullopt;
    return load;
}

void SupportTickets::endFailedLoad(const CancellationToken& token, const std::optional<std::string>& shownBefore)
{
    // A view that left cancelled the load: nothing failed, so the text it found stays.
    threadMessage = token.isCancelled() ? shownBefore : copyText(&AppCopy::supportLoadIssue);
}

Task<bool> SupportTickets::refresh(CancellationToken token)
{
    auto load = beginLoad(true);
    if (!load)
        co_return false;
    std::optional<std::vector<CustomerSupportTicket>> fetched;
    // Recording starts before the request, so a create or reply that finishes during the wait is
    // noted by merge.
    mergedDuringList_.emplace();
    try {
        auto request = api_->fetchSupportTickets(load->context, token);
        fetched = co_await request;
    } catch (...) {
    }
    const std::vector<std::string> mergedMeanwhile = std::move(*mergedDuringList_);
    mergedDuringList_.reset();
    const bool current = credentials_.refreshBinding() == load->binding;
    if (current && fetched) {
        // The list was made before a ticket created, replied to or opened meanwhile came in: that ticket stays,
        // and of two copies the one updated last is kept.
        for (const auto& id : mergedMeanwhile)
            for (const auto& held : tickets.get())
                if (held.id == id)
                    fetched->push_back(held);
        // Fetched A at 10 and held A at 12 sort to 12, 10, and the first is kept. At equal times
        // the fetched copy wins, as held ones were appended behind it.
        sortNewestUpdateFirst(*fetched);
        keepOnePerId(*fetched);
        tickets = std::move(*fetched);
    } else if (current) {
        endFailedLoad(token, load->shownBefore);
    }
    isLoading = false;
    // Moving the vector out leaves the optional engaged, so fetched still tells whether a list
    // arrived.
    const bool published = current && fetched;
    co_return published;
}

Task<bool> SupportTickets::open(std::string id, CancellationToken token)
{
    // Without an account the list stays as it is, unlike in refresh.
    auto load = beginLoad(false);
    if (!load)
        co_return false;
    std::optional<CustomerSupportTicket> ticket;
    try {
        auto request = api_->fetchSupportTicket(id, load->context, token);
        ticket = co_await request;
    } catch (...) {
    }
    const bool current = credentials_.refreshBinding() == load->binding;
    if (current && ticket) {
        merge(*ticket);
    } else if (current) {
        endFailedLoad(token, load->shownBefore);
    }
    isLoading = false;
    const bool merged = current && ticket;
    co_return merged;
}

Task<bool> SupportTickets::reply(std::string id, std::string body)
{
    if (isReplySubmitting.get())
        co_return false;
    if (!canSubmit())
        co_return false;
    auto context = authenticated(credentials_.accessContext());
    if (!context) {
        threadMessage = copyText(&AppCopy::supportAccountRequired);
        co_return false;
    }
    auto reply = normalizedSupportReply(body);
    if (!reply) {
        threadMessage = copyText(&AppCopy::supportMessageRequirement);
        co_return false;
    }
    const auto binding = credentials_.refreshBinding();
    // The ticket id is part of the identity: the same text for another ticket gets a key of its
    // own.
    const SupportRequestIdentity identity{SupportRequestIdentity::Kind::reply, context->accountId, id, std::nullopt,
                                          *reply};
    isReplySubmitting = true;
    threadMessage = std::nullopt;
    std::string key;
    try {
        key = replyIdempotency_.idempotencyKey(identity, [] { return UUID::random(); });
    } catch (...) {
        threadMessage = copyText(&AppCopy::supportIssue);
        isReplySubmitting = false;
        co_return false;
    }

    std::optional<CustomerSupportTicket> ticket;
    try {
        auto sent = api_->replyToSupportTicket(id, *reply, *context, key);
        ticket = co_await sent;
    } catch (...) {
    }
    // Text and list may now belong to other credentials, so only the flag is cleared.
    if (credentials_.refreshBinding() != binding) {
        isReplySubmitting = false;
        co_return false;
    }
    if (!ticket) {
        // The ticket exists: only the reply failed.
        threadMessage = copyText(&AppCopy::supportReplyIssue);
        isReplySubmitting = false;
        co_return false;
    }
    // Closed before success is shown: the next equal reply is then a new request with a new key.
    closeRequest(replyIdempotency_, identity, key);
    merge(*ticket);
    threadMessage = copyText(&AppCopy::supportReplySent);
    isReplySubmitting = false;
    co_return true;
}

} // namespace korvel
