#include "shared/tunnel/TunnelIssuanceRecoveryAction.h"

namespace korvel {

TunnelIssuanceRecoveryAction TunnelIssuanceRecoveryAction::resolve(TunnelLeaseJournalPhase phase,
                                                                   const std::string& journalId,
                                                                   const TunnelIssuanceEpochBinding& recordEpoch,
                                                                   const std::string& clientPublicKeyBase64,
                                                                   const TunnelIssuanceEpochBinding& currentEpoch)
{
    if (!recordEpoch.isValid() || !currentEpoch.isValid() || currentEpoch.isLegacyDedicated() ||
        !tunnelissuance::isCanonicalJournalId(journalId) || !tunnelissuance::isUsableClientKey(clientPublicKeyBase64)) {
        return blocked();
    }
    TunnelIssuanceCancellationBinding binding{journalId, recordEpoch.accountId, recordEpoch.deviceId,
                                              recordEpoch.sessionToken, clientPublicKeyBase64};
    if (phase != TunnelLeaseJournalPhase::issuing || recordEpoch.isLegacyDedicated()) {
        return cancelBeforeReplacement(std::move(binding));
    }
    if (recordEpoch == currentEpoch)
        return replay();
    return cancelBeforeReplacement(std::move(binding));
}

std::string TunnelIssuanceRecoveryError::errorDescription() const
{
    switch (kind()) {
    case Case::cancellationNotAcknowledged:
        return "The service did not acknowledge the cancelled tunnel request.";
    case Case::journalCleanupNotVerified:
        return "The tunnel journal could not be confirmed clean.";
    }
    return {};
}

std::string LegacyDedicatedTunnelRetirementError::errorDescription() const
{
    switch (kind()) {
    case Case::revocationNotAcknowledged:
        return "The service did not acknowledge the tunnel revocation.";
    case Case::convergenceNotConfirmed:
        return "The tunnel retirement could not be confirmed.";
    case Case::recordsRemain:
        return "Records of the retired tunnel remain.";
    }
    return {};
}

} // namespace korvel
