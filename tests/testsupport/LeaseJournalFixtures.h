#pragma once

#include "platform/types/Date.h"
#include "shared/tunnel/TunnelConfiguration.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"

#include <string>

namespace korvel::fixtures {

// The active lease record the application keeps for a configuration issued to the given device key: a complete
// binding (session, node, protocol, version, key digest) with the configuration's own expiry and no renewal.
TunnelLeaseJournalRecord
activeLeaseRecord(const TunnelConfiguration& configuration,
                  const std::string& clientPublicKeyBase64 = TunnelFixtureValues::clientPublicKeyBase64());

// The service's answer to a renewal of this record (its attempt id and expiry), signed with the test configuration
// key: a lease of 4 hours issued a second before now.
TunnelLeaseRenewalResponse signedRenewalAnswer(const TunnelLeaseJournalRecord& record, Date now);

} // namespace korvel::fixtures
