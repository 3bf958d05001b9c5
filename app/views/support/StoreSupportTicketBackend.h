/*
 * Declares the ticket screen's backend that reads from a live store and path observer instead of
 * holding any ticket state of its own.
 */
#pragma once

#include "app/views/support/SupportTicketBackend.h"

#include <QPointer>

namespace korvel {

// A declaration is enough here because the header only names the type in a reference and a
// QPointer. Code that calls into the store needs its full header.
class KorvelVPNStore;

// The support ticket screen over the application store and a network path observer. An operation started after
// the store is gone reports failure.
class StoreSupportTicketBackend : public SupportTicketBackend {
    Q_OBJECT
public:
    // Taken by reference, so both objects must exist at construction; only later can either
    // pointer turn null.
    StoreSupportTicketBackend(KorvelVPNStore& store, NetworkPathObserver& path);

    std::optional<std::string> accountId() const override;
    std::optional<AccountAccessContext> accountAccessContext() const override;
    std::vector<CustomerSupportTicket> supportTickets() const override;
    std::optional<std::string> supportTicketMessage() const override;
    std::optional<std::string> supportThreadMessage() const override;
    bool isSupportTicketsLoading() const override;
    bool isSupportTicketSubmitting() const override;
    bool isSupportReplySubmitting() const override;
    bool isLoading() const override;
    KorvelNetworkPathStatus pathStatus() const override;

    Task<bool> createSupportTicket(std::string subject, std::string message) override;
    Task<bool> refreshSupportTickets(CancellationToken token) override;
    Task<bool> openSupportTicket(std::string id) override;
    Task<bool> replyToSupportTicket(std::string id, std::string message) override;
    Task<void> bootstrap() override;

private:
    // Neither object is owned. A QPointer clears itself when its QObject is destroyed, which is
    // what the null tests in the methods rely on.
    QPointer<KorvelVPNStore> store_;
    QPointer<NetworkPathObserver> path_;
};

} // namespace korvel
