#pragma once

#include "shared/tunnel/TunnelConfiguration.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"
#include "tests/support/TunnelConfigurationFixtures.h"

#include <string>

namespace korvel::fixtures {

// The active lease record the application keeps for a configuration issued to the given device key: a complete
// binding (session, node, protocol, version, key digest) with the configuration's own expiry and no renewal.
TunnelLeaseJournalRecord activeLeaseRecord(const TunnelConfiguration& configuration,
                                           const std::string& clientPublicKeyBase64 =
                                               TunnelFixtureValues::clientPublicKeyBase64());

} // namespace korvel::fixtures
