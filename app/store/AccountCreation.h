#pragma once

#include "app/store/AccountSwitch.h"
#include "app/store/AccountValues.h"
#include "platform/concurrency/Task.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/models/LocaleCode.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel {

class AccountCreationAPI;
// A device without an account gets one here: the anonymous account with a client-drawn identity, then this
// device's session on it. Main thread only.
//
// Contracts:
// - Before each request the credentials record what is asked for: the creation's binding (which fixes its
//   "Idempotency-Key") and the reserved session token. A run cut off anywhere is repeated with the same
//   identity, or its reserved session is revoked (AccountSwitch's roll back) before a new one is asked for.
// - An answer that is not for the binding sent, or a registration for another account or session, is refused
//   (invalidResponse) and nothing of it is kept.
// - The created account's credentials are committed (the pending creation goes) before its entitlement and then
//   its recovery kit, pending, are published.
// - Nothing runs while a switch is unresolved or the lease was lost; every failure throws to the caller.
class AccountCreation {
public:
    // The credentials, the switch, the account and the service must outlive the part. `platform` and `deviceName`
    // are what the service knows this client and this device as.
    AccountCreation(AccountCredentials& credentials, AccountSwitch& accountSwitch, AccountValues& account,
                    CommercialOperationCoordinator& coordinator, std::shared_ptr<AccountCreationAPI> api,
                    std::string platform, std::string deviceName);
    AccountCreation(const AccountCreation&) = delete;
    AccountCreation& operator=(const AccountCreation&) = delete;

    // Makes the account when the store has none (or finishes the recorded creation), then registers this
    // device when it holds no complete session.
    Task<void> establish(CommercialOperationLease lease);

private:
    Task<void> registerDevice(CommercialOperationLease lease);

    AccountCredentials& credentials_;
    AccountSwitch& accountSwitch_;
    AccountValues& account_;
    CommercialOperationCoordinator& coordinator_;
    std::shared_ptr<AccountCreationAPI> api_;
    std::string platform_;
    std::string deviceName_;
};

} // namespace korvel
