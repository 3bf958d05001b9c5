#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/Task.h"
#include "shared/credentials/AccountCreationBinding.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/models/VPNRegion.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

// The application store's commit of a created account, its account-switch retry schedule and the region
// preference order. The store implements AccountCommitStore.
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

inline constexpr std::array<std::chrono::seconds, 5> accountSwitchRetryDelays = {
    std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
    std::chrono::seconds(60)};

// The retry task's view of the store and the controller, both held weakly.
struct AccountSwitchRetryTarget {
    // False once the store or the controller no longer exists.
    std::function<bool()> isAlive;
    // One attempt to finish the committed switch with the controller; true when finished.
    std::function<Task<bool>()> attemptFinish;
    // Clears the store's retry task field if the store still exists.
    std::function<void()> clearRetryTask;
};

// Up to five attempts, 2, 5, 15, 30 and 60 seconds apart on the continuous clock.
Task<void> runAccountSwitchRetries(AccountSwitchRetryTarget target, CancellationToken token, Clocks* clocks = nullptr);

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
