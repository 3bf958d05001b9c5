#include "app/vpn/DataPlaneProbe.h"

#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/TaskHandle.h"
#include "shared/tunnel/TunnelCoreProfile.h"

#include <algorithm>
#include <chrono>

namespace korvel {
namespace {

std::chrono::milliseconds requestTimeout(double seconds)
{
    if (!(seconds > 0.001))
        return std::chrono::milliseconds(1);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 3600.0) * 1000));
}

} // namespace

DataPlaneProbe DataPlaneProbe::standard()
{
    DataPlaneProbe probe;
    probe.url = connectivityProbeURL();
    probe.makeTransport = [] {
        platform::QtHTTPTransportOptions options;
        options.requestTimeout = std::chrono::seconds(10);
        options.resourceTimeout = std::chrono::seconds(15);
        return std::make_unique<platform::QtHTTPTransport>(options);
    };
    return probe;
}

Task<bool> DataPlaneProbe::run(double timeout, CancellationToken token) const
{
    const platform::URL probeURL = url;
    std::shared_ptr<platform::HTTPTransport> transport = makeTransport ? makeTransport() : nullptr;
    if (!transport || probeURL.absoluteString().empty() || token.isCancelled())
        co_return false;

    platform::HTTPRequest request;
    request.method = "GET";
    request.url = probeURL;
    request.cachePolicy = platform::HTTPCachePolicy::reloadIgnoringLocalCacheData;
    request.timeoutInterval = requestTimeout(timeout);
    request.setHeader("Cache-Control", "no-store");
    request.setHeader("Pragma", "no-cache");

    // The limit also runs on the shared clocks, so it holds wherever the transport's own timers do not.
    const CancellationToken requestToken = token.child();
    const Duration limit = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(timeout > 0 ? std::min(timeout, 3600.0) : 0.0));
    // The timer keeps the clocks it sleeps on, even if they are replaced before it is cancelled.
    const TaskHandle timer =
        TaskHandle::start([requestToken, limit, clocks = Clocks::sharedPointer()](CancellationToken own) -> Task<void> {
            try {
                co_await clocks->sleep(limit, ClockKind::continuous, own);
            } catch (const CancellationError&) {
                co_return;
            }
            requestToken.cancel();
        });

    std::optional<platform::HTTPResponse> response;
    try {
        response = co_await transport->send(std::move(request), requestToken);
    } catch (...) {
        // Whatever went wrong, the tunnel is not proven.
    }
    timer.cancel();
    // The transport may have answered from inside its own abort: it is let go on a later turn of the loop,
    // never under its own feet.
    co_await MainThreadYield{};
    transport.reset();
    if (!response)
        co_return false;
    co_return response->url.absoluteString() == probeURL.absoluteString() && response->statusCode == 204 &&
        response->body.empty();
}

} // namespace korvel
