#pragma once

#include "app/vpn/NetworkPathObserver.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "shared/api/AccountAccessContext.h"
#include "shared/models/CustomerSupportTicket.h"

#include <QObject>

#include <optional>
#include <string>
#include <vector>

namespace korvel {

// What the support ticket screen reads of the store and the network, and the store operations it starts. The
// operations never throw: each reports with its flag whether it published the service's answer, and leaves its
// outcome text in supportTicketMessage (creation) or supportThreadMessage (list, open, reply). changed() tells
// of any change of what it reads. Main thread.
class SupportTicketBackend : public QObject {
    Q_OBJECT
public:
    virtual std::optional<std::string> accountId() const = 0;
    virtual std::optional<AccountAccessContext> accountAccessContext() const = 0;
    virtual std::vector<CustomerSupportTicket> supportTickets() const = 0;
    virtual std::optional<std::string> supportTicketMessage() const = 0;
    virtual std::optional<std::string> supportThreadMessage() const = 0;
    virtual bool isSupportTicketsLoading() const = 0;
    virtual bool isSupportTicketSubmitting() const = 0;
    virtual bool isSupportReplySubmitting() const = 0;
    // The start-up bootstrap runs.
    virtual bool isLoading() const = 0;
    virtual KorvelNetworkPathStatus pathStatus() const = 0;

    virtual Task<bool> createSupportTicket(std::string subject, std::string message) = 0;
    // A cancelled load ends quietly: false, no text.
    virtual Task<bool> refreshSupportTickets(CancellationToken token) = 0;
    virtual Task<bool> openSupportTicket(std::string id) = 0;
    virtual Task<bool> replyToSupportTicket(std::string id, std::string message) = 0;
    // The person's "Retry account setup": the start-up, which may make a new account.
    virtual Task<void> bootstrap() = 0;

signals:
    void changed();
};

} // namespace korvel
