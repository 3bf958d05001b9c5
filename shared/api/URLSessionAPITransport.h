#pragma once

#include "platform/http/HTTP.h"

#include <memory>

namespace korvel {

// Every request of the service API leaves through a transport of this interface.
using APITransport = platform::HTTPTransport;

// The one transport of the system: nothing cached, no cookie or credential storage, 10 s request and
// 15 s resource time-outs, redirects returned instead of followed.
class URLSessionAPITransport final : public APITransport {
public:
    // Without a session, the default API session is built.
    explicit URLSessionAPITransport(std::shared_ptr<APITransport> session = nullptr);

    Task<platform::HTTPResponse> send(platform::HTTPRequest request, CancellationToken token) override;

    static std::shared_ptr<APITransport> defaultSession();

private:
    std::shared_ptr<APITransport> session_;
};

} // namespace korvel
