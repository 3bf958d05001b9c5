#pragma once

#include "app/store/AccountCreation.h"
#include "app/store/AccountCredentials.h"
#include "app/store/AccountDeletion.h"
#include "app/store/AccountSwitch.h"
#include "app/store/AccountSwitchRetry.h"
#include "app/store/DiagnosticsReports.h"
#include "app/store/Notices.h"
#include "app/store/SupportTickets.h"
#include "app/vpn/AccountDeletionTunnel.h"
#include "app/vpn/AccountSwitchTunnel.h"
#include "platform/concurrency/OneShot.h"
#include "platform/observable/ObservableObject.h"
#include "platform/testing/MemoryDefaults.h"
#include "shared/api/AccountCreationAPI.h"
#include "shared/api/AccountCreationResponse.h"
#include "shared/api/AccountDeletionAPI.h"
#include "shared/api/AccountSwitchAPI.h"
#include "shared/api/SupportAPI.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/models/KorvelAPIError.h"
#include "tests/testsupport/FakeCredentialStore.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::test {

// The notices of parts built without a store, over preferences in memory; every text the message line showed is
// kept in `messages`, in order.
class PartNotices {
public:
    explicit PartNotices(ObservableObject& board) : notices(board, defaults)
    {
        shown_ = QObject::connect(&board, &ObservableObject::didChange, &board, [this](const QString& name) {
            if (name == QLatin1String("message") && notices.message.get())
                messages.push_back(*notices.message.get());
        });
    }
    ~PartNotices() { QObject::disconnect(shown_); }
    PartNotices(const PartNotices&) = delete;
    PartNotices& operator=(const PartNotices&) = delete;

    std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
    Notices notices;
    std::vector<std::string> messages;

private:
    QMetaObject::Connection shown_;
};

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

// The account as the deletion sees it: signed in with an access token, its deletion journal in memory (each
// replacement a compare-and-commit), leases from a coordinator of its own. A replacement account is "account-2".
// Every step it is asked for is noted in `steps`.
class FakeDeletionAccount final : public DeletionAccount {
public:
    CommercialOperationCoordinator coordinator;
    std::optional<AccountAccessContext> context =
        AccountAccessContext{"account-1", std::string("device-1"), std::string("session-1"), std::string("access-1")};
    std::optional<PersistedAccountDeletionJournal> journal;
    bool switchUnsettled = false;
    bool supportWriting = false;
    // The journal commit refuses from this commit on (counted from 1).
    int refuseCommitsFrom = 0;
    bool replacementFails = false;
    std::vector<std::string> steps;
    std::optional<std::string> continuityMessage;

    std::optional<AccountAccessContext> accountAccessContext() const override { return context; }
    std::optional<CommercialAccountBinding> currentCommercialBinding() const override
    {
        return CommercialAccountBinding::make(context ? std::optional(context->accountId) : std::nullopt, std::nullopt);
    }
    std::optional<PersistedAccountDeletionJournal> accountDeletionJournal() const override { return journal; }
    Task<bool> replaceAccountDeletionJournal(std::optional<PersistedAccountDeletionJournal> expected,
                                             std::optional<PersistedAccountDeletionJournal> replacement) override
    {
        ++commits_;
        if (journal != expected || (refuseCommitsFrom > 0 && commits_ >= refuseCommitsFrom))
            co_return false;
        journal = std::move(replacement);
        co_return true;
    }
    bool isAccountSwitchUnsettled() const override { return switchUnsettled; }
    Task<void> settleOwnDeviceReservation() override
    {
        steps.push_back("settle reservation");
        co_return;
    }
    bool isSupportWriting() const override { return supportWriting; }
    bool purgeSupportJournals() override
    {
        steps.push_back("purge support");
        return true;
    }
    Task<bool> removeDedicatedIPCredentials(std::string deletedAccountId) override
    {
        steps.push_back("remove dedicated " + deletedAccountId);
        co_return true;
    }
    bool eraseLocalAccountData() override
    {
        steps.push_back("erase local");
        return true;
    }
    Task<std::string> moveToReplacementAccount(PersistedAccountDeletionJournal, CommercialOperationLease) override
    {
        steps.push_back("replacement");
        if (replacementFails)
            throw LocalAccountStateError(LocalAccountStateError::Case::credentialStorageFailed);
        context = AccountAccessContext{"account-2", std::string("device-2"), std::string("session-2"),
                                       std::string("access-2")};
        co_return std::string("account-2");
    }
    Task<void> refreshAccountScopedState(CommercialOperationLease) override
    {
        steps.push_back("refresh");
        co_return;
    }
    void showContinuityMessage(std::string text) override { continuityMessage = std::move(text); }

private:
    int commits_ = 0;
};

// The service's deletion call: answers `answer`, or throws `failure` when set. Each call's request id is noted,
// with whether a journal stood in `account` when it was sent.
class FakeDeletionAPI final : public AccountDeletionAPI {
public:
    explicit FakeDeletionAPI(const FakeDeletionAccount& account) : account_(account) {}

    AccountDeletionResponse answer{true, std::nullopt};
    std::function<void()> failure;
    std::vector<UUID> requestIds;
    std::vector<bool> journaledBeforeRequest;

    Task<AccountDeletionResponse> deleteAccount(AccountAccessContext, UUID requestId, CancellationToken) override
    {
        requestIds.push_back(requestId);
        journaledBeforeRequest.push_back(account_.journal.has_value());
        if (failure)
            failure();
        co_return answer;
    }

private:
    const FakeDeletionAccount& account_;
};

// The tunnel's side of a deletion: notes "stop", "erase" and "end"; the stop fails while `stopFails`.
class FakeDeletionTunnel final : public AccountDeletionTunnel {
public:
    bool stopFails = false;
    std::vector<std::string> calls;

    Task<bool> stopTunnelForAccountLifecycle() override
    {
        calls.push_back("stop");
        co_return !stopFails;
    }
    Task<void> eraseAccountLifecycleTunnelState() override
    {
        calls.push_back("erase");
        co_return;
    }
    void endAccountDeletionTunnelOwnership() override { calls.push_back("end"); }
};

// What the creation asks of the account beyond the credentials, which are real: the created account is committed
// as the store commits it, and a roll back commits the reservation away. Each is noted in `steps`.
class FakeCreationAccount final : public CreationAccount {
public:
    explicit FakeCreationAccount(AccountCredentials& credentials) : credentials_(credentials) {}

    std::vector<std::string> steps;

    Task<void> adoptCreatedAccount(AccountCreationResponse response, CommercialOperationLease lease) override
    {
        steps.push_back("adopt " + response.accountId);
        AccountCreationBinding created{response.accountId, response.appStoreAccountToken, response.accountAccessToken,
                                       std::string(), std::nullopt};
        auto commit = commitCreatedAccount(credentials_, std::move(created), lease);
        co_await commit;
    }
    Task<bool> rollBackPendingAccountSwitch() override
    {
        steps.push_back("roll back");
        auto bundle = credentials_.next(credentials_.snapshot());
        auto commit = credentials_.commitNext(bundle);
        co_await commit;
        credentials_.apply(bundle);
        co_return true;
    }

private:
    AccountCredentials& credentials_;
};

// The service's creation and registration: answers for the identity and the session asked for, unless a test
// changes the answer (`reshapeCreation`, `reshapeRegistration`). Each call notes whether the credential store held
// what it asks for when it was sent.
class FakeCreationAPI final : public AccountCreationAPI {
public:
    explicit FakeCreationAPI(const credtest::FakeCredentialStore& disk) : disk_(disk) {}

    std::function<void(AccountCreationResponse&)> reshapeCreation;
    std::function<void(DeviceRegistrationResponse&)> reshapeRegistration;
    std::vector<AccountCreationBinding> created;
    std::vector<std::string> registeredTokens;
    std::vector<bool> recordedBeforeRequest;

    Task<AccountCreationResponse> createAnonymousAccount(AccountCreationBinding binding, CancellationToken) override
    {
        created.push_back(binding);
        const auto stored = disk_.storedBundle();
        recordedBeforeRequest.push_back(stored && stored->pendingAccountCreation == binding);
        AccountCreationResponse response;
        response.accountId = binding.accountId;
        response.appStoreAccountToken = binding.appStoreAccountToken;
        response.accountAccessToken = binding.accountAccessToken;
        response.entitlement.accountId = binding.accountId;
        if (reshapeCreation)
            reshapeCreation(response);
        co_return response;
    }
    Task<DeviceRegistrationResponse> registerDevice(std::string accountId, std::optional<std::string>, std::string,
                                                    std::string, std::string,
                                                    std::optional<std::string> requestedSessionToken,
                                                    CancellationToken) override
    {
        registeredTokens.push_back(requestedSessionToken.value_or(""));
        const auto stored = disk_.storedBundle();
        recordedBeforeRequest.push_back(stored && stored->accountSwitchJournal &&
                                        stored->accountSwitchJournal->pendingDeviceSessionToken ==
                                            requestedSessionToken);
        DeviceRegistrationResponse response{"device-9", accountId, "session-id-9", requestedSessionToken.value_or("")};
        if (reshapeRegistration)
            reshapeRegistration(response);
        co_return response;
    }

private:
    const credtest::FakeCredentialStore& disk_;
};

// The tunnel's side of a switch: notes "quiesce", "prepare", "reset" and "end"; the reset fails while
// `resetFails`. The retry only hands it on.
class FakeSwitchTunnel final : public AccountSwitchTunnel {
public:
    bool resetFails = false;
    std::vector<std::string> calls;

    Task<bool> quiesceTunnelActivity() override
    {
        calls.push_back("quiesce");
        co_return true;
    }
    Task<AccountSwitchTunnelCleanup> prepareAccountSwitchTunnels() override
    {
        calls.push_back("prepare");
        co_return AccountSwitchTunnelCleanup::empty();
    }
    Task<bool> resetLocalTunnelState(AccountSwitchTunnelCleanup) override
    {
        calls.push_back("reset");
        co_return !resetFails;
    }
    void endAccountSwitchTunnelOwnership() override { calls.push_back("end"); }
};

// The account as the sign-in sees it: signed in to "account-1" on this device, its credential bundle in memory
// (each commit checked against the generation, and refused when its number, counted from 1, is in
// `refusedCommits`), leases from a coordinator of its own. Each commit is noted in `commits`, what it was asked
// besides in `steps`.
class FakeSwitchAccount final : public SwitchAccount {
public:
    CommercialOperationCoordinator coordinator;
    PersistedCredentialSnapshot snapshot = [] {
        PersistedCredentialSnapshot made;
        made.accountId = "account-1";
        made.accountAccessToken = "access-1";
        made.deviceId = "device-1";
        made.sessionToken = "session-1";
        made.deviceFingerprint = "fingerprint-1";
        made.recoveryKitState = RecoveryKitPersistenceState::confirmed;
        return made;
    }();
    std::uint64_t generation = 4;
    std::optional<PersistedAccountSwitchJournal> journal;
    std::optional<PersistedAccountDeletionJournal> deletionJournal;
    bool supportWriting = false;
    std::vector<int> refusedCommits;
    std::vector<PersistedCredentialBundle> commits;
    std::vector<std::string> steps;

    Task<void> awaitRestoredCredentials() override { co_return; }
    PersistedCredentialSnapshot currentCredentialSnapshot() const override { return snapshot; }
    std::uint64_t credentialGeneration() const override { return generation; }
    const std::optional<PersistedAccountSwitchJournal>& accountSwitchJournal() const override { return journal; }
    bool accountSwitchTunnelResetRequired() const override { return snapshot.tunnelResetRequired; }
    std::optional<PersistedAccountDeletionJournal> accountDeletionJournal() const override { return deletionJournal; }
    std::optional<std::string> currentAccountId() const override { return snapshot.accountId; }
    Task<bool> commitCredentialBundle(PersistedCredentialBundle bundle, std::uint64_t expected) override
    {
        ++attempts_;
        if (expected != generation || bundle.generation != expected + 1 ||
            std::find(refusedCommits.begin(), refusedCommits.end(), attempts_) != refusedCommits.end())
            co_return false;
        generation = bundle.generation;
        commits.push_back(std::move(bundle));
        co_return true;
    }
    void applyPersistedCredentialBundle(const PersistedCredentialBundle& bundle) override
    {
        generation = bundle.generation;
        snapshot = bundle.snapshot;
        journal = bundle.accountSwitchJournal;
        deletionJournal = bundle.accountDeletionJournal;
    }
    void adoptSignedInAccount(const PersistedCredentialBundle& bundle, SignedInAccountState state) override
    {
        steps.push_back("adopt " + state.entitlement.accountId + " after commit " + std::to_string(commits.size()));
        applyPersistedCredentialBundle(bundle);
    }
    void forgetSetAsideCredentials() override { steps.emplace_back("forget set-aside"); }
    std::optional<CommercialAccountBinding> currentCommercialBinding() const override
    {
        return CommercialAccountBinding::make(snapshot.accountId, std::nullopt);
    }
    bool isSupportWriting() const override { return supportWriting; }
    bool purgeSupportJournals() override
    {
        steps.push_back("purge support");
        return true;
    }

private:
    int attempts_ = 0;
};

// The service as a sign-in reaches it: "account-2" with the recovery key "access-2", answering for the account
// and the session asked for unless a test reshapes an answer or makes a call fail (`failing`, by the call's
// name). Each call is noted in `calls` as "restore", "register", "entitlement", "status", "release", "regions",
// "experience" or "revoke", with the switch journal's phase as it stood in `account` when the call was sent.
class FakeSwitchAPI final : public AccountSwitchAPI {
public:
    explicit FakeSwitchAPI(const FakeSwitchAccount& account) : account_(account) {}

    struct Call {
        std::string name;
        std::optional<PersistedAccountSwitchJournal::Phase> journalPhase;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    std::map<std::string, std::function<void()>> failing;
    std::function<void(AccountRestoreResponse&)> reshapeRestore;
    std::function<void(DeviceRegistrationResponse&)> reshapeRegistration;
    std::function<void(Entitlement&)> reshapeEntitlement;
    std::vector<std::string> registeredTokens;
    std::vector<std::string> revokedTokens;

    Task<AccountRestoreResponse> restoreAccount(AccountRestoreInput input, CancellationToken) override
    {
        note("restore");
        AccountRestoreResponse response{input.supportCode, "8f0c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f", input.recoveryKey};
        if (reshapeRestore)
            reshapeRestore(response);
        co_return response;
    }
    Task<DeviceRegistrationResponse> registerDevice(std::string accountId, std::optional<std::string>, std::string,
                                                    std::string, std::string, std::optional<std::string> requested,
                                                    CancellationToken) override
    {
        registeredTokens.push_back(requested.value_or(""));
        note("register");
        DeviceRegistrationResponse response{"device-2", accountId, "session-id-2", requested.value_or("")};
        if (reshapeRegistration)
            reshapeRegistration(response);
        co_return response;
    }
    Task<void> revokeDeviceSession(std::string, std::string, std::string, std::string, std::string,
                                   std::string sessionToken, CancellationToken) override
    {
        revokedTokens.push_back(std::move(sessionToken));
        note("revoke");
        co_return;
    }
    Task<Entitlement> fetchEntitlement(std::string accountId, std::string, std::string, CancellationToken) override
    {
        note("entitlement");
        Entitlement entitlement;
        entitlement.accountId = std::move(accountId);
        if (reshapeEntitlement)
            reshapeEntitlement(entitlement);
        co_return entitlement;
    }
    Task<AccountServiceStatus> fetchServiceStatus(std::string accountId, std::optional<std::string>,
                                                  std::optional<std::string>, std::optional<std::string>,
                                                  CancellationToken) override
    {
        note("status");
        AccountServiceStatus status;
        status.accountId = std::move(accountId);
        co_return status;
    }
    Task<std::optional<ClientRelease>> fetchClientRelease(std::string, std::optional<std::string>,
                                                          CancellationToken) override
    {
        note("release");
        co_return std::nullopt;
    }
    Task<std::vector<VPNRegion>> fetchRegions(std::optional<AccountAccessContext>, std::optional<std::string>,
                                              CancellationToken) override
    {
        note("regions");
        co_return std::vector<VPNRegion>{};
    }
    Task<CustomerExperience> fetchClientExperience(LocaleCode, std::string, CancellationToken) override
    {
        note("experience");
        co_return CustomerExperience{};
    }

private:
    void note(std::string name)
    {
        calls.push_back({name, account_.journal ? std::optional(account_.journal->phase) : std::nullopt});
        if (auto failure = failing.find(name); failure != failing.end())
            failure->second();
    }

    const FakeSwitchAccount& account_;
};

// The account as the switch's retry sees it: each attempt is noted with the virtual time it was made at and the
// tunnel it got, and answers the next of `answers` (false once they run out). A failing attempt schedules the
// retry again, as the store's does, when `retry` is set.
class FakeSwitchRetryAccount final : public SwitchRetryAccount {
public:
    struct Attempt {
        Duration at;
        AccountSwitchTunnel* tunnel;
        QObject* owner;
    };
    std::vector<bool> answers;
    std::vector<Attempt> attempts;
    int shown = 0;
    AccountSwitchRetry* retry = nullptr;

    void showAccountSwitchFinishing() override { ++shown; }
    Task<bool> finishPendingAccountSwitch(AccountSwitchTunnelHandle tunnel) override
    {
        attempts.push_back({Clocks::shared().continuousNow(), &tunnel.tunnel, &tunnel.owner});
        const bool done = attempts.size() <= answers.size() && answers[attempts.size() - 1];
        if (!done && retry)
            retry->schedule(tunnel);
        co_return done;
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
    AccountDeletionRefundActionStorage refundActionStorage()
    {
        auto journals = storage();
        return {journals.readValue, journals.writeValue, journals.removeValue};
    }
};

} // namespace korvel::test
