/*
 * Turns the support ticket model and its backend's tickets into plain values: texts in one
 * language, symbol names, colours and the reasons buttons are disabled. present picks the language
 * and then builds either the account notice or the compose and tickets sections; ticketsSection in
 * turn builds the cards and, through ticketDetail, the selected ticket's thread. Block reasons
 * come from the model as they are, so the rules behind them stay in one place. What lasts from one
 * call to the next is a per-thread store of formatted message times, which TimestampFormat reads
 * while it works and replaces when it is destroyed.
 */
#include "app/views/support/SupportTicketPresentation.h"

#include "app/store/SupportTextValidation.h"
#include "platform/text/Text.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace korvel::supportticket {

namespace {

std::string str(std::string_view text)
{
    return std::string(text);
}

// The thread's timestamps share one format style, written as messageTimestamp writes them: a format style per
// message was most of what presenting a long thread cost. The times of the thread presented last are kept, by
// language and instant, so a refresh of the same thread formats none again; ICU reads the time zone once per
// process, so a kept text stays what a new format would write.
class TimestampFormat {
public:
    explicit TimestampFormat(AppLanguage language) : language_(language) {}
    TimestampFormat(const TimestampFormat&) = delete;
    TimestampFormat& operator=(const TimestampFormat&) = delete;
    // Replaces the kept texts instead of adding to them, so the store holds no more than the times
    // one pass used and can't grow with each thread opened. Times the pass took from the old store
    // were copied into texts_, so they survive the replacement.
    ~TimestampFormat()
    {
        Kept& kept = lastKept();
        kept.language = language_;
        kept.texts = std::move(texts_);
    }

    // Looks in this pass's own texts first, then in the kept ones, and formats only when both
    // miss.
    std::string operator()(Date date)
    {
        const double milliseconds = date.timeIntervalSince1970() * 1000.0;
        // The key is the exact bit pattern of the milliseconds, so two instants share a text only
        // when they are the same double; 1.5 seconds becomes 1500.0 and its bits are the key.
        const auto key = std::bit_cast<std::uint64_t>(milliseconds);
        if (const auto made = texts_.find(key); made != texts_.end())
            return made->second;
        Kept& kept = lastKept();
        // The kept language is empty until a first pass has ended, and an empty optional equals no
        // language, so that case falls through to formatting. Without this check a language switch
        // would show times in the previous language.
        if (kept.language == language_)
            if (const auto known = kept.texts.find(key); known != kept.texts.end())
                return texts_.emplace(key, known->second).first->second;
        return texts_.emplace(key, format(date, milliseconds)).first->second;
    }

private:
    // The texts are valid only together with the language they were written in; the two must be
    // replaced together.
    struct Kept {
        std::optional<AppLanguage> language;
        std::unordered_map<std::uint64_t, std::string> texts;
    };
    static Kept& lastKept()
    {
        // One store per thread, so the lookups and the replacement need no lock.
        thread_local Kept kept;
        return kept;
    }

    // Creates the ICU format on the first time that has to be written, so a pass served wholly
    // from the kept texts creates none.
    std::string format(Date date, double milliseconds)
    {
        if (!triedFormat_) {
            // Set before the attempt, so a locale ICU rejects is tried once per pass and not again
            // for each message.
            triedFormat_ = true;
            UErrorCode status = U_ZERO_ERROR;
            const icu::Locale locale = icu::Locale::forLanguageTag(std::string(rawValue(language_)), status);
            if (U_SUCCESS(status) && !locale.isBogus())
                format_.reset(
                    icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
        }
        // Without a usable ICU format each time is written on its own by messageTimestamp: slower,
        // but the thread still gets its times.
        if (!format_)
            return messageTimestamp(date, language_);
        icu::UnicodeString formatted;
        // UDate counts milliseconds since 1970 as a double, which is why the seconds were
        // multiplied by 1000.
        format_->format(static_cast<UDate>(milliseconds), formatted);
        std::string out;
        formatted.toUTF8String(out);
        return out;
    }

    AppLanguage language_;
    bool triedFormat_ = false;
    std::unique_ptr<icu::DateFormat> format_;
    std::unordered_map<std::uint64_t, std::string> texts_; // by the instant's bits
};

// The note under a field: shown while typed text trims to a length out of bounds.
std::optional<std::string> noteWhenOutOfBounds(const std::string& typed, bool withinBounds, std::string_view note)
{
    // An untouched field shows no note even though empty text may be out of bounds; a single typed
    // blank is no longer empty, so the bounds then decide.
    if (typed.empty() || withinBounds)
        return std::nullopt;
    return str(note);
}

// The placeholder names the field for assistive technologies; it shows only while nothing is typed, blanks
// included.
InputField inputField(std::string_view placeholder, std::string_view hint, const std::string& typed, bool enabled)
{
    // The note starts out empty; callers that want one set it afterwards.
    return {str(placeholder), typed.empty(), str(placeholder), str(hint), enabled, std::nullopt};
}

} // namespace

std::string statusTitle(const AppCopy& copy, CustomerSupportTicketStatus status)
{
    switch (status) {
    case CustomerSupportTicketStatus::open:
        return str(copy.supportStatusOpen);
    case CustomerSupportTicketStatus::inProgress:
        return str(copy.supportStatusInProgress);
    case CustomerSupportTicketStatus::waiting:
        return str(copy.supportStatusWaiting);
    case CustomerSupportTicketStatus::resolved:
        return str(copy.supportStatusResolved);
    }
    // Reached only by a value outside the four named ones, which then reads as open.
    return str(copy.supportStatusOpen);
}

std::string messageTimestamp(Date createdAt, AppLanguage language)
{
    return text::abbreviatedDate(createdAt, rawValue(language), true);
}

std::string shownMessageBody(std::string_view body)
{
    return text::cutToUTF16Units(body, maximumShownMessageLength);
}

FeedbackRow feedbackRow(std::string message, bool failed)
{
    return {std::move(message), failed, failed ? "exclamationmark.triangle.fill" : "checkmark.circle.fill",
            failed ? alert : accent};
}

// Compares the message with each listed text in each language and, on a match, returns the same
// field from the given copy. The match is on the whole text, so a message with anything added
// stays as it is. A new store text must be added to the table, or it keeps its old language after
// a switch.
std::string inLanguageOf(const AppCopy& copy, const std::string& message)
{
    // What the store puts in its ticket and thread messages.
    static constexpr std::string_view AppCopy::*storeTexts[] = {
        &AppCopy::supportAccountRequired,   &AppCopy::supportIssue,      &AppCopy::supportTicketOpened,
        &AppCopy::supportLoadIssue,         &AppCopy::supportReplyIssue, &AppCopy::supportReplySent,
        &AppCopy::supportMessageRequirement};
    for (AppLanguage language : allCases<AppLanguage>())
        for (const auto field : storeTexts)
            if (AppCopy::forLanguage(language).*field == message)
                return std::string(copy.*field);
    return message;
}

SubmitLabel ticketSubmitLabel(const AppCopy& copy, const SupportTicketModel& model)
{
    // Sending is checked before the failure mark, so a retry under way shows progress and not the
    // retry title.
    if (model.isSendingTicket())
        return {true, str(copy.supportSending)};
    return {false, str(model.state().feedbackFailed ? copy.retryAction : copy.sendTicket)};
}

SubmitLabel replySubmitLabel(const AppCopy& copy, const SupportTicketModel& model)
{
    if (model.backend().isSupportReplySubmitting())
        return {true, str(copy.supportSending)};
    return {false, str(copy.supportReplyAction)};
}

ComposeSection composeSection(const AppCopy& copy, const SupportTicketModel& model)
{
    const auto& state = model.state();
    // Locks both fields while no account is ready or a ticket is being sent. Being offline doesn't
    // lock them: the text can still be written, and an offline notice is added below.
    const bool blocked = model.isSubmissionBlocked();
    ComposeSection section;
    section.heading = str(copy.sendTicket);
    section.headingSymbol = "message.badge.fill";

    section.subject = inputField(copy.subjectPlaceholder, copy.supportSubjectRequirement, state.subject, !blocked);
    section.subject.note =
        noteWhenOutOfBounds(state.subject, subjectWithinBounds(state.subject), copy.supportSubjectRequirement);
    section.message = inputField(copy.messagePlaceholder, copy.supportMessageRequirement, state.ticketBody, !blocked);
    // Must come before the limit check, whose note replaces this one when the field is full.
    section.message.note =
        noteWhenOutOfBounds(state.ticketBody, messageWithinBounds(state.ticketBody), copy.supportMessageRequirement);
    // The field stops at the limit: once it is full, what was typed or pasted past it is said to be left out.
    if (text::utf16Length(state.ticketBody) >= supportMessageMaximumLength)
        section.message.note = str(copy.supportMessageLimitReached);

    section.sendLabel = ticketSubmitLabel(copy, model);
    section.sendBlock = model.sendBlock();
    if (model.isNetworkUnavailable())
        section.offlineNotice = str(copy.connectionOffline);
    // An empty feedback text counts as no outcome, so no row with a bare symbol appears.
    if (state.feedback && !state.feedback->empty())
        section.result = feedbackRow(inLanguageOf(copy, *state.feedback), state.feedbackFailed);
    return section;
}

AccountSetupNotice accountSetupNotice(const AppCopy& copy, const SupportTicketModel& model)
{
    return {str(copy.supportAccountRequired), "person.crop.circle.badge.exclamationmark", str(copy.setupRetryAction),
            "arrow.clockwise", model.setupRetryBlock()};
}

TicketDetail ticketDetail(const AppCopy& copy, AppLanguage language, const SupportTicketModel& model,
                          const CustomerSupportTicket& ticket)
{
    TicketDetail detail;
    detail.ticketId = ticket.id;
    detail.subject = ticket.subject;
    detail.statusTitle = statusTitle(copy, ticket.status);
    // In the order the ticket holds them, not by date.
    const std::size_t count = ticket.messages.size();
    // Index of the first message shown. With 250 messages it is 50, so 50 to 249 are shown; with
    // 200 or fewer it is 0. Comparing first keeps the unsigned subtraction from wrapping around.
    const std::size_t first = count > maximumShownMessages ? count - maximumShownMessages : 0;
    if (first > 0)
        detail.earlierMessagesNotice = str(copy.supportEarlierMessagesHidden);
    detail.messages.reserve(count - first);
    // One instance for the whole loop, so the messages share a format; its destruction on return
    // keeps the texts for the next call.
    TimestampFormat timestamp(language);
    for (std::size_t i = first; i < count; ++i) {
        const auto& message = ticket.messages[i];
        // Any actor other than support gets the customer's label and colour.
        const bool fromSupport = message.actor == CustomerSupportActor::support;
        detail.messages.push_back({message.id, str(fromSupport ? copy.supportAgentLabel : copy.supportCustomerLabel),
                                   timestamp(message.createdAt), shownMessageBody(message.body),
                                   fromSupport ? paper : mint});
    }
    // Unlike the compose fields, the reply field is also locked while the network is unavailable.
    detail.reply = inputField(copy.supportReplyPlaceholder, copy.supportMessageRequirement, model.state().replyBody,
                              !model.backend().isSupportReplySubmitting() && !model.isNetworkUnavailable());
    detail.replyLabel = replySubmitLabel(copy, model);
    detail.replyBlock = model.replyBlock();
    return detail;
}

TicketsSection ticketsSection(const AppCopy& copy, AppLanguage language, const SupportTicketModel& model)
{
    const auto& backend = model.backend();
    TicketsSection section;
    section.title = str(copy.supportConversationsTitle);
    section.refreshSymbol = "arrow.clockwise";
    section.refreshAccessibleName = str(copy.supportRefreshThreads);
    section.refreshBlock = model.refreshBlock();
    section.loadingText = str(copy.supportLoadingThreads);
    section.emptyText = str(copy.supportNoTickets);

    const auto tickets = backend.supportTickets();
    // Loading wins over tickets already at hand, so during a load the cards and the detail stay
    // empty.
    if (backend.isSupportTicketsLoading())
        section.body = TicketsBody::loading;
    else if (tickets.empty())
        section.body = TicketsBody::empty;
    else
        section.body = TicketsBody::list;

    if (section.body == TicketsBody::list) {
        const auto selected = model.selectedTicket();
        // Records whether the capped loop below reached the selected ticket.
        bool selectedShown = false;
        const auto card = [&](const CustomerSupportTicket& ticket) {
            const bool isSelected = selected && selected->id == ticket.id;
            selectedShown = selectedShown || isSelected;
            section.cards.push_back(
                {ticket.id, ticket.subject, statusTitle(copy, ticket.status), isSelected, isSelected ? mint : paper});
        };
        for (std::size_t i = 0; i < tickets.size() && i < maximumShownTickets; ++i)
            card(tickets[i]);
        // Adds the selected ticket at the end when it lies past the cap: with 300 tickets and the
        // one at index 250 selected, the strip has 201 cards. Otherwise the detail would belong to
        // a ticket with no card.
        if (selected && !selectedShown)
            card(*selected);
        if (selected)
            section.detail = ticketDetail(copy, language, model, *selected);
    }
    // Set whatever the body is, so the outcome also shows during a load or over an empty list.
    if (auto message = backend.supportThreadMessage(); message && !message->empty())
        section.threadFeedback = feedbackRow(inLanguageOf(copy, *message), model.state().threadFeedbackFailed);
    return section;
}

Presentation present(const SupportTicketModel& model)
{
    // Read once and passed down, so the copy and the message times of one presentation agree on
    // the language.
    const AppLanguage language = appLanguage::current();
    const AppCopy& copy = AppCopy::forLanguage(language);
    Presentation presentation;
    if (!model.isAccountReady()) {
        presentation.notice = accountSetupNotice(copy, model);
        return presentation;
    }
    presentation.compose = composeSection(copy, model);
    presentation.tickets = ticketsSection(copy, language, model);
    return presentation;
}

} // namespace korvel::supportticket
