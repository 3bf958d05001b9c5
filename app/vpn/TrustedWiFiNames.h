#pragma once

#include "shared/credentials/CredentialItemList.h"
#include "shared/credentials/PreferenceList.h"

#include <cstddef>
#include <string>
#include <vector>

namespace korvel {

class KorvelCredentialStore;
namespace platform {
class UserDefaults;
}

// The trusted Wi-Fi names: what may be stored as a name, the storage text (names joined by line feeds, at most
// 12, no repeats) and its home, the credential store's item credentialitems::trustedWiFiNames. Earlier versions
// kept the text in the preferences under the same name (preferences::trustedWiFiNames); a load moves it.
inline constexpr std::size_t trustedWiFiNameMaximumBytes = 32;
inline constexpr std::size_t trustedWiFiNamesMaximumCount = 12;

// The name as it would be stored, or "" when the text is blank or has a refused shape. UTF-8 in and out.
// Control, newline and unassigned characters are removed and the name cut to 32 bytes; names are the same
// when canonically equivalent.
std::string normalizedTrustedWiFiName(const std::string& text);
// A cleaned, trimmed name that must be refused: a link, or what looks like an e-mail, IP or hardware address
// or a UUID.
bool isRejectedTrustedWiFiName(const std::string& name);
// The shape tests, on a lowercased name.
bool looksLikeEmailAddress(const std::string& name);
bool looksLikeIPv4Address(const std::string& name);
bool looksLikeIPv6Address(const std::string& name);
bool looksLikeHardwareAddress(const std::string& name);
bool looksLikeUUID(const std::string& name);

// Any text to its list of names; the canonical text of a list.
std::vector<std::string> decodeTrustedWiFiNames(const std::string& storage);
std::string encodeTrustedWiFiNames(const std::vector<std::string>& names);

// The canonical storage text, writing it back in that form and moving a legacy preference value into the
// credential store. Never fails: an unreadable store counts as no item.
std::string loadTrustedWiFiNamesStorage(platform::UserDefaults& defaults, const KorvelCredentialStore& store);
// The names of that storage text.
std::vector<std::string> loadTrustedWiFiNames(platform::UserDefaults& defaults, const KorvelCredentialStore& store);
// Stores the canonical form (an empty list deletes the item). A failed write keeps any legacy value, and is
// not reported.
void saveTrustedWiFiNamesStorage(const std::string& storage, platform::UserDefaults& defaults,
                                 const KorvelCredentialStore& store);
// The canonical storage text without the name.
std::string removingTrustedWiFiName(const std::string& name, const std::string& storage);
// Two names are one when canonically equivalent; case counts.
bool isSameTrustedWiFiName(const std::string& a, const std::string& b);

} // namespace korvel
