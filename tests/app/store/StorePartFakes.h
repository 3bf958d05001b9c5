#pragma once

#include "app/store/AccountCreation.h"
#include "app/store/AccountCredentials.h"
#include "app/store/AccountDeletion.h"
#include "app/store/AccountSwitch.h"
#include "app/store/AccountSwitchRetry.h"
#include "app/store/AccountValues.h"
#include "app/store/DiagnosticsReports.h"
#include "app/store/ExitAddresses.h"
#include "app/store/LocalAccountData.h"
#include "app/store/Notices.h"
#include "app/store/RegionCatalogue.h"
#include "app/store/SupportTickets.h"
#include "app/vpn/AccountDeletionTunnel.h"
#include "app/vpn/AccountSwitchTunnel.h"
#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "platform/concurrency/OneShot.h"
#include "platform/observable/ObservableObject.h"
#include "platform/testing/MemoryDefaults.h"
#include "shared/api/AccountCreationAPI.h"
#include "shared/api/AccountCreationResponse.h"
#include "shared/api/AccountDeletionAPI.h"
#include "shared/api/AccountSwitchAPI.h"
#include "shared/api/SupportAPI.h"
#include "shared/credentials/DedicatedIPCredentialStore.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/models/KorvelAPIError.h"
#include "tests/app/store/PartCredentials.h"
#include "tests/testsupport/FakeCredentialStore.h"
#include "tests/testsupport/FakeDedicatedIPCredentialAPI.h"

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

// The service status's refresh a new ticket asks for, counted in `refreshes`.
struct CountedStatusRefresh {
    int refreshes = 0;

    SupportTickets::ServiceStatusRefresh refresh()
    {
        return [this]() -> Task<void> {
            ++refreshes;
            co_return;
        };
    }
};

// What this computer keeps of the account, as the deletion meets it: real, over the part's keychain and
// preferences. Each erase is noted in `steps` as "erase local", by the acceptance it withdraws.
struct PartLocalData {
    PartLocalData(ObservableObject& board, PartCredentials& creds, Notices& notices, std::vector<std::string>& steps)
        : data(board, notices, creds.disk.defaults(), creds.disk.credentialStore())
    {
        erased_ = QObject::connect(&board, &ObservableObject::didChange, &board, [&steps](const QString& name) {
            if (name == QLatin1String("hasAcceptedDataUseDisclosure"))
                steps.emplace_back("erase local");
        });
    }
    ~PartLocalData() { QObject::disconnect(erased_); }
    PartLocalData(const PartLocalData&) = delete;
    PartLocalData& operator=(const PartLocalData&) = delete;

    LocalAccountData data;

private:
    QMetaObject::Connection erased_;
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

// The replacement account's runs as the deletion has them done, over real credentials: the replacement is
// "account-2" on "device-2", committed with the deletion journal as the credentials hold it. Every run is noted in
// `steps`, the clean-up's other steps too where the test hands them the same list.
class FakeReplacement final {
public:
    explicit FakeReplacement(PartCredentials& credentials) : credentials_(credentials) {}

    bool replacementFails = false;
    std::vector<std::string> steps;

    AccountDeletion::Replacement runs()
    {
        return {
            [this](PersistedAccountDeletionJournal journal, CommercialOperationLease lease) {
                return moveTo(std::move(journal), lease);
            },
            [this](CommercialOperationLease lease) { return refresh(lease); },
        };
    }

private:
    Task<std::string> moveTo(PersistedAccountDeletionJournal, CommercialOperationLease)
    {
        steps.push_back("replacement");
        if (replacementFails)
            throw LocalAccountStateError(LocalAccountStateError::Case::credentialStorageFailed);
        auto replacement = signedInSnapshot();
        replacement.accountId = "account-2";
        replacement.appStoreAccountToken = "0b7e4d2c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";
        replacement.accountAccessToken = "access-2";
        replacement.deviceId = "device-2";
        replacement.sessionToken = "session-2";
        auto bundle = credentials_.credentials.next(replacement);
        auto commit = credentials_.credentials.commitNext(bundle);
        co_await commit;
        credentials_.credentials.apply(bundle);
        co_return std::string("account-2");
    }
    Task<void> refresh(CommercialOperationLease)
    {
        steps.push_back("refresh");
        co_return;
    }

    PartCredentials& credentials_;
};

// The service's deletion call: answers `answer`, or throws `failure` when set. Each call's request id is noted,
// with whether the credentials held a journal when it was sent.
class FakeDeletionAPI final : public AccountDeletionAPI {
public:
    explicit FakeDeletionAPI(const AccountCredentials& credentials) : credentials_(credentials) {}

    AccountDeletionResponse answer{true, std::nullopt};
    std::function<void()> failure;
    std::vector<UUID> requestIds;
    std::vector<bool> journaledBeforeRequest;

    Task<AccountDeletionResponse> deleteAccount(AccountAccessContext, UUID requestId, CancellationToken) override
    {
        requestIds.push_back(requestId);
        journaledBeforeRequest.push_back(credentials_.deletionJournal().has_value());
        if (failure)
            failure();
        co_return answer;
    }

private:
    const AccountCredentials& credentials_;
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

// The account's runs as the sign-in and the switch have them done, over real credentials: the restore is done
// already, and the target is adopted as the store adopts it (its committed bundle applied). Each adoption is noted
// in `steps` with the number of bundles written by then.
class FakeSwitchRuns final {
public:
    explicit FakeSwitchRuns(PartCredentials& credentials) : credentials_(credentials) {}

    std::vector<std::string> steps;

    AccountSwitch::AccountRuns runs()
    {
        return {
            []() -> Task<void> { co_return; },
            [this](const PersistedCredentialBundle& bundle, SignedInAccountState state) {
                steps.push_back("adopt " + state.entitlement.accountId + " after write " +
                                std::to_string(credentials_.writtenBundles().size()));
                credentials_.credentials.apply(bundle);
            },
        };
    }

private:
    PartCredentials& credentials_;
};

// The service as a sign-in reaches it: "account-2" with the recovery key "access-2", answering for the account
// and the session asked for unless a test reshapes an answer or makes a call fail (`failing`, by the call's
// name). Each call is noted in `calls` as "restore", "register", "entitlement", "status", "release", "regions",
// "experience" or "revoke", with the switch journal's phase as the credentials held it when the call was sent.
class FakeSwitchAPI final : public AccountSwitchAPI {
public:
    explicit FakeSwitchAPI(const AccountCredentials& credentials) : credentials_(credentials) {}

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
        const auto& journal = credentials_.switchJournal();
        calls.push_back({name, journal ? std::optional(journal->phase) : std::nullopt});
        if (auto failure = failing.find(name); failure != failing.end())
            failure->second();
    }

    const AccountCredentials& credentials_;
};

// The switch as its retry sees it: each attempt is noted with the virtual time it was made at and the tunnel it
// got, and answers the next of `answers` (false once they run out). A failing attempt schedules the retry again,
// as the switch's does, when `retry` is set.
class FakeSwitchAttempts final {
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

    AccountSwitchRetry::Attempts retryAttempts()
    {
        return {[this] { ++shown; }, [this](AccountSwitchTunnelHandle tunnel) { return attempt(tunnel); }};
    }
    Task<bool> attempt(AccountSwitchTunnelHandle tunnel)
    {
        attempts.push_back({Clocks::shared().continuousNow(), &tunnel.tunnel, &tunnel.owner});
        const bool done = attempts.size() <= answers.size() && answers[attempts.size() - 1];
        if (!done && retry)
            retry->schedule(tunnel);
        co_return done;
    }
};

// The keychain items of the support journals, in memory; each removal is noted in `removals` when it is set.
struct MemoryJournals {
    std::map<std::string, std::string> items;
    std::vector<std::string>* removals = nullptr;

    SupportRequestIdempotencyJournalStorage storage()
    {
        return {
            [this](const std::string& key) -> std::optional<std::string> {
                auto found = items.find(key);
                return found == items.end() ? std::nullopt : std::optional<std::string>(found->second);
            },
            [this](const std::string& value, const std::string& key) { items[key] = value; },
            [this](const std::string& key) {
                if (removals)
                    removals->push_back("remove " + key);
                items.erase(key);
            },
        };
    }
    AccountDeletionRefundActionStorage refundActionStorage()
    {
        auto journals = storage();
        return {journals.readValue, journals.writeValue, journals.removeValue};
    }
};

// What a purge of the support journals removes, as MemoryJournals notes it.
inline std::vector<std::string> supportJournalsPurged()
{
    return {"remove " + std::string(SupportRequestIdempotencyJournalStorage::createJournalKey),
            "remove " + std::string(SupportRequestIdempotencyJournalStorage::replyJournalKey)};
}

// The support tickets as the deletion and the switch meet them: real, over the credentials, the account's values
// and a fake service, their journals in memory with the removals noted in `removals`.
struct PartSupport {
    PartSupport(ObservableObject& board, const AccountCredentials& credentials, const AccountValues& account,
                Notices& notices, std::vector<std::string>& removals)
        : tickets(board, credentials, account, statusRefresh.refresh(), notices, api, journals.storage())
    {
        journals.removals = &removals;
    }
    ~PartSupport()
    {
        if (write)
            finishWrite();
    }
    PartSupport(const PartSupport&) = delete;
    PartSupport& operator=(const PartSupport&) = delete;

    // A ticket's creation, out at the service until finishWrite().
    void startWrite()
    {
        api->gate.emplace();
        write.emplace(tickets.create("Disconnects", "It drops every hour."));
    }
    void finishWrite()
    {
        api->gate->resolve(true);
        runUntilDone(*write);
        write.reset();
    }

    CountedStatusRefresh statusRefresh;
    std::shared_ptr<FakeSupportAPI> api = std::make_shared<FakeSupportAPI>();
    MemoryJournals journals;
    SupportTickets tickets;
    std::optional<Task<bool>> write;
};

// A catalogue's follow-ups that do nothing; the tests tell the exits of a new catalogue themselves.
inline RegionCatalogue::FollowUps quietCatalogueFollowUps()
{
    return {[](AccountStateRefreshBinding) -> Task<void> { co_return; }, [] {}};
}

// The exit addresses as the deletion meets them: real, over the credentials and a catalogue of their own (over the
// account's values), without a status service. Each removal of an account's dedicated-IP credentials is noted in
// `removals` (see dedicatedRemoved()).
struct PartExits {
    PartExits(ObservableObject& board, PartCredentials& creds, const AccountValues& account,
              std::vector<std::string>& removals)
        : credentialItems(
              [this](const std::string& key) -> std::optional<std::string> {
                  auto found = items.find(key);
                  return found == items.end() ? std::nullopt : std::optional<std::string>(found->second);
              },
              [this](const std::string& value, const std::string& key) { items[key] = value; },
              [this](const std::string& key) { items.erase(key); },
              [this, &removals](const std::string& prefix) {
                  removals.push_back("remove dedicated " + prefix);
                  std::erase_if(items, [&](const auto& item) { return item.first.starts_with(prefix); });
              }),
          exits(board, creds.credentials, creds.coordinator, catalogue, nullptr, defaults,
                std::make_shared<DedicatedIPCredentialLifecycle>(std::make_shared<FakeDedicatedIPCredentialAPI>(),
                                                                 credentialItems)),
          catalogue(board, creds.credentials, account, quietCatalogueFollowUps(), exits.regionRule(), nullptr)
    {
    }
    PartExits(const PartExits&) = delete;
    PartExits& operator=(const PartExits&) = delete;

    // What removing `account`'s dedicated-IP credentials notes.
    static std::string dedicatedRemoved(const std::string& account)
    {
        return "remove dedicated " + DedicatedIPCredentialStore::accountKeyPrefix(account);
    }

    std::map<std::string, std::string> items;
    DedicatedIPCredentialStore credentialItems;
    std::shared_ptr<platform::MemoryDefaults> defaults = std::make_shared<platform::MemoryDefaults>();
    ExitAddresses exits;
    RegionCatalogue catalogue;
};

} // namespace korvel::test
