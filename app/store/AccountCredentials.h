#pragma once

#include "app/store/DeviceSessionContext.h"
#include "platform/concurrency/OneShot.h"
#include "platform/concurrency/Task.h"
#include "platform/observable/ObservableObject.h"
#include "shared/api/AccountAccessContext.h"
#include "shared/credentials/AccountCommit.h"
#include "shared/credentials/AccountCreationBinding.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/CredentialBundlePersistence.h"
#include "shared/credentials/PersistedCredentialBundle.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

namespace platform {
class UserDefaults;
}

// What the rest of the store does around an application of credentials, each at its place in the application:
// `accountChanging` before another account's credentials are published (`restoredBefore` is false at the first
// application after launch), `accountApplied` after the snapshot is published, `generationChanging` before a
// bundle of another generation is applied, `bundleApplied` once it is (with whether it holds a deletion journal).
struct CredentialApplication {
    std::function<void(bool restoredBefore)> accountChanging;
    std::function<void(const std::optional<std::string>& accountId)> accountApplied;
    std::function<void()> generationChanging;
    std::function<void(bool deletionJournalPresent)> bundleApplied;
};

// This computer's account credentials: the published account and device, the tokens, and the bundle that stores
// them with the creation, switch and deletion journals. The bundle's only writer. Main thread only.
//
// Contracts:
// - A change is built as the next generation (next()), committed (refused when the bundle breaks its rules or
//   skips a generation; written and read back) and only then applied; a commit publishes nothing, and a refused
//   or failed one leaves the generation as it was.
// - An application publishes the snapshot's five credential strings and takes the bundle's journals and
//   generation; what the rest of the store does around it is CredentialApplication's.
// - The stored bundle is read once per process (readStored()); callers that ask meanwhile share that read.
// - The tokens are published for the screens' re-reads only; requests take a context, a binding or a snapshot.
class AccountCredentials final : public AccountCommitStore {
public:
    template <class T> using ReadOnly = ReadOnlyPublished<T, AccountCredentials>;

    // Publishes through `publisher` under the store's names. The coordinator and the credential store must
    // outlive the part.
    AccountCredentials(ObservableObject& publisher, CommercialOperationCoordinator& coordinator,
                       std::shared_ptr<platform::UserDefaults> defaults,
                       std::shared_ptr<const KorvelCredentialStore> credentialStore);
    AccountCredentials(const AccountCredentials&) = delete;
    AccountCredentials& operator=(const AccountCredentials&) = delete;

    ReadOnly<std::optional<std::string>> accountId;
    ReadOnly<std::optional<std::string>> deviceId;

    void setApplication(CredentialApplication application) { application_ = std::move(application); }

    // ---- As they stand ----
    PersistedCredentialSnapshot snapshot() const;
    std::uint64_t generation() const { return generation_; }
    const std::optional<std::string>& appStoreAccountToken() const { return appStoreAccountToken_.get(); }
    const std::optional<std::string>& accountAccessToken() const { return accountAccessToken_.get(); }
    const std::optional<std::string>& sessionToken() const { return sessionToken_.get(); }
    const std::optional<std::string>& deviceFingerprint() const { return deviceFingerprint_; }
    RecoveryKitPersistenceState recoveryKitState() const { return recoveryKitState_; }
    const std::optional<AccountCreationBinding>& pendingAccountCreation() const { return pendingAccountCreation_; }
    const std::optional<PersistedAccountSwitchJournal>& switchJournal() const { return switchJournal_; }
    const std::optional<PersistedAccountDeletionJournal>& deletionJournal() const { return deletionJournal_; }
    // The target's credentials are committed and the previous account's tunnel state is still to be reset.
    bool tunnelResetRequired() const { return tunnelResetRequired_; }
    // A switch is pending or owes its tunnel reset.
    bool requiresSwitchResolution() const { return switchJournal_.has_value() || tunnelResetRequired_; }
    // A device ID and a session token, neither empty.
    bool hasCompleteDeviceSession() const;
    // The stored credentials were applied once in this process.
    bool restored() const { return restored_; }
    // What a refresh is bound to: the generation and the five credential strings.
    AccountStateRefreshBinding refreshBinding() const;
    // What a lease is bound to: changes with the account.
    std::optional<CommercialAccountBinding> commercialBinding() const;
    // The account ID, device ID and session token, when all three are present.
    std::optional<DeviceSessionContext> deviceSession() const;
    // The account's credentials for a request; none without an account.
    std::optional<AccountAccessContext> accessContext() const;

    // ---- Commit and apply ----
    // Version 1, the next generation, `snapshot` and the deletion journal as it stands; no pending creation and
    // no switch journal.
    PersistedCredentialBundle next(PersistedCredentialSnapshot snapshot) const;
    // Writes the bundle when it is valid and its generation is `expectedGeneration` plus one, then purges the
    // legacy credential items. True when stored; never throws.
    Task<bool> commit(PersistedCredentialBundle bundle, std::uint64_t expectedGeneration);
    // Commits a bundle built by next(); throws credentialStorageFailed when refused.
    Task<void> commitNext(PersistedCredentialBundle bundle);
    // Publishes a stored bundle (just committed, or restored).
    void apply(const PersistedCredentialBundle& bundle);
    // Publishes a snapshot whose bundle is committed (the journals and the generation as they stand).
    void applySnapshot(const PersistedCredentialSnapshot& snapshot);
    // The stored bundle, read once: concurrent callers share one read, and a failed read is tried again by the
    // next call. Applies nothing.
    Task<PersistedCredentialBundle> readStored();
    // A sign-in succeeded: credentials that read set aside no longer stand in the way.
    void forgetSetAside();

    // ---- Steps of a commit then an application each ----
    // The creation an account is about to ask for, recorded before its request.
    Task<void> recordPendingAccountCreation(AccountCreationBinding binding);
    // This device's fingerprint, drawn and committed first when there is none (under the lease).
    Task<std::string> ensureDeviceFingerprint(CommercialOperationLease lease);
    // A new fingerprint, committed with the switch journal as it stands; throws accountChangedDuringOperation
    // when the lease was lost.
    Task<void> renewDeviceFingerprint(CommercialOperationLease lease);
    // The registration about to be asked for as a switch journal in phase registeringTargetDevice;
    // credentialStorageFailed also when the lease was lost.
    Task<void> reserveDeviceSession(PersistedAccountSwitchJournal reservation, CommercialOperationLease lease);
    // The device's session registered on `account` (the reservation goes).
    Task<void> commitDeviceSession(std::string account, std::string device, std::string session);
    // Stores `replacement` (none removes it) only while the stored journal is `expected` and no switch is
    // pending; true when stored and applied.
    Task<bool> replaceDeletionJournal(std::optional<PersistedAccountDeletionJournal> expected,
                                      std::optional<PersistedAccountDeletionJournal> replacement);

    // ---- The created account's commit (AccountCommitStore) ----
    CommercialOperationCoordinator& commercialOperationCoordinator() override { return coordinator_; }
    std::uint64_t credentialGeneration() const override { return generation_; }
    std::optional<std::string> persistedDeviceFingerprint() const override { return deviceFingerprint_; }
    std::optional<PersistedAccountDeletionJournal> accountDeletionJournal() const override { return deletionJournal_; }
    Task<bool> commitCredentialBundle(PersistedCredentialBundle bundle) override;
    void applyPersistedCredentialBundle(const PersistedCredentialBundle& bundle) override { apply(bundle); }

private:
    friend class KorvelVPNStoreTestAccess;
    template <class T> static Published<T>& writable(ReadOnly<T>& member) { return member; }
    // A snapshot like the current one with another fingerprint, committed with the switch journal.
    Task<void> commitFingerprint(std::string fingerprint);

    CommercialOperationCoordinator& coordinator_;
    std::shared_ptr<platform::UserDefaults> defaults_;
    std::shared_ptr<const KorvelCredentialStore> credentialStore_;
    CredentialBundlePersistence persistence_;
    CredentialApplication application_;
    // The account's secrets: only the store reads them.
    Published<std::optional<std::string>> appStoreAccountToken_;
    Published<std::optional<std::string>> accountAccessToken_;
    Published<std::optional<std::string>> sessionToken_;
    std::uint64_t generation_ = 0;
    std::optional<std::string> deviceFingerprint_;
    RecoveryKitPersistenceState recoveryKitState_ = RecoveryKitPersistenceState::missing;
    bool tunnelResetRequired_ = false;
    std::optional<AccountCreationBinding> pendingAccountCreation_;
    std::optional<PersistedAccountSwitchJournal> switchJournal_;
    std::optional<PersistedAccountDeletionJournal> deletionJournal_;
    bool restored_ = false;
    // The one read of the stored bundle that concurrent callers await.
    std::optional<OneShot<PersistedCredentialBundle>> readTask_;
};

} // namespace korvel
