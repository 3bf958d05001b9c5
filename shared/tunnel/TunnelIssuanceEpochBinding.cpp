#include "shared/tunnel/TunnelIssuanceEpochBinding.h"

#include "platform/text/Text.h"

namespace korvel {

bool TunnelIssuanceEpochBinding::isValid() const
{
    if (text::graphemeCount(accountId) < 8 || text::graphemeCount(deviceId) < 3 ||
        text::graphemeCount(sessionToken) < 16) {
        return false;
    }
    if (egressMode == "dedicated") {
        return !dedicatedIPCredentialCommitment || text::isLowerHex(*dedicatedIPCredentialCommitment, 64);
    }
    if (egressMode == "shared" || egressMode == "private_ip")
        return !dedicatedIPCredentialCommitment;
    return false;
}

} // namespace korvel
