#pragma once

#include "extension/core/TunnelCoreError.h"
#include "extension/verification/TunnelProtocolConfiguration.h"
#include "platform/bundle/Bundle.h"
#include "platform/types/Date.h"
#include "shared/tunnel/TunnelConfiguration.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"

#include <optional>

// The fail-closed check chain of a tunnel configuration: effective expiry (a signed lease renewal may extend it),
// runtime policy, then the service's signature. Every failure throws; nothing is repaired or kept.
namespace korvel {

// Loads the configuration from the profile, folds in the stored renewal and verifies it against the main bundle.
TunnelConfiguration loadVerifiedTunnelConfiguration(const TunnelProtocolConfiguration* protocol);

// The expiry of a verified renewal stored in the session's active lease journal record, or none. Throws
// TunnelCoreError or the journal store's error.
std::optional<Date> resolveActiveLeaseJournal(const TunnelConfiguration& configuration, Date now);
// The same with the bundle that holds the signing key (the main bundle in the tunnel host).
std::optional<Date> resolveActiveLeaseJournal(const TunnelConfiguration& configuration, Date now,
                                              const platform::Bundle& bundle);

// Throws TunnelCoreError, the runtime policy's errors, the key constructor's CryptoKitError or the writer's
// EncodingError.
void verifyTunnelConfiguration(const TunnelConfiguration& configuration, const platform::Bundle& bundle, Date now,
                               std::optional<Date> renewedExpiry);

// The tunnel's error for a refused lease renewal: the stored record, the binding and the three signature
// failures each have their own; anything else is "tunnel renewal authority verification failed".
TunnelCoreError tunnelCoreErrorFromRenewalError(const TunnelLeaseRenewalAuthorityError& error);

// Whether a review fallback profile may run: the profile asks for it, its artefact is not required and the bundle
// allows the mock core (read only when the first two hold).
bool reviewFallbackPermission(const TunnelConfiguration& configuration, const platform::Bundle& bundle);

} // namespace korvel
