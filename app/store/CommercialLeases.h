#pragma once

#include "platform/concurrency/Task.h"
#include "shared/credentials/CommercialOperationCoordinator.h"

#include <optional>

namespace korvel {

// The coordinator's calls as the account operations make them: each after a hop through the main loop, so the
// caller's turn ends before the lease is taken, checked or given back.

// A lease of `kind` for the account `binding` (read by the caller before the hop); none while another runs.
Task<std::optional<CommercialOperationLease>> beginLease(CommercialOperationCoordinator& coordinator,
                                                         CommercialOperationKind kind,
                                                         std::optional<CommercialAccountBinding> binding);
Task<bool> isLeaseCurrent(CommercialOperationCoordinator& coordinator, CommercialOperationLease lease);
Task<void> finishLease(CommercialOperationCoordinator& coordinator, CommercialOperationLease lease);
// Throws accountChangedDuringOperation unless the lease is still current.
Task<void> requireCurrentLease(CommercialOperationCoordinator& coordinator, CommercialOperationLease lease);
// Throws accountChangedDuringOperation unless the account is still `binding` (`current` is the account's binding
// now, compared before the hop) and the lease is current for it after the hop.
Task<void> requireCurrentCommercialLease(CommercialOperationCoordinator& coordinator, CommercialOperationLease lease,
                                         std::optional<CommercialAccountBinding> binding,
                                         std::optional<CommercialAccountBinding> current);

} // namespace korvel
