#pragma once

#include "platform/errors/KorvelError.h"
#include "shared/tunnel/TunnelIssuanceCancellationBinding.h"

#include <optional>
#include <string>

namespace korvel {

// What to do with an unfinished issuance record: repeat it, cancel it first, or give up.
struct TunnelIssuanceRecoveryAction {
    enum class Kind { cancelBeforeReplacement, replay, blocked };
    Kind kind = Kind::blocked;
    std::optional<TunnelIssuanceCancellationBinding> cancellation; // cancelBeforeReplacement only

    static TunnelIssuanceRecoveryAction replay() { return {Kind::replay, std::nullopt}; }
    static TunnelIssuanceRecoveryAction blocked() { return {Kind::blocked, std::nullopt}; }
    static TunnelIssuanceRecoveryAction cancelBeforeReplacement(TunnelIssuanceCancellationBinding binding)
    {
        return {Kind::cancelBeforeReplacement, std::move(binding)};
    }

    // Repeats only an issuing record made under exactly the epoch in force now; every other usable record is
    // cancelled first, with the record's own identities.
    static TunnelIssuanceRecoveryAction resolve(TunnelLeaseJournalPhase phase, const std::string& journalId,
                                                const TunnelIssuanceEpochBinding& recordEpoch,
                                                const std::string& clientPublicKeyBase64,
                                                const TunnelIssuanceEpochBinding& currentEpoch);

    bool operator==(const TunnelIssuanceRecoveryAction&) const = default;
};

class TunnelIssuanceRecoveryError : public KorvelError {
public:
    enum class Case { cancellationNotAcknowledged, journalCleanupNotVerified };
    explicit TunnelIssuanceRecoveryError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const TunnelIssuanceRecoveryError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// The data of a dedicated-egress tunnel issued without a credential commitment that is being retired.
struct LegacyDedicatedTunnelRetirementBinding {
    std::string journalId;
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::string tunnelSessionId;
    std::string clientPublicKeyBase64;
    bool operator==(const LegacyDedicatedTunnelRetirementBinding&) const = default;
};

class LegacyDedicatedTunnelRetirementError : public KorvelError {
public:
    enum class Case { revocationNotAcknowledged, convergenceNotConfirmed, recordsRemain };
    explicit LegacyDedicatedTunnelRetirementError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const LegacyDedicatedTunnelRetirementError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

} // namespace korvel
