#include "app/store/CommercialLeases.h"

#include "platform/concurrency/MainThread.h"
#include "shared/credentials/LocalAccountStateError.h"

namespace korvel {

Task<std::optional<CommercialOperationLease>> beginLease(CommercialOperationCoordinator& coordinator,
                                                         CommercialOperationKind kind,
                                                         std::optional<CommercialAccountBinding> binding)
{
    co_await MainThreadYield{};
    co_return coordinator.tryBegin(kind, binding);
}

Task<bool> isLeaseCurrent(CommercialOperationCoordinator& coordinator, CommercialOperationLease lease)
{
    co_await MainThreadYield{};
    co_return coordinator.isCurrent(lease);
}

Task<void> finishLease(CommercialOperationCoordinator& coordinator, CommercialOperationLease lease)
{
    co_await MainThreadYield{};
    coordinator.finish(lease);
}

Task<void> requireCurrentLease(CommercialOperationCoordinator& coordinator, CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(coordinator, lease);
    if (!co_await current)
        throw LocalAccountStateError(LocalAccountStateError::Case::accountChangedDuringOperation);
}

Task<void> requireCurrentCommercialLease(CommercialOperationCoordinator& coordinator, CommercialOperationLease lease,
                                         std::optional<CommercialAccountBinding> binding,
                                         std::optional<CommercialAccountBinding> current)
{
    if (current != binding)
        throw LocalAccountStateError(LocalAccountStateError::Case::accountChangedDuringOperation);
    co_await MainThreadYield{};
    if (!coordinator.isCurrent(lease, binding))
        throw LocalAccountStateError(LocalAccountStateError::Case::accountChangedDuringOperation);
}

} // namespace korvel
