#pragma once

#include "shared/credentials/DedicatedIPRuntimeRevocation.h"

#include "platform/errors/KorvelError.h"

#include <optional>
#include <string>

namespace korvel {

// Failures of the dedicated-IP credential lifecycle's own rules. Not shown to users as such.
class DedicatedIPCredentialLifecycleError : public KorvelError {
public:
    enum class Case {
        revocationPending,     // receipt(): the old credential's sessions are revoked, runtimes not converged yet
        credentialMissing,     // no stored bundle, or no authorised credential, where one is needed
        operationConflict,     // the stored bundle is in a state the operation cannot start from
        revocationCompleted,   // the credential the operation needs has been revoked
        responseInvalid,       // a service answer breaks a rule of the credential protocol
        deviceRecoveryPending, // recovery accepted; the runtime revocation of the old credential has not converged
    };

    explicit DedicatedIPCredentialLifecycleError(Case c) : case_(c) {}
    static DedicatedIPCredentialLifecycleError revocationPending(DedicatedIPRuntimeRevocation receipt)
    {
        DedicatedIPCredentialLifecycleError e(Case::revocationPending);
        e.receipt_ = std::move(receipt);
        return e;
    }

    Case kind() const { return case_; }
    const std::optional<DedicatedIPRuntimeRevocation>& receipt() const { return receipt_; }
    std::string errorDescription() const override;

    bool operator==(const DedicatedIPCredentialLifecycleError& other) const
    {
        return case_ == other.case_ && receipt_ == other.receipt_;
    }

private:
    Case case_;
    std::optional<DedicatedIPRuntimeRevocation> receipt_;
};

} // namespace korvel
