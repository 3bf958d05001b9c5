#include "app/vpn/TunnelProviderMessageReplyGate.h"

#include "app/vpn/TunnelProviderMessageFailure.h"

#include <algorithm>
#include <cmath>

namespace korvel {

Duration providerMessageTimeLimit(double timeout)
{
    // Not a number, zero and negative limits give the shortest limit; absurdly long ones are cut to a year.
    constexpr double shortest = 0.1;
    constexpr double longest = 365.0 * 24 * 3600;
    const double seconds = std::isnan(timeout) ? shortest : std::clamp(timeout, shortest, longest);
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

bool TunnelProviderMessageReplyGate::resume(std::optional<Bytes> reply) const
{
    return gate_.deliver(std::move(reply)) == ReplyDelivery::accepted;
}

bool TunnelProviderMessageReplyGate::resume(std::exception_ptr error) const
{
    return gate_.deliverError(std::move(error)) == ReplyDelivery::accepted;
}

Task<Bytes> TunnelProviderMessageReplyGate::outcome(Duration limit) const
{
    const auto gate = gate_;
    std::optional<Bytes> reply;
    try {
        reply = co_await gate.wait(limit);
    } catch (const ReplyTimeoutError&) {
        throw TunnelProviderMessageFailure(TunnelProviderMessageFailure::Case::timedOut);
    }
    if (!reply)
        throw TunnelProviderMessageFailure(TunnelProviderMessageFailure::Case::emptyResponse);
    Bytes bytes = *reply;
    co_return bytes;
}

Task<Bytes> sendTunnelProviderMessage(std::shared_ptr<platform::TunnelProviderSession> connection, Bytes request,
                                      double timeout)
{
    if (!connection)
        throw TunnelProviderMessageFailure(TunnelProviderMessageFailure::Case::sessionUnavailable);
    const TunnelProviderMessageReplyGate gate;
    try {
        connection->sendProviderMessage(std::move(request),
                                        [gate](std::optional<Bytes> reply) { gate.resume(std::move(reply)); });
    } catch (...) {
        gate.resume(std::current_exception());
    }
    co_return co_await gate.outcome(providerMessageTimeLimit(timeout));
}

} // namespace korvel
