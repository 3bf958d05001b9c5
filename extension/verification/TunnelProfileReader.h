#pragma once

#include "extension/verification/TunnelProtocolConfiguration.h"
#include "platform/bundle/Bundle.h"
#include "shared/models/VPNConnectionPreferences.h"
#include "shared/tunnel/TunnelConfiguration.h"

#include <string>

// Reading the tunnel's inputs from the VPN profile and the host's bundle. Every function keeps nothing.
namespace korvel {

// The configuration under "tunnelConfig". Throws TunnelConfigurationError::missingConfiguration, or the
// decoder's DecodingError for JSON that is not a configuration.
TunnelConfiguration loadTunnelConfiguration(const TunnelProtocolConfiguration* protocol);
// The base64 text under "reviewSafeClientPublicKey", as stored; throws invalidReviewSafeClientPublicKey.
std::string reviewSafeClientPublicKey(const TunnelProtocolConfiguration* protocol);
// Checks that the configuration was issued for this device key; throws TunnelCoreError::runtimePolicyRejected.
void verifyLocalIdentityBinding(const TunnelConfiguration& configuration, const std::string& clientPublicKeyBase64);
// The preferences under "connectionPreferences", or the secure default when they cannot be read.
VPNConnectionPreferences connectionPreferences(const TunnelProtocolConfiguration* protocol);
// Whether the bundle allows the mock packet core and review fallback profiles (and with them the unkeyed
// local digest form of signatures). Info.json is not sealed by a code signature here, so the key counts only in
// builds configured to allow the mock core; elsewhere this is false.
bool allowsMockTunnelCore(const platform::Bundle& bundle);

} // namespace korvel
