/*
 * Hands out a single lease at a time and checks later steps against it. A second tryBegin is
 * refused, not queued, until finish is called with the active lease's id. Callers hold copies of
 * the lease, so after updateBinding they must go on with the returned one.
 */
#include "shared/credentials/CommercialOperationCoordinator.h"

namespace korvel {

std::optional<CommercialAccountBinding>
CommercialAccountBinding::make(const std::optional<std::string>& accountId,
                               const std::optional<std::string>& appStoreAccountToken)
{
    if (!accountId || accountId->empty() || !appStoreAccountToken)
        return std::nullopt;
    auto uuid = UUID::fromString(*appStoreAccountToken);
    if (!uuid)
        return std::nullopt;
    // Stored in lower case so that bindings made from "AB…" and "ab…" forms of one token compare
    // equal.
    return CommercialAccountBinding{*accountId, uuid->lowercaseString()};
}

CommercialOperationCoordinator& CommercialOperationCoordinator::shared()
{
    static CommercialOperationCoordinator coordinator;
    return coordinator;
}

std::optional<CommercialOperationLease>
CommercialOperationCoordinator::tryBegin(CommercialOperationKind kind, std::optional<CommercialAccountBinding> binding)
{
    if (activeLease_)
        return std::nullopt;
    // Generations start at 1 and go up with each admitted operation; a refused one uses none up.
    std::uint64_t generation = nextGeneration_++;
    activeLease_ = CommercialOperationLease{UUID::random(), generation, kind, std::move(binding)};
    return activeLease_;
}

bool CommercialOperationCoordinator::isCurrent(const CommercialOperationLease& lease) const
{
    return activeLease_ && activeLease_->id == lease.id && activeLease_->generation == lease.generation;
}

bool CommercialOperationCoordinator::isCurrent(const CommercialOperationLease& lease,
                                               const std::optional<CommercialAccountBinding>& binding) const
{
    // The caller's copy must carry the binding too: a copy from before updateBinding passes the
    // shorter check but fails here.
    return isCurrent(lease) && activeLease_->binding == binding && lease.binding == binding;
}

std::optional<CommercialOperationLease>
CommercialOperationCoordinator::updateBinding(const CommercialOperationLease& lease, CommercialAccountBinding binding)
{
    // An outdated copy cannot overwrite a newer binding.
    if (!isCurrent(lease) || activeLease_->binding != lease.binding)
        return std::nullopt;
    activeLease_ = CommercialOperationLease{lease.id, lease.generation, lease.kind, std::move(binding)};
    return activeLease_;
}

void CommercialOperationCoordinator::finish(const CommercialOperationLease& lease)
{
    // Compares the id alone, so a copy from before updateBinding can still end its operation,
    // while a late finish of an earlier operation changes nothing.
    if (activeLease_ && activeLease_->id == lease.id)
        activeLease_.reset();
}

} // namespace korvel
