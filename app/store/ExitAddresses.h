#pragma once

#include "app/store/AccountCredentials.h"
#include "app/store/EgressRegionRule.h"
#include "app/store/RegionCatalogue.h"
#include "platform/concurrency/Task.h"
#include "platform/observable/ObservableObject.h"
#include "platform/types/UUID.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/credentials/DedicatedIPOperationNotice.h"
#include "shared/credentials/DedicatedIPStatus.h"
#include "shared/models/PrivateIPOperationNotice.h"
#include "shared/models/PrivateIPStatus.h"
#include "shared/models/VPNRegion.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class DedicatedIPCredentialLifecycle;
class ExitAddressStatusAPI;
struct DedicatedIPRuntimeRevocation;
namespace platform {
class UserDefaults;
}

// The exit of the next connection: the dedicated and private exit addresses (their statuses, busy flags and
// notices), the egress choice between them and the shared exit, and the dedicated address's privacy disclosure.
// Main thread only.
//
// Contracts:
// - The status requests and the credential operations are sent with the credentials' device session. Every
//   dedicated-IP operation runs under a lease of kind dedicatedIP bound to the credentials' account; after each
//   await it publishes nothing more once the credentials changed (refresh binding first) or its lease is no
//   longer current (lease second).
//   Outcomes are notices, never texts. None throws.
// - Only the newest private-IP refresh since the last reset (or change of credentials) publishes.
// - A refresh of an assigned dedicated address renews the authorisation of the credential this device holds, and
//   reclaims the address with a new credential only when it holds none or the renewal is refused (a reclaim ends
//   the replaced credential's tunnels at the service).
// - A dedicated or private choice pins the region of its address in the catalogue (whatever the choice allows);
//   when that region is not offered the choice falls back to shared (dedicated) or keeps its mode with a notice
//   (private). The catalogue reads which regions the choice allows through regionRule().
// - The egress choice is stored in the preferences, the private one with the account it was made for: a restart
//   or a credential application of that account brings the private choice back.
class ExitAddresses {
public:
    template <class T> using ReadOnly = ReadOnlyPublished<T, ExitAddresses>;

    // Publishes through `publisher`; the credentials, the coordinator, the catalogue, the service, the preferences
    // and the credential lifecycle must outlive the part. Reads the stored privacy acceptance and touches nothing
    // else (the catalogue may be built after it).
    ExitAddresses(ObservableObject& publisher, const AccountCredentials& credentials,
                  CommercialOperationCoordinator& coordinator, RegionCatalogue& catalogue,
                  std::shared_ptr<ExitAddressStatusAPI> api, std::shared_ptr<platform::UserDefaults> defaults,
                  std::shared_ptr<DedicatedIPCredentialLifecycle> lifecycle);
    ExitAddresses(const ExitAddresses&) = delete;
    ExitAddresses& operator=(const ExitAddresses&) = delete;
    ~ExitAddresses();

    ReadOnly<std::optional<DedicatedIPStatus>> dedicatedIPStatus;
    ReadOnly<std::optional<PrivateIPStatus>> privateIPStatus;
    ReadOnly<bool> isPrivateIPLoading;
    ReadOnly<std::optional<PrivateIPOperationNotice>> privateIPNotice;
    ReadOnly<DedicatedIPEgressMode> selectedEgressMode;
    ReadOnly<bool> isDedicatedIPLoading;
    ReadOnly<std::optional<DedicatedIPOperationNotice>> dedicatedIPNotice;
    ReadOnly<bool> hasAcceptedDedicatedIPPrivacyDisclosure;

    // The regions the egress choice allows, for the catalogue.
    const EgressRegionRule& regionRule() const { return regionRule_; }
    // The region a dedicated or private exit address pins; none for shared egress or without an assignment.
    std::optional<VPNRegionCode> egressPinnedRegion() const { return regionRule_.pinnedRegion(); }
    // Shared egress, or an address that may be used now whose pinned region is the chosen one.
    bool isSelectedEgressUsable() const;
    // Whether the choice lets the person pick this region: any under shared egress, else only the pinned one.
    bool allowsRegion(VPNRegionCode region) const { return regionRule_.allows(region); }

    // ---- Dedicated IP ----
    // The status, reconciled with the credential this device holds, then the private-IP status.
    Task<void> refreshDedicatedIPStatus();
    // The same body under a lease the caller holds (no private-IP refresh).
    Task<void> refreshDedicatedIPStatus(CommercialOperationLease lease);
    Task<bool> recoverDedicatedIPCredential();
    Task<bool> claimDedicatedIP(VPNRegion region);
    Task<bool> rotateDedicatedIPCredential();
    Task<bool> revokeDedicatedIPCredential();
    void acceptDedicatedIPPrivacyDisclosure();

    // ---- Private IP and egress ----
    void selectEgressMode(DedicatedIPEgressMode mode);
    Task<void> refreshPrivateIPStatus();

    // ---- What the store tells the part ----
    // The account's state was reset: both statuses, busy flags and notices go, and a dedicated or private choice
    // falls back to shared.
    void forgetAccount();
    // Another account came in after the first application: the stored egress choice was the previous one's.
    void forgetStoredChoice();
    // The local data of a deleted account was reset: the privacy acceptance goes with it.
    void forgetPrivacyDisclosure() { hasAcceptedDedicatedIPPrivacyDisclosure = false; }
    // Credentials of this account were applied: a private choice stored for it is selected again.
    void restoreStoredChoice(const std::string& accountId);
    // The credentials changed: a private-IP refresh still out publishes nothing.
    void dropPrivateIPRefresh();
    // A catalogue was published: the chosen address's region is selected in it again.
    void catalogueChanged();
    // Deletes a deleted account's dedicated-IP credentials; false when that failed.
    Task<bool> removeAccountCredentials(std::string accountId);
    // The dedicated-IP credential lifecycle the operations use (the one given at construction).
    const DedicatedIPCredentialLifecycle& credentialLifecycle() const { return *lifecycle_; }

private:
    void applyDedicatedIPStatus(const DedicatedIPStatus& status);
    void applyDedicatedIPRuntimeRevocation(const DedicatedIPRuntimeRevocation& receipt);
    void resetDedicatedIPState();
    void resetPrivateIPState();
    bool selectRegionForDedicatedIP(const DedicatedIPStatus& status);
    bool selectRegionForPrivateIP(const PrivateIPStatus& status);
    bool storedPrivateIPChoiceMatches(const std::string& accountId) const;
    // Clears the busy flag unless the credentials changed since `binding`.
    void closeDedicatedIPOperation(const AccountStateRefreshBinding& binding);
    // An operation begun under `binding` and `lease` may still publish: false when the credentials changed (nothing
    // is published) or the lease was lost (the busy flag is cleared).
    Task<bool> mayPublish(AccountStateRefreshBinding binding, CommercialOperationLease lease);
    // The region of the credential this device holds, while the operation may still publish; none otherwise (the busy
    // flag cleared as above, and also when no credential is held). Throws what the credential store throws.
    Task<std::optional<VPNRegionCode>> heldCredentialRegion(DeviceSessionContext session,
                                                            AccountStateRefreshBinding binding,
                                                            CommercialOperationLease lease);
    Task<void> failDedicatedIPRefresh(std::exception_ptr error, CommercialOperationLease lease,
                                      AccountStateRefreshBinding binding);
    // Takes the dedicated-IP lease, runs the command's body and gives the lease back; false when refused.
    Task<bool> runDedicatedIPCommand(std::function<Task<bool>(CommercialOperationLease)> body);
    Task<bool> runClaim(VPNRegion region, CommercialOperationLease lease);
    Task<bool> runRotation(CommercialOperationLease lease);
    Task<bool> runRevocation(CommercialOperationLease lease);

    const AccountCredentials& credentials_;
    CommercialOperationCoordinator& coordinator_;
    RegionCatalogue& catalogue_;
    EgressRegionRule regionRule_{selectedEgressMode.get(), dedicatedIPStatus.get(), privateIPStatus.get()};
    std::shared_ptr<ExitAddressStatusAPI> api_;
    std::shared_ptr<platform::UserDefaults> defaults_;
    std::shared_ptr<DedicatedIPCredentialLifecycle> lifecycle_;
    // The newest private-IP refresh; a new value makes the ones still out stale.
    UUID privateIPRefreshId_;
};

} // namespace korvel
