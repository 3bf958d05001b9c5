/*
 * Turns the two error types into text by a switch over the stored case. Several account-state
 * cases share one sentence, so the text can't tell them apart; code that has to react to a
 * particular failure needs kind() instead. The migration errors have a separate sentence for each
 * case.
 */
#include "shared/credentials/LocalAccountStateError.h"

namespace korvel {

std::string LocalAccountStateError::errorDescription() const
{
    switch (case_) {
    case Case::credentialStorageFailed:
    case Case::credentialGenerationConflict:
    case Case::credentialReadBackFailed:
        return "Secure local account storage is unavailable.";
    case Case::credentialBundleCorrupt:
    case Case::legacyCredentialSetIncomplete:
        return "Secure local account data could not be verified.";
    case Case::commercialOperationBusy:
        return "Another account or purchase operation is still finishing.";
    case Case::accountChangedDuringOperation:
        return "The active account changed before the operation could finish.";
    case Case::accountSwitchResolutionRequired:
        return "A previous account change is still finishing.";
    case Case::accountDeletionCleanupRequired:
        return "A previous account deletion is still finishing local cleanup.";
    case Case::credentialBundleOfNewerVersion:
        return "Secure local account data was saved by a newer version.";
    case Case::credentialItemOfAnotherUser:
        return "Secure local account data belongs to another user.";
    }
    // Reached when case_ holds a value outside the enumerators. The switch has no default, so a
    // case added to the enum without a branch here would come out as an empty description.
    return {};
}

std::string CredentialMigrationTransactionError::errorDescription() const
{
    switch (case_) {
    case Case::canonicalReadBackMismatch:
        return "The stored credential bundle differs from the one written.";
    case Case::canonicalDecodeMismatch:
        return "The stored credential bundle decodes to another bundle.";
    case Case::legacySourcesConflict:
        return "Stored legacy credentials disagree.";
    }
    return {};
}

} // namespace korvel
