#pragma once

#include "app/store/AccountCredentials.h"
#include "app/store/AccountValues.h"
#include "app/store/Notices.h"
#include "app/store/SupportRequestIdempotencyState.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/observable/ObservableObject.h"
#include "shared/api/AccountAccessContext.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/models/CustomerSupportTicket.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class SupportTicketAPI;

// The account's support tickets: create, list, open and reply, the texts they end in and the idempotency
// journals of creations and replies. Each call is one request; its answer is taken in only while the account's
// credentials are the ones it was sent with (their refresh binding unchanged). The texts are read from the interface
// language when published. Main thread only.
//
// Contracts:
// - Each command returns true only when the service's answer was taken in; none throws. A call while its own
//   busy flag is set returns false at once.
// - Creations and replies carry an "Idempotency-Key" that a repeat of the same request reuses (in memory, and
//   for 15 minutes across a restart through the journals).
// - Writes wait while the account is being deleted, restored or switched (AccountValues::isAccountChanging).
// - The list keeps one ticket per id, newest update first; a ticket merged while a list request was out stays.
// - A cancelled load puts back the text it found; only a write says that the ticket was not sent.
// - When the keychain refuses a journal's removal after an answer, its key is never reused: the next request of
//   the kind replaces the stale journal.
class SupportTickets {
public:
    template <class T> using ReadOnly = ReadOnlyPublished<T, SupportTickets>;

    // A new ticket changes the service status (its count of open tickets): the account's refresh of it.
    using ServiceStatusRefresh = std::function<Task<void>()>;

    // Publishes through `publisher`; the credentials, the account, the notices, the service and the journals must
    // outlive the part.
    SupportTickets(ObservableObject& publisher, const AccountCredentials& credentials, const AccountValues& account,
                   ServiceStatusRefresh refreshServiceStatus, Notices& notices, std::shared_ptr<SupportTicketAPI> api,
                   SupportRequestIdempotencyJournalStorage journals);
    SupportTickets(const SupportTickets&) = delete;
    SupportTickets& operator=(const SupportTickets&) = delete;

    ReadOnly<bool> isSubmitting;
    ReadOnly<std::optional<std::string>> ticketMessage;
    ReadOnly<std::vector<CustomerSupportTicket>> tickets;
    ReadOnly<bool> isLoading;
    ReadOnly<bool> isReplySubmitting;
    ReadOnly<std::optional<std::string>> threadMessage;

    // The text goes to ticketMessage and the account's message line.
    Task<bool> create(std::string subject, std::string body);
    // The two loads end quietly (false, the earlier text back) when their token is cancelled, as when their
    // view leaves. The texts of list, open and reply go to threadMessage.
    Task<bool> refresh(CancellationToken token = {});
    Task<bool> open(std::string id, CancellationToken token = {});
    Task<bool> reply(std::string id, std::string body);
    bool canSubmit() const;
    // A creation or a reply is out.
    bool isWriting() const { return isSubmitting.get() || isReplySubmitting.get(); }

    // Another account came in: its tickets, texts and pending keys go (the journals stay).
    void forgetAccount();
    // Removes both journals and forgets the pending keys; false when they could not be removed.
    bool purgeJournals();
    // Replaces every listed ticket with this id by this one and keeps the list newest update first (stable).
    void merge(const CustomerSupportTicket& ticket);

private:
    struct Load {
        AccountAccessContext context;
        AccountStateRefreshBinding binding;
        std::optional<std::string> shownBefore; // the thread text the load found
    };
    // Sets the busy flag and clears the thread text. None while another load runs (nothing published) or
    // without an authenticated account (its text published; the list emptied when asked).
    std::optional<Load> beginLoad(bool emptyListWithoutAccount);
    void endFailedLoad(const CancellationToken& token, const std::optional<std::string>& shownBefore);
    // Closes the idempotency request of an answered creation or reply. A journal that cannot be removed now
    // does not undo the accepted request.
    static void closeRequest(SupportRequestIdempotencyState& state, const SupportRequestIdentity& identity,
                             const std::string& key);

    const AccountCredentials& credentials_;
    const AccountValues& account_;
    ServiceStatusRefresh refreshServiceStatus_;
    Notices& notices_;
    std::shared_ptr<SupportTicketAPI> api_;
    SupportRequestIdempotencyJournalStorage journals_;
    SupportRequestIdempotencyState createIdempotency_;
    SupportRequestIdempotencyState replyIdempotency_;
    // Ids of the tickets a create, reply or open merged while a list request was out; engaged only then.
    std::optional<std::vector<std::string>> mergedDuringList_;
};

} // namespace korvel
