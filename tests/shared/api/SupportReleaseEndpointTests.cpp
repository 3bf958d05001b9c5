/*
 * Checks the exact requests the client sends for support tickets, referrals, releases and the
 * client experience, and which calls it refuses before anything is sent. Answers are queued on a
 * fake transport, a call is run, and the recorded request is compared by path, query, headers and
 * body. The refusal tests queue an answer that may stay unused, so they replace the transport and
 * rebuild the client before the next case. Request indexes count from the latest transport, which
 * makes the order of calls within a test significant.
 */
#include "tests/shared/api/APIClientTestSupport.h"

namespace korvel::test {
namespace {

using platform::URLError;

// Builds a complete ticket with only the id variable, because the client compares the id in the
// reply with the one it asked for.
JsonValue ticketJson(const std::string& id)
{
    return JsonValue{{"id", id},
                     {"subject", "Help"},
                     {"status", "in_progress"},
                     {"priority", "normal"},
                     {"assigned", false},
                     {"createdAt", "2027-01-15T08:00:00Z"},
                     {"updatedAt", "2027-01-15T08:00:00Z"},
                     {"messages", JsonValue::array()}};
}

// Joins path and query in percent-encoded form, so a test sees exactly what was escaped. A URL
// with no query gets no "?", while an empty but present query would leave a trailing one.
std::string target(const platform::HTTPRequest& request)
{
    std::string text = request.url.percentEncodedPath();
    if (auto query = request.url.percentEncodedQuery())
        text += "?" + *query;
    return text;
}

TEST_F(APIClientTest, SupportAccessIsCheckedBeforeSending)
{
    struct Case {
        AccountAccessContext context;
        bool allowed;
    };
    // Access needs either a device id together with a session token, or an account token. Empty
    // strings count as missing: {"dev", ""} is refused, while an empty account token does no harm
    // beside a full device pair.
    const Case cases[] = {
        {{"acct", "dev", "sess", ""}, true},
        {{"acct", std::nullopt, std::nullopt, "tok"}, true},
        {{"acct", "dev", "", std::nullopt}, false},
        {{"acct", std::nullopt, std::nullopt, std::nullopt}, false},
    };
    // Compared as a whole, so status, code, message and the absent retry delay are all part of the
    // contract.
    const auto refusal = KorvelAPIError::requestFailed(401, "account_access_required",
                                                       "Finish account setup before contacting support.", std::nullopt);
    for (const auto& c : cases) {
        transport_->answerJson(200, {{"tickets", JsonValue::array()}});
        if (c.allowed) {
            EXPECT_TRUE(runUntilDone(client_->fetchSupportTickets(c.context)).empty());
        } else {
            EXPECT_EQ(apiError(client_->fetchSupportTickets(c.context)), refusal);
            // The refused call left its queued answer behind, and the next case would consume it.
            // The client holds the old transport, so it must be rebuilt as well.
            transport_ = std::make_shared<FakeTransport>();
            makeClient(threeEndpoints());
        }
    }
    // An empty account id is refused even though the device pair and the account token are both
    // present.
    SupportTicketCreationInput noAccount{"", "dev", "sess", "tok", "key", "Subject", "Message"};
    EXPECT_EQ(apiError(client_->createSupportTicket(noAccount)), refusal);
    // The last case above was a refused one, so this transport is new and its count covers the
    // creation attempt alone.
    EXPECT_EQ(transport_->requestCount(), 0u);
}

TEST_F(APIClientTest, SupportRequests)
{
    // The space in the account id shows the escaping: it becomes %20 in the query but stays a
    // plain space in a JSON body.
    AccountAccessContext context{"acct 1", "dev", "sess", "tok"};
    transport_->answerJson(200, {{"tickets", JsonValue::array({ticketJson("ticket-0001")})}});
    auto tickets = runUntilDone(client_->fetchSupportTickets(context));
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].status, CustomerSupportTicketStatus::inProgress);
    EXPECT_EQ(target(request(0)), "/v1/support/tickets?accountId=acct%201");
    EXPECT_EQ(transport_->headerNames(0),
              (std::vector<std::string>{"Content-Type", "Accept", "X-Korvel-Device-Id", "X-Korvel-Session-Token",
                                        "X-Korvel-Account-Token"}));

    // With only an account token, the device and session headers must be left out entirely instead
    // of being sent empty.
    SupportTicketCreationInput create{"acct", std::nullopt, std::nullopt, "tok", "idem-1", "Subject", "Message"};
    transport_->answerJson(201, {{"id", "ticket-0001"},
                                 {"status", "open"},
                                 {"subject", "Subject"},
                                 {"createdAt", "2027-01-15T08:00:00Z"},
                                 {"ticket", ticketJson("ticket-0001")}});
    auto created = runUntilDone(client_->createSupportTicket(create));
    EXPECT_EQ(created.ticket.id, "ticket-0001");
    // The comparison covers order as well as content, so adding or moving a header in the client
    // will fail here.
    EXPECT_EQ(request(1).headers, (Headers{{"Content-Type", "application/json"},
                                           {"Accept", "application/json"},
                                           {"X-Korvel-Account-Token", "tok"},
                                           {"Idempotency-Key", "idem-1"}}));
    // The token travels in its header and the key in Idempotency-Key; neither may be repeated in
    // the body.
    EXPECT_EQ(transport_->jsonBody(1),
              (JsonValue{{"accountId", "acct"}, {"subject", "Subject"}, {"message", "Message"}}));

    transport_->answerJson(200, {{"ticket", ticketJson("ticket-0001")}});
    runUntilDone(client_->replyToSupportTicket("ticket-0001", "More", context, "idem-2"));
    EXPECT_EQ(target(request(2)), "/v1/support/tickets/ticket-0001/messages");
    EXPECT_EQ(request(2).headers.back(), (std::pair<std::string, std::string>{"Idempotency-Key", "idem-2"}));
    EXPECT_EQ(transport_->jsonBody(2), (JsonValue{{"accountId", "acct 1"}, {"message", "More"}}));

    // The reply is well formed but belongs to another ticket. The client must reject it, or a
    // caller could show the wrong conversation.
    transport_->answerJson(200, {{"ticket", ticketJson("ticket-0002")}});
    EXPECT_EQ(apiError(client_->fetchSupportTicket("ticket-0001", context)).kind(),
              KorvelAPIError::Case::invalidResponse);
}

TEST_F(APIClientTest, TicketIdentifiersStayOnePathSegment)
{
    AccountAccessContext context{"acct", std::nullopt, std::nullopt, "tok"};
    struct Case {
        std::string id;
        bool accepted;
    };
    // An identifier has 8 to 80 characters, and the cases sit on both sides of each limit. Hyphens
    // and underscores are allowed, but slashes, dots and spaces are not, so "../../v1/nodes"
    // cannot climb out of the ticket path.
    const Case cases[] = {
        {std::string(7, 'a'), false},  {std::string(8, 'a'), true}, {std::string(80, 'a'), true},
        {std::string(81, 'a'), false}, {"ticket/0001", false},      {"ticket.0001", false},
        {"ticket 0001", false},        {"ticket-0_01", true},       {"../../v1/nodes", false},
    };
    for (const auto& c : cases) {
        // Taken before the call, to show that a refused identifier causes no request at all.
        auto before = transport_->requestCount();
        transport_->answerJson(200, {{"ticket", ticketJson(c.id)}});
        if (c.accepted) {
            EXPECT_EQ(runUntilDone(client_->fetchSupportTicket(c.id, context)).id, c.id);
            EXPECT_EQ(target(transport_->lastRequest()), "/v1/support/tickets/" + c.id);
        } else {
            EXPECT_EQ(apiError(client_->fetchSupportTicket(c.id, context)).kind(), KorvelAPIError::Case::invalidURL)
                << c.id;
            EXPECT_EQ(transport_->requestCount(), before);
            // Drops the answer that the refused call did not use, so that the next accepted id
            // does not receive a ticket with the wrong id.
            transport_ = std::make_shared<FakeTransport>();
            makeClient(threeEndpoints());
        }
    }
}

TEST_F(APIClientTest, ReferralGateway)
{
    AccountAccessContext context{"acct", "dev", "sess", std::nullopt};
    struct Case {
        std::string path;
        bool allowed;
    };
    // A path needs a known prefix in exact case and something after it: "/v1/referrals" alone
    // fails. Dot segments, empty segments, a trailing slash, percent escapes, queries and
    // fragments are refused, since each could make the path sent differ from the path checked.
    const Case cases[] = {
        {"/v1/referrals/me", true},           {"/v1/partners/summary", true},
        {"/v1/attributions/claim", true},     {"/v1/referrals", false},
        {"/v1/attributions/claim/", false},   {"/V1/partners/summary", false},
        {"/v1/referrals/../accounts", false}, {"/v1/referrals/./me", false},
        {"/v1/rewards/me?x=1", false},        {"/v1/rewards/me#x", false},
        {"/v1/rewards/%2e%2e/x", false},      {"/v1/rewards//x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAllowedReferralPath(c.path), c.allowed) << c.path;

    EXPECT_EQ(apiError(client_->referralRequestJSON("/v1/referrals/../x", context, "production", std::nullopt,
                                                    std::nullopt, std::nullopt))
                  .kind(),
              KorvelAPIError::Case::invalidResponse);
    // The path is allowed here, but the context has an account id and no credentials, which is
    // refused in the same way.
    EXPECT_EQ(apiError(client_->referralRequestJSON("/v1/referrals/me", AccountAccessContext{"acct"}, "production",
                                                    std::nullopt, std::nullopt, std::nullopt))
                  .kind(),
              KorvelAPIError::Case::invalidResponse);
    EXPECT_EQ(transport_->requestCount(), 0u);

    transport_->answerJson(200, {{"ok", true}});
    // Without a body the call is a GET. The cursor is an empty string, not absent, and is
    // therefore sent as "cursor=".
    auto reply = runUntilDone(client_->referralRequest<JsonValue>("/v1/referrals/me", context, "production",
                                                                  std::nullopt, std::string(), std::nullopt));
    EXPECT_EQ(reply, (JsonValue{{"ok", true}}));
    EXPECT_EQ(request(0).method, "GET");
    EXPECT_EQ(target(request(0)), "/v1/referrals/me?accountId=acct&environment=production&cursor=");

    ReferralRequest body;
    // These two values must lose: the account id comes from the context and the environment from
    // the argument, so a body cannot act for another account.
    body.accountId = "someone-else";
    body.environment = "sandbox";
    body.code = "CODE";
    transport_->answerJson(200, JsonValue::object());
    // With a body the call is a POST, and neither "c1" nor "c2" appears in the URL or in the JSON.
    runUntilDone(client_->referralRequestJSON("/v1/attributions/claim", context, "production", body, "c1", "c2"));
    EXPECT_EQ(request(1).method, "POST");
    EXPECT_EQ(target(request(1)), "/v1/attributions/claim");
    EXPECT_EQ(transport_->jsonBody(1),
              (JsonValue{{"accountId", "acct"}, {"environment", "production"}, {"code", "CODE"}}));

    // Referral calls never fail over.
    transport_->answer(503).answer(200, "{}");
    EXPECT_EQ(apiError(client_->referralRequestJSON("/v1/referrals/me", context, "production", std::nullopt,
                                                    std::nullopt, std::nullopt))
                  .statusCode(),
              503);
    // The GET, the POST and the single failed GET.
    EXPECT_EQ(transport_->requestCount(), 3u);
}

TEST_F(APIClientTest, ReleaseAndExperienceRequests)
{
    struct Case {
        JsonValue info;
        std::string platform;
        std::optional<std::string> version;
        std::string releaseQuery;
        std::string experienceQuery;
    };
    // The distribution is sent only for macOS and only when the bundle holds exactly the string
    // "direct_download": another case, a boolean or another platform drops it. An empty version is
    // dropped too, but an empty platform is kept as "platform=". Reserved characters are escaped,
    // so "mac&os=x" cannot add a parameter.
    const Case cases[] = {
        {{{"KorvelClientDistribution", "direct_download"}},
         "macos",
         "2.3.1",
         "platform=macos&distribution=direct_download&currentVersion=2.3.1",
         "locale=ja&platform=macos&distribution=direct_download"},
        {JsonValue::object(), "macos", std::nullopt, "platform=macos", "locale=ja&platform=macos"},
        {{{"KorvelClientDistribution", "Direct_Download"}}, "macos", "", "platform=macos", "locale=ja&platform=macos"},
        {{{"KorvelClientDistribution", true}}, "macos", std::nullopt, "platform=macos", "locale=ja&platform=macos"},
        {{{"KorvelClientDistribution", "direct_download"}},
         "ios",
         std::nullopt,
         "platform=ios",
         "locale=ja&platform=ios"},
        {JsonValue::object(), "", std::nullopt, "platform=", "locale=ja&platform="},
        {JsonValue::object(), "mac&os=x", std::nullopt, "platform=mac%26os%3Dx", "locale=ja&platform=mac%26os%3Dx"},
    };
    for (const auto& c : cases) {
        // Written before the client is built, so each client starts from the bundle values of its
        // own case.
        bundle_.writeInfo(c.info);
        transport_ = std::make_shared<FakeTransport>();
        makeClient(threeEndpoints());
        // The null release answers the first call and the 404 the second, so the two calls below
        // must keep this order.
        transport_->answerJson(200, {{"release", nullptr}}).answer(404);
        EXPECT_FALSE(runUntilDone(client_->fetchClientRelease(c.platform, c.version)));
        // The error itself is of no interest; the call is made only so that its request can be
        // inspected.
        apiError(client_->fetchClientExperience(LocaleCode::ja, c.platform));
        EXPECT_EQ(request(0).url.percentEncodedPath(), "/v1/client/releases");
        EXPECT_EQ(request(0).url.percentEncodedQuery(), c.releaseQuery);
        // The release request carries no Content-Type, unlike the experience request below.
        EXPECT_EQ(request(0).headers, (Headers{{"Accept", "application/json"}}));
        // Local caches are bypassed, so that a stale reply cannot hide a newer release.
        EXPECT_EQ(request(0).cachePolicy, platform::HTTPCachePolicy::reloadIgnoringLocalCacheData);
        EXPECT_EQ(request(1).url.percentEncodedPath(), "/v1/client/experience");
        EXPECT_EQ(request(1).url.percentEncodedQuery(), c.experienceQuery);
        EXPECT_EQ(request(1).headers, (Headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}}));
        EXPECT_EQ(request(1).cachePolicy, platform::HTTPCachePolicy::reloadIgnoringLocalCacheData);
    }
    // Runs on the client of the last case, whose queue is empty by now. A missing "release" means
    // there is none, just like null, whereas a 404 stays an error and is not read as "no release".
    transport_->answerJson(200, JsonValue::object()).answer(404, R"({"error":"not_found"})");
    EXPECT_FALSE(runUntilDone(client_->fetchClientRelease("macos", std::nullopt)));
    EXPECT_EQ(apiError(client_->fetchClientRelease("macos", std::nullopt)).statusCode(), 404);
}

} // namespace
} // namespace korvel::test
