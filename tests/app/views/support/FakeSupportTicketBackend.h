/*
 * Plays the ticket screen's backend with fields the test controls. Each asynchronous call records
 * itself first and then goes through wait(), which appends a new OneShot to that operation's list
 * and suspends on it. Record and answer therefore share an index: the second entry in replies is
 * answered through the second in replyAnswers. The operations change none of the published fields.
 */
#pragma once

#include "app/views/support/SupportTicketBackend.h"
#include "platform/concurrency/OneShot.h"

#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

// The store and the network as plain values. Every operation is recorded and waits until the test answers it;
// the test sets the store's values the operation would publish before it answers.
class FakeSupportTicketBackend : public SupportTicketBackend {
public:
    std::optional<std::string> account = "account-1";
    // Repeats the account id of the field above. A test that changes one has to change the other
    // if they are to agree.
    std::optional<AccountAccessContext> context = AccountAccessContext{"account-1", "device-1", "session-1", "token-1"};
    std::vector<CustomerSupportTicket> tickets;
    std::optional<std::string> ticketMessage;
    std::optional<std::string> threadMessage;
    // This flag and the three after it stay as the test sets them; starting or ending an operation
    // does not move them.
    bool ticketsLoading = false;
    bool ticketSubmitting = false;
    bool replySubmitting = false;
    bool bootstrapping = false;
    KorvelNetworkPathStatus path = KorvelNetworkPathStatus::satisfied;

    std::vector<std::pair<std::string, std::string>> creations;
    int refreshes = 0;
    // Lets a test see whether a given refresh was cancelled. Cancelling does not end the call
    // here, which goes on waiting for its answer.
    std::vector<CancellationToken> refreshTokens;
    std::vector<std::string> opens;
    std::vector<std::pair<std::string, std::string>> replies;
    int bootstraps = 0;
    // One answer per call, in call order.
    std::vector<OneShot<bool>> creationAnswers;
    std::vector<OneShot<bool>> refreshAnswers;
    std::vector<OneShot<bool>> openAnswers;
    std::vector<OneShot<bool>> replyAnswers;
    std::vector<OneShot<bool>> bootstrapAnswers;

    std::optional<std::string> accountId() const override { return account; }
    std::optional<AccountAccessContext> accountAccessContext() const override { return context; }
    std::vector<CustomerSupportTicket> supportTickets() const override { return tickets; }
    std::optional<std::string> supportTicketMessage() const override { return ticketMessage; }
    std::optional<std::string> supportThreadMessage() const override { return threadMessage; }
    bool isSupportTicketsLoading() const override { return ticketsLoading; }
    bool isSupportTicketSubmitting() const override { return ticketSubmitting; }
    bool isSupportReplySubmitting() const override { return replySubmitting; }
    bool isLoading() const override { return bootstrapping; }
    KorvelNetworkPathStatus pathStatus() const override { return path; }

    Task<bool> createSupportTicket(std::string subject, std::string message) override
    {
        creations.emplace_back(std::move(subject), std::move(message));
        co_return co_await wait(creationAnswers);
    }
    Task<bool> refreshSupportTickets(CancellationToken token) override
    {
        ++refreshes;
        refreshTokens.push_back(token);
        co_return co_await wait(refreshAnswers);
    }
    Task<bool> openSupportTicket(std::string id) override
    {
        opens.push_back(std::move(id));
        co_return co_await wait(openAnswers);
    }
    Task<bool> replyToSupportTicket(std::string id, std::string message) override
    {
        replies.emplace_back(std::move(id), std::move(message));
        co_return co_await wait(replyAnswers);
    }
    Task<void> bootstrap() override
    {
        ++bootstraps;
        // The answer's value is dropped, because bootstrapping reports no result.
        co_await wait(bootstrapAnswers);
    }

    // Publishes a change, as the store does after each assignment.
    void publish() { emit changed(); }

private:
    // The reference is used only before the wait begins, so the list may grow freely while calls
    // are pending.
    static Task<bool> wait(std::vector<OneShot<bool>>& answers)
    {
        answers.emplace_back();
        // A later call may make the vector reallocate, so the frame waits on its own copy, which
        // shares its state with the element the test resolves.
        auto answer = answers.back();
        co_return co_await answer.wait();
    }
};

} // namespace korvel::testing
