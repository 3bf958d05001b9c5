/*
 * Carries the kind of a journal failure and, for keychain failures, the status code behind it, so
 * that callers can branch on the kind or compare whole errors.
 */
#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/keychain/Keychain.h"

namespace korvel {

// Errors of the lease journal store at the application's location.
class TunnelLeaseJournalError : public KorvelError {
public:
    enum class Case { keychain, encoding, invalidRecord, recordConflict, verification };

    explicit TunnelLeaseJournalError(Case c) : case_(c) {}
    static TunnelLeaseJournalError keychain(platform::KeychainStatus status)
    {
        TunnelLeaseJournalError e(Case::keychain);
        // Errors built through the constructor keep status 0, so two of them are equal exactly
        // when their kinds match.
        e.status_ = status;
        return e;
    }

    Case kind() const { return case_; }
    platform::KeychainStatus status() const { return status_; }
    std::string errorDescription() const override;
    bool operator==(const TunnelLeaseJournalError& other) const
    {
        return case_ == other.case_ && status_ == other.status_;
    }

private:
    Case case_;
    platform::KeychainStatus status_ = 0;
};

} // namespace korvel
