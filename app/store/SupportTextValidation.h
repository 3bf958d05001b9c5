#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The trimmed subject and message of a new ticket.
struct SupportTicketInput {
    std::string subject;
    std::string message;
    bool operator==(const SupportTicketInput&) const = default;
};

// The one rule the store and the support screens share for what may be sent: both texts trimmed of white
// space and newlines at both ends, the subject 2 to 120 and the message 2 to 4,000 UTF-16 code units. Pure.
std::optional<SupportTicketInput> normalizedSupportTicketInput(std::string_view subject, std::string_view message);
// A reply follows the message rule.
std::optional<std::string> normalizedSupportReply(std::string_view reply);

// The limits, in UTF-16 code units after trimming, both ends included.
inline constexpr std::size_t supportTextMinimumLength = 2;
inline constexpr std::size_t supportSubjectMaximumLength = 120;
inline constexpr std::size_t supportMessageMaximumLength = 4000;

} // namespace korvel
