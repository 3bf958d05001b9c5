/*
 * Works out what the locations screen shows and what a pick does, from the values passed in and
 * with no state kept between calls. The region list first goes through VPNRegionCatalog; the
 * recent, favourite and search lists are all drawn from that catalogue. locationSections reuses
 * the recovery, recent and favourite functions to choose the sections and their order. A pick
 * passes isRegionSelectionDisabled inside regionSelection, and the result of a switch it asks for
 * is turned into the next selection and notice by regionSwitchOutcome. The language is taken from
 * the arguments, not from the current application setting.
 */
#include "app/views/locations/LocationsPresentation.h"

#include "app/copy/AppCopy.h"
#include "app/style/PremiumPalette.h"
#include "app/views/locations/LocationPlaceNames.h"
#include "app/views/locations/RecentAndFavoriteRegions.h"
#include "platform/text/LocalizedSearch.h"
#include "platform/text/Text.h"
#include "shared/models/VPNRegionCatalog.h"

#include <algorithm>

namespace korvel::locations {

namespace {

// Language tags for comparing search text, chosen to match the language of the name being
// searched.
std::string_view searchLocaleTag(LocationNameLanguage language)
{
    switch (language) {
    case LocationNameLanguage::chinese:
        return "zh-Hans";
    case LocationNameLanguage::japanese:
        return "ja-JP";
    case LocationNameLanguage::english:
        break;
    }
    return "en-US";
}

// Compares the code alone, so the controller's copy and the catalogue's summary of one region
// match even when their status or counts differ.
bool sameRegion(const VPNRegion& a, const VPNRegion& b)
{
    return a.id == b.id;
}

} // namespace

bool isUsableRegion(const VPNRegion& region)
{
    const bool takesConnections = region.status == NodeStatus::healthy || region.status == NodeStatus::degraded;
    // An unreported count makes the region unusable, just as zero does. The presence test has to
    // come before the dereference.
    return takesConnections && region.availableNodeCount && *region.availableNodeCount > 0;
}

std::size_t usableRegionCount(const std::vector<VPNRegion>& regions)
{
    // Counts catalogue summaries rather than raw list entries, so the number agrees with what the
    // lists offer.
    const auto catalogue = VPNRegionCatalog::selectableRegions(regions);
    return std::size_t(std::count_if(catalogue.begin(), catalogue.end(), isUsableRegion));
}

bool restrictedNetworkClaimsAvailable(const std::optional<CustomerExperience>& experience)
{
    // Missing data means no claim: without an experience document or its evidence the result is
    // false, and the order of the tests guards each dereference.
    return experience && experience->claimEvidence && !experience->claimEvidence->restrictedNetwork.releaseBlocked;
}

VPNRegion currentRegion(const LocationsScreenInputs& in)
{
    return in.activeRegion ? *in.activeRegion : in.selectedRegion;
}

bool showsCatalogRecovery(const LocationsScreenInputs& in)
{
    // A usable region outweighs the catalogue's state: even after a failed refresh, the regions
    // already held stay on screen instead of the recovery panel.
    if (usableRegionCount(in.regions) > 0)
        return false;
    switch (in.regionCatalogState.kind()) {
    case RegionCatalogState::loading:
    case RegionCatalogState::available:
        return false;
    case RegionCatalogState::confirmedEmpty:
    case RegionCatalogState::failed:
        return true;
    case RegionCatalogState::unknown:
        break;
    }
    // An unknown state counts as a problem once loading has stopped; before that, the answer may
    // still be on its way.
    return !in.isLoading;
}

std::string availabilitySummary(const std::vector<VPNRegion>& regions, bool claimsAvailable, AppLanguage language)
{
    const AppCopy& copy = AppCopy::forLanguage(language);
    const auto catalogue = VPNRegionCatalog::selectableRegions(regions);
    std::vector<VPNRegion> usable;
    std::copy_if(catalogue.begin(), catalogue.end(), std::back_inserter(usable), isUsableRegion);
    // The empty case must be settled before front() is read below. A lone London gets the neutral
    // sentence whatever claimsAvailable says.
    if (usable.empty())
        return std::string(copy.serviceStatusUnavailable);
    if (usable.size() == 1) {
        const bool isTokyo = usable.front().id == VPNRegionCode::tokyo;
        return std::string(claimsAvailable && isTokyo ? copy.singleRegionAvailability
                                                      : copy.singleRegionAvailabilityNeutral);
    }
    // With two or more usable regions, which ones they are no longer matters; claimsAvailable
    // alone picks the sentence.
    return std::string(claimsAvailable ? copy.protectionLine : copy.locationSelectionHint);
}

bool dedicatedIPPanelLeads(std::optional<DedicatedIPAssignmentState> state,
                           std::optional<DedicatedIPOperationNotice> notice)
{
    // A known state settles the question and the notice is not consulted: notEntitled with
    // recoveryPending still gives false.
    if (state)
        return *state != DedicatedIPAssignmentState::notEntitled;
    // An absent notice compares unequal to the value, so no state and no notice gives false.
    return notice == DedicatedIPOperationNotice::recoveryPending;
}

std::vector<VPNRegion> selectableRegions(const LocationsScreenInputs& in)
{
    return VPNRegionCatalog::selectableRegions(in.regions);
}

std::vector<VPNRegion> recentRegions(const LocationsScreenInputs& in)
{
    const auto catalogue = selectableRegions(in);
    // Built from the same catalogue that is searched below; that lookup relies on the normalized
    // ids staying within this set.
    std::set<std::string> allowed;
    for (const auto& region : catalogue)
        allowed.emplace(rawValue(region.id));
    std::vector<VPNRegion> result;
    // Looping over the ids rather than the catalogue keeps the order of recent use.
    // favoriteRegions loops the other way round and so gets catalogue order.
    for (const auto& id : normalizedRegionIDs(in.recentConnectedRegions, allowed)) {
        const auto it = std::find_if(catalogue.begin(), catalogue.end(),
                                     [&](const VPNRegion& region) { return rawValue(region.id) == id; });
        result.push_back(*it);
    }
    return result;
}

bool isFavorite(const LocationsScreenInputs& in, VPNRegionCode code)
{
    // Parses the stored text on each call; for a whole list, favoriteRegions parses it once before
    // its loop.
    return favoriteRegionIDs(in.favoriteRegionsStorage).count(std::string(rawValue(code))) != 0;
}

std::vector<VPNRegion> favoriteRegions(const LocationsScreenInputs& in)
{
    const auto favorites = favoriteRegionIDs(in.favoriteRegionsStorage);
    std::vector<VPNRegion> result;
    // A stored favourite that the catalogue does not offer is left out of the list, but the stored
    // text is not changed.
    for (const auto& region : selectableRegions(in)) {
        if (favorites.count(std::string(rawValue(region.id))) != 0)
            result.push_back(region);
    }
    return result;
}

std::vector<VPNRegion> filteredRegions(const LocationsScreenInputs& in)
{
    const auto catalogue = selectableRegions(in);
    // A search of blanks trims to nothing and returns the whole catalogue, although
    // locationSections already treats it as a search.
    const std::string query = text::trimmingWhitespaceAndNewlines(in.searchText);
    if (query.empty())
        return catalogue;
    // A person may know a place by its name in any of the three languages (Tokyo in Japanese script in the English
    // interface); each name is compared under its own language's rules.
    const auto interface = locationNameLanguage(in.language);
    std::vector<VPNRegion> result;
    for (const auto& region : catalogue) {
        const auto matchesIn = [&](std::string_view candidate, LocationNameLanguage language) {
            return text::localizedStandardContains(candidate, query, searchLocaleTag(language));
        };
        // The service's city text and the country code belong to none of the three name tables, so
        // they are compared under the interface language's rules.
        bool found = matchesIn(region.city, interface) || matchesIn(region.countryCode, interface);
        for (const auto language :
             {LocationNameLanguage::chinese, LocationNameLanguage::english, LocationNameLanguage::japanese}) {
            // Once found is true the remaining names are not looked up. The country name is a
            // temporary string, which lives long enough for the view passed to matchesIn.
            found = found || matchesIn(localizedCityName(region.id, language), language) ||
                    matchesIn(localizedCountryName(region, language), language);
        }
        if (found)
            result.push_back(region);
    }
    return result;
}

bool isRegionSelectionDisabled(const LocationsScreenInputs& in, const VPNRegion& region)
{
    using Kind = ConnectionState::Kind;
    // The first two tests concern the whole screen and disable every region at once; the later
    // ones look at the given region. Being connected is not among them, since a pick may then
    // start a switch.
    if (in.switchInProgress || in.connectionCommandInFlight)
        return true;
    if (in.connectionState.kind == Kind::connecting || in.connectionState.kind == Kind::disconnecting)
        return true;
    // For the four statuses used here, this and the count test below refuse the same regions as
    // isUsableRegion, so a change to one rule belongs in the other too.
    if (region.status == NodeStatus::draining || region.status == NodeStatus::offline)
        return true;
    if (!region.availableNodeCount || *region.availableNodeCount < 1)
        return true;
    if (in.selectedEgressMode == DedicatedIPEgressMode::shared)
        return false;
    // Outside shared egress just the pinned region can be picked. With a usable egress pinned to
    // Tokyo, Tokyo is enabled and Singapore is not; with no pin, every region is disabled.
    return !in.isSelectedEgressUsable || !in.egressPinnedRegion || *in.egressPinnedRegion != region.id;
}

RegionSelection regionSelection(const LocationsScreenInputs& in, const VPNRegion& picked)
{
    RegionSelection selection;
    // A refused pick returns the default value: kind ignored, and the picker stays open.
    if (isRegionSelectionDisabled(in, picked))
        return selection;
    const VPNRegion displayed = currentRegion(in);
    // Tested before the connected case, so picking the region already in use selects it again
    // instead of starting a switch from a region to itself.
    if (sameRegion(displayed, picked)) {
        // The region in use, not the card's copy: with a tunnel up the store takes the controller's region.
        selection.kind = RegionSelection::Kind::select;
        selection.region = displayed;
        selection.dismissesPicker = in.isRegionPicker;
    } else if (in.connectionState.kind == ConnectionState::Kind::connected) {
        // dismissesPicker stays false here: the picker remains until the switch ends, when
        // regionSwitchOutcome decides whether it closes.
        selection.kind = RegionSelection::Kind::startSwitch;
        selection.region = picked;
        selection.from = displayed;
    } else {
        selection.kind = RegionSelection::Kind::select;
        selection.region = picked;
        selection.dismissesPicker = in.isRegionPicker;
    }
    return selection;
}

RegionSwitchOutcome regionSwitchOutcome(RegionSwitchResult result, const VPNRegion& to, const VPNRegion& from,
                                        bool isRegionPicker, AppLanguage language)
{
    const AppCopy& copy = AppCopy::forLanguage(language);
    switch (result) {
    case RegionSwitchResult::switched:
        return {to, std::nullopt, isRegionPicker};
    // Nothing moved, so the old region stays selected, but the pick is finished and a picker
    // closes without a notice.
    case RegionSwitchResult::unchanged:
        return {from, std::nullopt, isRegionPicker};
    // Here and on failure the picker stays open whatever isRegionPicker says, because the result
    // carries a notice to be read.
    case RegionSwitchResult::rolledBack:
        return {from, std::string(copy.locationSwitchRolledBack), false};
    case RegionSwitchResult::failed:
        break;
    }
    return {from, std::string(copy.locationSwitchFailed), false};
}

// The order of the pushes is the order on screen. A connected page with shared egress, no
// recovery, no search, no recent regions, one favourite and no leading dedicated panel gives
// heroPanel, switchNotice, favoriteRegions, allLocations, fixedExit, trailingDedicatedIPPanel.
std::vector<LocationsSection> locationSections(const LocationsScreenInputs& in)
{
    std::vector<LocationsSection> sections;
    const bool recovery = showsCatalogRecovery(in);
    const bool page = !in.isRegionPicker;
    const bool dedicatedLeads = dedicatedIPPanelLeads(in.dedicatedIPState, in.dedicatedIPNotice);
    if (page && !recovery)
        sections.push_back(LocationsSection::heroPanel);
    if (page && dedicatedLeads)
        sections.push_back(LocationsSection::leadingDedicatedIPPanel);
    // The notice's row keeps its place while a switch may start, so the list stays where it is when one begins
    // and when it ends.
    if (in.switchNotice || in.switchInProgress || in.connectionState.kind == ConnectionState::Kind::connected)
        sections.push_back(LocationsSection::switchNotice);
    // Recovery replaces the three region lists, and the hero panel was already held back above;
    // the exit-address sections of a page remain.
    if (recovery) {
        sections.push_back(LocationsSection::catalogRecovery);
    } else {
        // The untrimmed text: a search of blanks already hides the recent and favourite lists.
        const bool searching = !in.searchText.empty();
        // Recent regions need shared egress, while favourites below are listed in every egress
        // mode.
        if (!searching && in.selectedEgressMode == DedicatedIPEgressMode::shared && !recentRegions(in).empty())
            sections.push_back(LocationsSection::recentRegions);
        if (!searching && !favoriteRegions(in).empty())
            sections.push_back(LocationsSection::favoriteRegions);
        sections.push_back(LocationsSection::allLocations);
    }
    if (page) {
        sections.push_back(LocationsSection::fixedExit);
        // The dedicated panel appears once on a page, either leading or trailing, and not at all
        // in a picker.
        if (!dedicatedLeads)
            sections.push_back(LocationsSection::trailingDedicatedIPPanel);
    }
    return sections;
}

double minimumColumnHeight(double viewportHeight)
{
    // A height of 600 gives 568, and 20 gives 0 rather than -12. The literal is 0.0 because
    // std::max needs both arguments to be of one type.
    return std::max(0.0, viewportHeight - 32);
}

// Like the heading and label functions down to fixedExitHeading, returns a non-owning view of one
// AppCopy text.
std::string_view searchPrompt(AppLanguage language)
{
    return AppCopy::forLanguage(language).locationSearchPrompt;
}

std::string_view closeButtonLabel(AppLanguage language)
{
    return AppCopy::forLanguage(language).closeLocations;
}

std::string_view recentRegionsHeading(AppLanguage language)
{
    return AppCopy::forLanguage(language).recentLocationsHeading;
}

std::string_view favoritesHeading(AppLanguage language)
{
    return AppCopy::forLanguage(language).favoriteLocationsHeading;
}

std::string_view allLocationsHeading(AppLanguage language)
{
    return AppCopy::forLanguage(language).allLocationsHeading;
}

std::string_view noMatchTitle(AppLanguage language)
{
    return AppCopy::forLanguage(language).noMatchingLocations;
}

std::string_view fixedExitHeading(AppLanguage language)
{
    return AppCopy::forLanguage(language).fixedExitHeading;
}

// Selection and enablement are the caller's to work out, for instance with currentRegion and
// isRegionSelectionDisabled; the card does not check them against the region.
LocationCardPresentation locationCardPresentation(const VPNRegion& region, bool isSelected, bool isEnabled,
                                                  std::string_view accessibilityPrefix, AppLanguage appLanguage)
{
    const auto language = locationNameLanguage(appLanguage);
    LocationCardPresentation card;
    card.cityName = std::string(localizedCityName(region.id, language));
    card.countryName = localizedCountryName(region, language);
    card.routeSummary = localizedRouteSummary(region, language);
    card.cityColor = isEnabled ? PremiumPalette::ink : PremiumPalette::inkMuted;
    // The same rule as isUsableRegion, written out again, so the two have to change together.
    const bool routesAvailable = (region.status == NodeStatus::healthy || region.status == NodeStatus::degraded) &&
                                 region.availableNodeCount && *region.availableNodeCount >= 1;
    // Disabled wins over availability: a healthy region with 3 routes is muted while picks are
    // blocked. An enabled card without available routes gets the warning colour.
    card.routeSummaryColor =
        !isEnabled ? PremiumPalette::inkMuted : (routesAvailable ? PremiumPalette::success : PremiumPalette::warning);
    // The symbol, its colour and the background follow selection alone, so a disabled card that is
    // selected keeps its check mark.
    card.trailingSymbol = isSelected ? "checkmark.circle.fill" : "chevron.right";
    card.trailingSymbolColor = isSelected ? PremiumPalette::success : PremiumPalette::inkMuted;
    card.background = isSelected ? PremiumPalette::brandWash.withOpacity(0.6) : platform::Color::clear();
    // The prefix tells apart two cards for one region, such as one among the favourites and one
    // among all locations.
    card.accessibilityIdentifier = std::string(accessibilityPrefix) + "-" + std::string(rawValue(region.id));
    card.accessibilityLabel =
        localizedPlaceTitle(region, language) + ", " + std::string(localizedStatusLabel(region.status, language));
    return card;
}

FavoriteTogglePresentation favoriteTogglePresentation(const VPNRegion& region, bool favorite,
                                                      std::string_view accessibilityPrefix, AppLanguage language)
{
    FavoriteTogglePresentation toggle;
    toggle.symbol = favorite ? "star.fill" : "star";
    toggle.color = favorite ? PremiumPalette::brand : PremiumPalette::inkMuted;
    // The extra "-favorite-" keeps the star's identifier different from that of the card with the
    // same prefix.
    toggle.accessibilityIdentifier = std::string(accessibilityPrefix) + "-favorite-" + std::string(rawValue(region.id));
    toggle.accessibilityLabel = favoriteToggleAccessibilityLabel(
        favorite, localizedPlaceTitle(region, locationNameLanguage(language)), language);
    return toggle;
}

// Unlike a card, a chip derives its selected and enabled flags from the inputs, using the same
// functions that regionSelection uses, so an enabled chip is one whose pick would be accepted.
RecentRegionChipPresentation recentRegionChipPresentation(const LocationsScreenInputs& in, const VPNRegion& region)
{
    const auto language = locationNameLanguage(in.language);
    RecentRegionChipPresentation chip;
    chip.cityName = std::string(localizedCityName(region.id, language));
    chip.isSelected = sameRegion(currentRegion(in), region);
    chip.isEnabled = !isRegionSelectionDisabled(in, region);
    chip.opacity = chip.isEnabled ? 1.0 : 0.5;
    chip.accessibilityIdentifier = "recent-region-" + std::string(rawValue(region.id));
    chip.accessibilityLabel =
        localizedPlaceTitle(region, language) + ", " + std::string(localizedStatusLabel(region.status, language));
    return chip;
}

std::optional<SwitchNoticePresentation> switchNoticePresentation(const std::optional<std::string>& notice,
                                                                 bool switchInProgress)
{
    // No notice means no content, even during a switch. locationSections may still list the row
    // then, since it also does so while connected or switching.
    if (!notice)
        return std::nullopt;
    // One text can change its look: muted with progress while the switch runs, in the danger
    // colour once it is over.
    return SwitchNoticePresentation{*notice, switchInProgress,
                                    switchInProgress ? PremiumPalette::inkMuted : PremiumPalette::danger};
}

CatalogRecoveryPresentation catalogRecoveryPresentation(RegionCatalogState state, bool isLoading,
                                                        bool isRegionCatalogRefreshing, AppLanguage language)
{
    const AppCopy& copy = AppCopy::forLanguage(language);
    // Only a confirmed empty catalogue gets the unavailable texts; a failed or unknown one shares
    // the refresh texts.
    const bool empty = state.kind() == RegionCatalogState::confirmedEmpty;
    // Either flag is enough to change the button's title and disable it, which blocks a second
    // request while one is under way.
    const bool refreshing = isLoading || isRegionCatalogRefreshing;
    CatalogRecoveryPresentation panel;
    panel.title = std::string(empty ? copy.connectionRoutesUnavailableTitle : copy.locationCatalogRefreshTitle);
    panel.body = std::string(empty ? copy.connectionRoutesUnavailableHint : copy.locationCatalogRefreshBody);
    panel.buttonTitle = std::string(refreshing ? copy.connectionRoutesRefreshingAction : copy.locationReloadAction);
    panel.buttonEnabled = !refreshing;
    return panel;
}

// Only names the action; running it is left to the caller.
CatalogRecoveryAction catalogRecoveryAction(bool needsRegionCatalogRecovery)
{
    return needsRegionCatalogRecovery ? CatalogRecoveryAction::refreshRegionCatalog : CatalogRecoveryAction::bootstrap;
}

} // namespace korvel::locations
