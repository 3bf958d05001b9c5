#pragma once

#include "platform/concurrency/Task.h"
#include "platform/errors/KorvelError.h"
#include "platform/keychain/Keychain.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvel {

class KorvelCredentialStoreError : public KorvelError {
public:
    enum class Case {
        keychainStatus,
        keychainVerificationFailed,
        legacyOperationBusy,
        legacyOperationCancelled,
        legacyOperationTimedOut,
        invalidAttributes,
        invalidUTF8,
    };
    explicit KorvelCredentialStoreError(Case c) : case_(c) {}
    // keychainStatus: operation is "read", "add", "update", "delete", "list", "legacy-file-read" or
    // "legacy-file-delete".
    static KorvelCredentialStoreError keychainStatus(std::string operation, platform::KeychainStatus status);

    Case kind() const { return case_; }
    const std::string& operation() const { return operation_; }
    platform::KeychainStatus status() const { return status_; }
    std::string errorDescription() const override;
    bool operator==(const KorvelCredentialStoreError& other) const
    {
        return case_ == other.case_ && operation_ == other.operation_ && status_ == other.status_;
    }

private:
    Case case_;
    std::string operation_;
    platform::KeychainStatus status_ = 0;
};

// A success value or a KorvelCredentialStoreError, for operations that hand their outcome to another thread.
template <class T> struct CredentialStoreResult {
    std::optional<T> value;
    std::optional<KorvelCredentialStoreError> error;

    static CredentialStoreResult success(T v) { return {std::move(v), std::nullopt}; }
    static CredentialStoreResult failure(KorvelCredentialStoreError e) { return {std::nullopt, std::move(e)}; }
    bool isSuccess() const { return value.has_value(); }
};

// Small text values as generic-password items, one per key, under one service. In the application the items
// live in the shared access group; in the tunnel host they live in the system store under
// service + ".direct-system". The public forms never fail; the throwing forms are for the system's own
// persistence code. The legacy calls read and delete items of the old file-based store.
class KorvelCredentialStore {
public:
    KorvelCredentialStore(std::string service, platform::KeychainAccessibility accessibility);

    // service "com.korvel.vpn.credentials", after first unlock on this device only.
    static KorvelCredentialStore& keychain();
    static constexpr const char* defaultService = "com.korvel.vpn.credentials";

    const std::string& service() const { return service_; }
    platform::KeychainAccessibility accessibility() const { return accessibility_; }

    // Throwing forms: KorvelCredentialStoreError in the application, KeychainStatusError in the tunnel host.
    std::optional<std::string> readString(const std::string& key) const;
    // nullopt deletes the item.
    void writeString(const std::optional<std::string>& value, const std::string& key) const;
    void deleteItem(const std::string& key) const;
    // Takes an item that cannot be used out of the store, kept beside it where the store can; never throws.
    // True when no item is left under the key.
    bool setAside(const std::string& key) const;
    // Whether a copy setAside kept of the key's item is still beside the store; false when unknown.
    bool holdsSetAside(const std::string& key) const;
    std::vector<std::string> keys(const std::string& prefix) const;
    void removeAll(const std::string& keyPrefix) const;

    // Never fail: nullopt / false on any failure.
    std::optional<std::string> string(const std::string& key) const;
    bool set(const std::optional<std::string>& value, const std::string& key) const;
    bool remove(const std::string& key) const;

    // The same, run on a worker thread so the caller's thread is not held during the keychain call.
    Task<std::optional<std::string>> readStringAsync(std::string key) const;
    Task<void> writeStringAsync(std::optional<std::string> value, std::string key) const;
    Task<void> deleteItemAsync(std::string key) const;
    Task<std::optional<std::string>> stringAsync(std::string key) const;
    Task<bool> setAsync(std::optional<std::string> value, std::string key) const;
    Task<bool> removeAsync(std::string key) const;
    Task<bool> holdsSetAsideAsync(std::string key) const;

    // Legacy file-based store. These calls may block.
    std::map<std::string, std::string> readLegacyFileItems(const std::set<std::string>& keys,
                                                           bool includingAccessGroup) const;
    // [read with the access group, read without it].
    std::vector<std::map<std::string, std::string>> readLegacyFileItems(const std::vector<std::string>& keys) const;
    bool deleteLegacyFileItems(const std::vector<std::string>& keys) const;
    CredentialStoreResult<std::vector<std::map<std::string, std::string>>>
    readLegacyFileItemsResult(const std::vector<std::string>& keys) const;
    CredentialStoreResult<bool> deleteLegacyFileItemsResult(const std::vector<std::string>& keys) const;

private:
    platform::KeychainQuery baseQuery() const;
    platform::KeychainQuery query(const std::string& key) const;
    platform::KeychainQuery legacyFileQuery(bool includingAccessGroup) const;

    std::string service_;
    platform::KeychainAccessibility accessibility_;
};

} // namespace korvel
