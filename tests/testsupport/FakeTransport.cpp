/*
 * Plays back prepared HTTP outcomes in place of a network. Tests queue steps through answer,
 * answerJson, fail or push, which return the transport so calls can be chained; send records the
 * request, picks one outcome and turns it into a response or a thrown URLError. The recorded
 * requests can then be inspected by index.
 */
#include "tests/testsupport/FakeTransport.h"

namespace korvel::test {

Task<platform::HTTPResponse> FakeTransport::send(platform::HTTPRequest request, CancellationToken token)
{
    // Recorded before the cancellation check, so a cancelled request still counts, though it uses
    // up no step.
    requests_.push_back(request);
    if (token.isCancelled())
        throw platform::URLError(platform::URLError::cancelled);
    Step step = Failure{};
    if (!steps_.empty()) {
        step = steps_.front();
        steps_.pop_front();
    } else if (handler_) {
        // Reached only with an empty queue, so queued steps take precedence over the handler.
        step = handler_(request);
    }
    if (auto* failure = std::get_if<Failure>(&step))
        throw platform::URLError(failure->code);
    // A length of -1 means none was announced; testing for >= 0 first keeps the cast from turning
    // it into a huge number that fails the request.
    const auto& a = std::get<Answer>(step);
    // As the real transport: a body longer than the request allows, announced or sent, fails the request.
    if (a.body.size() > request.maximumResponseBytes ||
        (a.expectedContentLength >= 0 &&
         static_cast<std::uint64_t>(a.expectedContentLength) > request.maximumResponseBytes))
        throw platform::URLError(platform::URLError::dataLengthExceedsMaximum);
    platform::HTTPResponse response;
    response.statusCode = a.statusCode;
    // A step URL that does not parse gives an empty URL, not the request's.
    response.url = a.url ? platform::URL::parse(*a.url).value_or(platform::URL()) : request.url;
    response.mimeType = a.mimeType;
    response.expectedContentLength = a.expectedContentLength;
    response.headers = a.headers;
    response.body = bytesFromString(a.body);
    co_return response;
}

FakeTransport& FakeTransport::answer(int status, std::string body,
                                     std::vector<std::pair<std::string, std::string>> headers)
{
    Answer a;
    a.statusCode = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return push(a);
}

FakeTransport& FakeTransport::answerJson(int status, const JsonValue& body)
{
    return answer(status, body.dump());
}

FakeTransport& FakeTransport::fail(int urlErrorCode)
{
    return push(Failure{urlErrorCode});
}

FakeTransport& FakeTransport::push(Step step)
{
    steps_.push_back(std::move(step));
    return *this;
}

JsonValue FakeTransport::jsonBody(std::size_t index) const
{
    // An index past the last request throws std::out_of_range.
    return parseJson(requests_.at(index).body);
}

std::vector<std::string> FakeTransport::headerNames(std::size_t index) const
{
    std::vector<std::string> names;
    for (const auto& [name, value] : requests_.at(index).headers)
        names.push_back(name);
    return names;
}

} // namespace korvel::test
