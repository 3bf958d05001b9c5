#pragma once

#include "platform/json/Json.h"
#include "platform/types/Date.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Support tickets and their messages as the service API returns them. Every key is required and an unknown
// status, priority or actor fails, so one bad ticket fails the list it came in. The subject and a message's body
// are cut as modelcoding::shownText says. Dates are written in the API
// client's ISO 8601 form (whole seconds) and read with or without a fraction.
namespace korvel {

enum class CustomerSupportActor { customer, support };
enum class CustomerSupportTicketStatus { open, inProgress, waiting, resolved };
enum class CustomerSupportTicketPriority { low, normal, high, urgent };

std::string rawValue(CustomerSupportActor value);
std::string rawValue(CustomerSupportTicketStatus value);
std::string rawValue(CustomerSupportTicketPriority value);
std::optional<CustomerSupportActor> customerSupportActorFromRawValue(std::string_view raw);
std::optional<CustomerSupportTicketStatus> customerSupportTicketStatusFromRawValue(std::string_view raw);
std::optional<CustomerSupportTicketPriority> customerSupportTicketPriorityFromRawValue(std::string_view raw);

// An internet date-time of the support service, with or without a fraction of a second; DecodingError otherwise.
Date decodeSupportServiceDate(const JsonValue& value);

// Reads a status from its raw JSON string; any other text fails.
CustomerSupportTicketStatus decodeCustomerSupportTicketStatus(const JsonValue& value);

struct CustomerSupportMessage {
    std::string id;
    CustomerSupportActor actor = CustomerSupportActor::customer;
    std::string body;
    Date createdAt;

    static CustomerSupportMessage decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const CustomerSupportMessage&) const = default;
};

struct CustomerSupportTicket {
    std::string id;
    std::string subject;
    CustomerSupportTicketStatus status = CustomerSupportTicketStatus::open;
    CustomerSupportTicketPriority priority = CustomerSupportTicketPriority::normal;
    bool assigned = false;
    Date createdAt;
    Date updatedAt;
    std::vector<CustomerSupportMessage> messages;

    static CustomerSupportTicket decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const CustomerSupportTicket&) const = default;
};

} // namespace korvel
