#pragma once

#include "platform/errors/KorvelError.h"
#include "shared/credentials/AccountDeletionAppStoreRefundAction.h"
#include "shared/credentials/CredentialItemList.h"
#include "shared/credentials/KorvelCredentialStore.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korvel {

class AccountDeletionRefundActionStoreError : public KorvelError {
public:
    enum class Case { invalidAction, invalidEnvelope, actionConflict, persistenceVerificationFailed };
    explicit AccountDeletionRefundActionStoreError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const AccountDeletionRefundActionStoreError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// The stored form: a write counter around the action.
struct PersistedAccountDeletionRefundAction {
    std::int64_t version = 1;
    std::uint64_t generation = 0;
    AccountDeletionAppStoreRefundAction action;
    bool operator==(const PersistedAccountDeletionRefundAction&) const = default;
};

// How the store reaches the keychain; each call may throw the underlying store's error.
struct AccountDeletionRefundActionStorage {
    std::function<std::optional<std::string>(const std::string& key)> read;
    std::function<void(const std::string& value, const std::string& key)> write;
    std::function<void(const std::string& key)> remove;

    // Bound to the throwing forms of a credential store, so every keychain failure reaches the caller.
    static AccountDeletionRefundActionStorage credentialStore(const KorvelCredentialStore& store);
};

// Keeps the refund action after the account is gone, until the user completes it. Writes are merged,
// versioned and read back. Its operations run one at a time on the calling (main) thread.
class AccountDeletionRefundActionStore {
public:
    static constexpr const char* key = credentialitems::accountDeletionRefundAction.name;

    explicit AccountDeletionRefundActionStore(AccountDeletionRefundActionStorage storage);

    // Merges the receipt references into a stored action of the same provider, action and URL; returns the
    // action as stored.
    AccountDeletionAppStoreRefundAction save(const AccountDeletionAppStoreRefundAction& action);
    std::optional<AccountDeletionAppStoreRefundAction> load();
    // Removes the stored action when it is exactly the expected one.
    void complete(const AccountDeletionAppStoreRefundAction& expected);

    static PersistedAccountDeletionRefundAction decodeEnvelope(const std::string& text);
    static std::string encodeEnvelope(const PersistedAccountDeletionRefundAction& envelope);

private:
    AccountDeletionRefundActionStorage storage_;
};

} // namespace korvel
