#pragma once

#include <optional>
#include <string>

namespace korvel {

// The account, device session and egress under which an issuance was made, or under which the controller
// works now.
struct TunnelIssuanceEpochBinding {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::string egressMode; // "shared", "private_ip" or "dedicated"
    std::optional<std::string> dedicatedIPCredentialCommitment;

    bool isValid() const;
    // Dedicated egress without a credential commitment.
    bool isLegacyDedicated() const { return egressMode == "dedicated" && !dedicatedIPCredentialCommitment; }

    bool operator==(const TunnelIssuanceEpochBinding&) const = default;
};

} // namespace korvel
