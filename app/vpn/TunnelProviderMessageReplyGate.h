#pragma once

#include "platform/concurrency/ReplyGate.h"
#include "platform/types/Bytes.h"
#include "platform/vpn/VPNService.h"

#include <exception>
#include <memory>
#include <optional>

namespace korvel {

// The time limit of a provider message: at least 0.1 s (also for a limit that is not a number).
Duration providerMessageTimeLimit(double timeout);

// The one outcome of one provider message: the tunnel host's reply, a refused send or the time-out,
// whichever comes first. Resuming is safe from any thread; later outcomes are dropped. Copies share the gate.
class TunnelProviderMessageReplyGate {
public:
    // A reply without data becomes emptyResponse; a present, empty reply is a reply. True when it won.
    bool resume(std::optional<Bytes> reply) const;
    // A failure in place of the reply. True when it won.
    bool resume(std::exception_ptr error) const;
    // Main thread, one awaiter: the reply, the failure, or TunnelProviderMessageFailure(timedOut) once `limit`
    // has passed on the continuous clock.
    Task<Bytes> outcome(Duration limit) const;

private:
    ReplyGate<std::optional<Bytes>> gate_;
};

// One provider message and its reply within providerMessageTimeLimit(timeout). Fails with
// TunnelProviderMessageFailure (sessionUnavailable without a connection, timedOut, emptyResponse) or the
// service's send error as it is. Main thread.
Task<Bytes> sendTunnelProviderMessage(std::shared_ptr<platform::TunnelProviderSession> connection, Bytes request,
                                      double timeout);

} // namespace korvel
