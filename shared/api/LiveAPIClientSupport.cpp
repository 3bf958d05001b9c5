/*
 * Creates, lists, reads and answers support tickets, and carries referral requests whose path
 * comes from the caller. Each method first checks the caller's access, then vets outside text that
 * goes into a path, and only then builds a request with identity headers. Methods that address one
 * ticket also require the reply to name that same ticket. Referral calls return plain parsed JSON
 * instead of a typed record.
 */
#include "shared/api/LiveAPIClient.h"

#include "platform/text/Text.h"

#include <unicode/uchar.h>

namespace korvel {

namespace {

// 8 to 80 user-perceived characters, each a Unicode letter, mark or digit, "-" or "_".
bool isValidTicketIdentifier(const std::string& id)
{
    // Length is counted in visible characters but the content is checked per code point. Seven
    // letters, one of them followed by a combining accent, are eight code points but count as 7
    // and are refused.
    auto count = text::graphemeCount(id);
    if (count < 8 || count > 80)
        return false;
    for (char32_t c : text::codePoints(id)) {
        if (c == '-' || c == '_')
            continue;
        // The three masks cover whole general categories, so a Roman numeral sign passes as a
        // number. Slash, dot, percent sign, space and emoji fall outside them and are refused.
        auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
        if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0)
            return false;
    }
    return true;
}

} // namespace

Task<SupportTicketResponse> LiveAPIClient::createSupportTicket(SupportTicketCreationInput input,
                                                               CancellationToken token)
{
    // A missing and an empty account id are handled alike: both go to the access check as an empty
    // context.
    if (!input.accountId || input.accountId->empty()) {
        requireSupportAccess(AccountAccessContext{});
    }
    requireSupportAccess(
        AccountAccessContext{*input.accountId, input.deviceId, input.sessionToken, input.accountAccessToken});
    auto request = makeRequest("POST", "/v1/support/tickets");
    setIdentityHeaders(request, input.deviceId, input.sessionToken, input.accountAccessToken);
    // The key comes from the caller, so a retry can carry the same key and be recognized as the
    // same ticket rather than a second one.
    request.setHeader("Idempotency-Key", input.idempotencyKey);
    setBody(request, SupportTicketRequest{input.accountId, input.subject, input.message}.encode());
    co_return co_await send<SupportTicketResponse>(std::move(request), true, token);
}

// The account travels in the query and is escaped there; device, session and access token go into
// headers, which keeps them out of the URL.
Task<std::vector<CustomerSupportTicket>> LiveAPIClient::fetchSupportTickets(AccountAccessContext context,
                                                                            CancellationToken token)
{
    requireSupportAccess(context);
    std::string reference = "/v1/support/tickets?accountId=" +
                            platform::percentEncode(context.accountId, platform::URLCharacterSet::unreserved);
    auto request = makeRequest("GET", reference);
    setIdentityHeaders(request, context.deviceId, context.sessionToken, context.accountAccessToken);
    auto reply = co_await send<SupportTicketListResponse>(std::move(request), true, token);
    co_return std::move(reply.tickets);
}

Task<CustomerSupportTicket> LiveAPIClient::fetchSupportTicket(std::string id, AccountAccessContext context,
                                                              CancellationToken token)
{
    requireSupportAccess(context);
    // invalidURL tells the caller that the identifier was refused before anything was sent, unlike
    // invalidResponse below.
    if (!isValidTicketIdentifier(id))
        throw KorvelAPIError::invalidURL();
    auto request = makeRequest("GET", "/v1/support/tickets/" + percentEncodedPathSegment(id));
    setIdentityHeaders(request, context.deviceId, context.sessionToken, context.accountAccessToken);
    auto reply = co_await send<SupportTicketEnvelopeResponse>(std::move(request), true, token);
    // The comparison is byte for byte, so an identifier that returns in another Unicode
    // normalization form is refused too.
    if (reply.ticket.id != id)
        throw KorvelAPIError::invalidResponse();
    co_return std::move(reply.ticket);
}

// Returns the ticket as the service reports it after the post. The id check comes after sending,
// so a throw there does not mean the message was not stored; a retry should reuse the same
// idempotency key.
Task<CustomerSupportTicket> LiveAPIClient::replyToSupportTicket(std::string id, std::string message,
                                                                AccountAccessContext context,
                                                                std::string idempotencyKey, CancellationToken token)
{
    requireSupportAccess(context);
    if (!isValidTicketIdentifier(id))
        throw KorvelAPIError::invalidURL();
    auto request = makeRequest("POST", "/v1/support/tickets/" + percentEncodedPathSegment(id) + "/messages");
    setIdentityHeaders(request, context.deviceId, context.sessionToken, context.accountAccessToken);
    request.setHeader("Idempotency-Key", idempotencyKey);
    setBody(request, SupportTicketMessageRequest{context.accountId, message}.encode());
    auto reply = co_await send<SupportTicketEnvelopeResponse>(std::move(request), true, token);
    if (reply.ticket.id != id)
        throw KorvelAPIError::invalidResponse();
    co_return std::move(reply.ticket);
}

} // namespace korvel

namespace korvel {

// Accepts one fixed path, or one of three prefixes followed by at least one clean segment.
// "/v1/rewards/a/b" leaves "a/b", which is checked as "a" and then "b" and passes;
// "/v1/rewards/../x" fails at its first segment.
bool isAllowedReferralPath(std::string_view path)
{
    if (path == "/v1/attributions/claim")
        return true;
    std::string_view rest;
    for (std::string_view prefix : {"/v1/referrals/", "/v1/rewards/", "/v1/partners/"}) {
        if (path.starts_with(prefix))
            rest = path.substr(prefix.size());
    }
    // Covers both a path with no known prefix and a prefix with nothing after it.
    if (rest.empty())
        return false;
    // Outside text must not reach another path: no dot segments, no query, fragment or escapes.
    std::size_t start = 0;
    // The bound includes the end so that a trailing slash is seen. For "a/" the second round
    // starts at 2, finds an empty segment and refuses the path.
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string_view::npos)
            end = rest.size();
        std::string_view segment = rest.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (segment.find_first_of("?#%") != std::string_view::npos)
            return false;
        start = end + 1;
    }
    return true;
}

// The presence of a body selects the form: with one it is a POST and both cursors are ignored,
// without one it is a GET with account, environment and cursors in the query.
Task<JsonValue> LiveAPIClient::referralRequestJSON(std::string path, AccountAccessContext context,
                                                   std::string environment, std::optional<ReferralRequest> body,
                                                   std::optional<std::string> cursor,
                                                   std::optional<std::string> payoutCursor, CancellationToken token)
{
    if (!context.isAuthenticated())
        throw KorvelAPIError::invalidResponse();
    if (!isAllowedReferralPath(path))
        throw KorvelAPIError::invalidResponse();
    std::string reference = path;
    if (!body) {
        std::vector<platform::URLQueryItem> items{{"accountId", context.accountId}, {"environment", environment}};
        if (cursor)
            items.push_back({"cursor", *cursor});
        if (payoutCursor)
            items.push_back({"payoutCursor", *payoutCursor});
        std::string query;
        for (const auto& item : items) {
            if (!query.empty())
                query += "&";
            // Names and values are escaped separately, before "=" and "&" are added. A cursor
            // "a=b&c" becomes "cursor=a%3Db%26c" and stays a single item.
            query += platform::percentEncode(item.name, platform::URLCharacterSet::unreserved) + "=" +
                     platform::percentEncode(item.value.value_or(""), platform::URLCharacterSet::unreserved);
        }
        reference += "?" + query;
    }
    auto request = makeRequest(body ? "POST" : "GET", reference);
    setIdentityHeaders(request, context.deviceId, context.sessionToken, context.accountAccessToken);
    if (body) {
        // Account and environment are overwritten in a copy, so a body filled in for another
        // account is still sent for the account in the context.
        ReferralRequest copy = *body;
        copy.accountId = context.accountId;
        copy.environment = environment;
        setBody(request, copy.encode());
    }
    auto response = co_await exchange(std::move(request), false, token);
    co_return parseJson(response.body);
}

} // namespace korvel
