#pragma once

#include "app/store/AccountCredentials.h"
#include "app/store/AccountValues.h"
#include "app/store/EgressRegionRule.h"
#include "platform/concurrency/Task.h"
#include "platform/observable/ObservableObject.h"
#include "shared/api/AccountAccessContext.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/models/VPNRegion.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvel {

class RegionCatalogAPI;

// The region catalogue: the list of regions shown, the one a connect uses, the catalogue's load state and its
// refresh. Main thread only.
//
// Contracts:
// - There is always a list and a selected region: the built-in fallback list (one offline Tokyo entry, which
//   accepts no connection) until a catalogue arrives and whenever a fetched one is empty.
// - A published catalogue keeps the selected region's code when that region still accepts connections, else
//   takes the best usable one (status, then latency), else the fallback region. The choice made before a
//   start-up showed the placeholder list survives it, unless the account changed meanwhile.
// - One refresh at a time; it needs the credentials' device session, publishes only while their refresh binding
//   is the one it was sent with, never throws, and on a failure keeps the list it had (state available while that list
//   has a usable region, else failed).
// - A selection the egress choice does not allow (EgressRegionRule) is ignored.
class RegionCatalogue {
public:
    template <class T> using ReadOnly = ReadOnlyPublished<T, RegionCatalogue>;

    // What follows a published catalogue in the rooms above this one, which read it.
    struct FollowUps {
        // A refresh published a catalogue for these credentials: the release and the experience may load now.
        std::function<Task<void>(AccountStateRefreshBinding)> refreshed;
        // Another catalogue was published: a chosen exit address is checked against it.
        std::function<void()> replaced;
    };

    // Publishes through `publisher` under the store's names; the credentials, the account, the egress rule and the
    // service must outlive the part.
    RegionCatalogue(ObservableObject& publisher, const AccountCredentials& credentials, const AccountValues& account,
                    FollowUps followUps, const EgressRegionRule& egress, std::shared_ptr<RegionCatalogAPI> api);
    RegionCatalogue(const RegionCatalogue&) = delete;
    RegionCatalogue& operator=(const RegionCatalogue&) = delete;

    ReadOnly<std::vector<VPNRegion>> regions;
    ReadOnly<VPNRegion> selectedRegion;
    ReadOnly<RegionCatalogState> state;
    ReadOnly<bool> isRefreshing;

    // Fetches the catalogue outside the start-up; true when the list now holds a region that accepts
    // connections. The release and the experience follow a fetched catalogue (FollowUps::refreshed).
    Task<bool> refresh();
    // The person's choice of region.
    void select(const VPNRegion& region);

    // The account is ready and only the catalogue needs another attempt (else the whole start-up is retried).
    bool needsRecovery() const;
    // The catalogue should be fetched (again).
    bool shouldRefresh() const;
    // Some listed region accepts new connections.
    bool hasConnectableRegion() const { return hasConnectableRegion(regions.get()); }

    // ---- For the account's own runs (start-up, sign-in, deletion) and the exits ----
    // The start-up's fetch: shows the catalogue loading; a failure leaves the state the held list allows and is
    // thrown on.
    Task<std::vector<VPNRegion>> load(std::optional<AccountAccessContext> context);
    // Publishes a fetched catalogue, selects its region and checks the chosen exit against it.
    void apply(const std::vector<VPNRegion>& fetched);
    // A fetch failed: available while the held list has a usable region, else failed.
    void noteRequestFailed();
    // The fallback list, its region and an unknown state.
    void resetToDefault();
    // The same at the start of a start-up, keeping the selected region for the catalogue that follows.
    void resetToDefaultKeepingChoice();
    // Another account came in: a choice kept from before the placeholder is not its own.
    void forgetKeptChoice() { regionToKeep_.reset(); }
    // Selects the listed region with this code (an exit address's); false, and nothing changed, when none is
    // listed.
    bool selectListedRegion(VPNRegionCode code);

    // The built-in one-region list (Tokyo, offline, no available node) shown until a catalogue arrives.
    static const std::vector<VPNRegion>& fallbackRegions();
    // The usable region with this code, else the best usable one, else the built-in fallback region.
    static VPNRegion preferredRegion(const std::vector<VPNRegion>& regions, VPNRegionCode matching);
    static bool hasConnectableRegion(const std::vector<VPNRegion>& regions);

private:
    void apply(const std::vector<VPNRegion>& fetched, VPNRegionCode matching);

    const AccountCredentials& credentials_;
    const AccountValues& account_;
    FollowUps followUps_;
    const EgressRegionRule& egress_;
    std::shared_ptr<RegionCatalogAPI> api_;
    // The region the person had selected before a start-up replaced the catalogue by the placeholder.
    std::optional<VPNRegionCode> regionToKeep_;
};

} // namespace korvel
