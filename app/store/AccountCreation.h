#pragma once

#include "platform/concurrency/Task.h"
#include "shared/credentials/AccountCreationBinding.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/PersistedCredentialBundle.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel {

class AccountCreationAPI;
struct AccountCreationResponse;

// What the creation reads of the account and asks of it. Every write is a commit of the credential bundle the
// account makes (and throws credentialStorageFailed when refused); the creation only decides the order.
class CreationAccount {
public:
    // A switch is pending or owes its tunnel reset: no account may be made or registered meanwhile.
    virtual bool requiresAccountSwitchResolution() const = 0;
    // The account ID and access token the store holds; none without an account.
    virtual std::optional<std::string> currentAccountId() const = 0;
    virtual std::optional<std::string> currentAccountAccessToken() const = 0;
    // A device ID and a session token, neither empty.
    virtual bool hasCompleteDeviceSession() const = 0;
    // The service's content language for the interface language now.
    virtual LocaleCode contentLanguage() const = 0;
    // The creation an earlier run recorded and did not finish.
    virtual const std::optional<AccountCreationBinding>& pendingAccountCreation() const = 0;
    virtual Task<void> persistPendingAccountCreation(AccountCreationBinding binding) = 0;
    // Commits the created account's credentials (the pending creation goes) and publishes its entitlement and
    // its recovery kit as pending.
    virtual Task<void> adoptCreatedAccount(AccountCreationResponse response, CommercialOperationLease lease) = 0;
    // This device's fingerprint, drawn and committed first when there is none.
    virtual Task<std::string> ensureDeviceFingerprint(CommercialOperationLease lease) = 0;
    // Commits the registration about to be asked for as a switch journal in phase registeringTargetDevice, so
    // an interrupted one is revoked by the next run; credentialStorageFailed also when the lease was lost.
    virtual Task<void> reserveDeviceSession(PersistedAccountSwitchJournal reservation,
                                            CommercialOperationLease lease) = 0;
    // Commits the device's session registered on `accountId` (the reservation goes).
    virtual Task<void> commitDeviceSession(std::string accountId, std::string deviceId, std::string sessionToken) = 0;
    // Revokes the reserved session and removes the reservation; true when it is gone.
    virtual Task<bool> rollBackPendingAccountSwitch() = 0;

protected:
    ~CreationAccount() = default;
};

// A device without an account gets one here: the anonymous account with a client-drawn identity, then this
// device's session on it. Main thread only.
//
// Contracts:
// - Before each request the bundle records what is asked for: the creation's binding (which fixes its
//   "Idempotency-Key") and the reserved session token. A run cut off anywhere is repeated with the same
//   identity, or its reserved session is revoked before a new one is asked for.
// - An answer that is not for the binding sent, or a registration for another account or session, is refused
//   (invalidResponse) and nothing of it is kept.
// - Nothing runs while a switch is unresolved or the lease was lost; every failure throws to the caller.
class AccountCreation {
public:
    // The account and the service must outlive the part. `platform` and `deviceName` are what the service
    // knows this client and this device as.
    AccountCreation(CreationAccount& account, CommercialOperationCoordinator& coordinator,
                    std::shared_ptr<AccountCreationAPI> api, std::string platform, std::string deviceName);
    AccountCreation(const AccountCreation&) = delete;
    AccountCreation& operator=(const AccountCreation&) = delete;

    // Makes the account when the store has none (or finishes the recorded creation), then registers this
    // device when it holds no complete session.
    Task<void> establish(CommercialOperationLease lease);

private:
    Task<void> registerDevice(CommercialOperationLease lease);

    CreationAccount& account_;
    CommercialOperationCoordinator& coordinator_;
    std::shared_ptr<AccountCreationAPI> api_;
    std::string platform_;
    std::string deviceName_;
};

} // namespace korvel
