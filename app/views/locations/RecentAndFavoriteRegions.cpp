/*
 * Reads and updates two short lists of region ids that the preferences hold as comma-joined text.
 * The text functions split, filter and rebuild a list without touching storage; the functions that
 * take UserDefaults wrap them with a read and, for changes, a write. Recent regions keep their
 * order, newest first, while favourites pass through a set and come out sorted.
 * StoreLocationsBackend puts both stored texts in its snapshot and toggles favourites through
 * here.
 */
#include "app/views/locations/RecentAndFavoriteRegions.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppTexts.h"
#include "app/views/locations/LocationPlaceNames.h"
#include "platform/defaults/UserDefaults.h"

#include <algorithm>

namespace korvel {

namespace {

// Every piece between commas, empty ones skipped, in order.
std::vector<std::string_view> pieces(std::string_view text)
{
    // The views point into the caller's text and must not outlive it.
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (start <= text.size()) {
        // After the last comma find gives npos, which min turns into the text's length, so the
        // last piece is cut like the others. For ",a,,b" start runs 0, 1, 3, 4 and ends at 6, past
        // the size of 5, leaving a and b.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start)
            result.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return result;
}

std::string joined(const std::vector<std::string>& ids)
{
    std::string text;
    for (const auto& id : ids) {
        if (!text.empty())
            text += ",";
        text += id;
    }
    return text;
}

bool isRegionID(std::string_view id)
{
    return fromRawValue<VPNRegionCode>(id).has_value();
}

} // namespace

std::set<std::string> allRegionIDs()
{
    std::set<std::string> ids;
    for (const auto& [code, raw] : RawValues<VPNRegionCode>::cases)
        ids.emplace(raw);
    return ids;
}

std::vector<std::string> normalizedRegionIDs(std::string_view text, const std::set<std::string>& allowedIDs)
{
    std::vector<std::string> result;
    for (const auto piece : pieces(text)) {
        // The limit counts accepted ids, not pieces: with a to d allowed, "a,x,b,a,c,d" gives a,
        // b, c.
        if (result.size() == recentRegionsLimit)
            break;
        const std::string id(piece);
        if (allowedIDs.count(id) != 0 && std::find(result.begin(), result.end(), id) == result.end())
            result.push_back(id);
    }
    return result;
}

std::string recordingRecentRegion(std::string_view regionID, std::string_view text,
                                  const std::set<std::string>& allowedIDs)
{
    if (allowedIDs.count(std::string(regionID)) == 0)
        return std::string(text);
    // Normalising keeps the first occurrence, so a known id moves to the front and a new one
    // pushes the oldest out: "a,b,c" becomes "c,a,b" when c is recorded and "d,a,b" when d is.
    const std::string prefixed = std::string(regionID) + "," + std::string(text);
    return joined(normalizedRegionIDs(prefixed, allowedIDs));
}

std::set<std::string> favoriteRegionIDs(std::string_view text)
{
    std::set<std::string> ids;
    for (const auto piece : pieces(text)) {
        if (isRegionID(piece))
            ids.emplace(piece);
    }
    return ids;
}

std::string togglingFavoriteRegion(std::string_view regionID, std::string_view text)
{
    if (!isRegionID(regionID))
        return std::string(text);
    auto ids = favoriteRegionIDs(text);
    const std::string id(regionID);
    // erase returns the number removed, so 0 means the id was absent and has to be added.
    if (!ids.erase(id))
        ids.insert(id);
    // std::set keeps byte order, which is the ascending string order of these ASCII ids.
    return joined(std::vector<std::string>(ids.begin(), ids.end()));
}

std::string favoriteToggleAccessibilityLabel(bool isFavorite, std::string_view regionName, AppLanguage language)
{
    const AppCopy& copy = AppCopy::forLanguage(language);
    return AppTexts::filled(isFavorite ? copy.favoriteRemoveLabel : copy.favoriteAddLabel, regionName);
}

std::string favoriteToggleAccessibilityLabel(bool isFavorite, std::string_view regionName)
{
    return favoriteToggleAccessibilityLabel(isFavorite, regionName, appLanguage::current());
}

std::string storedRecentConnectedRegions(const platform::UserDefaults& defaults)
{
    return defaults.string(preferences::recentConnectedRegions.key).value_or("");
}

std::string storedFavoriteRegions(const platform::UserDefaults& defaults)
{
    return defaults.string(preferences::favoriteRegions.key).value_or("");
}

void recordRecentConnectedRegion(platform::UserDefaults& defaults, std::string_view regionID)
{
    const std::string stored = storedRecentConnectedRegions(defaults);
    const std::string updated = recordingRecentRegion(regionID, stored, allRegionIDs());
    // Recording the region already in front of a normalised list gives the same text, and then
    // nothing is written.
    if (updated != stored)
        defaults.set(preferences::recentConnectedRegions.key, updated);
}

void toggleStoredFavoriteRegion(platform::UserDefaults& defaults, std::string_view regionID)
{
    defaults.set(preferences::favoriteRegions.key, togglingFavoriteRegion(regionID, storedFavoriteRegions(defaults)));
}

} // namespace korvel
