/*
 * Converts the support ticket bodies between structs and JSON: the request types encode, the
 * response types decode. A missing or malformed required member throws, so a caller gets a
 * complete response or none.
 */
#include "shared/api/SupportWireRecords.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

JsonValue SupportTicketRequest::encode() const
{
    // An absent accountId leaves its key out of the body altogether; subject and message are
    // written even when empty.
    return JsonObjectWriter()
        .setIfPresent("accountId", accountId)
        .set("subject", subject)
        .set("message", message)
        .take();
}

SupportTicketResponse SupportTicketResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    SupportTicketResponse out;
    out.id = r.required<std::string>("id");
    // Taken as raw JSON because a separate function decodes the status. Its error is prefixed with
    // the key, so the reported path still names the member that failed.
    JsonValue status = r.required<JsonValue>("status");
    try {
        out.status = decodeCustomerSupportTicketStatus(status);
    } catch (const DecodingError& e) {
        throw e.prefixed("status");
    }
    out.subject = modelcoding::shownTextOf(r.required<std::string>("subject"));
    // The raw value is needed for the service's date decoder, so presence is checked by hand. A
    // missing key and an explicit null are both reported as keyNotFound.
    const JsonValue* created = r.find("createdAt");
    if (!created || created->is_null()) {
        throw DecodingError(DecodingError::Case::keyNotFound, "createdAt", "No value for key");
    }
    try {
        out.createdAt = decodeSupportServiceDate(*created);
    } catch (const DecodingError& e) {
        throw e.prefixed("createdAt");
    }
    out.ticket = r.required<CustomerSupportTicket>("ticket");
    return out;
}

SupportTicketListResponse SupportTicketListResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return SupportTicketListResponse{r.required<std::vector<CustomerSupportTicket>>("tickets")};
}

SupportTicketEnvelopeResponse SupportTicketEnvelopeResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return SupportTicketEnvelopeResponse{r.required<CustomerSupportTicket>("ticket")};
}

JsonValue SupportTicketMessageRequest::encode() const
{
    return JsonObjectWriter().set("accountId", accountId).set("message", message).take();
}

} // namespace korvel
