/*
 * Checks what the probe accepts as proof that the tunnel carries traffic: a 204 without a body,
 * from exactly the URL that was asked, within the time limit. Most tests send the attempt's probe
 * to a loopback service that scripts, holds and records requests. Two swap in a scripted
 * transport, for a body on a 204 and for answers that name another URL. Timeouts and cancellation
 * come back as false like a wrong answer, so the tests tell the cases apart by the requests the
 * service has seen.
 */
#include "app/vpn/DataPlaneProbe.h"
#include "shared/tunnel/TunnelCoreProfile.h"
#include "tests/app/vpn/PartRoomsTestSupport.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

using test::FakeAnswer;

FakeAnswer answer(int status, std::string body = {}, test::HeaderList headers = {})
{
    FakeAnswer made;
    made.status = status;
    made.body = std::move(body);
    made.headers = std::move(headers);
    // Looks at made.body because body has already been moved from here.
    made.contentType = made.body.empty() ? "" : "text/plain";
    return made;
}

// Answers every request itself, as the test says.
class ScriptedTransport final : public HTTPTransport {
public:
    explicit ScriptedTransport(std::function<HTTPResponse(const HTTPRequest&)> respond) : respond_(std::move(respond))
    {
    }
    // Ignores the token and waits for nothing, so neither a timeout nor a cancellation can be
    // played through this transport.
    Task<HTTPResponse> send(HTTPRequest request, CancellationToken) override
    {
        HTTPResponse response = respond_(request);
        co_return response;
    }

private:
    std::function<HTTPResponse(const HTTPRequest&)> respond_;
};

// The attempt's probe itself, over a real loopback connection.
class DataPlaneProbeTest : public PartRoomsTest {
protected:
    // The fixture is built anew for each test, so a url or makeTransport that one test sets does
    // not reach the next.
    DataPlaneProbeTest() { attempt.dataPlaneProbe() = loopbackProbe(); }

    // Drives the event loop until the probe is done. A test that must act while the probe is
    // waiting calls probeDataPlane itself.
    bool probe(double timeout = 2.5) { return runUntilDone(attempt.probeDataPlane(timeout)); }
};

TEST_F(DataPlaneProbeTest, TheStandardProbeAsksTheConfiguredHost)
{
    EXPECT_EQ(DataPlaneProbe::standard().url.absoluteString(),
              "https://" + std::string(connectivityProbeHost) + "/generate_204");
}

TEST_F(DataPlaneProbeTest, OnlyANoContentAnswerFromTheProbeURLItselfCounts)
{
    const struct {
        const char* name;
        FakeAnswer reply;
        bool proven;
    } cases[] = {
        {"204 without body", answer(204), true},
        {"200 without body", answer(200), false},
        {"200 with a body", answer(200, "ok"), false},
        {"503", answer(503), false},
        {"301 elsewhere", FakeAnswer::redirect(301, "/elsewhere"), false},
        {"302 elsewhere", FakeAnswer::redirect(302, "/elsewhere"), false},
        {"307 elsewhere", FakeAnswer::redirect(307, "/elsewhere"), false},
        {"302 to itself", FakeAnswer::redirect(302, "/generate_204"), false},
    };
    // The redirect target answers 204 as well, so a probe that followed the redirect would report
    // success and fail the case.
    probeService->on("GET", "/elsewhere", answer(204));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests are counted per case, so those of the case before must go.
        probeService->clearRequests();
        probeService->enqueue("GET", "/generate_204", c.reply);
        EXPECT_EQ(probe(), c.proven);
        // This count is what catches the redirect to itself: following it would ask for the same
        // path twice.
        EXPECT_EQ(probeService->requests("GET", "/generate_204").size(), 1u);
        EXPECT_TRUE(probeService->requests("GET", "/elsewhere").empty()) << "a redirect is never followed";
    }
}

TEST_F(DataPlaneProbeTest, ABodyOnANoContentAnswerFails)
{
    // A loopback server library will not send a body with 204, so the answer is scripted.
    const auto url = probeService->url("/generate_204");
    // The turn without a body is the control: status and URL are the same in both, so the body
    // alone must turn true into false.
    for (const bool withBody : {false, true}) {
        SCOPED_TRACE(withBody);
        attempt.dataPlaneProbe().url = url;
        // The lambdas take url and withBody by value, so the transport does not depend on the
        // loop's variables.
        attempt.dataPlaneProbe().makeTransport = [url, withBody] {
            return std::make_unique<ScriptedTransport>([url, withBody](const HTTPRequest&) {
                HTTPResponse response;
                response.statusCode = 204;
                response.url = url;
                if (withBody)
                    response.body = Bytes{'x'};
                return response;
            });
        };
        EXPECT_EQ(probe(), !withBody);
    }
}

TEST_F(DataPlaneProbeTest, AnAnswerForAnotherURLFails)
{
    const auto probeURL = probeService->url("/generate_204");
    // Near misses in scheme, host, path and query. Each comes with a bodyless 204, so only the
    // comparison of the whole URL can reject it.
    const std::string others[] = {"http://127.0.0.1:" + std::to_string(probeService->port()) + "/generate_204",
                                  "https://localhost:" + std::to_string(probeService->port()) + "/generate_204",
                                  probeService->url("/generate_204/").absoluteString(),
                                  probeService->url("/generate_204?x=1").absoluteString()};
    for (const auto& other : others) {
        SCOPED_TRACE(other);
        attempt.dataPlaneProbe().url = probeURL;
        attempt.dataPlaneProbe().makeTransport = [other] {
            return std::make_unique<ScriptedTransport>([other](const HTTPRequest&) {
                HTTPResponse response;
                response.statusCode = 204;
                // The parse result is dereferenced unchecked, so an entry added to the list must
                // be a valid URL.
                response.url = *URL::parse(other);
                return response;
            });
        };
        EXPECT_FALSE(probe());
    }
}

TEST_F(DataPlaneProbeTest, TheRequestIsAPlainUncachedGetAndProbesShareNothing)
{
    // Both headers are bait: a transport that kept cookies would send probe=1 with the second
    // request, and one that cached would answer the second probe itself.
    probeService->on("GET", "/generate_204",
                     answer(204, {}, {{"Set-Cookie", "probe=1; Path=/"}, {"Cache-Control", "max-age=3600"}}));
    EXPECT_TRUE(probe(1.5));
    EXPECT_TRUE(probe(1.5));
    const auto requests = probeService->requests("GET", "/generate_204");
    ASSERT_EQ(requests.size(), 2u) << "a cached answer would have spared the second request";
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Cache-Control"), "no-store");
        EXPECT_EQ(request.header("Pragma"), "no-cache");
        EXPECT_FALSE(request.header("Cookie").has_value()) << "no cookie survives a probe";
        EXPECT_FALSE(request.header("Authorization").has_value());
        EXPECT_TRUE(request.body.empty());
        EXPECT_FALSE(request.query.has_value());
    }
}

TEST_F(DataPlaneProbeTest, NoAnswerWithinTheTimeOutOrACancelledTaskFails)
{
    probeService->hold("GET", "/generate_204");
    // Virtual time: the probe gives up at its own limit, far below the session's 10 s.
    auto waiting = attempt.probeDataPlane(0.5);
    // The request must have reached the service before the clock moves, so that the limit runs out
    // on a probe that is really waiting.
    ASSERT_TRUE(runEventLoopUntil([&] { return probeService->requests("GET", "/generate_204").size() == 1; }));
    // Exactly the 0.5 s given to the probe, so the limit itself must end it.
    clocks().advance(500ms);
    EXPECT_FALSE(runUntilDone(waiting));

    CancellationToken token;
    auto cancelled = attempt.probeDataPlane(2.5, token);
    // Two, because the record still contains the request that timed out.
    ASSERT_TRUE(runEventLoopUntil([&] { return probeService->requests("GET", "/generate_204").size() == 2; }));
    token.cancel();
    EXPECT_FALSE(runUntilDone(cancelled)) << "cancellation is an answer of false, not an error";
    probeService->releaseHeld();

    // Cancelled before the probe is even called, so the count must stay at two.
    CancellationToken early;
    early.cancel();
    EXPECT_FALSE(runUntilDone(attempt.probeDataPlane(2.5, early)));
    EXPECT_EQ(probeService->requests("GET", "/generate_204").size(), 2u) << "nothing is sent once cancelled";
}

} // namespace
