#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/types/Date.h"
#include "shared/api/APIClient.h"
#include "shared/api/URLSessionAPITransport.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include <functional>
#include <memory>

namespace korvel {

// The API client a lease renewal goes through, made inside the tunnel host for one journal record. A stored
// endpoint manifest that is still current and verifies against the main bundle's manifest key (the application's
// own) gives the client its endpoints; anything else renews through the built-in service API base URL.
struct PreparedTunnelRenewalEndpoint {
    std::shared_ptr<APIClient> client;
    TunnelLeaseJournalRecord record;

    // Makes the transport of each preparation (the default API transport unless a test passes another).
    using TransportFactory = std::function<std::shared_ptr<APITransport>()>;

    // now is the lease clock's time. Throws APIEndpointManifestError (invalidEndpoint: no manifest, and endpoints
    // other than the built-in one) or CancellationError.
    static Task<PreparedTunnelRenewalEndpoint> prepare(TunnelLeaseJournalRecord record, Date now,
                                                       CancellationToken token = {},
                                                       TransportFactory makeTransport = {});
};

} // namespace korvel
