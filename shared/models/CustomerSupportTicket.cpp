#include "shared/models/CustomerSupportTicket.h"

namespace korvel {

namespace {

template <class E>
E decodeRaw(const JsonObjectReader& r, const char* key, std::optional<E> (*fromRaw)(std::string_view))
{
    auto raw = r.required<std::string>(key);
    auto value = fromRaw(raw);
    if (!value) throw DecodingError(DecodingError::Case::dataCorrupted, key, "Unknown value \"" + raw + "\"");
    return *value;
}

Date decodeDateMember(const JsonObjectReader& r, const char* key)
{
    const JsonValue* v = r.find(key);
    if (!v) throw DecodingError(DecodingError::Case::keyNotFound, key, "No value for key");
    if (v->is_null()) throw DecodingError(DecodingError::Case::valueNotFound, key, "Value is null");
    try {
        return decodeDate(*v, JsonDateStrategy::iso8601);
    } catch (const DecodingError& e) {
        throw e.prefixed(key);
    }
}

} // namespace

std::string rawValue(CustomerSupportActor value)
{
    return value == CustomerSupportActor::customer ? "customer" : "support";
}

std::string rawValue(CustomerSupportTicketStatus value)
{
    switch (value) {
    case CustomerSupportTicketStatus::open:
        return "open";
    case CustomerSupportTicketStatus::inProgress:
        return "in_progress";
    case CustomerSupportTicketStatus::waiting:
        return "waiting";
    case CustomerSupportTicketStatus::resolved:
        return "resolved";
    }
    return {};
}

std::string rawValue(CustomerSupportTicketPriority value)
{
    switch (value) {
    case CustomerSupportTicketPriority::low:
        return "low";
    case CustomerSupportTicketPriority::normal:
        return "normal";
    case CustomerSupportTicketPriority::high:
        return "high";
    case CustomerSupportTicketPriority::urgent:
        return "urgent";
    }
    return {};
}

std::optional<CustomerSupportActor> customerSupportActorFromRawValue(std::string_view raw)
{
    if (raw == "customer") return CustomerSupportActor::customer;
    if (raw == "support") return CustomerSupportActor::support;
    return std::nullopt;
}

std::optional<CustomerSupportTicketStatus> customerSupportTicketStatusFromRawValue(std::string_view raw)
{
    if (raw == "open") return CustomerSupportTicketStatus::open;
    if (raw == "in_progress") return CustomerSupportTicketStatus::inProgress;
    if (raw == "waiting") return CustomerSupportTicketStatus::waiting;
    if (raw == "resolved") return CustomerSupportTicketStatus::resolved;
    return std::nullopt;
}

std::optional<CustomerSupportTicketPriority> customerSupportTicketPriorityFromRawValue(std::string_view raw)
{
    if (raw == "low") return CustomerSupportTicketPriority::low;
    if (raw == "normal") return CustomerSupportTicketPriority::normal;
    if (raw == "high") return CustomerSupportTicketPriority::high;
    if (raw == "urgent") return CustomerSupportTicketPriority::urgent;
    return std::nullopt;
}

CustomerSupportTicketStatus decodeCustomerSupportTicketStatus(const JsonValue& value)
{
    auto raw = decodeJson<std::string>(value);
    auto status = customerSupportTicketStatusFromRawValue(raw);
    if (!status) throw DecodingError(DecodingError::Case::dataCorrupted, "", "Unknown status \"" + raw + "\"");
    return *status;
}

CustomerSupportMessage CustomerSupportMessage::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    CustomerSupportMessage out;
    out.id = r.required<std::string>("id");
    out.actor = decodeRaw(r, "actor", &customerSupportActorFromRawValue);
    out.body = r.required<std::string>("body");
    out.createdAt = decodeDateMember(r, "createdAt");
    return out;
}

JsonValue CustomerSupportMessage::encode() const
{
    JsonValue o = JsonValue::object();
    o["id"] = id;
    o["actor"] = rawValue(actor);
    o["body"] = body;
    o["createdAt"] = encodeDate(createdAt, JsonDateStrategy::iso8601);
    return o;
}

CustomerSupportTicket CustomerSupportTicket::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    CustomerSupportTicket out;
    out.id = r.required<std::string>("id");
    out.subject = r.required<std::string>("subject");
    out.status = decodeRaw(r, "status", &customerSupportTicketStatusFromRawValue);
    out.priority = decodeRaw(r, "priority", &customerSupportTicketPriorityFromRawValue);
    out.assigned = r.required<bool>("assigned");
    out.createdAt = decodeDateMember(r, "createdAt");
    out.updatedAt = decodeDateMember(r, "updatedAt");
    out.messages = r.required<std::vector<CustomerSupportMessage>>("messages");
    return out;
}

JsonValue CustomerSupportTicket::encode() const
{
    JsonValue o = JsonValue::object();
    o["id"] = id;
    o["subject"] = subject;
    o["status"] = rawValue(status);
    o["priority"] = rawValue(priority);
    o["assigned"] = assigned;
    o["createdAt"] = encodeDate(createdAt, JsonDateStrategy::iso8601);
    o["updatedAt"] = encodeDate(updatedAt, JsonDateStrategy::iso8601);
    o["messages"] = encodeJson(messages);
    return o;
}

} // namespace korvel
