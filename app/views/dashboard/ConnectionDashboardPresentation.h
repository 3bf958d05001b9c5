#pragma once

#include "app/copy/AppCopy.h"
#include "app/vpn/ConnectionState.h"
#include "app/vpn/ForeignBlocking.h"
#include "platform/types/Date.h"
#include "platform/ui/Color.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/models/ClientRelease.h"
#include "shared/models/CustomerExperience.h"
#include "shared/models/VPNRegion.h"

#include <optional>
#include <string>

namespace korvel {

// What the connection screen reads of the store and the controller, copied at one moment. The store's computed
// values (blocked, egress usable, catalogue recovery) are taken as the store computes them.
struct ConnectionDashboardInputs {
    // The controller.
    ConnectionState state = ConnectionState::disconnected();
    std::optional<VPNRegion> activeRegion;
    bool connectionCommandInFlight = false;
    ForeignBlocking foreignBlocking;
    // The store.
    VPNRegion selectedRegion;
    bool isConnectionActionBlocked = false;
    bool isSelectedEgressUsable = true;
    DedicatedIPEgressMode selectedEgressMode = DedicatedIPEgressMode::shared;
    RegionCatalogState regionCatalogState;
    bool isRegionCatalogRefreshing = false;
    bool needsRegionCatalogRecovery = false;
    std::optional<CustomerExperience> clientExperience;
    std::optional<ClientRelease> clientRelease;
    bool hasAcceptedDataUseDisclosure = false;
    std::optional<std::string> accountId;
    bool isLoading = false;
    bool isAccountSetupDeferred = false;
    std::optional<std::string> bootstrapErrorMessage;

    // The controller's active region while it is set, else the store's selected one.
    const VPNRegion& displayedRegion() const { return activeRegion ? *activeRegion : selectedRegion; }
};

// Every state-dependent text, symbol, colour and flag of the connection screen, derived from one copy of the
// published state. Each derived value tests the cases in one order: first the connection-unavailable case, then
// the state.
struct ConnectionDashboardPresentation {
    AppCopy copy;
    ConnectionState state = ConnectionState::disconnected();
    VPNRegion selectedRegion;
    bool connectionUnavailable = false;
    RegionCatalogState regionCatalogState;
    bool connectionCatalogRefreshing = false;
    bool connectionCatalogRetryAvailable = false;
    bool restrictedNetworkClaimsAvailable = false;

    // Built for the language in force; the displayed region is the controller's active one while it is set.
    static ConnectionDashboardPresentation make(const ConnectionDashboardInputs& inputs);
    static ConnectionDashboardPresentation make(const ConnectionDashboardInputs& inputs, const AppCopy& copy);

    // Idle (paused, error, disconnected) and unavailable; a running or changing tunnel shows its state.
    bool showsConnectionUnavailable() const;
    // Unavailable, and the catalogue is empty or failed, being fetched, or worth fetching again.
    bool offersRouteRecovery() const;

    std::string statusText() const;
    std::string statusIconName() const;
    platform::Color statusColor() const;
    std::string buttonTitle() const;
    std::string buttonIconName() const;
    std::string hint() const;
    bool statusHintVisible() const;
    bool usesCompactPrimaryAction() const;
    bool isProtected() const;
    bool isTransitioning() const;
    // "City, Country" of the displayed region in the place-name language.
    std::string location() const;
    bool primaryActionEnabled(bool commandInFlight) const;
};

// The time of a pause's end in the short style of the interface language.
std::string pausedUntilTimeText(Date date);

// The no-log or restricted-network claim may be shown: the document and its evidence are present and the item is
// not withheld.
bool claimAvailable(const std::optional<CustomerExperience>& experience,
                    CustomerClaimEvidenceItem CustomerClaimEvidence::*item);

} // namespace korvel
