/*
 * Pins the text shown for VPN locations and the stored lists of recent and favourite regions. The
 * place-name tests build a region and compare its city, country, status and route count in a given
 * language; one fixture test changes the app language instead and calls the overloads that look it
 * up. The region-list tests work on comma-separated strings: functions take the old text and
 * return the new one, and a later test runs the same rules through a defaults store. The last test
 * covers the locale-aware text search.
 */
#include "app/views/locations/LocationPlaceNames.h"
#include "app/views/locations/RecentAndFavoriteRegions.h"
#include "platform/testing/MemoryDefaults.h"
#include "platform/text/LocalizedSearch.h"
#include "platform/text/Text.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using Lang = LocationNameLanguage;

// The city text is fixed to "Somewhere", which matches no expected name, so a test fails if that
// text leaks into a title. An empty optional stands for a count the service did not give, which is
// different from 0.
VPNRegion region(VPNRegionCode code, std::string country, NodeStatus status, std::optional<std::int64_t> nodes,
                 std::optional<std::int64_t> available)
{
    VPNRegion r(code, "Somewhere", std::move(country), status);
    r.nodeCount = nodes;
    r.availableNodeCount = available;
    return r;
}

TEST(PlaceNames, LanguageFollowsTheInterfaceLanguageWithEnglishAsFallback)
{
    EXPECT_EQ(locationNameLanguage(AppLanguage::simplifiedChinese), Lang::chinese);
    EXPECT_EQ(locationNameLanguage(AppLanguage::english), Lang::english);
    EXPECT_EQ(locationNameLanguage(AppLanguage::japanese), Lang::japanese);
}

TEST(PlaceNames, CityNamesComeFromTheTableNotTheServiceText)
{
    struct Case {
        VPNRegionCode code;
        Lang language;
        const char* expected;
    } cases[] = {
        {VPNRegionCode::tokyo, Lang::japanese, "東京"},
        {VPNRegionCode::losAngeles, Lang::chinese, "洛杉矶"},
        {VPNRegionCode::losAngeles, Lang::english, "Los Angeles"},
        {VPNRegionCode::sydney, Lang::japanese, "シドニー"},
        {VPNRegionCode::frankfurt, Lang::chinese, "法兰克福"},
        {VPNRegionCode::seattle, Lang::english, "Seattle"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localizedCityName(c.code, c.language), c.expected);
    // The region carries "Somewhere" as its own text, so "Tokyo, Japan" has to come from the
    // region code and the country code.
    const auto tokyo = region(VPNRegionCode::tokyo, "JP", NodeStatus::healthy, 1, 1);
    EXPECT_EQ(localizedPlaceTitle(tokyo, Lang::english), "Tokyo, Japan");
}

TEST(PlaceNames, CountryNamesAskTheLocaleDataAndFallBackToTheCode)
{
    // The two regions differ only in the case of the country code, so equal names show that the
    // lookup does not depend on it.
    const auto lower = region(VPNRegionCode::tokyo, "jp", NodeStatus::healthy, 1, 1);
    const auto upper = region(VPNRegionCode::tokyo, "JP", NodeStatus::healthy, 1, 1);
    EXPECT_EQ(localizedCountryName(lower, Lang::english), "Japan");
    EXPECT_EQ(localizedCountryName(lower, Lang::english), localizedCountryName(upper, Lang::english));
    EXPECT_EQ(localizedCountryName(upper, Lang::chinese), "日本");
    EXPECT_EQ(localizedCountryName(region(VPNRegionCode::london, "GB", NodeStatus::healthy, 1, 1), Lang::japanese),
              "イギリス");
    // Neither "xy" nor "x1y" yields a country name. The code itself is then shown in upper case,
    // so the title never ends in an empty country.
    EXPECT_EQ(localizedCountryName(region(VPNRegionCode::london, "xy", NodeStatus::healthy, 1, 1), Lang::english),
              "XY");
    EXPECT_EQ(localizedCountryName(region(VPNRegionCode::london, "x1y", NodeStatus::healthy, 1, 1), Lang::english),
              "X1Y");
}

// The count needs both numbers and a total of at least two: 3 available of 4 gives "3/4 routes",
// while a total of 1 or a missing number leaves the status label alone. The numbers are printed as
// they come: 6 of 4 is not clamped, 0 is shown, and 12000 gets no thousands separator.
TEST(PlaceNames, RouteSummaryShowsCountsOnlyWithTwoOrMoreKnownRoutes)
{
    struct Case {
        NodeStatus status;
        std::optional<std::int64_t> nodes, available;
        Lang language;
        const char* expected;
    } cases[] = {
        {NodeStatus::healthy, 4, 3, Lang::english, "Ready · 3/4 routes"},
        {NodeStatus::healthy, 4, 3, Lang::chinese, "可用 · 3/4 条线路"},
        {NodeStatus::healthy, 1, 1, Lang::english, "Ready"},
        {NodeStatus::healthy, std::nullopt, 1, Lang::english, "Ready"},
        {NodeStatus::healthy, 5, std::nullopt, Lang::english, "Ready"},
        {NodeStatus::healthy, 3, 0, Lang::english, "Ready · 0/3 routes"},
        {NodeStatus::healthy, 4, 6, Lang::english, "Ready · 6/4 routes"},
        {NodeStatus::degraded, 5, 2, Lang::chinese, "备选 · 2/5 条线路"},
        {NodeStatus::offline, 2, 0, Lang::japanese, "メンテナンス中 · 0/2 回線"},
        {NodeStatus::draining, 1, 1, Lang::japanese, "自動切替"},
        {NodeStatus::healthy, 12000, 2, Lang::english, "Ready · 2/12000 routes"},
    };
    for (const auto& c : cases) {
        const auto r = region(VPNRegionCode::tokyo, "JP", c.status, c.nodes, c.available);
        EXPECT_EQ(localizedRouteSummary(r, c.language), c.expected);
    }
}

// GoogleTest does not allow TEST and TEST_F in one suite, so the test that needs useLanguage gets
// a fixture name of its own beside PlaceNames.
class PlaceNamesLanguageTest : public AppViewTest {};

TEST_F(PlaceNamesLanguageTest, ALanguageChangeShowsAtTheNextCall)
{
    // One region value is read under both languages, so the texts can only differ if the language
    // is looked up at each call.
    const auto tokyo = region(VPNRegionCode::tokyo, "JP", NodeStatus::draining, 1, 0);
    useLanguage(AppLanguage::japanese);
    EXPECT_EQ(localizedCityName(VPNRegionCode::tokyo), "東京");
    EXPECT_EQ(localizedStatusLabel(tokyo), "自動切替");
    useLanguage(AppLanguage::english);
    EXPECT_EQ(localizedPlaceTitle(tokyo), "Tokyo, Japan");
    EXPECT_EQ(favoriteToggleAccessibilityLabel(false, "Tokyo, Japan"), "Add Tokyo, Japan to favorites");
}

TEST(RegionLists, NormalisingKeepsAllowedIdsOnceAndAtMostThree)
{
    // The allowed ids are passed in with each call; with an empty allowed list even "tokyo,london"
    // gives nothing.
    const auto all = allRegionIDs();
    using V = std::vector<std::string>;
    EXPECT_EQ(normalizedRegionIDs("", all), V{});
    EXPECT_EQ(normalizedRegionIDs("tokyo,london", {}), V{});
    EXPECT_EQ(normalizedRegionIDs("tokyo,,london,", all), (V{"tokyo", "london"}));
    EXPECT_EQ(normalizedRegionIDs("london,tokyo,london", all), (V{"london", "tokyo"}));
    // The limit keeps the first three in stored order, so seattle, the fourth, is dropped.
    EXPECT_EQ(normalizedRegionIDs("tokyo,london,sydney,seattle", all), (V{"tokyo", "london", "sydney"}));
    EXPECT_EQ(normalizedRegionIDs("mars,tokyo", all), V{"tokyo"});
    // Entries are compared exactly, with no trimming and no case folding, so " london" and
    // "London" are unknown ids.
    EXPECT_EQ(normalizedRegionIDs(" london", all), V{});
    EXPECT_EQ(normalizedRegionIDs("London", all), V{});
    // Filtering comes before the limit. Sydney and seattle are not allowed here and use up no
    // place, so london is kept although it is fourth in the text.
    EXPECT_EQ(normalizedRegionIDs("sydney,tokyo,seattle,london", {"tokyo", "london"}), (V{"tokyo", "london"}));
    // The rules together: the empty entry, the second london and the unknown paris are skipped,
    // sydney takes the third place, and seattle comes too late.
    EXPECT_EQ(normalizedRegionIDs("london,,tokyo,london,paris,sydney,seattle", all), (V{"london", "tokyo", "sydney"}));
}

TEST(RegionLists, RecordingPutsTheRegionFirst)
{
    const auto all = allRegionIDs();
    EXPECT_EQ(recordingRecentRegion("tokyo", "", all), "tokyo");
    // The new id counts towards the limit of three, so sydney falls off the end.
    EXPECT_EQ(recordingRecentRegion("seattle", "tokyo,london,sydney", all), "seattle,tokyo,london");
    // An id already in the list moves to the front instead of being added again, so nothing falls
    // off.
    EXPECT_EQ(recordingRecentRegion("london", "tokyo,london,sydney", all), "london,tokyo,sydney");
    // An id that is not allowed returns the stored text untouched, including its empty and
    // repeated entries.
    EXPECT_EQ(recordingRecentRegion("mars", "tokyo,,tokyo,mars", all), "tokyo,,tokyo,mars");
    // A successful recording also cleans the old list: london and mars are not in the allowed list
    // of this call and disappear.
    EXPECT_EQ(recordingRecentRegion("tokyo", "london,mars", {"tokyo"}), "tokyo");
}

TEST(RegionLists, FavouritesToggleAndStaySorted)
{
    // Favourites are read into a std::set, which sorts them and removes repeats; "TOKYO", "mars"
    // and the empty entry are not known ids.
    EXPECT_EQ(favoriteRegionIDs("tokyo,TOKYO,mars,,london"), (std::set<std::string>{"london", "tokyo"}));
    EXPECT_EQ(togglingFavoriteRegion("tokyo", ""), "tokyo");
    EXPECT_EQ(togglingFavoriteRegion("london", "tokyo"), "london,tokyo");
    EXPECT_EQ(togglingFavoriteRegion("tokyo", "london,tokyo"), "london");
    EXPECT_EQ(togglingFavoriteRegion("tokyo", "tokyo"), "");
    // Adding rewrites the whole list, so the repeated tokyo collapses and mars is dropped along
    // the way.
    EXPECT_EQ(togglingFavoriteRegion("sydney", "tokyo,tokyo,mars"), "sydney,tokyo");
    EXPECT_EQ(togglingFavoriteRegion("tokyo", "sydney,london"), "london,sydney,tokyo");
    // A rejected id must leave the text as it is. The empty entry and "x" would vanish if the list
    // were parsed and written back.
    for (const char* rejected : {"Tokyo", "mars", ""})
        EXPECT_EQ(togglingFavoriteRegion(rejected, "tokyo,,x"), "tokyo,,x") << rejected;

    std::string all;
    // Added out of order, the seven ids come back sorted and complete, so the limit of three for
    // recent regions does not apply to favourites.
    for (const char* id : {"sydney", "tokyo", "los-angeles", "frankfurt", "seattle", "london", "singapore"})
        all = togglingFavoriteRegion(id, all);
    EXPECT_EQ(all, "frankfurt,london,los-angeles,seattle,singapore,sydney,tokyo");
}

TEST(RegionLists, FavouriteToggleLabelsInEveryLanguage)
{
    // The first argument is the current state, so true produces the label for removing.
    EXPECT_EQ(favoriteToggleAccessibilityLabel(true, "Tokyo, Japan", AppLanguage::english),
              "Remove Tokyo, Japan from favorites");
    EXPECT_EQ(favoriteToggleAccessibilityLabel(false, "東京, 日本", AppLanguage::japanese),
              "東京, 日本をお気に入りに追加");
    EXPECT_EQ(favoriteToggleAccessibilityLabel(true, "東京, 日本", AppLanguage::japanese),
              "東京, 日本をお気に入りから削除");
    EXPECT_EQ(favoriteToggleAccessibilityLabel(false, "东京, 日本", AppLanguage::simplifiedChinese), "收藏东京, 日本");
    EXPECT_EQ(favoriteToggleAccessibilityLabel(true, "东京, 日本", AppLanguage::simplifiedChinese),
              "取消收藏东京, 日本");
}

TEST(RegionLists, StoredListsUseTheirOwnKeysAndWriteOnlyChanges)
{
    platform::MemoryDefaults defaults;
    // Reading a list that was never stored gives an empty string and must not create the key.
    EXPECT_EQ(storedRecentConnectedRegions(defaults), "");
    EXPECT_FALSE(defaults.object(preferences::recentConnectedRegions.key));
    recordRecentConnectedRegion(defaults, "tokyo");
    recordRecentConnectedRegion(defaults, "london");
    // The key is spelled out here instead of taken from preferences, so a renamed key, which would
    // lose the lists users already have, fails the test.
    EXPECT_EQ(defaults.string("korvel.recentConnectedRegions"), "london,tokyo");
    toggleStoredFavoriteRegion(defaults, "sydney");
    toggleStoredFavoriteRegion(defaults, "london");
    // London is in both lists, yet toggling it as a favourite does not touch the recent list, and
    // sorting puts it before sydney although it was added later.
    EXPECT_EQ(defaults.string("korvel.favoriteRegions"), "london,sydney");
    // Recording the region already first writes nothing.
    defaults.set(preferences::recentConnectedRegions.key, std::string("london,tokyo"));
    int writes = 0;
    QObject context;
    // The observer is attached after the list has been set, so the counter sees just the writes
    // made by the recording below.
    defaults.observe(preferences::recentConnectedRegions.key, &context, [&] { ++writes; });
    recordRecentConnectedRegion(defaults, "london");
    EXPECT_EQ(writes, 0);
}

TEST(LocalizedSearch, MatchesIgnoringCaseDiacriticsAndWidthInTheLocale)
{
    EXPECT_TRUE(text::localizedStandardContains("Tokyo", "TOKYO", "en-US"));
    EXPECT_TRUE(text::localizedStandardContains("Zürich", "zur", "en-US"));
    // The search text is in full-width letters and still matches the ordinary "Ang" in "Angeles".
    EXPECT_TRUE(text::localizedStandardContains("Los Angeles", "ａｎｇ", "en-US"));
    EXPECT_TRUE(text::localizedStandardContains("シンガポール", "ガポ", "ja-JP"));
    EXPECT_TRUE(text::localizedStandardContains("新加坡", "加坡", "zh-Hans"));
    EXPECT_FALSE(text::localizedStandardContains("Tokyo", "kyoto", "en-US"));
    // An empty search text matches nothing, unlike std::string::find, which finds it at position
    // 0. A caller that wants the full list for an empty field has to handle that itself.
    EXPECT_FALSE(text::localizedStandardContains("Tokyo", "", "en-US"));
}

} // namespace
} // namespace korvel
