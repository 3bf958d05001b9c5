#pragma once

#include "app/copy/AppLanguage.h"
#include "shared/credentials/PreferenceList.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

namespace platform {
class UserDefaults;
}

// The recently connected and the favourite regions, each a comma-joined list of region ids in the standard
// preferences (preferences::recentConnectedRegions, preferences::favoriteRegions). The preference list keeps them
// through the local reset after an account deletion. Pieces are compared exactly (no trimming, no case folding);
// whatever does not qualify is skipped on reading and gone after the next write.
inline constexpr std::size_t recentRegionsLimit = 3;

// The raw values of the seven region codes.
std::set<std::string> allRegionIDs();

// Allowed ids in text order, each once, at most three.
std::vector<std::string> normalizedRegionIDs(std::string_view text, const std::set<std::string>& allowedIDs);
// The id in front of the stored text, normalised; the text unchanged when the id is not allowed.
std::string recordingRecentRegion(std::string_view regionID, std::string_view text,
                                  const std::set<std::string>& allowedIDs);
// The pieces that are region ids.
std::set<std::string> favoriteRegionIDs(std::string_view text);
// Adds or removes the id and writes the ids ascending; the text unchanged when the id is no region id.
std::string togglingFavoriteRegion(std::string_view regionID, std::string_view text);
// What pressing the star does, in the language: "Add Tokyo, Japan to favorites" and its counterparts.
std::string favoriteToggleAccessibilityLabel(bool isFavorite, std::string_view regionName, AppLanguage language);
std::string favoriteToggleAccessibilityLabel(bool isFavorite, std::string_view regionName);

// The stored texts ("" when absent; reading writes nothing back).
std::string storedRecentConnectedRegions(const platform::UserDefaults& defaults);
std::string storedFavoriteRegions(const platform::UserDefaults& defaults);
// Records a region the tunnel connected through; writes only when the text changes.
void recordRecentConnectedRegion(platform::UserDefaults& defaults, std::string_view regionID);
// Toggles a favourite and stores the result.
void toggleStoredFavoriteRegion(platform::UserDefaults& defaults, std::string_view regionID);

} // namespace korvel
