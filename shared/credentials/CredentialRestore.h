#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/Task.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/credentials/CredentialBundlePersistence.h"
#include "shared/credentials/CredentialItemList.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PersistedCredentialBundle.h"
#include "shared/credentials/PreferenceList.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The start-up restore of the credential bundle and the migration and cleanup of the per-key credentials of
// earlier versions.
namespace korvel::credentialrestore {

inline constexpr const char* cleanupPendingKey = credentialitems::legacyCleanupPending.name;
inline constexpr const char* cleanupVerifiedKey = credentialitems::legacyCleanupVerified.name;

// The seven per-key credentials of earlier versions, in order.
const std::vector<std::string>& legacyCredentialKeys();

// A legacy place: legacy key to value, keys without a value left out.
using LegacyCredentialSource = std::map<std::string, std::string>;

// How the old file-based store is reached: each call is bounded by the time-out on the clocks' continuous
// clock and given up when the token is cancelled.
struct LegacyStoreAccess {
    Duration timeout = std::chrono::seconds(2);
    Clocks* clocks = nullptr; // Clocks::shared() when null
    CancellationToken token;
};

// The stored bundle (decoded, validated or repaired once), or a bundle migrated from the legacy values and
// committed with a canonical read-back. A bundle or clean-up marker that does not decode or has the wrong shape
// is set aside first. A read that fails for a passing reason (EMFILE, EIO), a bundle of a newer version and an
// item of another user fail the restore instead and leave the item as it is.
Task<PersistedCredentialBundle> restorePersistedCredentials(platform::UserDefaults& defaults,
                                                            const KorvelCredentialStore& credentialStore,
                                                            CredentialBundlePersistence& persistence,
                                                            LegacyStoreAccess access = {});

// A bundle that requires a tunnel reset but has no switch journal, rewritten with a credentialsCommitted
// journal for its account and an empty tunnel cleanup; nullopt when the repair does not apply.
std::optional<PersistedCredentialBundle> repairTunnelResetBundle(const PersistedCredentialBundle& bundle);

Task<void> markLegacyCleanupPendingIfNeeded(const KorvelCredentialStore& credentialStore, bool bundleAbsent);

// True when no cleanup is pending afterwards; never throws.
Task<bool> completeLegacyCredentialCleanup(platform::UserDefaults& defaults,
                                           const KorvelCredentialStore& credentialStore, LegacyStoreAccess access = {});

bool removeLegacyCredentialDefaults(platform::UserDefaults& defaults);

// Deletes the seven legacy keys from the credential store and confirms none is left; never throws.
Task<bool> removeLegacyKeychainCredentials(const KorvelCredentialStore& credentialStore);

// Throws LocalAccountStateError::legacyCredentialSetIncomplete when the source is not a valid snapshot.
PersistedCredentialBundle makeMigratedCredentialBundle(const LegacyCredentialSource& source);

} // namespace korvel::credentialrestore
