#pragma once

#include "platform/types/Bytes.h"
#include "platform/types/Date.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

using KeychainStatus = std::int32_t;

enum class KeychainAccessibility {
    afterFirstUnlockThisDeviceOnly,
    afterFirstUnlock,
    whenUnlockedThisDeviceOnly,
    whenUnlocked,
};

// The statuses callers branch on. The numbers stay as they are: diagnostics and earlier logs carry them.
inline constexpr KeychainStatus keychainSuccess = 0;
inline constexpr KeychainStatus keychainItemNotFound = -25300;
inline constexpr KeychainStatus keychainDuplicateItem = -25299;
inline constexpr KeychainStatus keychainDecode = -26275;
inline constexpr KeychainStatus keychainInteractionNotAllowed = -25308;
inline constexpr KeychainStatus keychainParam = -50;
inline constexpr KeychainStatus keychainIO = -36;
inline constexpr KeychainStatus keychainNoDefaultKeychain = -25307;
// The item is there but belongs to another user: it is neither read nor replaced.
inline constexpr KeychainStatus keychainNoAccessForItem = -25243;

// "afterFirstUnlockThisDeviceOnly" and so on; the reverse gives nullopt for any other text.
std::string rawValue(KeychainAccessibility accessibility);
std::optional<KeychainAccessibility> keychainAccessibilityFromRawValue(const std::string& text);

// Attributes of one generic-password item. (service, account, accessGroup) identifies it.
struct KeychainItemAttributes {
    std::string service;
    std::string account;
    std::optional<std::string> accessGroup;
    KeychainAccessibility accessibility = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
    bool synchronizable = false;
    std::optional<std::string> label;
    Date creationDate;
    Date modificationDate;
};

struct KeychainItem {
    KeychainItemAttributes attributes;
    std::optional<Bytes> data; // present when the query asked for data
};

// Which items a call matches. An absent account or access group matches any.
struct KeychainQuery {
    std::string service;
    std::optional<std::string> account;
    std::optional<std::string> accessGroup;
    // Queries never allow user interaction; a store that would need it answers keychainInteractionNotAllowed.
    bool allowUserInteraction = false;

    // True when the item falls under this query.
    bool matches(const KeychainItemAttributes& attributes) const;
};

struct KeychainUpdate {
    std::optional<Bytes> data;
    std::optional<KeychainAccessibility> accessibility;
    std::optional<std::string> label;
};

// A generic-password store with SecItem semantics. Calls are synchronous and thread-safe; callers that
// must not block the main thread run them on a worker thread.
class Keychain {
public:
    virtual ~Keychain() = default;

    // keychainDuplicateItem when an item with the same service, account and access group exists;
    // keychainParam for an empty service.
    virtual KeychainStatus add(const KeychainItemAttributes& attributes, const Bytes& data) = 0;
    // The data of the one matching item (the first, when the query matches several); keychainItemNotFound.
    virtual KeychainStatus copyData(const KeychainQuery& query, Bytes& out) = 0;
    // Every matching item (no particular order), with data when withData. keychainItemNotFound when none.
    virtual KeychainStatus copyAll(const KeychainQuery& query, bool withData, std::vector<KeychainItem>& out) = 0;
    // Updates every matching item; keychainItemNotFound when none.
    virtual KeychainStatus update(const KeychainQuery& query, const KeychainUpdate& changes) = 0;
    // Deletes every matching item; keychainItemNotFound when none.
    virtual KeychainStatus remove(const KeychainQuery& query) = 0;
    // Takes the item the query names exactly out of use, readable or not; a store that can keep it beside
    // the others does so. keychainItemNotFound when there is none.
    virtual KeychainStatus setAside(const KeychainQuery& query) { return remove(query); }
    // Whether a copy setAside kept of the item the query names exactly is still beside the store; false for a
    // store that keeps none, and when the store cannot be looked at.
    virtual bool holdsSetAside(const KeychainQuery& query)
    {
        (void)query;
        return false;
    }
};

// The process's stores. dataProtection() is the user's store in the application and the system store in
// the tunnel host (whose role comes from Bundle::main(); it answers keychainNoDefaultKeychain there until
// configureSystemDirectory was called); legacy() is the old file-based store that migrations read from.
class KeychainStores {
public:
    static Keychain& dataProtection();
    static Keychain& legacy();
    static void setDataProtection(std::shared_ptr<Keychain> keychain);
    static void setLegacy(std::shared_ptr<Keychain> keychain);

    // The tunnel host's root-only system store, for the operations that name the system keychain. Gives
    // keychainSuccess and the store, or the status of the failure to open it (keychainNoDefaultKeychain before
    // a directory was configured).
    static KeychainStatus copySystem(std::shared_ptr<Keychain>& out);
    static void setSystem(std::shared_ptr<Keychain> keychain);
    // Tests: copySystem fails with this status until setSystem is called again.
    static void setSystemUnavailable(KeychainStatus status);
    // The directory of the system store; the tunnel host sets it at start-up, before the first keychain call.
    static void configureSystemDirectory(const std::filesystem::path& directory);

    // Default locations below the user's XDG data directory.
    static std::filesystem::path userStoreDirectory();
    static std::filesystem::path legacyStoreDirectory();
    // Drops every store so the next call opens the defaults again (tests).
    static void reset();
};

} // namespace korvel::platform
