#pragma once

#include "extension/renewal/PreparedTunnelRenewalEndpoint.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/types/Date.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"

#include <functional>
#include <optional>
#include <string>

namespace korvel {

// One lease renewal of a running tunnel: records the attempt in the session's lease journal, asks the service,
// checks the signed answer and stores it. Every journal write goes to the active slot, each after a cancellation
// check, so an answer that arrives after a stop began is dropped unstored.
class TunnelLeaseRenewal {
public:
    // sessionId selects the per-session journal (the shared journal when absent); leaseNow is the lease clock.
    TunnelLeaseRenewal(std::optional<std::string> sessionId, std::function<Date()> leaseNow,
                       PreparedTunnelRenewalEndpoint::TransportFactory makeTransport = {});

    // configurationSessionId is the running configuration's session id. Throws TunnelCoreError (no usable
    // journal record, a refused answer), the journal store's errors, the endpoint preparation's errors,
    // KorvelAPIError (invalidResponse also when the record cannot be renewed) and CancellationError.
    Task<void> renew(std::string configurationSessionId, Date now, CancellationToken token) const;

    TunnelLeaseJournalStore store() const;

private:
    std::optional<std::string> sessionId_;
    std::function<Date()> leaseNow_;
    PreparedTunnelRenewalEndpoint::TransportFactory makeTransport_;
};

} // namespace korvel
