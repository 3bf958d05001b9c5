#pragma once

#include "platform/defaults/UserDefaults.h"

#include <iterator>
#include <optional>
#include <string_view>

// Every key the application keeps in its preferences (platform::UserDefaults), in one list. A reader or writer
// names a key through its entry here, never by a string of its own; the stored key strings never change, since
// stored preference files hold them. A new preference gets an entry first.
namespace korvel::preferences {

enum class PreferenceType { boolean, number, text, dictionary };

// What a reader takes when nothing is stored.
enum class PreferenceDefault {
    absent, // nothing: the reader tells absence apart (not chosen yet, not paused, nothing to migrate)
    off,
    on,
    empty, // the empty text
};

struct PreferenceEntry {
    const char* key;
    PreferenceType type;
    PreferenceDefault fallback;
    // Removed by the reset after the account is deleted.
    bool removedByAccountReset;
    // Names a person, an account or a secret: the account reset must remove it (checked when compiled).
    bool sensitive;

    constexpr bool defaultOn() const { return fallback == PreferenceDefault::on; }
};

// Interface.
inline constexpr PreferenceEntry appLanguage{"com.korvel.vpn.appLanguage.v1", PreferenceType::text,
                                             PreferenceDefault::absent, false, false};
// Where the account connected: its own, so the reset removes it; the favourites are the person's choice.
inline constexpr PreferenceEntry recentConnectedRegions{"korvel.recentConnectedRegions", PreferenceType::text,
                                                        PreferenceDefault::empty, true, false};
inline constexpr PreferenceEntry favoriteRegions{"korvel.favoriteRegions", PreferenceType::text,
                                                 PreferenceDefault::empty, false, false};
// Protection settings.
inline constexpr PreferenceEntry autoConnect{"korvelvpn.autoConnect", PreferenceType::boolean, PreferenceDefault::on,
                                             true, false};
inline constexpr PreferenceEntry restrictedNetworkBoost{"korvelvpn.restrictedNetworkBoost", PreferenceType::boolean,
                                                        PreferenceDefault::off, true, false};
inline constexpr PreferenceEntry trustedWiFi{"korvelvpn.trustedWiFi", PreferenceType::boolean, PreferenceDefault::off,
                                             true, false};
// An earlier build's copy of the trusted names, which live in the credential store; moved from here once.
inline constexpr PreferenceEntry trustedWiFiNames{"korvelvpn.trustedWiFiNames", PreferenceType::text,
                                                  PreferenceDefault::absent, true, true};
// The tunnel's state kept across launches.
inline constexpr PreferenceEntry manualOnDemandSuppression{
    "korvelvpn.manualOnDemandSuppression", PreferenceType::boolean, PreferenceDefault::absent, true, false};
inline constexpr PreferenceEntry pausedUntil{"korvelvpn.pausedUntil", PreferenceType::number, PreferenceDefault::absent,
                                             true, false};
inline constexpr PreferenceEntry lastSuccessfulRegion{"korvelvpn.lastSuccessfulRegion", PreferenceType::text,
                                                      PreferenceDefault::absent, true, false};
// Consent.
inline constexpr PreferenceEntry dataUseDisclosureAccepted{
    "korvelvpn.dataUseDisclosureAccepted", PreferenceType::boolean, PreferenceDefault::off, true, false};
inline constexpr PreferenceEntry dedicatedIPPrivacyDisclosureAccepted{
    "korvelvpn.dedicatedIPPrivacyDisclosureAccepted.v2", PreferenceType::boolean, PreferenceDefault::off, true, false};
// The chosen exit.
inline constexpr PreferenceEntry selectedEgressMode{"korvelvpn.selectedEgressMode", PreferenceType::text,
                                                    PreferenceDefault::absent, true, false};
inline constexpr PreferenceEntry selectedPrivateIPAccount{"korvelvpn.selectedPrivateIPAccount", PreferenceType::text,
                                                          PreferenceDefault::absent, true, true};
// The account's credentials.
inline constexpr PreferenceEntry credentialTransitionIncomplete{
    "korvelvpn.accountCredentialTransitionIncomplete", PreferenceType::boolean, PreferenceDefault::off, true, false};
// Set when the stored credential bundle could not be read and was moved aside: the start-up then sets up no new
// account on its own, so a person with a recovery kit signs in to the account they had.
inline constexpr PreferenceEntry credentialBundleSetAside{"korvelvpn.credentialBundleSetAside.v1",
                                                          PreferenceType::boolean, PreferenceDefault::off, true, false};
inline constexpr PreferenceEntry pendingReferral{"korvelvpn.pendingReferral", PreferenceType::dictionary,
                                                 PreferenceDefault::absent, true, false};
// The per-key credentials of earlier versions, in order: read once to migrate them, then removed.
inline constexpr PreferenceEntry legacyAccountId{"korvelvpn.accountId", PreferenceType::text, PreferenceDefault::absent,
                                                 true, true};
inline constexpr PreferenceEntry legacyAppStoreAccountToken{"korvelvpn.appStoreAccountToken", PreferenceType::text,
                                                            PreferenceDefault::absent, true, true};
inline constexpr PreferenceEntry legacyAccountAccessToken{"korvelvpn.accountAccessToken", PreferenceType::text,
                                                          PreferenceDefault::absent, true, true};
inline constexpr PreferenceEntry legacyDeviceId{"korvelvpn.deviceId", PreferenceType::text, PreferenceDefault::absent,
                                                true, true};
inline constexpr PreferenceEntry legacySessionToken{"korvelvpn.sessionToken", PreferenceType::text,
                                                    PreferenceDefault::absent, true, true};
inline constexpr PreferenceEntry legacyDeviceFingerprint{"korvelvpn.deviceFingerprint", PreferenceType::text,
                                                         PreferenceDefault::absent, true, true};
inline constexpr PreferenceEntry legacyRecoveryKitPending{"korvelvpn.recoveryKitPending", PreferenceType::text,
                                                          PreferenceDefault::absent, true, false};

inline constexpr PreferenceEntry legacyCredentials[] = {
    legacyAccountId,    legacyAppStoreAccountToken, legacyAccountAccessToken, legacyDeviceId,
    legacySessionToken, legacyDeviceFingerprint,    legacyRecoveryKitPending,
};

inline constexpr PreferenceEntry all[] = {
    appLanguage,
    recentConnectedRegions,
    favoriteRegions,
    autoConnect,
    restrictedNetworkBoost,
    trustedWiFi,
    trustedWiFiNames,
    manualOnDemandSuppression,
    pausedUntil,
    lastSuccessfulRegion,
    dataUseDisclosureAccepted,
    dedicatedIPPrivacyDisclosureAccepted,
    selectedEgressMode,
    selectedPrivateIPAccount,
    credentialTransitionIncomplete,
    credentialBundleSetAside,
    pendingReferral,
    legacyAccountId,
    legacyAppStoreAccountToken,
    legacyAccountAccessToken,
    legacyDeviceId,
    legacySessionToken,
    legacyDeviceFingerprint,
    legacyRecoveryKitPending,
};

// Builds before this list removed every key beginning with this on the account reset; the reset still removes
// such keys when the list does not know them, since an older build may have written them.
inline constexpr std::string_view olderAccountKeyPrefix = "korvelvpn.";

// The entry of a stored key; nullopt for a key the list does not know.
std::optional<PreferenceEntry> entryFor(std::string_view key);

// The reset after the account is deleted: removes every entry marked for it and every unknown key beginning with
// olderAccountKeyPrefix, then reads back. True when none of them is left.
bool removeAccountPreferences(platform::UserDefaults& defaults);

} // namespace korvel::preferences
