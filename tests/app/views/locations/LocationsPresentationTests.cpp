#include "app/copy/AppCopy.h"
#include "app/style/PremiumPalette.h"
#include "app/views/locations/LocationsPresentation.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace locations;
using Section = LocationsSection;

VPNRegion node(VPNRegionCode code, const char* city, const char* country, NodeStatus status = NodeStatus::healthy,
               std::optional<std::int64_t> nodes = 2, std::optional<std::int64_t> available = 2)
{
    VPNRegion r(code, city, country, status);
    r.nodeCount = nodes;
    r.availableNodeCount = available;
    return r;
}

std::vector<VPNRegion> allSeven()
{
    return {node(VPNRegionCode::tokyo, "Tokyo", "JP"),
            node(VPNRegionCode::singapore, "Singapore", "SG"),
            node(VPNRegionCode::losAngeles, "Los Angeles", "US"),
            node(VPNRegionCode::seattle, "Seattle", "US"),
            node(VPNRegionCode::frankfurt, "Frankfurt", "DE"),
            node(VPNRegionCode::london, "London", "GB"),
            node(VPNRegionCode::sydney, "Sydney", "AU")};
}

LocationsScreenInputs screen()
{
    LocationsScreenInputs in;
    in.regions = allSeven();
    in.regionCatalogState = RegionCatalogState::available;
    in.selectedRegion = in.regions.front();
    return in;
}

std::vector<VPNRegionCode> ids(const std::vector<VPNRegion>& regions)
{
    std::vector<VPNRegionCode> result;
    for (const auto& r : regions)
        result.push_back(r.id);
    return result;
}

using C = VPNRegionCode;

TEST(LocationLists, RecentsAreAtMostThreeTheCatalogueOffers)
{
    struct Case {
        std::string stored;
        std::vector<VPNRegion> regions;
        std::vector<C> expected;
    } cases[] = {
        {"london,tokyo,london,paris,sydney,singapore", allSeven(), {C::london, C::tokyo, C::sydney}},
        {"london,,tokyo,london,mars,sydney,seattle", allSeven(), {C::london, C::tokyo, C::sydney}},
        // A region the catalogue lacks neither shows nor takes a place.
        {"seattle,tokyo,london,sydney",
         {node(C::tokyo, "Tokyo", "JP"), node(C::london, "London", "GB"), node(C::sydney, "Sydney", "AU")},
         {C::tokyo, C::london, C::sydney}},
        {" tokyo", allSeven(), {}},
        {"", allSeven(), {}},
        {"tokyo", {}, {}},
    };
    for (const auto& c : cases) {
        auto in = screen();
        in.regions = c.regions;
        in.recentConnectedRegions = c.stored;
        EXPECT_EQ(ids(recentRegions(in)), c.expected) << c.stored;
    }
}

TEST(LocationLists, FavouritesFollowTheCatalogueOrder)
{
    auto in = screen();
    in.favoriteRegionsStorage = "sydney,tokyo,mars";
    EXPECT_EQ(ids(favoriteRegions(in)), (std::vector{C::tokyo, C::sydney}));
    in.regions = {node(C::sydney, "Sydney", "AU")};
    EXPECT_EQ(ids(favoriteRegions(in)), (std::vector{C::sydney}));
    in.regions.clear();
    EXPECT_TRUE(favoriteRegions(in).empty());
}

TEST(LocationLists, SearchCoversCityCountryServiceCityAndCodeInEachLanguage)
{
    struct Case {
        AppLanguage language;
        std::string query;
        std::vector<C> expected;
    } cases[] = {
        {AppLanguage::english, "  TOKYO \n", {C::tokyo}},
        {AppLanguage::english, "jp", {C::tokyo}},
        {AppLanguage::english, "united", {C::losAngeles, C::seattle, C::london}},
        {AppLanguage::english,
         "   ",
         {C::tokyo, C::singapore, C::losAngeles, C::seattle, C::frankfurt, C::london, C::sydney}},
        {AppLanguage::english, "atlantis", {}},
        // A name in another script finds its region whatever the interface language.
        {AppLanguage::english, "伦敦", {C::london}},
        {AppLanguage::english, "東京", {C::tokyo}},
        {AppLanguage::english, "ドイツ", {C::frankfurt}},
        {AppLanguage::simplifiedChinese, "伦敦", {C::london}},
        {AppLanguage::simplifiedChinese, "美国", {C::losAngeles, C::seattle}},
        // The service's own city text is searched in every language.
        {AppLanguage::simplifiedChinese, "frank", {C::frankfurt}},
        {AppLanguage::japanese, "シドニー", {C::sydney}},
        {AppLanguage::japanese, "ドイツ", {C::frankfurt}},
        {AppLanguage::japanese, "东京", {C::tokyo}},
        {AppLanguage::japanese, "london", {C::london}},
        {AppLanguage::simplifiedChinese, "東京", {C::tokyo}},
        {AppLanguage::english, "sÝdnéy", {C::sydney}},
    };
    for (const auto& c : cases) {
        auto in = screen();
        in.language = c.language;
        in.searchText = c.query;
        EXPECT_EQ(ids(filteredRegions(in)), c.expected) << c.query;
    }
}

TEST(LocationSelection, DisabledTestsRunInOrder)
{
    const auto usable = node(C::london, "London", "GB");
    struct Case {
        const char* name;
        std::function<void(LocationsScreenInputs&, VPNRegion&)> change;
        bool disabled;
    } cases[] = {
        {"usable, shared egress", [](auto&, auto&) {}, false},
        {"switch in progress", [](auto& in, auto&) { in.switchInProgress = true; }, true},
        {"command in flight", [](auto& in, auto&) { in.connectionCommandInFlight = true; }, true},
        {"connecting", [](auto& in, auto&) { in.connectionState = ConnectionState::connecting(); }, true},
        {"disconnecting", [](auto& in, auto&) { in.connectionState = ConnectionState::disconnecting(); }, true},
        {"connected", [](auto& in, auto&) { in.connectionState = ConnectionState::connected(); }, false},
        {"paused", [](auto& in, auto&) { in.connectionState = ConnectionState::paused(Date(100)); }, false},
        {"error", [](auto& in, auto&) { in.connectionState = ConnectionState::error("x"); }, false},
        {"degraded", [](auto&, auto& r) { r.status = NodeStatus::degraded; }, false},
        {"draining", [](auto&, auto& r) { r.status = NodeStatus::draining; }, true},
        {"offline", [](auto&, auto& r) { r.status = NodeStatus::offline; }, true},
        {"no available count", [](auto&, auto& r) { r.availableNodeCount.reset(); }, true},
        {"no available route", [](auto&, auto& r) { r.availableNodeCount = 0; }, true},
        {"dedicated pinning it",
         [](auto& in, auto&) {
             in.selectedEgressMode = DedicatedIPEgressMode::dedicated;
             in.egressPinnedRegion = C::london;
         },
         false},
        {"dedicated pinning another",
         [](auto& in, auto&) {
             in.selectedEgressMode = DedicatedIPEgressMode::dedicated;
             in.egressPinnedRegion = C::tokyo;
         },
         true},
        {"private IP pinning nothing",
         [](auto& in, auto&) { in.selectedEgressMode = DedicatedIPEgressMode::privateIP; }, true},
        {"private IP pinning it but unusable",
         [](auto& in, auto&) {
             in.selectedEgressMode = DedicatedIPEgressMode::privateIP;
             in.egressPinnedRegion = C::london;
             in.isSelectedEgressUsable = false;
         },
         true},
        {"shared egress ignores the pin",
         [](auto& in, auto&) {
             in.egressPinnedRegion = C::tokyo;
             in.isSelectedEgressUsable = false;
         },
         false},
    };
    for (const auto& c : cases) {
        auto in = screen();
        auto r = usable;
        c.change(in, r);
        EXPECT_EQ(isRegionSelectionDisabled(in, r), c.disabled) << c.name;
    }
}

TEST(LocationSelection, APickSelectsSwitchesOrIsIgnored)
{
    const auto tokyo = node(C::tokyo, "Tokyo", "JP");
    const auto london = node(C::london, "London", "GB");
    auto activeTokyo = tokyo;
    activeTokyo.city = "Tokyo (active)";

    auto in = screen();
    in.isRegionPicker = true;
    in.selectedRegion = london;
    in.connectionState = ConnectionState::connected();
    in.activeRegion = activeTokyo;

    // The region in use: the store takes the controller's copy and the picker closes.
    auto same = regionSelection(in, tokyo);
    EXPECT_EQ(same.kind, RegionSelection::Kind::select);
    EXPECT_EQ(same.region.city, "Tokyo (active)");
    EXPECT_TRUE(same.dismissesPicker);

    auto other = regionSelection(in, london);
    EXPECT_EQ(other.kind, RegionSelection::Kind::startSwitch);
    EXPECT_EQ(other.region.id, C::london);
    EXPECT_EQ(other.from.city, "Tokyo (active)");
    EXPECT_FALSE(other.dismissesPicker);

    for (auto state :
         {ConnectionState::disconnected(), ConnectionState::error("x"), ConnectionState::paused(Date(9))}) {
        in.connectionState = state;
        in.activeRegion.reset();
        in.selectedRegion = tokyo;
        auto pick = regionSelection(in, london);
        EXPECT_EQ(pick.kind, RegionSelection::Kind::select);
        EXPECT_EQ(pick.region.id, C::london);
        EXPECT_TRUE(pick.dismissesPicker);
    }

    auto unusable = london;
    unusable.availableNodeCount = 0;
    EXPECT_EQ(regionSelection(in, unusable).kind, RegionSelection::Kind::ignored);
    in.isRegionPicker = false;
    EXPECT_FALSE(regionSelection(in, london).dismissesPicker);
}

TEST(LocationSelection, SwitchOutcomeTable)
{
    const auto tokyo = node(C::tokyo, "Tokyo", "JP");
    const auto london = node(C::london, "London", "GB");
    const auto& en = AppCopy::forLanguage(AppLanguage::english);
    struct Case {
        RegionSwitchResult result;
        C selected;
        std::optional<std::string_view> notice;
        bool closesPicker;
    } cases[] = {
        {RegionSwitchResult::switched, C::london, std::nullopt, true},
        {RegionSwitchResult::unchanged, C::tokyo, std::nullopt, true},
        {RegionSwitchResult::rolledBack, C::tokyo, en.locationSwitchRolledBack, false},
        {RegionSwitchResult::failed, C::tokyo, en.locationSwitchFailed, false},
    };
    for (const auto& c : cases) {
        for (bool picker : {true, false}) {
            const auto outcome = regionSwitchOutcome(c.result, london, tokyo, picker, AppLanguage::english);
            EXPECT_EQ(outcome.regionToSelect.id, c.selected);
            EXPECT_EQ(outcome.notice.has_value(), c.notice.has_value());
            if (c.notice) {
                EXPECT_EQ(*outcome.notice, *c.notice);
            }
            EXPECT_EQ(outcome.dismissesPicker, c.closesPicker && picker);
        }
    }
    EXPECT_EQ(*regionSwitchOutcome(RegionSwitchResult::failed, london, tokyo, false, AppLanguage::japanese).notice,
              AppCopy::forLanguage(AppLanguage::japanese).locationSwitchFailed);
    EXPECT_EQ(en.locationSwitchRolledBack, "That location is unavailable. Your previous connection was restored.");
}

TEST(LocationAvailability, SummaryCountsUsableRegionsAndNamesTokyoOnlyForTokyo)
{
    const auto& en = AppCopy::forLanguage(AppLanguage::english);
    auto healthyNoCount = node(C::london, "London", "GB");
    healthyNoCount.availableNodeCount.reset();
    struct Case {
        const char* name;
        std::vector<VPNRegion> regions;
        bool claims;
        std::string_view expected;
    } cases[] = {
        {"empty", {}, true, en.serviceStatusUnavailable},
        {"built-in fallback", availableRegions(), true, en.serviceStatusUnavailable},
        {"draining and offline",
         {node(C::tokyo, "T", "JP", NodeStatus::draining, 4, 4), node(C::london, "L", "GB", NodeStatus::offline, 3, 3)},
         true,
         en.serviceStatusUnavailable},
        {"healthy without capacity",
         {node(C::tokyo, "T", "JP", NodeStatus::healthy, 3, 0)},
         true,
         en.serviceStatusUnavailable},
        {"three Tokyo nodes are one region",
         {node(C::tokyo, "T1", "JP"), node(C::tokyo, "T2", "JP"), node(C::tokyo, "T3", "JP")},
         true,
         en.singleRegionAvailability},
        {"lone Tokyo without claims", {node(C::tokyo, "T", "JP")}, false, en.singleRegionAvailabilityNeutral},
        {"lone Singapore with claims", {node(C::singapore, "S", "SG")}, true, en.singleRegionAvailabilityNeutral},
        {"a node without an available count counts", {healthyNoCount}, false, en.singleRegionAvailabilityNeutral},
        {"two with claims",
         {node(C::tokyo, "T", "JP"), node(C::london, "L", "GB", NodeStatus::degraded)},
         true,
         en.protectionLine},
        {"two without claims",
         {node(C::tokyo, "T", "JP"), node(C::london, "L", "GB")},
         false,
         en.locationSelectionHint},
    };
    for (const auto& c : cases)
        EXPECT_EQ(availabilitySummary(c.regions, c.claims, AppLanguage::english), c.expected) << c.name;
    EXPECT_EQ(availabilitySummary({}, true, AppLanguage::japanese),
              "サービス状況を一時的に取得できません。アカウントと接続設定は保持されています。");
    EXPECT_EQ(availabilitySummary(allSeven(), true, AppLanguage::simplifiedChinese), "点击连接，自动选择可用线路。");
}

TEST(LocationAvailability, ClaimsNeedEvidenceThatIsNotReleaseBlocked)
{
    EXPECT_FALSE(restrictedNetworkClaimsAvailable(std::nullopt));
    CustomerExperience experience;
    EXPECT_FALSE(restrictedNetworkClaimsAvailable(experience));
    experience.claimEvidence = CustomerClaimEvidence{};
    experience.claimEvidence->leakProtection.releaseBlocked = true;
    EXPECT_TRUE(restrictedNetworkClaimsAvailable(experience));
    experience.claimEvidence->restrictedNetwork.releaseBlocked = true;
    EXPECT_FALSE(restrictedNetworkClaimsAvailable(experience));
}

TEST(LocationSections, RecoveryFollowsTheCatalogueState)
{
    using S = RegionCatalogState;
    struct Case {
        std::vector<VPNRegion> regions;
        S state;
        bool loading;
        bool recovery;
    } cases[] = {
        {{}, S::failed, false, true},
        {{}, S::confirmedEmpty, false, true},
        {{}, S::unknown, false, true},
        {{}, S::unknown, true, false},
        {{}, S::loading, false, false},
        {{}, S::available, false, false},
        {{node(C::tokyo, "T", "JP")}, S::failed, false, false},
        {{node(C::tokyo, "T", "JP", NodeStatus::healthy, 2, 0)}, S::failed, false, true},
        {availableRegions(), S::unknown, false, true},
    };
    for (const auto& c : cases) {
        auto in = screen();
        in.regions = c.regions;
        in.regionCatalogState = c.state;
        in.isLoading = c.loading;
        EXPECT_EQ(showsCatalogRecovery(in), c.recovery) << int(c.state.kind()) << c.loading;
    }
}

TEST(LocationSections, PageAndPickerSectionsInOrder)
{
    struct Case {
        const char* name;
        std::function<void(LocationsScreenInputs&)> change;
        std::vector<Section> expected;
    } cases[] = {
        {"picker", [](auto& in) { in.isRegionPicker = true; }, {Section::allLocations}},
        {"picker with notice and recents",
         [](auto& in) {
             in.isRegionPicker = true;
             in.switchNotice = "x";
             in.recentConnectedRegions = "tokyo";
             in.dedicatedIPState = DedicatedIPAssignmentState::active;
         },
         {Section::switchNotice, Section::recentRegions, Section::allLocations}},
        {"page, everything",
         [](auto& in) {
             in.recentConnectedRegions = "tokyo";
             in.favoriteRegionsStorage = "london";
             in.switchNotice = "x";
             in.dedicatedIPState = DedicatedIPAssignmentState::active;
         },
         {Section::heroPanel, Section::leadingDedicatedIPPanel, Section::switchNotice, Section::recentRegions,
          Section::favoriteRegions, Section::allLocations, Section::fixedExit}},
        {"connected: the notice keeps its place before any switch",
         [](auto& in) { in.connectionState = ConnectionState::connected(); },
         {Section::heroPanel, Section::switchNotice, Section::allLocations, Section::fixedExit,
          Section::trailingDedicatedIPPanel}},
        {"picker, a switch running",
         [](auto& in) {
             in.isRegionPicker = true;
             in.switchInProgress = true;
             in.connectionState = ConnectionState::disconnecting();
         },
         {Section::switchNotice, Section::allLocations}},
        {"page, not entitled",
         [](auto& in) { in.dedicatedIPState = DedicatedIPAssignmentState::notEntitled; },
         {Section::heroPanel, Section::allLocations, Section::fixedExit, Section::trailingDedicatedIPPanel}},
        {"page, recovery pending without status",
         [](auto& in) { in.dedicatedIPNotice = DedicatedIPOperationNotice::recoveryPending; },
         {Section::heroPanel, Section::leadingDedicatedIPPanel, Section::allLocations, Section::fixedExit}},
        {"page, another notice without status",
         [](auto& in) { in.dedicatedIPNotice = DedicatedIPOperationNotice::claimFailed; },
         {Section::heroPanel, Section::allLocations, Section::fixedExit, Section::trailingDedicatedIPPanel}},
        {"search of blanks hides recents and favourites",
         [](auto& in) {
             in.recentConnectedRegions = "tokyo";
             in.favoriteRegionsStorage = "london";
             in.searchText = "  ";
         },
         {Section::heroPanel, Section::allLocations, Section::fixedExit, Section::trailingDedicatedIPPanel}},
        {"dedicated egress hides recents",
         [](auto& in) {
             in.recentConnectedRegions = "tokyo";
             in.favoriteRegionsStorage = "london";
             in.selectedEgressMode = DedicatedIPEgressMode::dedicated;
         },
         {Section::heroPanel, Section::favoriteRegions, Section::allLocations, Section::fixedExit,
          Section::trailingDedicatedIPPanel}},
        {"failed catalogue",
         [](auto& in) {
             in.regions.clear();
             in.regionCatalogState = RegionCatalogState::failed;
             in.recentConnectedRegions = "tokyo";
         },
         {Section::catalogRecovery, Section::fixedExit, Section::trailingDedicatedIPPanel}},
        {"failed catalogue in the picker",
         [](auto& in) {
             in.regions.clear();
             in.regionCatalogState = RegionCatalogState::failed;
             in.isRegionPicker = true;
         },
         {Section::catalogRecovery}},
    };
    for (const auto& c : cases) {
        auto in = screen();
        c.change(in);
        EXPECT_EQ(locationSections(in), c.expected) << c.name;
    }
}

TEST(LocationSections, CurrentRegionPrefersTheActiveOne)
{
    auto in = screen();
    in.selectedRegion = node(C::london, "London", "GB");
    EXPECT_EQ(currentRegion(in).id, C::london);
    in.activeRegion = node(C::sydney, "Sydney", "AU");
    EXPECT_EQ(currentRegion(in).id, C::sydney);
}

TEST(LocationTexts, FixedTextsInEveryLanguage)
{
    EXPECT_EQ(favoritesHeading(AppLanguage::japanese), "お気に入り");
    EXPECT_EQ(allLocationsHeading(AppLanguage::japanese), "すべての地域");
    EXPECT_EQ(noMatchTitle(AppLanguage::japanese), "一致する接続先がありません");
    EXPECT_EQ(fixedExitHeading(AppLanguage::japanese), "固定出口");
    EXPECT_EQ(favoritesHeading(AppLanguage::simplifiedChinese), "收藏的地区");
    EXPECT_EQ(allLocationsHeading(AppLanguage::simplifiedChinese), "全部地区");
    EXPECT_EQ(noMatchTitle(AppLanguage::simplifiedChinese), "没有找到匹配的地区");
    EXPECT_EQ(searchPrompt(AppLanguage::japanese), "都市名・国名で検索");
    EXPECT_EQ(searchPrompt(AppLanguage::simplifiedChinese), "搜索城市或国家");
    EXPECT_EQ(searchPrompt(AppLanguage::english), "Search city or country");
    EXPECT_EQ(closeButtonLabel(AppLanguage::japanese), "接続先を閉じる");
    EXPECT_EQ(recentRegionsHeading(AppLanguage::japanese), "最近接続した地域");
    EXPECT_EQ(minimumColumnHeight(600), 568);
    EXPECT_EQ(minimumColumnHeight(20), 0);
    EXPECT_EQ(minimumColumnHeight(0), 0);
}

TEST(LocationCard, LookFollowsSelectionEnablementAndRoutes)
{
    const auto ready = node(C::tokyo, "Tokyo", "JP", NodeStatus::healthy, 4, 3);
    auto selected = locationCardPresentation(ready, true, true, "location-region", AppLanguage::english);
    EXPECT_EQ(selected.routeSummary, "Ready · 3/4 routes");
    EXPECT_EQ(selected.routeSummaryColor, PremiumPalette::success);
    EXPECT_EQ(selected.trailingSymbol, "checkmark.circle.fill");
    EXPECT_EQ(selected.trailingSymbolColor, PremiumPalette::success);
    EXPECT_EQ(selected.background, PremiumPalette::brandWash.withOpacity(0.6));
    EXPECT_EQ(selected.accessibilityIdentifier, "location-region-tokyo");
    EXPECT_EQ(selected.accessibilityLabel, "Tokyo, Japan, Ready");

    auto plain = locationCardPresentation(node(C::losAngeles, "LA", "US"), false, true, "p", AppLanguage::english);
    EXPECT_EQ(plain.trailingSymbol, "chevron.right");
    EXPECT_EQ(plain.trailingSymbolColor, PremiumPalette::inkMuted);
    EXPECT_EQ(plain.background, platform::Color::clear());
    EXPECT_EQ(plain.accessibilityIdentifier, "p-los-angeles");

    auto disabled = locationCardPresentation(ready, true, false, "p", AppLanguage::english);
    EXPECT_EQ(disabled.cityColor, PremiumPalette::inkMuted);
    EXPECT_EQ(disabled.routeSummaryColor, PremiumPalette::inkMuted);
    EXPECT_EQ(disabled.trailingSymbol, "checkmark.circle.fill");

    auto noCounts = ready;
    noCounts.availableNodeCount.reset();
    EXPECT_EQ(locationCardPresentation(noCounts, false, true, "p", AppLanguage::english).routeSummaryColor,
              PremiumPalette::warning);
    EXPECT_EQ(locationCardPresentation(node(C::tokyo, "T", "JP", NodeStatus::healthy, 1, 1), false, true, "p",
                                       AppLanguage::english)
                  .routeSummaryColor,
              PremiumPalette::success);
    EXPECT_EQ(locationCardPresentation(node(C::tokyo, "T", "JP", NodeStatus::degraded, 3, 0), false, true, "p",
                                       AppLanguage::english)
                  .routeSummary,
              "Backup · 0/3 routes");
    EXPECT_EQ(locationCardPresentation(node(C::tokyo, "T", "JP", NodeStatus::draining, 3, 3), false, true, "p",
                                       AppLanguage::english)
                  .routeSummaryColor,
              PremiumPalette::warning);
}

TEST(LocationCard, FavouriteStarAndRecentChip)
{
    const auto tokyo = node(C::tokyo, "Tokyo", "JP");
    auto star = favoriteTogglePresentation(tokyo, false, "location-region", AppLanguage::english);
    EXPECT_EQ(star.symbol, "star");
    EXPECT_EQ(star.accessibilityIdentifier, "location-region-favorite-tokyo");
    EXPECT_EQ(star.accessibilityLabel, "Add Tokyo, Japan to favorites");
    EXPECT_EQ(
        favoriteTogglePresentation(node(C::london, "L", "GB"), true, "favorite-location-region", AppLanguage::english)
            .accessibilityIdentifier,
        "favorite-location-region-favorite-london");

    auto in = screen();
    auto chip = recentRegionChipPresentation(in, tokyo);
    EXPECT_TRUE(chip.isSelected);
    EXPECT_EQ(chip.accessibilityIdentifier, "recent-region-tokyo");
    EXPECT_EQ(chip.accessibilityLabel, "Tokyo, Japan, Ready");
    in.switchInProgress = true;
    EXPECT_EQ(recentRegionChipPresentation(in, tokyo).opacity, 0.5);
}

TEST(LocationNotice, ProgressWhileSwitchingThenAlert)
{
    EXPECT_FALSE(switchNoticePresentation(std::nullopt, true));
    auto running = *switchNoticePresentation("Switching location…", true);
    EXPECT_TRUE(running.showsProgress);
    EXPECT_EQ(running.textColor, PremiumPalette::inkMuted);
    auto left = *switchNoticePresentation("failed", false);
    EXPECT_FALSE(left.showsProgress);
    EXPECT_EQ(left.textColor, PremiumPalette::danger);
}

TEST(LocationRecovery, TextsButtonAndAction)
{
    const auto& en = AppCopy::forLanguage(AppLanguage::english);
    auto empty = catalogRecoveryPresentation(RegionCatalogState::confirmedEmpty, false, false, AppLanguage::english);
    EXPECT_EQ(empty.title, "No routes available right now");
    EXPECT_EQ(empty.body, en.connectionRoutesUnavailableHint);
    EXPECT_EQ(empty.buttonTitle, "Reload locations");
    EXPECT_TRUE(empty.buttonEnabled);
    for (auto state : {RegionCatalogState::failed, RegionCatalogState::unknown}) {
        auto failed = catalogRecoveryPresentation(state, false, false, AppLanguage::english);
        EXPECT_EQ(failed.title, en.locationCatalogRefreshTitle);
        EXPECT_EQ(failed.body, en.locationCatalogRefreshBody);
    }
    for (auto [loading, refreshing] : {std::pair{true, false}, std::pair{false, true}}) {
        auto busy = catalogRecoveryPresentation(RegionCatalogState::failed, loading, refreshing, AppLanguage::english);
        EXPECT_EQ(busy.buttonTitle, "Fetching routes…");
        EXPECT_FALSE(busy.buttonEnabled);
    }
    EXPECT_EQ(catalogRecoveryAction(true), CatalogRecoveryAction::refreshRegionCatalog);
    EXPECT_EQ(catalogRecoveryAction(false), CatalogRecoveryAction::bootstrap);
}

} // namespace
} // namespace korvel
