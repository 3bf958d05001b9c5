#pragma once

#include "app/copy/AppLanguage.h"
#include "app/vpn/ConnectionState.h"
#include "platform/ui/Color.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/credentials/DedicatedIPOperationNotice.h"
#include "shared/credentials/DedicatedIPStatus.h"
#include "shared/models/CustomerExperience.h"
#include "shared/models/VPNRegion.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Every decision of the locations screen, as functions of plain values: what the store, the VPN controller, the
// two region preferences and the screen's own state hold at one moment. The widgets only draw what these say.
struct LocationsScreenInputs {
    // The store.
    std::vector<VPNRegion> regions;
    RegionCatalogState regionCatalogState;
    bool isLoading = false;
    VPNRegion selectedRegion;
    DedicatedIPEgressMode selectedEgressMode = DedicatedIPEgressMode::shared;
    bool isSelectedEgressUsable = true;
    std::optional<VPNRegionCode> egressPinnedRegion;
    std::optional<DedicatedIPAssignmentState> dedicatedIPState;
    std::optional<DedicatedIPOperationNotice> dedicatedIPNotice;
    bool restrictedNetworkClaimsAvailable = false;
    // The VPN controller.
    ConnectionState connectionState = ConnectionState::disconnected();
    std::optional<VPNRegion> activeRegion;
    bool connectionCommandInFlight = false;
    // The stored region lists.
    std::string recentConnectedRegions;
    std::string favoriteRegionsStorage;
    // The screen.
    std::string searchText;
    bool isRegionPicker = false;
    bool switchInProgress = false;
    std::optional<std::string> switchNotice;
    AppLanguage language = AppLanguage::english;
};

// The page's sections, top to bottom.
enum class LocationsSection {
    heroPanel,
    leadingDedicatedIPPanel,
    switchNotice,
    catalogRecovery,
    recentRegions,
    favoriteRegions,
    allLocations,
    fixedExit, // divider, heading and the private-IP panel
    trailingDedicatedIPPanel,
};

namespace locations {

// A region takes a connection: healthy or degraded with at least one available route.
bool isUsableRegion(const VPNRegion& region);
// Usable summary regions of the catalogue built from the store's region list.
std::size_t usableRegionCount(const std::vector<VPNRegion>& regions);

// The restricted-network claims may be shown: a document with claim evidence whose restricted-network item is not
// release-blocked.
bool restrictedNetworkClaimsAvailable(const std::optional<CustomerExperience>& experience);

// The controller's active region, else the store's selected one.
VPNRegion currentRegion(const LocationsScreenInputs& in);
// No usable region and a catalogue that failed, is confirmed empty, or is unknown while nothing loads.
bool showsCatalogRecovery(const LocationsScreenInputs& in);
// The availability sentence of the hero panel. The single-region sentence names Tokyo, so it is said only when
// Tokyo is that region; any other lone region gets the neutral sentence.
std::string availabilitySummary(const std::vector<VPNRegion>& regions, bool restrictedNetworkClaimsAvailable,
                                AppLanguage language);
// The dedicated-IP panel goes first on the page: a status that is not "not entitled", or no status and a pending
// recovery.
bool dedicatedIPPanelLeads(std::optional<DedicatedIPAssignmentState> state,
                           std::optional<DedicatedIPOperationNotice> notice);

// The catalogue: one summary per region code, in code order.
std::vector<VPNRegion> selectableRegions(const LocationsScreenInputs& in);
// At most three recently connected regions the catalogue offers, most recent first.
std::vector<VPNRegion> recentRegions(const LocationsScreenInputs& in);
// Favourite regions in catalogue order.
std::vector<VPNRegion> favoriteRegions(const LocationsScreenInputs& in);
// The catalogue narrowed by the trimmed search text over the city and country names in each of the three languages
// (whatever the interface language), the service's city text and the country code; locale-aware, ignoring case
// and diacritics.
std::vector<VPNRegion> filteredRegions(const LocationsScreenInputs& in);
bool isFavorite(const LocationsScreenInputs& in, VPNRegionCode code);

// The region cannot be picked now; the tests run in a fixed order.
bool isRegionSelectionDisabled(const LocationsScreenInputs& in, const VPNRegion& region);

// What a pick does.
struct RegionSelection {
    enum class Kind {
        ignored,     // the region cannot be picked now
        select,      // select `region` in the store, clear the notice, close a picker
        startSwitch, // switch the running connection from `from` to `region`
    };
    Kind kind = Kind::ignored;
    VPNRegion region;
    VPNRegion from;
    bool dismissesPicker = false;
};
RegionSelection regionSelection(const LocationsScreenInputs& in, const VPNRegion& picked);

// What the screen does when a switch ends.
struct RegionSwitchOutcome {
    VPNRegion regionToSelect;
    std::optional<std::string> notice;
    bool dismissesPicker = false;
};
RegionSwitchOutcome regionSwitchOutcome(RegionSwitchResult result, const VPNRegion& to, const VPNRegion& from,
                                        bool isRegionPicker, AppLanguage language);

std::vector<LocationsSection> locationSections(const LocationsScreenInputs& in);

// The column is at least the viewport less 32 points, never negative.
double minimumColumnHeight(double viewportHeight);

// Fixed texts of the screen.
std::string_view searchPrompt(AppLanguage language);
std::string_view closeButtonLabel(AppLanguage language);
std::string_view recentRegionsHeading(AppLanguage language);
std::string_view favoritesHeading(AppLanguage language);
std::string_view allLocationsHeading(AppLanguage language);
std::string_view noMatchTitle(AppLanguage language);
std::string_view fixedExitHeading(AppLanguage language);

inline constexpr const char* favoritesAccessibilityPrefix = "favorite-location-region";
inline constexpr const char* allLocationsAccessibilityPrefix = "location-region";
inline constexpr const char* closeButtonIdentifier = "location-picker-close";

// One region card.
struct LocationCardPresentation {
    std::string cityName;
    std::string countryName;
    std::string routeSummary;
    platform::Color cityColor;
    platform::Color routeSummaryColor;
    std::string trailingSymbol;
    platform::Color trailingSymbolColor;
    platform::Color background;
    std::string accessibilityIdentifier;
    std::string accessibilityLabel;
};
LocationCardPresentation locationCardPresentation(const VPNRegion& region, bool isSelected, bool isEnabled,
                                                  std::string_view accessibilityPrefix, AppLanguage language);

// The favourite star beside a card.
struct FavoriteTogglePresentation {
    std::string symbol;
    platform::Color color;
    std::string accessibilityIdentifier;
    std::string accessibilityLabel;
};
FavoriteTogglePresentation favoriteTogglePresentation(const VPNRegion& region, bool isFavorite,
                                                      std::string_view accessibilityPrefix, AppLanguage language);

// One recent-region chip.
struct RecentRegionChipPresentation {
    std::string cityName;
    bool isSelected = false;
    bool isEnabled = true;
    double opacity = 1;
    std::string accessibilityIdentifier;
    std::string accessibilityLabel;
};
RecentRegionChipPresentation recentRegionChipPresentation(const LocationsScreenInputs& in, const VPNRegion& region);

// The switch notice row, present while a notice is set.
struct SwitchNoticePresentation {
    std::string text;
    bool showsProgress = false;
    platform::Color textColor;
};
std::optional<SwitchNoticePresentation> switchNoticePresentation(const std::optional<std::string>& notice,
                                                                 bool switchInProgress);

// The catalogue recovery panel. Its button refetches the catalogue when that alone can help, else reruns the
// store's start-up.
struct CatalogRecoveryPresentation {
    std::string title;
    std::string body;
    std::string buttonTitle;
    bool buttonEnabled = true;
};
CatalogRecoveryPresentation catalogRecoveryPresentation(RegionCatalogState state, bool isLoading,
                                                        bool isRegionCatalogRefreshing, AppLanguage language);
enum class CatalogRecoveryAction { refreshRegionCatalog, bootstrap };
CatalogRecoveryAction catalogRecoveryAction(bool needsRegionCatalogRecovery);

} // namespace locations
} // namespace korvel
