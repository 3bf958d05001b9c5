#include "app/copy/AppCopy.h"
#include "app/store/AccountCreation.h"
#include "app/store/AccountCredentials.h"
#include "app/store/AccountDeletion.h"
#include "app/store/AccountSwitchRetry.h"
#include "app/store/DiagnosticsReports.h"
#include "app/store/SupportTickets.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/PreferenceList.h"
#include "tests/app/store/StorePartFakes.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <QObject>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel::test {
namespace {

std::string copy(std::string_view AppCopy::*field)
{
    return std::string(AppCopy::current().*field);
}

CustomerSupportTicket ticket(std::string id)
{
    CustomerSupportTicket made;
    made.id = std::move(id);
    made.subject = "Disconnects";
    made.createdAt = Date::fromUnixSeconds(1797650000);
    made.updatedAt = Date::fromUnixSeconds(1797650100);
    return made;
}

// The support part built alone, over a fake account, a fake service and journals in memory.
class SupportTicketsPartTest : public ::testing::Test {
protected:
    SupportTicketsPartTest() { api->answer = ticket("ticket-0001"); }

    ObservableObject board;
    FakeStoreAccount account;
    PartNotices notes{board};
    std::shared_ptr<FakeSupportAPI> api = std::make_shared<FakeSupportAPI>();
    MemoryJournals journals;
    SupportTickets support{board, account, notes.notices, api, journals.storage()};
};

TEST_F(SupportTicketsPartTest, AnAnswerForCredentialsThatChangedMeanwhileIsTakenInNowhere)
{
    struct Command {
        const char* name;
        std::function<Task<bool>()> start;
    };
    const Command commands[] = {
        {"create", [&] { return support.create("Disconnects", "It drops every hour."); }},
        {"list", [&] { return support.refresh(); }},
        {"open", [&] { return support.open("ticket-0001"); }},
        {"reply", [&] { return support.reply("ticket-0001", "Still happening"); }},
    };
    for (bool failing : {false, true}) {
        for (const auto& command : commands) {
            api->calls.clear();
            api->failing = failing;
            api->gate.emplace();
            auto running = command.start();
            ASSERT_EQ(api->calls.size(), 1u) << command.name;
            account.changeCredentials();
            api->gate->resolve(true);
            EXPECT_FALSE(runUntilDone(running)) << command.name << failing;
            EXPECT_TRUE(support.tickets.get().empty()) << command.name << failing;
            EXPECT_FALSE(support.ticketMessage.get()) << command.name << failing;
            EXPECT_FALSE(support.threadMessage.get()) << command.name << failing;
            EXPECT_FALSE(support.isSubmitting.get() || support.isLoading.get() || support.isReplySubmitting.get());
        }
    }
    EXPECT_TRUE(notes.messages.empty());
    EXPECT_EQ(account.statusRefreshes, 0);
}

TEST_F(SupportTicketsPartTest, WritesWaitWhileTheAccountChangesAndLoadsDoNot)
{
    account.changing = true;
    EXPECT_FALSE(support.canSubmit());
    EXPECT_FALSE(runUntilDone(support.create("Disconnects", "It drops every hour.")));
    EXPECT_FALSE(runUntilDone(support.reply("ticket-0001", "Still happening")));
    EXPECT_TRUE(api->calls.empty());
    EXPECT_TRUE(journals.items.empty());
    EXPECT_TRUE(runUntilDone(support.refresh()));
    EXPECT_TRUE(runUntilDone(support.open("ticket-0001")));
    EXPECT_EQ(api->calls, (std::vector<std::string>{"list", "open ticket-0001"}));

    account.changing = false;
    EXPECT_TRUE(support.canSubmit());
    EXPECT_TRUE(runUntilDone(support.reply("ticket-0001", "Still happening")));
}

TEST_F(SupportTicketsPartTest, ACreatedTicketIsListedShownOnTheAccountLineAndRefreshesTheStatus)
{
    api->failing = true;
    EXPECT_FALSE(runUntilDone(support.create("Disconnects", "It drops every hour.")));
    EXPECT_EQ(support.ticketMessage.get(), copy(&AppCopy::supportIssue));
    EXPECT_EQ(journals.items.size(), 1u) << "the unanswered creation keeps its key";
    EXPECT_EQ(account.statusRefreshes, 0);

    api->failing = false;
    EXPECT_TRUE(runUntilDone(support.create("Disconnects", "It drops every hour.")));
    ASSERT_EQ(api->keys.size(), 2u);
    EXPECT_EQ(api->keys[0], api->keys[1]) << "the repeat is the same request";
    EXPECT_TRUE(journals.items.empty());
    ASSERT_EQ(support.tickets.get().size(), 1u);
    EXPECT_EQ(support.tickets.get().front().id, "ticket-0001");
    EXPECT_EQ(support.ticketMessage.get(), copy(&AppCopy::supportTicketOpened));
    EXPECT_EQ(notes.messages,
              (std::vector<std::string>{copy(&AppCopy::supportIssue), copy(&AppCopy::supportTicketOpened)}));
    EXPECT_EQ(account.statusRefreshes, 1);
}

// The report part built alone, over a fake account and a fake service.
TEST(DiagnosticsReportsPartTest, TheOutcomeBelongsToTheSessionThatSentIt)
{
    struct Case {
        const char* name;
        bool session;
        bool failing;
        bool credentialsChange;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"sent", true, false, false, copy(&AppCopy::diagnosticsSent)},
        {"refused", true, true, false, copy(&AppCopy::diagnosticsIssue)},
        {"sent for credentials since replaced", true, false, true, std::nullopt},
        {"refused for credentials since replaced", true, true, true, std::nullopt},
        {"no device session", false, false, false, copy(&AppCopy::diagnosticsFailed)},
    };
    for (const auto& c : cases) {
        ObservableObject board;
        FakeStoreAccount account;
        if (!c.session)
            account.session.reset();
        auto api = std::make_shared<FakeSupportAPI>();
        api->failing = c.failing;
        api->gate.emplace();
        DiagnosticsReports reports(board, account, api);
        auto running = reports.upload("connected", std::nullopt);
        if (c.credentialsChange)
            account.changeCredentials();
        api->gate->resolve(true);
        runUntilDone(running);
        EXPECT_EQ(reports.message.get(), c.shown) << c.name;
        EXPECT_EQ(api->reports.size(), c.session ? 1u : 0u) << c.name;
        if (!api->reports.empty()) {
            EXPECT_EQ(api->reports.front().accountId, "account-1") << c.name;
            EXPECT_EQ(api->reports.front().appVersion, "1.2.0") << c.name;
        }
    }
}

// The deletion part built alone, over a fake account (journal in memory), a fake service, a fake tunnel and the
// refund item in memory.
class AccountDeletionPartTest : public ::testing::Test {
protected:
    using Phase = PersistedAccountDeletionJournal::Phase;

    static AccountDeletionAppStoreRefundAction refundOffer()
    {
        AccountDeletionAppStoreRefundAction action;
        action.provider = "app_store";
        action.action = "request_refund";
        action.url = *platform::URL::parse(AccountDeletionAppStoreRefundAction::reportAProblemURLString);
        action.receiptReferences = {"dip-refund:" + std::string(64, 'c')};
        return action;
    }
    static std::function<void()> serviceAnswers(std::int64_t status, std::string code)
    {
        return [status, code] { throw KorvelAPIError::requestFailed(status, code, "", std::nullopt); };
    }
    // What the clean-up asks of the account: a pass, the replacement and its state, and a second pass.
    static std::vector<std::string> cleanUpSteps()
    {
        return {"remove dedicated account-1", "purge support", "erase local", "replacement", "refresh",
                "remove dedicated account-1", "purge support", "erase local"};
    }
    void deleteAccount() { runUntilDone(deletion.deleteAccount(tunnel)); }
    void retry() { runUntilDone(deletion.retry(tunnel)); }

    ObservableObject board;
    FakeDeletionAccount account;
    std::shared_ptr<FakeDeletionAPI> api = std::make_shared<FakeDeletionAPI>(account);
    MemoryJournals items;
    FakeDeletionTunnel tunnel;
    PartNotices notes{board};
    AccountDeletion deletion{board, account, account.coordinator, notes.notices, api, items.refundActionStorage()};
};

TEST_F(AccountDeletionPartTest, TheJournalStandsBeforeTheRequestAndGoesOnlyOnTheReplacementAccount)
{
    api->answer.appStoreRefundAction = refundOffer();
    deleteAccount();

    EXPECT_EQ(deletion.state.get(), AccountDeletionState::succeeded);
    ASSERT_EQ(api->requestIds.size(), 1u);
    EXPECT_TRUE(api->journaledBeforeRequest.front());
    EXPECT_FALSE(account.journal);
    EXPECT_EQ(account.steps, cleanUpSteps());
    EXPECT_EQ(tunnel.calls, (std::vector<std::string>{"stop", "erase", "end"}));
    EXPECT_FALSE(account.coordinator.activeLease());
    EXPECT_EQ(deletion.refundAction.get(), refundOffer());
    EXPECT_EQ(AccountDeletionRefundActionStore(items.refundActionStorage()).load(), refundOffer());

    runUntilDone(deletion.completeRefundAction());
    EXPECT_FALSE(deletion.refundAction.get());
    EXPECT_FALSE(AccountDeletionRefundActionStore(items.refundActionStorage()).load());
}

// A first attempt cut short before the service confirmed: the journal and the tunnel's claim stay, and the retry
// sends the same request id, taking "not_found" as the deletion the lost answer confirmed.
TEST_F(AccountDeletionPartTest, ARetrySendsTheFirstRequestsIdAndOnlyThenTakesNotFoundAsDeleted)
{
    const struct {
        const char* name;
        std::function<void()> firstAnswer;
    } cases[] = {
        {"service unavailable", serviceAnswers(503, "unavailable")},
        {"not_found to the first request", serviceAnswers(404, "not_found")},
    };
    for (const auto& c : cases) {
        FakeDeletionAccount mac;
        auto service = std::make_shared<FakeDeletionAPI>(mac);
        FakeDeletionTunnel host;
        MemoryJournals keychain;
        AccountDeletion part(board, mac, mac.coordinator, notes.notices, service, keychain.refundActionStorage());
        service->failure = c.firstAnswer;
        runUntilDone(part.deleteAccount(host));
        EXPECT_EQ(part.state.get(), AccountDeletionState::completedNeedsAttention) << c.name;
        ASSERT_TRUE(mac.journal) << c.name;
        EXPECT_EQ(mac.journal->phase, Phase::remoteDeletionPending) << c.name;
        EXPECT_EQ(host.calls, std::vector<std::string>{"stop"}) << c.name;
        EXPECT_TRUE(mac.steps.empty()) << c.name;

        service->failure = serviceAnswers(404, "not_found");
        runUntilDone(part.retry(host));
        EXPECT_EQ(part.state.get(), AccountDeletionState::succeeded) << c.name;
        ASSERT_EQ(service->requestIds.size(), 2u) << c.name;
        EXPECT_EQ(service->requestIds[1], service->requestIds[0]) << c.name;
        EXPECT_FALSE(mac.journal) << c.name;
        EXPECT_EQ(host.calls, (std::vector<std::string>{"stop", "stop", "erase", "end"})) << c.name;
    }
}

TEST_F(AccountDeletionPartTest, ARefusedDeletionSendsNothingWritesNoJournalAndGivesTheTunnelBack)
{
    const struct {
        const char* name;
        std::function<void(FakeDeletionAccount&, FakeDeletionTunnel&)> arrange;
        std::vector<std::string> tunnelCalls;
        bool continuityText;
    } cases[] = {
        {"a support write is out", [](auto& a, auto&) { a.supportWriting = true; }, {}, false},
        {"a sign-in is unsettled", [](auto& a, auto&) { a.switchUnsettled = true; }, {}, true},
        {"no access token", [](auto& a, auto&) { a.context->accountAccessToken.reset(); }, {}, false},
        {"the tunnel did not stop", [](auto&, auto& t) { t.stopFails = true; }, {"stop", "end"}, false},
        {"another operation holds the lease",
         [](auto& a, auto&) { a.coordinator.tryBegin(CommercialOperationKind::accountBootstrap, std::nullopt); },
         {"stop", "end"},
         false},
        {"the journal is refused", [](auto& a, auto&) { a.refuseCommitsFrom = 1; }, {"stop", "end"}, false},
    };
    for (const auto& c : cases) {
        FakeDeletionAccount mac;
        auto service = std::make_shared<FakeDeletionAPI>(mac);
        FakeDeletionTunnel host;
        MemoryJournals keychain;
        AccountDeletion part(board, mac, mac.coordinator, notes.notices, service, keychain.refundActionStorage());
        c.arrange(mac, host);
        runUntilDone(part.deleteAccount(host));
        EXPECT_EQ(part.state.get(), AccountDeletionState::failed) << c.name;
        EXPECT_TRUE(service->requestIds.empty()) << c.name;
        EXPECT_FALSE(mac.journal) << c.name;
        EXPECT_EQ(host.calls, c.tunnelCalls) << c.name;
        EXPECT_EQ(mac.continuityMessage.has_value(), c.continuityText) << c.name;
    }
}

// The service confirmed, then the replacement account could not be made (offline): the journal keeps the
// confirmation, so the retry finishes the clean-up without asking the service again.
TEST_F(AccountDeletionPartTest, AFailedReplacementIsFinishedByTheRetryWithoutASecondRequest)
{
    account.replacementFails = true;
    deleteAccount();
    EXPECT_EQ(deletion.state.get(), AccountDeletionState::completedNeedsAttention);
    ASSERT_TRUE(account.journal);
    EXPECT_EQ(account.journal->phase, Phase::deletedAccountCleanupPending);
    EXPECT_EQ(notes.notices.message.get(), copy(&AppCopy::setupIssue));
    EXPECT_EQ(tunnel.calls, (std::vector<std::string>{"stop", "erase"}));

    account.replacementFails = false;
    account.steps.clear();
    retry();
    EXPECT_EQ(deletion.state.get(), AccountDeletionState::succeeded);
    EXPECT_EQ(api->requestIds.size(), 1u);
    EXPECT_FALSE(account.journal);
    EXPECT_EQ(account.steps.front(), "settle reservation");
    account.steps.erase(account.steps.begin());
    EXPECT_EQ(account.steps, cleanUpSteps());
    EXPECT_EQ(tunnel.calls, (std::vector<std::string>{"stop", "erase", "stop", "erase", "end"}));
}

TEST_F(AccountDeletionPartTest, AtLaunchAJournalAsksForTheRetryAndAnUnreadableRefundItemShowsNone)
{
    items.items[AccountDeletionRefundActionStore::key] = "not an envelope";
    EXPECT_EQ(deletion.restoredRefundAction(std::nullopt), std::nullopt);
    EXPECT_EQ(items.items.count(AccountDeletionRefundActionStore::key), 1u);
    PersistedAccountDeletionJournal journal{
        UUID::random(), 2, Phase::deletedAccountCleanupPending, "account-1", std::nullopt, refundOffer()};
    EXPECT_EQ(deletion.restoredRefundAction(journal), refundOffer());

    deletion.credentialsApplied(false);
    EXPECT_EQ(deletion.state.get(), AccountDeletionState::idle);
    deletion.credentialsApplied(true);
    EXPECT_EQ(deletion.state.get(), AccountDeletionState::completedNeedsAttention);
}

// What each write of the credential bundle changed, in order, from `before` on.
std::vector<std::string> describedBundleWrites(const platform::MemoryKeychain& keychain,
                                               std::optional<PersistedCredentialBundle> before)
{
    using Op = platform::MemoryKeychain::Operation;
    std::vector<std::string> writes;
    for (const auto& call : keychain.calls()) {
        if (call.query.account != PersistedCredentialBundle::storageKey)
            continue;
        std::optional<Bytes> data = call.operation == Op::add                      ? call.data
                                    : call.operation == Op::update && call.changes ? call.changes->data
                                                                                   : std::nullopt;
        if (!data)
            continue;
        const auto bundle = decodeCredentialBundle(stringFromBytes(*data));
        if (!bundle) {
            writes.push_back("undecodable");
            continue;
        }
        // A first write tries an update before its add: one bundle, twice in the log.
        if (bundle == before)
            continue;
        const auto& was = before ? before->snapshot : PersistedCredentialSnapshot{};
        const auto& now = bundle->snapshot;
        const bool hadJournal = before && before->accountSwitchJournal;
        if (bundle->pendingAccountCreation && !(before && before->pendingAccountCreation))
            writes.push_back("record creation");
        else if (now.accountId != was.accountId)
            writes.push_back("account");
        else if (now.deviceId && now.deviceId != was.deviceId)
            writes.push_back("session " + *now.deviceId);
        else if (bundle->accountSwitchJournal && !hadJournal)
            writes.push_back("reserve");
        else if (!bundle->accountSwitchJournal && hadJournal)
            writes.push_back("journal gone");
        else if (now.deviceFingerprint != was.deviceFingerprint)
            writes.push_back("fingerprint");
        else
            writes.push_back("other");
        before = bundle;
    }
    return writes;
}

// The creation part built alone, over real credentials in a credential store in memory, a fake account and a
// fake service.
struct CreationMachine {
    CreationMachine() { lease = *coordinator.tryBegin(CommercialOperationKind::accountBootstrap, std::nullopt); }
    void establish() { runUntilDone(creation.establish(lease)); }
    // Notes the bundle writes from now on.
    void watchWrites()
    {
        before = disk.storedBundle();
        disk.keychain().clearCalls();
    }
    std::vector<std::string> writes() const { return describedBundleWrites(*keychain, before); }

    credtest::FakeCredentialStore disk;
    platform::MemoryKeychain* keychain = &disk.keychain();
    ObservableObject board;
    CommercialOperationCoordinator coordinator;
    AccountCredentials credentials{board, coordinator, disk.defaults(), disk.credentialStore()};
    FakeCreationAccount account{credentials};
    std::shared_ptr<FakeCreationAPI> api = std::make_shared<FakeCreationAPI>(disk);
    AccountCreation creation{credentials, account, coordinator, api, "macos", "Linux"};
    CommercialOperationLease lease;
    std::optional<PersistedCredentialBundle> before;
};

class AccountCreationPartTest : public ::testing::Test {
protected:
    // The interface in Japanese: the creation's binding carries the content language in force.
    AccountCreationPartTest()
    {
        auto japanese = std::make_shared<platform::MemoryDefaults>();
        japanese->set(preferences::appLanguage.key, std::string("ja"));
        platform::UserDefaults::setStandard(japanese);
    }
    ~AccountCreationPartTest() override
    {
        platform::UserDefaults::setStandard(std::make_shared<platform::MemoryDefaults>());
    }
    // One machine at a time: each installs its credential store as the process's.
    CreationMachine& fresh()
    {
        machine.reset();
        machine = std::make_unique<CreationMachine>();
        return *machine;
    }
    std::unique_ptr<CreationMachine> machine = std::make_unique<CreationMachine>();
};

TEST_F(AccountCreationPartTest, EachRequestIsRecordedBeforeItIsSentAndItsAnswerCommitted)
{
    auto& m = *machine;
    m.watchWrites();
    m.establish();

    ASSERT_EQ(m.api->created.size(), 1u);
    const AccountCreationBinding& sent = m.api->created.front();
    EXPECT_TRUE(sent.isValid());
    EXPECT_EQ(sent.locale, "ja");
    EXPECT_EQ(m.api->recordedBeforeRequest, (std::vector<bool>{true, true}));
    EXPECT_EQ(m.writes(),
              (std::vector<std::string>{"record creation", "account", "fingerprint", "reserve", "session device-9"}));
    EXPECT_EQ(m.account.steps, std::vector<std::string>{"adopt " + sent.accountId});
    ASSERT_EQ(m.api->registeredTokens.size(), 1u);
    EXPECT_EQ(m.credentials.sessionToken(), m.api->registeredTokens.front());
    EXPECT_EQ(m.credentials.accountId.get(), sent.accountId);
    EXPECT_FALSE(m.credentials.pendingAccountCreation());
    EXPECT_FALSE(m.credentials.switchJournal());
    EXPECT_EQ(m.disk.storedBundle()->snapshot, m.credentials.snapshot());
}

TEST_F(AccountCreationPartTest, ACreationCutShortIsRepeatedWithItsIdentityAndAFullSessionIsKept)
{
    auto& m = *machine;
    const auto recorded = AccountCreationBinding::make(LocaleCode::en, std::nullopt);
    runUntilDone(m.credentials.recordPendingAccountCreation(recorded));
    m.watchWrites();
    m.establish();
    ASSERT_EQ(m.api->created.size(), 1u);
    EXPECT_EQ(m.api->created.front(), recorded);
    ASSERT_FALSE(m.writes().empty());
    EXPECT_EQ(m.writes().front(), "account") << "no second record of the creation";
    EXPECT_EQ(m.credentials.accountId.get(), recorded.accountId);

    m.watchWrites();
    m.establish();
    EXPECT_EQ(m.api->created.size(), 1u);
    EXPECT_EQ(m.api->registeredTokens.size(), 1u);
    EXPECT_TRUE(m.writes().empty());
}

// Answers for another identity, account or session are refused and nothing of them is kept; a reserved
// session is revoked.
TEST_F(AccountCreationPartTest, AnAnswerForSomethingElseIsRefusedAndItsReservationRevoked)
{
    const std::vector<std::string> reservedThenRevoked = {"record creation", "account", "fingerprint", "reserve",
                                                          "journal gone"};
    const struct {
        const char* name;
        std::function<void(FakeCreationAPI&)> reshape;
        std::vector<std::string> writes;
    } cases[] = {
        {"another account created",
         [](auto& a) { a.reshapeCreation = [](auto& r) { r.accountId += "X"; }; },
         {"record creation"}},
        {"another entitlement",
         [](auto& a) { a.reshapeCreation = [](auto& r) { r.entitlement.accountId = "kvl_other"; }; },
         {"record creation"}},
        {"registered on another account",
         [](auto& a) { a.reshapeRegistration = [](auto& r) { r.accountId = "kvl_other"; }; }, reservedThenRevoked},
        {"another session", [](auto& a) { a.reshapeRegistration = [](auto& r) { r.sessionToken = "ks_other"; }; },
         reservedThenRevoked},
        {"no device id", [](auto& a) { a.reshapeRegistration = [](auto& r) { r.deviceId.clear(); }; },
         reservedThenRevoked},
    };
    for (const auto& c : cases) {
        auto& m = fresh();
        c.reshape(*m.api);
        m.watchWrites();
        EXPECT_THROW(m.establish(), KorvelAPIError) << c.name;
        EXPECT_EQ(m.writes(), c.writes) << c.name;
        EXPECT_FALSE(m.credentials.deviceId.get()) << c.name;
        EXPECT_FALSE(m.credentials.switchJournal()) << c.name;
        EXPECT_FALSE(m.disk.storedBundle()->accountSwitchJournal) << c.name;
    }
}

TEST_F(AccountCreationPartTest, NothingIsAskedWhileASwitchIsUnresolvedOrTheLeaseIsLost)
{
    for (bool switchUnresolved : {true, false}) {
        auto& m = fresh();
        if (switchUnresolved) {
            // A reservation of an earlier run still stands.
            runUntilDone(
                m.credentials.recordPendingAccountCreation(AccountCreationBinding::make(LocaleCode::en, std::nullopt)));
            PersistedAccountSwitchJournal reservation;
            reservation.targetAccountId = m.credentials.pendingAccountCreation()->accountId;
            reservation.targetAccountAccessToken = m.credentials.pendingAccountCreation()->accountAccessToken;
            reservation.pendingDeviceSessionToken = APIClient::createRequestedDeviceSessionToken();
            reservation.deviceFingerprint = "FP";
            reservation.platform = "macos";
            reservation.deviceName = "Linux";
            auto bundle = m.credentials.next(m.credentials.snapshot());
            bundle.accountSwitchJournal = reservation;
            ASSERT_TRUE(runUntilDone(m.credentials.commit(bundle, m.credentials.generation())));
            m.credentials.apply(bundle);
            ASSERT_TRUE(m.credentials.requiresSwitchResolution());
        } else {
            m.coordinator.finish(m.lease);
        }
        m.watchWrites();
        EXPECT_THROW(m.establish(), LocalAccountStateError) << switchUnresolved;
        EXPECT_TRUE(m.writes().empty()) << switchUnresolved;
        EXPECT_TRUE(m.account.steps.empty()) << switchUnresolved;
        EXPECT_TRUE(m.api->created.empty() && m.api->registeredTokens.empty()) << switchUnresolved;
    }
}

// The switch's retry built alone, over a fake account, a tunnel that does nothing and a stand-in for the
// controller that owns the tunnel; time is virtual.
class AccountSwitchRetryPartTest : public ManualClocksTest {
protected:
    AccountSwitchRetryPartTest() { account.retry = &*retry; }

    AccountSwitchTunnelHandle handle() { return AccountSwitchTunnelHandle{tunnel, *owner}; }
    // The seconds since the test began at which each attempt was made.
    std::vector<long> attemptSeconds() const
    {
        std::vector<long> seconds;
        for (const auto& attempt : account.attempts)
            seconds.push_back(
                static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(attempt.at - start).count()));
        return seconds;
    }
    // Lets queued work run (the retry starts its first pause from the loop), then moves virtual time on by
    // `seconds`; each attempt due meanwhile runs at its own deadline.
    void pass(int seconds)
    {
        runEventLoopUntil([] { return true; });
        clocks().advance(std::chrono::seconds(seconds));
        runEventLoopUntil([] { return true; });
    }

    const Duration start = clocks().continuousNow();
    FakeSwitchRetryAccount account;
    FakeSwitchTunnel tunnel;
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();
    std::optional<AccountSwitchRetry> retry{std::in_place, account};
};

TEST_F(AccountSwitchRetryPartTest, AnAttemptFollowsEachPauseAndOneRetryRunsUntilTheFirstThatFinishes)
{
    // Attempts that keep failing: one after each pause, the last after 112 s; failures inside the retry
    // show the switch again but start no second retry.
    retry->schedule(handle());
    const TaskHandle series = retry->accountSwitchRetryTask();
    ASSERT_TRUE(series.isValid());
    retry->schedule(handle());
    EXPECT_EQ(retry->accountSwitchRetryTask(), series);
    pass(111);
    EXPECT_EQ(attemptSeconds(), (std::vector<long>{2, 7, 22, 52}));
    EXPECT_EQ(retry->accountSwitchRetryTask(), series);
    pass(1);
    EXPECT_EQ(attemptSeconds(), (std::vector<long>{2, 7, 22, 52, 112}));
    EXPECT_EQ(account.shown, 2 + 5);
    ASSERT_TRUE(runEventLoopUntil([&] { return !retry->accountSwitchRetryTask().isValid(); }));
    pass(120);
    EXPECT_EQ(account.attempts.size(), 5u);
    for (const auto& attempt : account.attempts) {
        EXPECT_EQ(attempt.tunnel, &tunnel);
        EXPECT_EQ(attempt.owner, owner.get());
    }

    // A later schedule starts a fresh retry, which ends at its first attempt that finishes.
    account.attempts.clear();
    account.answers = {false, true};
    retry->schedule(handle());
    EXPECT_TRUE(retry->accountSwitchRetryTask().isValid());
    EXPECT_FALSE(retry->accountSwitchRetryTask() == series);
    pass(200);
    ASSERT_EQ(account.attempts.size(), 2u);
    EXPECT_FALSE(retry->accountSwitchRetryTask().isValid());
}

TEST_F(AccountSwitchRetryPartTest, NoAttemptIsMadeOnceTheTunnelsOwnerOrThePartIsGoneOrTheRetryWasCancelled)
{
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
    };
    const std::vector<Case> cases{
        {"the controller went away", [this] { owner.reset(); }},
        {"the store went away", [this] { retry.reset(); }},
        {"the retry was cancelled", [this] { retry->accountSwitchRetryTask().cancel(); }},
    };
    for (const auto& c : cases) {
        owner = std::make_unique<QObject>();
        retry.emplace(account);
        account.retry = nullptr;
        account.attempts.clear();
        retry->schedule(handle());
        pass(1);
        c.meanwhile();
        pass(200);
        EXPECT_TRUE(account.attempts.empty()) << c.name;
    }
}

} // namespace
} // namespace korvel::test
