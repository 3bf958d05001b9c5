/*
 * Runs the support requests as coroutines that hold an in-flight flag from just before sending
 * until their result is settled. Creating and replying take the same path: eligibility,
 * authenticated context, normalised text, idempotency key, request, comparison of the binding,
 * then closing the journal entry and merging the returned ticket. Listing and opening share one
 * loading flag and the helpers that begin a load and end a failed one. The ticket list is
 * published newest update first, and tickets merged while a list is being fetched are noted by ID
 * so that the older list cannot push them out.
 */
#include "app/copy/AppCopy.h"
#include "app/store/KorvelVPNStore.h"
#include "app/store/SupportTextValidation.h"
#include "platform/text/Text.h"
#include "shared/api/APIClient.h"

#include <algorithm>
#include <unordered_set>

// The store's side of support tickets: create, list, open and reply. Each call is one request; its answer is
// taken in only while the account's credentials are the ones it was sent with. The texts are read from the
// interface language at the moment they are published.
namespace korvel {

namespace {

std::string copyText(std::string_view AppCopy::*field)
{
    return std::string(AppCopy::current().*field);
}

void sortNewestUpdateFirst(std::vector<CustomerSupportTicket>& tickets)
{
    // Stable, so tickets with equal update times keep their order; the removal of duplicates
    // relies on that to know which one was listed first.
    std::stable_sort(tickets.begin(), tickets.end(),
                     [](const CustomerSupportTicket& a, const CustomerSupportTicket& b) {
                         return a.updatedAt.secondsSinceReferenceDate > b.updatedAt.secondsSinceReferenceDate;
                     });
}

// One ticket per id, as a merge keeps it: the most recently updated one (the first listed among equals).
void keepOnePerId(std::vector<CustomerSupportTicket>& sortedTickets)
{
    std::unordered_set<std::string> seen;
    // Keeps the first ticket of each ID, so the list must be sorted already: with A updated at 200
    // and A at 100, the one at 200 stands first and stays. The set is captured by reference, so
    // copies of the predicate share it.
    std::erase_if(sortedTickets, [&](const CustomerSupportTicket& ticket) { return !seen.insert(ticket.id).second; });
}

// Turns a context that is not authenticated into none, which leaves callers a single case to test.
std::optional<AccountAccessContext> authenticated(std::optional<AccountAccessContext> context)
{
    if (context && context->isAuthenticated())
        return context;
    return std::nullopt;
}

} // namespace

// Gates creating and replying only; lists and single tickets can still be loaded. Any one of the
// conditions is enough to refuse, and the caller then returns without a message.
bool KorvelVPNStore::canSubmitSupportRequest() const
{
    if (accountDeletionJournal_)
        return false;
    const AccountDeletionState deletion = accountDeletionState.get();
    if (deletion == AccountDeletionState::deleting || deletion == AccountDeletionState::cleaning)
        return false;
    if (isAccountRestoreInFlight.get())
        return false;
    if (accountSwitchJournal_)
        return false;
    return !accountSwitchTunnelResetRequired_;
}

// The given ticket replaces the listed one of the same ID whatever their update times. The work is
// done on a copy, so observers get one finished list and never one with the ticket missing.
void KorvelVPNStore::mergeSupportTicket(const CustomerSupportTicket& ticket)
{
    auto tickets = supportTickets.get();
    std::erase_if(tickets, [&](const CustomerSupportTicket& listed) { return listed.id == ticket.id; });
    tickets.push_back(ticket);
    sortNewestUpdateFirst(tickets);
    // Holds a value only while a list is being fetched; outside of that there is nothing to
    // reconcile.
    if (supportTicketsMergedDuringList_)
        supportTicketsMergedDuringList_->push_back(ticket.id);
    supportTickets = std::move(tickets);
}

void KorvelVPNStore::closeSupportRequest(SupportRequestIdempotencyState& state, const SupportRequestIdentity& identity,
                                         const std::string& key)
{
    // An exception from the journal must not reach the callers, which would otherwise leave an
    // accepted request unmerged and their in-flight flag set.
    try {
        state.completeRequest(identity, key);
    } catch (...) {
        // The service has the request; only its journal is left, and the next request of the kind removes it.
        state.settleAcceptedRequest(identity, key);
    }
}

Task<bool> KorvelVPNStore::createSupportTicket(std::string subject, std::string body)
{
    // There is no suspension between this test and setting the flag, so a second submission stops
    // here before it gets a key or sends anything.
    if (isSupportTicketSubmitting.get())
        co_return false;
    if (!canSubmitSupportRequest())
        co_return false;
    auto publish = [this](std::string_view AppCopy::*field) {
        message = copyText(field);
        supportTicketMessage = copyText(field);
    };
    auto context = authenticated(accountAccessContext());
    if (!context) {
        publish(&AppCopy::supportAccountRequired);
        co_return false;
    }
    auto input = normalizedSupportTicketInput(subject, body);
    if (!input) {
        // The normalisation only tells that some text was refused, so the trimmed subject is
        // measured again to pick the message. A subject one UTF-16 unit over the maximum gets the
        // subject text even if the body is wrong as well; a subject that fits leaves the body as
        // the cause.
        const std::size_t subjectLength = text::utf16Length(text::trimmingWhitespaceAndNewlines(subject));
        const bool subjectFits =
            subjectLength >= supportTextMinimumLength && subjectLength <= supportSubjectMaximumLength;
        publish(subjectFits ? &AppCopy::supportMessageRequirement : &AppCopy::supportSubjectRequirement);
        co_return false;
    }
    isSupportTicketSubmitting = true;
    supportTicketMessage = std::nullopt;
    const auto binding = accountStateRefreshBinding();
    // Built from the normalised texts, the same ones that are sent, so the key stands for what the
    // service receives.
    const SupportRequestIdentity identity{SupportRequestIdentity::Kind::create, context->accountId, std::nullopt,
                                          input->subject, input->message};
    std::string key;
    // The key has to exist before anything is sent; if it cannot be had, the attempt ends without
    // a request.
    try {
        key = supportCreateIdempotencyState_.idempotencyKey(identity, [] { return UUID::random(); });
    } catch (...) {
        publish(&AppCopy::supportIssue);
        isSupportTicketSubmitting = false;
        co_return false;
    }

    std::optional<SupportTicketResponse> response;
    try {
        SupportTicketCreationInput request{
            context->accountId, context->deviceId, context->sessionToken, context->accountAccessToken, key,
            input->subject,     input->message};
        auto sent = api_->createSupportTicket(std::move(request));
        response = co_await sent;
    } catch (...) {
    }
    if (accountStateRefreshBinding() != binding) {
        // The ticket was made for credentials no longer in force: the journal keeps its key, and the list
        // of the account it belongs to brings it in.
        isSupportTicketSubmitting = false;
        co_return false;
    }
    // The answer carries the ticket's ID twice. If the two differ it is treated like a failed
    // request, and the journal entry is not closed.
    if (!response || response->ticket.id != response->id) {
        publish(&AppCopy::supportIssue);
        isSupportTicketSubmitting = false;
        co_return false;
    }
    closeSupportRequest(supportCreateIdempotencyState_, identity, key);
    mergeSupportTicket(response->ticket);
    // A failed status request is absorbed in there, so the new ticket is still reported as opened.
    // The submitting flag stays set until this is done.
    auto statusRefresh = refreshServiceStatus();
    co_await statusRefresh;
    publish(&AppCopy::supportTicketOpened);
    isSupportTicketSubmitting = false;
    co_return true;
}

// Claims the loading flag for a list or a single ticket, so the two exclude each other. An empty
// result means nothing was claimed: the caller returns at once and has no flag to clear.
std::optional<KorvelVPNStore::SupportLoad> KorvelVPNStore::beginSupportLoad(bool emptyListWithoutAccount)
{
    if (isSupportTicketsLoading.get())
        return std::nullopt;
    auto context = authenticated(accountAccessContext());
    if (!context) {
        // Listing without an account empties the list; opening one ticket leaves it as it is.
        if (emptyListWithoutAccount)
            supportTickets = {};
        supportThreadMessage = copyText(&AppCopy::supportAccountRequired);
        return std::nullopt;
    }
    // The shown text is saved before it is cleared below, because a cancelled load puts it back.
    SupportLoad load{*context, accountStateRefreshBinding(), supportThreadMessage.get()};
    isSupportTicketsLoading = true;
    supportThreadMessage = std::nullopt;
    return load;
}

void KorvelVPNStore::endFailedSupportLoad(const CancellationToken& token, const std::optional<std::string>& shownBefore)
{
    // A view that left cancelled the load: nothing failed, so the text it found stays.
    supportThreadMessage = token.isCancelled() ? shownBefore : copyText(&AppCopy::supportLoadIssue);
}

Task<bool> KorvelVPNStore::refreshSupportTickets(CancellationToken token)
{
    auto load = beginSupportLoad(true);
    if (!load)
        co_return false;
    std::optional<std::vector<CustomerSupportTicket>> tickets;
    // Starts the record of merges just before the request, so that every ticket merged during the
    // wait is noted.
    supportTicketsMergedDuringList_.emplace();
    try {
        auto request = api_->fetchSupportTickets(load->context, token);
        tickets = co_await request;
    } catch (...) {
    }
    // Taken out and closed on success and failure alike, since the request's exceptions end above.
    // Left open, it would go on collecting IDs with no list to apply them to.
    const std::vector<std::string> mergedMeanwhile = std::move(*supportTicketsMergedDuringList_);
    supportTicketsMergedDuringList_.reset();
    const bool current = accountStateRefreshBinding() == load->binding;
    if (current && tickets) {
        // The list was made before a ticket created, replied to or opened meanwhile came in: that ticket stays,
        // and of two copies the one updated last is kept.
        for (const auto& id : mergedMeanwhile)
            for (const auto& held : supportTickets.get())
                if (held.id == id)
                    tickets->push_back(held);
        // Sorting has to come before the removal of duplicates. If the answer holds a ticket
        // updated at 100 and the merged copy says 150, both are in the list now; the 150 sorts
        // first and the 100 is removed.
        sortNewestUpdateFirst(*tickets);
        keepOnePerId(*tickets);
        supportTickets = std::move(*tickets);
    } else if (current) {
        endFailedSupportLoad(token, load->shownBefore);
    }
    // Cleared even when the answer was dropped, because the flag belongs to this load and not to
    // the credentials.
    isSupportTicketsLoading = false;
    // Moving the vector out leaves the optional engaged, so this still tells whether a list
    // arrived.
    const bool published = current && tickets;
    co_return published;
}

Task<bool> KorvelVPNStore::openSupportTicket(std::string id, CancellationToken token)
{
    auto load = beginSupportLoad(false);
    if (!load)
        co_return false;
    std::optional<CustomerSupportTicket> ticket;
    try {
        auto request = api_->fetchSupportTicket(id, load->context, token);
        ticket = co_await request;
    } catch (...) {
    }
    // Under changed credentials neither the ticket nor a failure text is published; only the
    // loading flag is cleared.
    const bool current = accountStateRefreshBinding() == load->binding;
    if (current && ticket) {
        mergeSupportTicket(*ticket);
    } else if (current) {
        endFailedSupportLoad(token, load->shownBefore);
    }
    isSupportTicketsLoading = false;
    const bool merged = current && ticket;
    co_return merged;
}

// Has its own flag and idempotency state, so a reply and a new ticket can be under way together.
// Its texts go to the thread's line only, not to the general message.
Task<bool> KorvelVPNStore::replyToSupportTicket(std::string id, std::string body)
{
    if (isSupportReplySubmitting.get())
        co_return false;
    if (!canSubmitSupportRequest())
        co_return false;
    auto context = authenticated(accountAccessContext());
    if (!context) {
        supportThreadMessage = copyText(&AppCopy::supportAccountRequired);
        co_return false;
    }
    auto reply = normalizedSupportReply(body);
    if (!reply) {
        supportThreadMessage = copyText(&AppCopy::supportMessageRequirement);
        co_return false;
    }
    const auto binding = accountStateRefreshBinding();
    // A reply is identified by the ticket's ID and has no subject, so the same words sent to two
    // tickets are two requests.
    const SupportRequestIdentity identity{SupportRequestIdentity::Kind::reply, context->accountId, id, std::nullopt,
                                          *reply};
    isSupportReplySubmitting = true;
    supportThreadMessage = std::nullopt;
    std::string key;
    try {
        key = supportReplyIdempotencyState_.idempotencyKey(identity, [] { return UUID::random(); });
    } catch (...) {
        supportThreadMessage = copyText(&AppCopy::supportIssue);
        isSupportReplySubmitting = false;
        co_return false;
    }

    std::optional<CustomerSupportTicket> ticket;
    try {
        auto sent = api_->replyToSupportTicket(id, *reply, *context, key);
        ticket = co_await sent;
    } catch (...) {
    }
    // Compared before the answer is looked at: after a change of credentials nothing is merged or
    // shown, and the journal entry is not closed.
    if (accountStateRefreshBinding() != binding) {
        isSupportReplySubmitting = false;
        co_return false;
    }
    if (!ticket) {
        // The ticket exists: only the reply failed.
        supportThreadMessage = copyText(&AppCopy::supportReplyIssue);
        isSupportReplySubmitting = false;
        co_return false;
    }
    closeSupportRequest(supportReplyIdempotencyState_, identity, key);
    // The service returns the whole ticket, so merging it also moves the thread to its new place
    // in the list.
    mergeSupportTicket(*ticket);
    supportThreadMessage = copyText(&AppCopy::supportReplySent);
    isSupportReplySubmitting = false;
    co_return true;
}

} // namespace korvel
