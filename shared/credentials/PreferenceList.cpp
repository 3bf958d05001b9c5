/*
 * Checks the preference list while compiling and carries out the account reset on it. The reset
 * removes the marked entries by name, then goes through the stored keys for unlisted ones with the
 * older prefix, and reads the store again to see whether both kinds are gone.
 */
#include "shared/credentials/PreferenceList.h"

#include <string>

namespace korvel::preferences {

namespace {

constexpr bool keysAreUnique()
{
    // Compares characters through string_view, since comparing the const char* keys would compare
    // addresses.
    for (std::size_t i = 0; i < std::size(all); ++i)
        for (std::size_t j = i + 1; j < std::size(all); ++j)
            if (std::string_view(all[i].key) == std::string_view(all[j].key))
                return false;
    return true;
}
static_assert(keysAreUnique(), "a preference key is listed twice");

// A sensitive value must not outlive the account it belongs to.
constexpr bool sensitiveEntriesAreReset()
{
    for (const auto& entry : all)
        if (entry.sensitive && !entry.removedByAccountReset)
            return false;
    return true;
}
static_assert(sensitiveEntriesAreReset(), "a sensitive preference survives the account reset");

// A listed entry's flag wins over the prefix. An unlisted "korvelvpn.x" is removed, while an
// unlisted "korvel.x" stays, as it lacks the full prefix.
bool removedByReset(const std::string& key)
{
    if (const auto entry = entryFor(key))
        return entry->removedByAccountReset;
    return key.starts_with(olderAccountKeyPrefix);
}

} // namespace

std::optional<PreferenceEntry> entryFor(std::string_view key)
{
    for (const auto& entry : all)
        if (key == entry.key)
            return entry;
    return std::nullopt;
}

bool removeAccountPreferences(platform::UserDefaults& defaults)
{
    for (const auto& entry : all)
        if (entry.removedByAccountReset)
            defaults.removeObject(entry.key);
    for (const auto& [key, value] : defaults.dictionaryRepresentation())
        if (removedByReset(key))
            defaults.removeObject(key);
    for (const auto& [key, value] : defaults.dictionaryRepresentation())
        if (removedByReset(key))
            return false;
    return true;
}

} // namespace korvel::preferences
