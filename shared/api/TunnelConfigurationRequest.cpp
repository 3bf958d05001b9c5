/*
 * Writes the tunnel configuration request as a JSON object whose keys are the wire names the
 * service reads.
 */
#include "shared/api/TunnelConfigurationRequest.h"

namespace korvel {

JsonValue TunnelConfigurationRequest::encode() const
{
    // Members written with set appear even when their text is empty. To leave out one of the
    // setIfPresent members, the optional must be empty, not hold an empty string.
    return JsonObjectWriter()
        .set("accountId", accountId)
        .set("deviceId", deviceId)
        .set("sessionToken", sessionToken)
        .set("tunnelAttemptId", tunnelAttemptId)
        .set("platform", platform)
        .set("egressMode", egressMode)
        .setIfPresent("dedicatedIpCredential", dedicatedIpCredential)
        .setIfPresent("dedicatedIpLicenseSecret", dedicatedIpLicenseSecret)
        .setIfPresent("preferredRegion", preferredRegion)
        .setIfPresent("networkProfile", networkProfile)
        .set("reviewSafeClientPublicKey", reviewSafeClientPublicKey)
        .setIfPresent("reviewSafeCoreArtifact", reviewSafeCoreArtifact)
        .setIfPresent("xrayCoreArtifact", xrayCoreArtifact)
        .setIfPresent("previousNodeId", previousNodeId)
        .take();
}

} // namespace korvel
