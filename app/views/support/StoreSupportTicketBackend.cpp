/*
 * Gives the ticket screen its data from the store and its network status from the path observer,
 * with both sources' change notices merged into changed(). Reads are plain forwards that yield an
 * empty, false or unknown value when the source is gone. The ticket actions go through the store's
 * support() object as coroutines, and each returns the bool that the call gave.
 */
#include "app/views/support/StoreSupportTicketBackend.h"

#include "app/store/KorvelVPNStore.h"

namespace korvel {

StoreSupportTicketBackend::StoreSupportTicketBackend(KorvelVPNStore& store, NetworkPathObserver& path)
    : store_(&store), path_(&path)
{
    // One signal serves both sources, so a change of network path also makes listeners read the
    // ticket data again.
    connect(&store, &ObservableObject::didChange, this, &SupportTicketBackend::changed);
    connect(&path, &ObservableObject::didChange, this, &SupportTicketBackend::changed);
}

std::optional<std::string> StoreSupportTicketBackend::accountId() const
{
    return store_ ? store_->accountId.get() : std::nullopt;
}

std::optional<AccountAccessContext> StoreSupportTicketBackend::accountAccessContext() const
{
    return store_ ? store_->accountAccessContext() : std::nullopt;
}

std::vector<CustomerSupportTicket> StoreSupportTicketBackend::supportTickets() const
{
    // Returned by value: the caller holds its own list, which does not follow later changes in the
    // store.
    return store_ ? store_->supportTickets.get() : std::vector<CustomerSupportTicket>();
}

std::optional<std::string> StoreSupportTicketBackend::supportTicketMessage() const
{
    return store_ ? store_->supportTicketMessage.get() : std::nullopt;
}

std::optional<std::string> StoreSupportTicketBackend::supportThreadMessage() const
{
    return store_ ? store_->supportThreadMessage.get() : std::nullopt;
}

bool StoreSupportTicketBackend::isSupportTicketsLoading() const
{
    return store_ && store_->isSupportTicketsLoading.get();
}

bool StoreSupportTicketBackend::isSupportTicketSubmitting() const
{
    return store_ && store_->isSupportTicketSubmitting.get();
}

bool StoreSupportTicketBackend::isSupportReplySubmitting() const
{
    return store_ && store_->isSupportReplySubmitting.get();
}

bool StoreSupportTicketBackend::isLoading() const
{
    return store_ && store_->isLoading.get();
}

KorvelNetworkPathStatus StoreSupportTicketBackend::pathStatus() const
{
    // Depends on the observer alone, so it still answers after the store is gone.
    return path_ ? path_->pathStatus() : KorvelNetworkPathStatus::unknown;
}

Task<bool> StoreSupportTicketBackend::createSupportTicket(std::string subject, std::string message)
{
    // Copied into the coroutine frame, so the body reads no member of this object from here on.
    // The pointer is tested once, before the call, and is not used again after the await. The
    // other actions below follow the same pattern.
    QPointer<KorvelVPNStore> store = store_;
    if (!store)
        co_return false;
    // False therefore means either that no store was left or that create() itself gave false.
    co_return co_await store->support().create(std::move(subject), std::move(message));
}

Task<bool> StoreSupportTicketBackend::refreshSupportTickets(CancellationToken token)
{
    QPointer<KorvelVPNStore> store = store_;
    if (!store)
        co_return false;
    // The token is handed on whole; this coroutine does not look at it itself.
    co_return co_await store->support().refresh(std::move(token));
}

Task<bool> StoreSupportTicketBackend::openSupportTicket(std::string id)
{
    QPointer<KorvelVPNStore> store = store_;
    if (!store)
        co_return false;
    co_return co_await store->support().open(std::move(id));
}

Task<bool> StoreSupportTicketBackend::replyToSupportTicket(std::string id, std::string message)
{
    QPointer<KorvelVPNStore> store = store_;
    if (!store)
        co_return false;
    co_return co_await store->support().reply(std::move(id), std::move(message));
}

Task<void> StoreSupportTicketBackend::bootstrap()
{
    QPointer<KorvelVPNStore> store = store_;
    if (!store)
        co_return;
    // For this screen, bootstrapping means running the store's account setup again; no result
    // comes back.
    co_await store->retryAccountSetup();
}

} // namespace korvel
