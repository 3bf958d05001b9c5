/*
 * Defines the JSON bodies exchanged by the support ticket calls. Requests only encode and
 * responses only decode, and the ticket itself is a shared model that the list and envelope types
 * merely wrap.
 */
#pragma once

#include "shared/models/CustomerSupportTicket.h"

#include "platform/json/Json.h"
#include "platform/types/Date.h"

#include <optional>
#include <string>
#include <vector>

// Bodies of the support ticket calls.
namespace korvel {

struct SupportTicketRequest {
    // Optional here, whereas SupportTicketMessageRequest requires an account id.
    std::optional<std::string> accountId;
    std::string subject;
    std::string message;

    JsonValue encode() const;
};

struct SupportTicketResponse {
    std::string id;
    // Only a starting value: decode() demands a status, so a reply without one throws instead of
    // counting as open.
    CustomerSupportTicketStatus status = CustomerSupportTicketStatus::open;
    std::string subject;
    Date createdAt;
    CustomerSupportTicket ticket;

    static SupportTicketResponse decode(const JsonValue& value);
    bool operator==(const SupportTicketResponse&) const = default;
};

struct SupportTicketListResponse {
    std::vector<CustomerSupportTicket> tickets;

    static SupportTicketListResponse decode(const JsonValue& value);
};

struct SupportTicketEnvelopeResponse {
    CustomerSupportTicket ticket;

    static SupportTicketEnvelopeResponse decode(const JsonValue& value);
};

struct SupportTicketMessageRequest {
    std::string accountId;
    std::string message;

    JsonValue encode() const;
};

} // namespace korvel
