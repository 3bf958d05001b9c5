#pragma once

#include "app/store/DiagnosticsReports.h"
#include "app/store/SupportTickets.h"
#include "platform/concurrency/OneShot.h"
#include "platform/observable/ObservableObject.h"
#include "shared/api/SupportAPI.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::test {

// The account as a part of the store sees it, for a part built without a store: signed in on one device until a
// test changes its credentials or marks it as changing.
class FakeStoreAccount final : public SupportAccount, public DiagnosticsAccount {
public:
    std::optional<AccountAccessContext> context =
        AccountAccessContext{"account-1", std::string("device-1"), std::string("session-1"), std::nullopt};
    AccountStateRefreshBinding binding{1, "account-1", std::nullopt, std::nullopt, "device-1", "session-1"};
    std::optional<DeviceSessionContext> session = DeviceSessionContext{"account-1", "device-1", "session-1"};
    DiagnosticsSnapshot snapshot{"account-1", "device-1", VPNRegion{}, std::nullopt, "", "1.2.0", std::nullopt};
    bool changing = false;
    int statusRefreshes = 0;
    std::vector<std::string> messages;

    // A sign-in, a sign-out or a new session elsewhere.
    void changeCredentials() { ++binding.credentialGeneration; }

    std::optional<AccountAccessContext> accountAccessContext() const override { return context; }
    AccountStateRefreshBinding accountStateRefreshBinding() const override { return binding; }
    bool isAccountChanging() const override { return changing; }
    Task<void> refreshServiceStatus() override
    {
        ++statusRefreshes;
        co_return;
    }
    void showMessage(std::string text) override { messages.push_back(std::move(text)); }
    DiagnosticsSnapshot diagnosticsSnapshot() const override { return snapshot; }
    std::optional<DeviceSessionContext> deviceSessionContext() const override { return session; }
};

// The service's support and report calls: each answers `answer` (or fails while `failing`), after `gate` is
// resolved when one is set. Every call is noted as "create", "list", "open <id>", "reply <id>" or "report".
class FakeSupportAPI final : public SupportTicketAPI, public DiagnosticsUploadAPI {
public:
    std::optional<OneShot<bool>> gate;
    bool failing = false;
    CustomerSupportTicket answer;
    std::vector<std::string> calls;
    std::vector<std::string> keys;
    std::vector<DiagnosticUploadRequest> reports;

    Task<SupportTicketResponse> createSupportTicket(SupportTicketCreationInput input, CancellationToken) override
    {
        calls.push_back("create");
        keys.push_back(input.idempotencyKey);
        co_await held();
        SupportTicketResponse response;
        response.id = answer.id;
        response.subject = answer.subject;
        response.ticket = answer;
        co_return response;
    }
    Task<std::vector<CustomerSupportTicket>> fetchSupportTickets(AccountAccessContext, CancellationToken) override
    {
        calls.push_back("list");
        co_await held();
        co_return std::vector<CustomerSupportTicket>{answer};
    }
    Task<CustomerSupportTicket> fetchSupportTicket(std::string id, AccountAccessContext, CancellationToken) override
    {
        calls.push_back("open " + id);
        co_await held();
        co_return answer;
    }
    Task<CustomerSupportTicket> replyToSupportTicket(std::string id, std::string, AccountAccessContext,
                                                     std::string idempotencyKey, CancellationToken) override
    {
        calls.push_back("reply " + id);
        keys.push_back(std::move(idempotencyKey));
        co_await held();
        co_return answer;
    }
    Task<void> uploadTunnelDiagnostics(DiagnosticUploadRequest request, std::string, std::string,
                                       CancellationToken) override
    {
        calls.push_back("report");
        reports.push_back(std::move(request));
        co_await held();
    }

private:
    Task<void> held()
    {
        if (gate) {
            auto waiting = *gate;
            co_await waiting.wait();
        }
        if (failing)
            throw std::runtime_error("refused");
    }
};

// The keychain items of the support journals, in memory.
struct MemoryJournals {
    std::map<std::string, std::string> items;

    SupportRequestIdempotencyJournalStorage storage()
    {
        return {
            [this](const std::string& key) -> std::optional<std::string> {
                auto found = items.find(key);
                return found == items.end() ? std::nullopt : std::optional<std::string>(found->second);
            },
            [this](const std::string& value, const std::string& key) { items[key] = value; },
            [this](const std::string& key) { items.erase(key); },
        };
    }
};

} // namespace korvel::test
