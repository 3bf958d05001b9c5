/*
 * Forwards each request to an inner transport, either the one given or a default with short
 * time-outs.
 */
#include "shared/api/URLSessionAPITransport.h"

namespace korvel {

// The pointer is tested before it is moved from, and null selects the default, so session_ is
// never null in send().
URLSessionAPITransport::URLSessionAPITransport(std::shared_ptr<APITransport> session)
    : session_(session ? std::move(session) : defaultSession())
{
}

Task<platform::HTTPResponse> URLSessionAPITransport::send(platform::HTTPRequest request, CancellationToken token)
{
    co_return co_await session_->send(std::move(request), std::move(token));
}

std::shared_ptr<APITransport> URLSessionAPITransport::defaultSession()
{
    platform::QtHTTPTransportOptions options;
    options.requestTimeout = std::chrono::seconds(10);
    options.resourceTimeout = std::chrono::seconds(15);
    return std::make_shared<platform::QtHTTPTransport>(options);
}

} // namespace korvel
