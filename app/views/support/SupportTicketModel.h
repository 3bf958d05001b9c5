#pragma once

#include "app/views/support/SupportTicketBackend.h"
#include "platform/concurrency/TaskHandle.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// The screen's own state; it lives as long as the screen's model.
struct SupportTicketState {
    std::string subject;
    std::string ticketBody;
    std::string replyBody;
    std::optional<std::string> selectedTicketId;
    // The outcome of the last ticket sent from this screen.
    std::optional<std::string> feedback;
    bool feedbackFailed = false;
    // Whether the store's thread message reports a failure.
    bool threadFeedbackFailed = false;
    bool submissionInFlight = false;
};

namespace supportticket {

// The store's bounds (normalizedSupportTicketInput), each text on its own, for the notes under the fields.
bool subjectWithinBounds(const std::string& subject);
bool messageWithinBounds(const std::string& message);

bool isNetworkUnavailable(KorvelNetworkPathStatus status);

// Why the compose section's send button is disabled; the first rule that holds, in this order.
enum class SendBlock { none, submissionBlocked, networkUnavailable, invalidInput };
// Why the tickets header's refresh button is disabled.
enum class RefreshBlock { none, noAccount, notAuthenticated, loading, networkUnavailable };
// Why the reply button is disabled.
enum class ReplyBlock { none, replySubmitting, networkUnavailable, invalidReply };
// Why the account setup retry is disabled.
enum class SetupRetryBlock { none, bootstrapRunning, networkUnavailable };

} // namespace supportticket

// The actions of the support ticket screen over its state. The tasks they start hold the model, so each runs to
// its end even when the screen goes away. Main thread.
class SupportTicketModel : public QObject, public std::enable_shared_from_this<SupportTicketModel> {
    Q_OBJECT
public:
    // Remembers the backend's account and tickets as they are now: only later changes run the handlers.
    static std::shared_ptr<SupportTicketModel> make(std::shared_ptr<SupportTicketBackend> backend);

    const SupportTicketState& state() const { return state_; }
    SupportTicketBackend& backend() const { return *backend_; }

    bool isAccountReady() const;
    bool isNetworkUnavailable() const;
    // No account ready, or a ticket is being sent from here or elsewhere.
    bool isSubmissionBlocked() const;
    bool canSubmitTicket() const;
    // The listed ticket with the selected id, else the first listed; none only for an empty list.
    std::optional<CustomerSupportTicket> selectedTicket() const;
    // A ticket is being sent from this screen or by the store.
    bool isSendingTicket() const;

    supportticket::SendBlock sendBlock() const;
    supportticket::RefreshBlock refreshBlock() const;
    supportticket::ReplyBlock replyBlock() const;
    supportticket::SetupRetryBlock setupRetryBlock() const;

    void setSubject(std::string text);
    void setTicketBody(std::string text);
    void setReplyBody(std::string text);

    void submitTicket();
    void sendReply();
    void refreshTickets();
    void selectTicket(const CustomerSupportTicket& ticket);
    void openTicket(const std::string& id);
    void retryAccountSetup();

    // The screen came on screen: loads the tickets until it leaves again.
    void appeared();
    void disappeared();
    // Loads the tickets when the account and the network allow it, then settles the failure mark and the
    // selection.
    static Task<void> loadTickets(std::shared_ptr<SupportTicketModel> self, CancellationToken token = {});
    static Task<void> loadTicketsAfter(std::shared_ptr<SupportTicketModel> self, TaskHandle previous,
                                       CancellationToken token);
    void reconcileSelection(const std::vector<CustomerSupportTicket>& tickets);

    // Called with every change the backend tells of; runs the handlers when the value really changed.
    void backendChanged();

signals:
    void changed();

private:
    explicit SupportTicketModel(std::shared_ptr<SupportTicketBackend> backend);

    static Task<void> performTicketCreation(std::shared_ptr<SupportTicketModel> self, std::string subject,
                                            std::string message);
    static Task<void> performReply(std::shared_ptr<SupportTicketModel> self, CustomerSupportTicket ticket);
    static Task<void> performTicketRefresh(std::shared_ptr<SupportTicketModel> self);
    static Task<void> performTicketOpen(std::shared_ptr<SupportTicketModel> self, std::string id);
    static Task<void> performAccountSetupRetry(std::shared_ptr<SupportTicketModel> self);
    // The outcome handling a load and a refresh share after the store's answer.
    void settleAfterRefresh(bool refreshed);
    void startLoad();
    void notify() { emit changed(); }

    std::shared_ptr<SupportTicketBackend> backend_;
    SupportTicketState state_;
    std::optional<std::string> lastAccountId_;
    std::vector<CustomerSupportTicket> lastTickets_;
    TaskHandle appearanceLoad_;
};

} // namespace korvel
