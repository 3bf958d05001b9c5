#pragma once

#include "platform/concurrency/Task.h"
#include "shared/credentials/AccountCreationBinding.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/models/VPNRegion.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

// The application store's commit of a created account and the region preference order. The store's credentials
// (AccountCredentials) implement AccountCommitStore.
namespace korvel {

// What the commit of a created account needs of the application store.
class AccountCommitStore {
public:
    virtual ~AccountCommitStore() = default;
    virtual CommercialOperationCoordinator& commercialOperationCoordinator() = 0;
    virtual std::uint64_t credentialGeneration() const = 0;
    virtual std::optional<std::string> persistedDeviceFingerprint() const = 0;
    virtual std::optional<PersistedAccountDeletionJournal> accountDeletionJournal() const = 0;
    // Refuses (false) an invalid bundle or one whose generation is not the current one plus one; a failed
    // write gives false as well.
    virtual Task<bool> commitCredentialBundle(PersistedCredentialBundle bundle) = 0;
    virtual void applyPersistedCredentialBundle(const PersistedCredentialBundle& bundle) = 0;
};

// Commits the created account as the next bundle while the lease is still current. Throws
// LocalAccountStateError (accountChangedDuringOperation, credentialStorageFailed).
Task<void> commitCreatedAccount(AccountCommitStore& store, AccountCreationBinding binding,
                                CommercialOperationLease lease);

// Weight of a node status: healthy 0, degraded 1, draining 2, offline 9.
template <class Status> int regionStatusWeight(Status status)
{
    if (status == Status::healthy)
        return 0;
    if (status == Status::degraded)
        return 1;
    if (status == Status::draining)
        return 2;
    return 9;
}

// Lower weight first; with equal weights the lower present latency first, a missing latency last.
template <class Region> bool regionPreferenceOrder(const Region& a, const Region& b)
{
    int wa = regionStatusWeight(a.status);
    int wb = regionStatusWeight(b.status);
    if (wa != wb)
        return wa < wb;
    if (!a.latencyMs)
        return false;
    auto other = b.latencyMs ? static_cast<std::int64_t>(*b.latencyMs) : std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(*a.latencyMs) < other;
}

inline bool regionPreferenceOrder(const VPNRegion& a, const VPNRegion& b)
{
    return regionPreferenceOrder<VPNRegion>(a, b);
}

} // namespace korvel
