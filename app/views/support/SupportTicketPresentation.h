#pragma once

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/views/support/SupportTicketModel.h"
#include "platform/ui/Color.h"
#include "shared/models/ModelCoding.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel {

namespace supportticket {

inline constexpr platform::Color ink = platform::Color::sRGB255(14, 41, 38);
inline constexpr platform::Color muted = platform::Color::sRGB255(82, 106, 101);
inline constexpr platform::Color accent = platform::Color::sRGB255(19, 110, 103);
inline constexpr platform::Color alert = platform::Color::sRGB255(184, 36, 41);
inline constexpr platform::Color border = platform::Color::sRGB255(202, 219, 214);
inline constexpr platform::Color mint = platform::Color::sRGB255(221, 239, 233);
// The send buttons' spinner: in the accent colour, this far before "Sending…".
inline constexpr int sendingSpinnerSpacing = 9;
inline constexpr platform::Color paper = platform::Color::sRGB255(247, 250, 248);

// An outcome caption: a check mark in the accent colour, or a warning in the alert colour.
struct FeedbackRow {
    std::string text;
    bool failed = false;
    std::string symbol;
    platform::Color color;
    bool operator==(const FeedbackRow&) const = default;
};

// A send button's label: an optional small spinner, then the title.
struct SubmitLabel {
    bool showsProgress = false;
    std::string title;
    bool operator==(const SubmitLabel&) const = default;
};

// One text input with its placeholder overlay, accessible texts and the note under it.
struct InputField {
    std::string placeholder;
    bool placeholderVisible = true;
    std::string accessibleName;
    std::string accessibleHint;
    bool enabled = true;
    std::optional<std::string> note;
};

struct ComposeSection {
    std::string heading;
    std::string headingSymbol;
    InputField subject;
    InputField message;
    SubmitLabel sendLabel;
    SendBlock sendBlock = SendBlock::none;
    bool sendEnabled() const { return sendBlock == SendBlock::none; }
    std::optional<std::string> offlineNotice;
    std::optional<FeedbackRow> result;
};

struct AccountSetupNotice {
    std::string text;
    std::string symbol;
    std::string retryTitle;
    std::string retrySymbol;
    SetupRetryBlock retryBlock = SetupRetryBlock::none;
    bool retryEnabled() const { return retryBlock == SetupRetryBlock::none; }
};

struct TicketCard {
    std::string id;
    std::string subject;
    std::string statusTitle;
    bool selected = false;
    platform::Color fill;
    bool operator==(const TicketCard&) const = default;
};

struct MessageBubble {
    std::string id;
    std::string author;
    std::string timestamp;
    std::string body;
    platform::Color fill;
    bool operator==(const MessageBubble&) const = default;
};

// The latest messages of a thread that one view shows; a longer thread says that earlier ones are left out.
inline constexpr std::size_t maximumShownMessages = 200;
// A message's text as shown: a longer one (no person writes it) ends in an ellipsis after this many UTF-16
// units, so laying a bubble out stays quick. The decode cuts every shown text of the service so already.
inline constexpr std::size_t maximumShownMessageLength = modelcoding::maximumShownTextLength;
// The text cut to at most maximumShownMessageLength units, on a character boundary.
std::string shownMessageBody(std::string_view body);
// The cards of the strip: the first tickets in the list's order (the selected one always among them), so a
// huge list never becomes as many widgets.
inline constexpr std::size_t maximumShownTickets = 200;

struct TicketDetail {
    std::string ticketId;
    std::string subject;
    std::string statusTitle;
    // At most maximumShownMessages, the latest, in the thread's order.
    std::vector<MessageBubble> messages;
    std::optional<std::string> earlierMessagesNotice;
    InputField reply;
    SubmitLabel replyLabel;
    ReplyBlock replyBlock = ReplyBlock::none;
    bool replyEnabled() const { return replyBlock == ReplyBlock::none; }
};

enum class TicketsBody { loading, empty, list };

struct TicketsSection {
    std::string title;
    std::string refreshSymbol;
    std::string refreshAccessibleName;
    RefreshBlock refreshBlock = RefreshBlock::none;
    bool refreshEnabled() const { return refreshBlock == RefreshBlock::none; }
    TicketsBody body = TicketsBody::empty;
    std::string loadingText;
    std::string emptyText;
    std::vector<TicketCard> cards;
    std::optional<TicketDetail> detail;
    std::optional<FeedbackRow> threadFeedback;
};

// Either the notice alone, or the compose and tickets sections.
struct Presentation {
    std::optional<AccountSetupNotice> notice;
    std::optional<ComposeSection> compose;
    std::optional<TicketsSection> tickets;
};

std::string statusTitle(const AppCopy& copy, CustomerSupportTicketStatus status);
// The message's time as an abbreviated date with a short time, in the interface language and the system's
// time zone.
std::string messageTimestamp(Date createdAt, AppLanguage language);
FeedbackRow feedbackRow(std::string message, bool failed);
// The store keeps a message as it showed it, in the language of that moment: one of the application's own texts is
// given in the copy's language instead, any other text (the service's words) as it is.
std::string inLanguageOf(const AppCopy& copy, const std::string& message);
SubmitLabel ticketSubmitLabel(const AppCopy& copy, const SupportTicketModel& model);
SubmitLabel replySubmitLabel(const AppCopy& copy, const SupportTicketModel& model);

ComposeSection composeSection(const AppCopy& copy, const SupportTicketModel& model);
AccountSetupNotice accountSetupNotice(const AppCopy& copy, const SupportTicketModel& model);
TicketDetail ticketDetail(const AppCopy& copy, AppLanguage language, const SupportTicketModel& model,
                          const CustomerSupportTicket& ticket);
TicketsSection ticketsSection(const AppCopy& copy, AppLanguage language, const SupportTicketModel& model);
// The screen in the language in force.
Presentation present(const SupportTicketModel& model);

} // namespace supportticket

} // namespace korvel
