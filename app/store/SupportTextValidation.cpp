/*
 * Trims both ends first and measures afterwards, so surrounding white space neither helps nor
 * hurts a text. An empty result means not sendable; it does not say which of two texts failed.
 */
#include "app/store/SupportTextValidation.h"

#include "platform/text/Text.h"

namespace korvel {

namespace {

std::optional<std::string> trimmedWithin(std::string_view text, std::size_t maximum)
{
    std::string trimmed = text::trimmingWhitespaceAndNewlines(text);
    const std::size_t length = text::utf16Length(trimmed);
    // Lengths are UTF-16 units: "a" counts 1 and fails, while a single emoji such as U+1F642
    // counts 2 and passes the minimum.
    if (length < supportTextMinimumLength || length > maximum) {
        return std::nullopt;
    }
    return trimmed;
}

} // namespace

std::optional<SupportTicketInput> normalizedSupportTicketInput(std::string_view subject, std::string_view message)
{
    auto trimmedSubject = trimmedWithin(subject, supportSubjectMaximumLength);
    if (!trimmedSubject) {
        return std::nullopt;
    }
    auto trimmedMessage = trimmedWithin(message, supportMessageMaximumLength);
    if (!trimmedMessage) {
        return std::nullopt;
    }
    return SupportTicketInput{std::move(*trimmedSubject), std::move(*trimmedMessage)};
}

std::optional<std::string> normalizedSupportReply(std::string_view reply)
{
    return trimmedWithin(reply, supportMessageMaximumLength);
}

} // namespace korvel
