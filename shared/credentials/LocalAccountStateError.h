#pragma once

#include "platform/errors/KorvelError.h"

namespace korvel {

// Errors of the local account machinery, with their user-facing descriptions.
class LocalAccountStateError : public KorvelError {
public:
    enum class Case {
        credentialStorageFailed,
        credentialBundleCorrupt,
        credentialGenerationConflict,
        legacyCredentialSetIncomplete,
        credentialReadBackFailed,
        commercialOperationBusy,
        accountChangedDuringOperation,
        accountSwitchResolutionRequired,
        accountDeletionCleanupRequired,
        credentialBundleOfNewerVersion,
        credentialItemOfAnotherUser,
    };
    explicit LocalAccountStateError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const LocalAccountStateError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// Errors of the bundle write path and the legacy migration; no user-facing text of their own.
class CredentialMigrationTransactionError : public KorvelError {
public:
    enum class Case { canonicalReadBackMismatch, canonicalDecodeMismatch, legacySourcesConflict };
    explicit CredentialMigrationTransactionError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const CredentialMigrationTransactionError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

} // namespace korvel
