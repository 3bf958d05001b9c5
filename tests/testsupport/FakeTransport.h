#pragma once

#include "platform/http/HTTP.h"
#include "platform/json/Json.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvel::test {

// A scripted HTTP transport that records every request it is given. Each send takes the next scripted step
// (an answer or a URL error); without one, the handler answers, else the send fails with cannotConnectToHost.
// Answers come from the request's URL unless a step names another.
class FakeTransport final : public platform::HTTPTransport {
public:
    struct Answer {
        int statusCode = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> url; // the final URL; the request's URL when absent
        std::optional<std::string> mimeType = "application/json";
        std::int64_t expectedContentLength = -1;
    };
    struct Failure {
        int code = platform::URLError::cannotConnectToHost;
    };
    using Step = std::variant<Answer, Failure>;
    using Handler = std::function<Step(const platform::HTTPRequest&)>;

    Task<platform::HTTPResponse> send(platform::HTTPRequest request, CancellationToken token) override;

    FakeTransport& answer(int status, std::string body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {});
    FakeTransport& answerJson(int status, const JsonValue& body);
    FakeTransport& fail(int urlErrorCode);
    FakeTransport& push(Step step);
    void setHandler(Handler handler) { handler_ = std::move(handler); }

    const std::vector<platform::HTTPRequest>& requests() const { return requests_; }
    std::size_t requestCount() const { return requests_.size(); }
    const platform::HTTPRequest& lastRequest() const { return requests_.back(); }
    // The body of a recorded request, parsed.
    JsonValue jsonBody(std::size_t index) const;
    // Header names of a recorded request, in order.
    std::vector<std::string> headerNames(std::size_t index) const;
    std::size_t pendingSteps() const { return steps_.size(); }

private:
    std::deque<Step> steps_;
    Handler handler_;
    std::vector<platform::HTTPRequest> requests_;
};

} // namespace korvel::test
