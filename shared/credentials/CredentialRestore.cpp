/*
 * Produces the credential bundle the application starts with. A usable stored bundle is returned,
 * after a repair if its tunnel reset flag calls for one; otherwise a first bundle is built from
 * the legacy sources, which must agree, and committed. Both routes set the pending marker first
 * and end with the legacy clean-up, which removes the old copies and swaps the pending marker for
 * the verified one. A clean-up that fails does not fail the restore: the marker stays or is
 * written again where possible, and a later run retries.
 */
#include "shared/credentials/CredentialRestore.h"

#include "platform/json/Json.h"
#include "platform/log/Logger.h"
#include "shared/credentials/BoundedLegacyCredentialOperation.h"
#include "shared/credentials/LocalAccountStateError.h"

#include <limits>

namespace korvel::credentialrestore {

using L = LocalAccountStateError;
using M = CredentialMigrationTransactionError;
using LegacyMaps = std::vector<std::map<std::string, std::string>>;

// makeMigratedCredentialBundle picks its fields by position, 0 to 6, so the order of the
// preferences table must not change and the table needs at least seven entries. The list is built
// once, on first use.
const std::vector<std::string>& legacyCredentialKeys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> listed;
        for (const auto& entry : preferences::legacyCredentials)
            listed.emplace_back(entry.key);
        return listed;
    }();
    return keys;
}

namespace {

std::optional<std::string> lookup(const LegacyCredentialSource& source, const std::string& key)
{
    auto it = source.find(key);
    if (it == source.end())
        return std::nullopt;
    return it->second;
}

const platform::Logger& logger()
{
    static const platform::Logger log("com.korvel.vpn", "credentials");
    return log;
}

// An item that is there but cannot be read as one: damaged, or a file that is not ours.
bool isUnreadableItem(const KorvelCredentialStoreError& error)
{
    using E = KorvelCredentialStoreError;
    return error.kind() == E::Case::invalidUTF8 ||
           (error.kind() == E::Case::keychainStatus && error.status() == platform::keychainDecode);
}

// The item's text; nullopt when it is absent or damaged (then reported through `unreadable`). Any other
// failure (a passing one, or an item of another user) fails the read: the item is kept for the next try.
Task<std::optional<std::string>> readItem(const KorvelCredentialStore& store, std::string key, bool& unreadable)
{
    // Cleared on entry, so a value left from an earlier read cannot be taken for this item's. It
    // becomes true only when the read failed because the item itself is damaged.
    unreadable = false;
    try {
        auto read = store.readStringAsync(key);
        co_return co_await read;
    } catch (const KorvelCredentialStoreError& error) {
        // Given an error of its own and not flagged as unreadable, so the callers do not move the
        // item aside.
        if (error.kind() == KorvelCredentialStoreError::Case::keychainStatus &&
            error.status() == platform::keychainNoAccessForItem) {
            logger().error("A stored credential item belongs to another user; it is left as it is");
            throw L(L::Case::credentialItemOfAnotherUser);
        }
        if (!isUnreadableItem(error))
            throw;
    }
    unreadable = true;
    co_return std::nullopt;
}

// An item that can never be used would block every start-up and sign-in: it is moved out of the way, kept
// beside the store where it can be, and the run goes on as without it. Throws when it cannot be moved.
void setAsideUnreadableItem(const KorvelCredentialStore& store, const std::string& key, const char* what)
{
    if (!store.setAside(key)) {
        logger().error(std::string("The stored ") + what + " cannot be read and could not be moved aside");
        throw L(L::Case::credentialBundleCorrupt);
    }
    logger().error(std::string("The stored ") + what + " could not be read and has been moved aside");
}

// A bundle whose version is above the one this build writes comes from a newer release: not damaged.
bool isBundleOfNewerVersion(std::string_view text)
{
    // Only an unsigned number above 1 counts: version 2 gives true, while 1, -1, the text "2" or a
    // missing version give false. Text that is not JSON also gives false and is left to the normal
    // decoding, which rejects it.
    try {
        const JsonValue stored = parseJson(text);
        if (!stored.is_object())
            return false;
        const auto version = stored.find("version");
        // Positive integers read as unsigned.
        return version != stored.end() && version->is_number_unsigned() && version->get<std::uint64_t>() > 1;
    } catch (const std::exception&) {
        return false;
    }
}

// A clean-up marker holds "1"; anything else is set aside and reads as absent.
Task<std::optional<std::string>> readMarker(const KorvelCredentialStore& store, std::string key)
{
    bool unreadable = false;
    auto read = readItem(store, key, unreadable);
    auto value = co_await read;
    // A damaged marker and one with a foreign value end the same way. Reading it as absent lets
    // the caller write a new marker under the freed key.
    if (unreadable || (value && *value != "1")) {
        setAsideUnreadableItem(store, key, "clean-up marker");
        co_return std::nullopt;
    }
    co_return value;
}

} // namespace

PersistedCredentialBundle makeMigratedCredentialBundle(const LegacyCredentialSource& source)
{
    const auto& keys = legacyCredentialKeys();
    PersistedCredentialSnapshot snapshot;
    snapshot.accountId = lookup(source, keys[0]);
    snapshot.appStoreAccountToken = lookup(source, keys[1]);
    snapshot.accountAccessToken = lookup(source, keys[2]);
    snapshot.deviceId = lookup(source, keys[3]);
    snapshot.sessionToken = lookup(source, keys[4]);
    snapshot.deviceFingerprint = lookup(source, keys[5]);
    // The last legacy value is a state, not a credential, and is translated even when it is
    // absent.
    snapshot.recoveryKitState = recoveryKitPersistenceStateFromLegacyValue(lookup(source, keys[6]));
    // A source with both an account id and an access token counts as confirmed whatever its legacy
    // state said. An empty text does not count as present here.
    if (snapshot.accountId && !snapshot.accountId->empty() && snapshot.accountAccessToken &&
        !snapshot.accountAccessToken->empty()) {
        snapshot.recoveryKitState = RecoveryKitPersistenceState::confirmed;
    }
    snapshot.tunnelResetRequired = false;
    if (!snapshot.isValid())
        throw L(L::Case::legacyCredentialSetIncomplete);
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    // Generation 1 is the successor of the 0 that the commit of a migrated bundle expects.
    bundle.generation = 1;
    bundle.snapshot = std::move(snapshot);
    return bundle;
}

// Turns a bundle whose only defect is the raised tunnel reset flag into one that carries an
// account switch journal at the credentialsCommitted phase. It only computes the new bundle and
// stores nothing, so the restore uses it both as a test and as the repair itself.
std::optional<PersistedCredentialBundle> repairTunnelResetBundle(const PersistedCredentialBundle& bundle)
{
    if (bundle.version != 1 || bundle.accountSwitchJournal || !bundle.snapshot.tunnelResetRequired)
        return std::nullopt;
    // The copy exists for the validity test alone. If the snapshot is still invalid with the flag
    // lowered, something else is wrong with it and no repair is offered.
    PersistedCredentialSnapshot cleared = bundle.snapshot;
    cleared.tunnelResetRequired = false;
    if (!cleared.isValid() || !bundle.snapshot.accountId)
        return std::nullopt;
    // Adding one to the largest generation would wrap to 0, and commit refuses such a step.
    if (bundle.generation == std::numeric_limits<std::uint64_t>::max())
        return std::nullopt;

    PersistedCredentialBundle repaired;
    repaired.version = 1;
    repaired.generation = bundle.generation + 1;
    // The snapshot goes in unchanged, with the reset flag still raised; the journal is what is
    // new. A bundle at generation 7 comes back at 8.
    repaired.snapshot = bundle.snapshot;
    PersistedAccountSwitchJournal journal;
    journal.phase = PersistedAccountSwitchJournal::Phase::credentialsCommitted;
    // The journal names the bundle's own account as its target, and its clean-up is empty because
    // the bundle holds no details of an earlier tunnel.
    journal.targetAccountId = *bundle.snapshot.accountId;
    journal.tunnelCleanup = AccountSwitchTunnelCleanup::empty();
    repaired.accountSwitchJournal = std::move(journal);
    return repaired;
}

Task<void> markLegacyCleanupPendingIfNeeded(const KorvelCredentialStore& credentialStore, bool bundleAbsent)
{
    const std::string pendingKey = cleanupPendingKey;
    const std::string verifiedKey = cleanupVerifiedKey;
    auto pendingRead = readMarker(credentialStore, pendingKey);
    auto pending = co_await pendingRead;
    auto verifiedRead = readMarker(credentialStore, verifiedKey);
    auto verified = co_await verifiedRead;
    // Without a bundle the legacy sources are about to be read, so an old verified marker does not
    // count and only an existing pending one saves the write. With a bundle, either marker is
    // enough. With just the verified marker stored, the first case writes and the second does not.
    bool write = bundleAbsent ? !pending : (!pending && !verified);
    if (!write)
        co_return;
    const std::optional<std::string> one = std::string("1");
    auto writeMarker = credentialStore.writeStringAsync(one, pendingKey);
    co_await writeMarker;
    auto readBackTask = credentialStore.readStringAsync(pendingKey);
    auto readBack = co_await readBackTask;
    // An absent item differs from "1" too, so a write that left nothing behind also throws.
    if (readBack != "1")
        throw L(L::Case::credentialReadBackFailed);
}

bool removeLegacyCredentialDefaults(platform::UserDefaults& defaults)
{
    // The marker goes last, after the legacy keys. It is not appended to their list: GCC 12 at -O3 reports a
    // bounds overflow that cannot happen in that push_back.
    const std::vector<std::string> keys = legacyCredentialKeys();
    for (const auto& key : keys)
        defaults.removeObject(key);
    defaults.removeObject(preferences::credentialTransitionIncomplete.key);
    // Success is judged by looking again after all removals: one key that still holds a value of
    // whatever type makes the result false.
    for (const auto& key : keys) {
        if (defaults.object(key))
            return false;
    }
    return !defaults.object(preferences::credentialTransitionIncomplete.key);
}

// Tries every key even after one fails, so a single stubborn item does not keep the others in the
// store. The second pass then reads each key again; a value found or a read that throws makes the
// result false.
Task<bool> removeLegacyKeychainCredentials(const KorvelCredentialStore& credentialStore)
{
    bool clean = true;
    for (const auto& key : legacyCredentialKeys()) {
        try {
            auto task = credentialStore.deleteItemAsync(key);
            co_await task;
        } catch (...) {
            clean = false;
        }
    }
    for (const auto& key : legacyCredentialKeys()) {
        try {
            auto task = credentialStore.readStringAsync(key);
            if (co_await task)
                clean = false;
        } catch (...) {
            clean = false;
        }
    }
    co_return clean;
}

// Does nothing and returns true when no pending marker is set. Otherwise it clears the credential
// store items, the old file store and the preferences, and only when all three are clean replaces
// the pending marker by the verified one. Failures come back as false, not as exceptions, so the
// restore can go on.
Task<bool> completeLegacyCredentialCleanup(platform::UserDefaults& defaults,
                                           const KorvelCredentialStore& credentialStore, LegacyStoreAccess access)
{
    const std::string pendingKey = cleanupPendingKey;
    const std::string verifiedKey = cleanupVerifiedKey;
    const std::optional<std::string> one = std::string("1");
    std::optional<std::string> pending;
    try {
        auto task = readMarker(credentialStore, pendingKey);
        pending = co_await task;
    } catch (...) {
        // Whether work is pending is unknown here, so nothing is removed.
        co_return false;
    }
    if (!pending)
        co_return true;

    auto removal = removeLegacyKeychainCredentials(credentialStore);
    bool keychainClean = co_await removal;
    bool fileClean = true;
    try {
        KorvelCredentialStore store = credentialStore;
        std::vector<std::string> keys = legacyCredentialKeys();
        // Store and keys are captured by value because the worker may still be running after a
        // time-out has ended this function.
        std::function<CredentialStoreResult<bool>()> operation = [store, keys] {
            return store.deleteLegacyFileItemsResult(keys);
        };
        auto task = BoundedLegacyCredentialOperation::run<bool>(access.timeout, std::move(operation), access.token,
                                                                access.clocks);
        co_await task;
    } catch (...) {
        fileClean = false;
    }
    bool defaultsClean = removeLegacyCredentialDefaults(defaults);
    // The pending marker is still in place, so the next call repeats all three removals.
    if (!keychainClean || !fileClean || !defaultsClean)
        co_return false;

    bool failed = false;
    bool result = false;
    try {
        // The verified marker is written and read back before the pending one goes. A run that
        // stops in between leaves both, and the pending one then makes the clean-up run again; in
        // the opposite order it could leave neither.
        auto writeVerified = credentialStore.writeStringAsync(one, verifiedKey);
        co_await writeVerified;
        auto readVerified = credentialStore.readStringAsync(verifiedKey);
        auto verified = co_await readVerified;
        if (verified == "1") {
            auto deletePending = credentialStore.deleteItemAsync(pendingKey);
            co_await deletePending;
            auto readPending = credentialStore.readStringAsync(pendingKey);
            // Success means the pending marker was seen to be gone, not merely that its deletion
            // returned.
            result = !(co_await readPending).has_value();
        }
    } catch (...) {
        failed = true;
    }
    // The deletion may have gone through before a later step threw, so the pending marker is
    // written again to keep the retry alive. This happens outside the handler because C++ does not
    // allow co_await inside a catch block.
    if (failed) {
        try {
            auto rewrite = credentialStore.writeStringAsync(one, pendingKey);
            co_await rewrite;
        } catch (...) {
        }
        // The answer is false whether or not the rewrite worked.
        co_return false;
    }
    co_return result;
}

Task<PersistedCredentialBundle> restorePersistedCredentials(platform::UserDefaults& defaults,
                                                            const KorvelCredentialStore& credentialStore,
                                                            CredentialBundlePersistence& persistence,
                                                            LegacyStoreAccess access)
{
    const std::string bundleKey = PersistedCredentialBundle::storageKey;
    bool unreadable = false;
    auto storedRead = readItem(credentialStore, bundleKey, unreadable);
    auto storedText = co_await storedRead;
    std::optional<PersistedCredentialBundle> decoded;
    // Asked before decoding, so that a bundle this build cannot use because of its newer version
    // is kept and not set aside as damaged.
    if (storedText && isBundleOfNewerVersion(*storedText)) {
        logger().error("The stored account credentials come from a newer version; they are left as they are");
        throw L(L::Case::credentialBundleOfNewerVersion);
    }
    if (storedText) {
        decoded = decodeCredentialBundle(*storedText);
        // An invalid bundle that can be repaired is not treated as unreadable; it is repaired
        // further down. That step may dereference the repair without a check because this
        // condition has let through only bundles that have one.
        if (!decoded || (!isValidCredentialBundle(*decoded) && !repairTunnelResetBundle(*decoded)))
            unreadable = true;
    }
    if (unreadable) {
        // The flag goes first: a run killed right after the item moved must still find it, or the next start-up
        // would make a new account in its place without a word.
        defaults.set(preferences::credentialBundleSetAside.key, true);
        setAsideUnreadableItem(credentialStore, bundleKey, "account credentials");
        // From here the run continues as if no bundle had been stored, on the migration route.
        decoded.reset();
    } else if ((!decoded || (!decoded->snapshot.accountId && decoded->generation <= 1)) &&
               !defaults.boolValue(preferences::credentialBundleSetAside.key)) {
        // No account was stored since the store began again (the set-aside leaves it so): a copy set aside says
        // what the flag said when the flag went with damaged or lost preferences.
        auto held = credentialStore.holdsSetAsideAsync(bundleKey);
        // A stored bundle without an account id gets this question at generation 1 but no longer
        // at 2.
        if (co_await held) {
            logger().error("Account credentials set aside earlier are still beside the store; no account is made "
                           "in their place by itself");
            defaults.set(preferences::credentialBundleSetAside.key, true);
        }
    }
    if (decoded) {
        PersistedCredentialBundle result = *decoded;
        if (!isValidCredentialBundle(*decoded)) {
            auto repaired = repairTunnelResetBundle(*decoded);
            // The generation just read is the expected one, and the repaired bundle carries its
            // successor. The result is taken over only after the write has been proved.
            persistCredentialBundle(*repaired, decoded->generation, persistence);
            result = *repaired;
        }
        auto mark = markLegacyCleanupPendingIfNeeded(credentialStore, false);
        co_await mark;
        auto cleanup = completeLegacyCredentialCleanup(defaults, credentialStore, access);
        // The outcome is ignored on purpose of the return value: the credentials are usable even
        // while old copies remain.
        co_await cleanup;
        co_return result;
    }

    // Set before the migration commits. If the run ends right after the commit, the next one finds
    // the bundle together with the pending marker and still removes the legacy copies.
    auto mark = markLegacyCleanupPendingIfNeeded(credentialStore, true);
    co_await mark;
    const auto& keys = legacyCredentialKeys();

    LegacyCredentialSource separateItems;
    for (const auto& key : keys) {
        // A failed read ends the whole run here, and so does a failed or timed-out file read
        // below. No bundle is then made from a partial view of the sources, and the legacy data
        // stays untouched for the next try.
        auto read = credentialStore.readStringAsync(key);
        if (auto value = co_await read)
            separateItems[key] = *value;
    }

    KorvelCredentialStore store = credentialStore;
    std::function<CredentialStoreResult<LegacyMaps>()> operation = [store, keys] {
        return store.readLegacyFileItemsResult(keys);
    };
    auto fileRead = BoundedLegacyCredentialOperation::run<LegacyMaps>(access.timeout, std::move(operation),
                                                                      access.token, access.clocks);
    LegacyMaps fileMaps = co_await fileRead;

    LegacyCredentialSource userDefaults;
    for (const auto& key : keys) {
        if (auto value = defaults.string(key))
            userDefaults[key] = *value;
    }

    std::vector<LegacyCredentialSource> sources;
    // Empty sources are left out, since they would otherwise clash with the filled ones. The file
    // store must deliver at least two maps; at() throws if it delivers fewer.
    for (auto* source : {&separateItems, &fileMaps.at(0), &fileMaps.at(1), &userDefaults}) {
        if (!source->empty())
            sources.push_back(*source);
    }
    // With no source at all, a bundle is made from an empty one, so its account fields are absent.
    PersistedCredentialBundle migrated =
        makeMigratedCredentialBundle(sources.empty() ? LegacyCredentialSource{} : sources.front());
    // The finished bundles are compared, not the raw maps. Two sources that differ only in the
    // legacy recovery kit value still agree if both hold an account id and an access token, as
    // both become confirmed. A source that is incomplete by itself throws from the conversion.
    for (std::size_t i = 1; i < sources.size(); ++i) {
        if (makeMigratedCredentialBundle(sources[i]) != migrated)
            throw M(M::Case::legacySourcesConflict);
    }

    auto text = canonicalCredentialBundleJSON(migrated);
    if (!text)
        throw L(L::Case::credentialBundleCorrupt);
    // Expecting 0 means that no bundle may be stored at this point; one that has appeared since
    // the first read makes the commit fail and is not overwritten.
    persistence.commit(*text, 0);
    auto readBack = persistence.readStoredText();
    if (!readBack || *readBack != *text)
        throw M(M::Case::canonicalReadBackMismatch);
    auto decodedBack = decodeCredentialBundle(*readBack);
    if (!decodedBack)
        throw L(L::Case::credentialBundleCorrupt);
    if (*decodedBack != migrated)
        throw M(M::Case::canonicalDecodeMismatch);

    // Runs only after the new bundle has been read back and compared, because it deletes the
    // sources the bundle was made from.
    auto cleanup = completeLegacyCredentialCleanup(defaults, credentialStore, access);
    co_await cleanup;
    co_return migrated;
}

} // namespace korvel::credentialrestore
