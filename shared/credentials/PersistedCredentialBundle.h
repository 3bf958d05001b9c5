#pragma once

#include "platform/json/Json.h"
#include "platform/types/UUID.h"
#include "shared/credentials/AccountCreationBinding.h"
#include "shared/credentials/AccountDeletionAppStoreRefundAction.h"
#include "shared/credentials/AccountSwitchTunnelCleanup.h"
#include "shared/credentials/CredentialItemList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

enum class RecoveryKitPersistenceState { missing, pending, confirmed };

std::string rawValue(RecoveryKitPersistenceState state);
std::optional<RecoveryKitPersistenceState> recoveryKitPersistenceStateFromRawValue(std::string_view text);
// The recovery-kit value of earlier versions: none gives missing, "1" or "pending" pending, "confirmed"
// confirmed, anything else missing.
RecoveryKitPersistenceState recoveryKitPersistenceStateFromLegacyValue(const std::optional<std::string>& legacyValue);

// The credentials of the current account on this device.
struct PersistedCredentialSnapshot {
    std::optional<std::string> accountId;
    std::optional<std::string> appStoreAccountToken;
    std::optional<std::string> accountAccessToken;
    std::optional<std::string> deviceId;
    std::optional<std::string> sessionToken;
    std::optional<std::string> deviceFingerprint;
    RecoveryKitPersistenceState recoveryKitState = RecoveryKitPersistenceState::missing;
    bool tunnelResetRequired = false;

    bool isValid() const;

    static PersistedCredentialSnapshot decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const PersistedCredentialSnapshot&) const = default;
};

struct PersistedAccountSwitchJournal {
    enum class Phase { registeringTargetDevice, credentialsCommitted };

    Phase phase = Phase::registeringTargetDevice;
    std::string targetAccountId;
    std::optional<std::string> targetAccountAccessToken;
    std::optional<std::string> pendingDeviceSessionToken;
    std::optional<std::string> deviceFingerprint;
    std::optional<std::string> platform;
    std::optional<std::string> deviceName;
    std::optional<AccountSwitchTunnelCleanup> tunnelCleanup;

    static PersistedAccountSwitchJournal decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const PersistedAccountSwitchJournal&) const = default;
};

struct PersistedAccountDeletionJournal {
    enum class Phase { remoteDeletionPending, deletedAccountCleanupPending, replacementEstablished };

    UUID id;
    std::uint64_t generation = 0;
    Phase phase = Phase::remoteDeletionPending;
    std::string deletedAccountId;
    std::optional<std::string> replacementAccountId;
    std::optional<AccountDeletionAppStoreRefundAction> appStoreRefundAction;

    static PersistedAccountDeletionJournal decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const PersistedAccountDeletionJournal&) const = default;
};

std::string rawValue(PersistedAccountSwitchJournal::Phase phase);
std::string rawValue(PersistedAccountDeletionJournal::Phase phase);

// Everything that identifies the account on this device, written as one generation-checked keychain record.
struct PersistedCredentialBundle {
    std::int64_t version = 1;
    std::uint64_t generation = 0;
    PersistedCredentialSnapshot snapshot;
    std::optional<AccountCreationBinding> pendingAccountCreation;
    std::optional<PersistedAccountSwitchJournal> accountSwitchJournal;
    std::optional<PersistedAccountDeletionJournal> accountDeletionJournal;

    static constexpr const char* storageKey = credentialitems::accountCredentialBundle.name;

    // Plain decoding: any version; a missing generation reads as 0. Dates are seconds since 2001.
    static PersistedCredentialBundle decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const PersistedCredentialBundle&) const = default;
};

// Compact, sorted keys, "/" escaped, dates as seconds since 2001, UUIDs upper case; nullopt when the bundle
// cannot be encoded.
std::optional<std::string> canonicalCredentialBundleJSON(const PersistedCredentialBundle& bundle);
// The bundle of a stored text; nullopt on any decoding failure and for a version other than 1.
std::optional<PersistedCredentialBundle> decodeCredentialBundle(std::string_view text);
// The whole-bundle validity rule.
bool isValidCredentialBundle(const PersistedCredentialBundle& bundle);

} // namespace korvel
