/*
 * Tests five parts of the account store one at a time: support tickets, diagnostics reports,
 * account deletion, account creation and the retry of an account switch. Each part is built over
 * fakes that log what reaches them, and the first four also work on real credentials whose storage
 * is in memory. A test arranges a state, runs the part's coroutines to their end with runUntilDone
 * (the retry runs on virtual time), then compares the logs, the stored credential bundle and the
 * published values with what is expected. DeletionMachine and CreationMachine hold a part together
 * with its collaborators, and a test that needs several of them must destroy one before it builds
 * the next.
 */
#include "app/copy/AppCopy.h"
#include "app/store/AccountCreation.h"
#include "app/store/AccountCredentials.h"
#include "app/store/AccountDeletion.h"
#include "app/store/AccountSwitchRetry.h"
#include "app/store/ClientVersion.h"
#include "app/store/DiagnosticsReports.h"
#include "app/store/SupportTickets.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/CredentialItemList.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/PreferenceList.h"
#include "tests/app/store/PartCredentials.h"
#include "tests/app/store/StorePartFakes.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <QObject>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel::test {
namespace store_parts_tests {
namespace {

// The text is looked up at the time of the call, so an expectation follows the copy in force and
// the wording is not repeated in the tests. The view is copied into a string so that it can stand
// in a vector or be compared with an optional message.
std::string copy(std::string_view AppCopy::*field)
{
    return std::string(AppCopy::current().*field);
}

// The times are fixed rather than taken from a clock, with the update 100 seconds after the
// creation, so two tickets made with the same ID hold the same values.
CustomerSupportTicket ticket(std::string id)
{
    CustomerSupportTicket made;
    made.id = std::move(id);
    made.subject = "Disconnects";
    made.createdAt = Date::fromUnixSeconds(1797650000);
    made.updatedAt = Date::fromUnixSeconds(1797650100);
    return made;
}

// The support part built alone, over real credentials, the account's values, a fake service and journals in memory.
class SupportTicketsPartTest : public ::testing::Test {
protected:
    SupportTicketsPartTest() { api->answer = ticket("ticket-0001"); }

    // Members are built in the order they are declared and destroyed in reverse. The support part
    // takes references to the board, the credentials, the account values and the notices, so it is
    // declared last: it is built when they exist and goes before them.
    ObservableObject board;
    PartCredentials creds;
    AccountValues account{board, creds.credentials};
    CountedStatusRefresh status;
    PartNotices notes{board};
    std::shared_ptr<FakeSupportAPI> api = std::make_shared<FakeSupportAPI>();
    MemoryJournals journals;
    SupportTickets support{board, creds.credentials, account, status.refresh(), notes.notices, api, journals.storage()};
};

// Runs four commands twice, once with a service that answers and once with one that fails, and
// replaces the credentials while each request is out. Neither a late success nor a late failure
// may show up in the list, the messages or the busy flags.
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
            // A new gate for each run, as the one before it has already been resolved. It holds
            // the answer back, which leaves room to change the credentials between the request and
            // its answer.
            api->gate.emplace();
            auto running = command.start();
            // The command runs as far as its request as soon as it is called, so one call is
            // logged before the gate opens. Without this check a command that sent nothing would
            // pass the expectations below for the wrong reason.
            ASSERT_EQ(api->calls.size(), 1u) << command.name;
            creds.changeCredentials();
            api->gate->resolve(true);
            EXPECT_FALSE(runUntilDone(running)) << command.name << failing;
            EXPECT_TRUE(support.tickets.get().empty()) << command.name << failing;
            EXPECT_FALSE(support.ticketMessage.get()) << command.name << failing;
            EXPECT_FALSE(support.threadMessage.get()) << command.name << failing;
            EXPECT_FALSE(support.isSubmitting.get() || support.isLoading.get() || support.isReplySubmitting.get());
        }
    }
    // Checked once for all eight runs (two outcomes times four commands), since the notices and
    // the refresh count are not cleared between them.
    EXPECT_TRUE(notes.messages.empty());
    EXPECT_EQ(status.refreshes, 0);
}

// Replies and creations are held back in six states and allowed in three, while opening a ticket
// works in all nine. A refused write must leave no trace: no request, no journal and no message.
TEST_F(SupportTicketsPartTest, WritesWaitWhileTheAccountChangesAndLoadsDoNot)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // True where writes have to wait. A deletion that needs its retry, has failed or is over
        // counts as settled when no journal stands, so those three cases let the reply through.
        bool changing;
    };
    using D = AccountDeletionState;
    // Credentials of this account whose bundle holds what `edit` puts in it (nothing is written).
    const auto bundleHolding = [&](const std::function<void(PersistedCredentialBundle&)>& edit) {
        // Both journals are cleared before the edit, so a case holds just what it puts in and
        // nothing from the case before it. The snapshot starts again from the signed-in one for
        // the same reason, which also drops an owed tunnel reset.
        auto bundle = creds.credentials.next(signedInSnapshot());
        bundle.accountDeletionJournal.reset();
        bundle.accountSwitchJournal.reset();
        edit(bundle);
        creds.credentials.apply(bundle);
    };
    const Case cases[] = {
        {"a sign-in runs", [&] { account.showRestoreInFlight(true); }, true},
        {"a deletion's journal stands",
         [&] {
             bundleHolding([](PersistedCredentialBundle& b) {
                 b.accountDeletionJournal = PersistedAccountDeletionJournal{UUID::random(), 1, {}, "account-1"};
             });
         },
         true},
        {"a switch's journal stands",
         [&] {
             bundleHolding([](PersistedCredentialBundle& b) {
                 b.accountSwitchJournal = PersistedAccountSwitchJournal{{}, "acct-other"};
             });
         },
         true},
        {"a tunnel reset is owed",
         [&] { bundleHolding([](PersistedCredentialBundle& b) { b.snapshot.tunnelResetRequired = true; }); }, true},
        {"the deletion's request is out", [&] { account.showDeletionState(D::deleting); }, true},
        {"the deletion cleans up", [&] { account.showDeletionState(D::cleaning); }, true},
        {"a deletion needs its retry", [&] { account.showDeletionState(D::completedNeedsAttention); }, false},
        {"a deletion failed", [&] { account.showDeletionState(D::failed); }, false},
        {"a deletion is over", [&] { account.showDeletionState(D::succeeded); }, false},
    };
    for (const auto& c : cases) {
        c.arrange();
        api->calls.clear();
        EXPECT_EQ(support.canSubmit(), !c.changing) << c.name;
        EXPECT_EQ(runUntilDone(support.reply("ticket-0001", "Still happening")), !c.changing) << c.name;
        EXPECT_TRUE(runUntilDone(support.open("ticket-0001"))) << c.name;
        // The log is compared whole and in order. While the account changes, the refused reply
        // leaves no entry and the log holds the opening alone; otherwise the reply comes first and
        // the opening second.
        const std::vector<std::string> asked = c.changing
                                                   ? std::vector<std::string>{"open ticket-0001"}
                                                   : std::vector<std::string>{"reply ticket-0001", "open ticket-0001"};
        // Creation is tried just in the blocked cases. Where writes are allowed it would succeed,
        // adding a "create" call and a notice that the two comparisons below do not expect.
        if (c.changing) {
            EXPECT_FALSE(runUntilDone(support.create("Disconnects", "It drops every hour."))) << c.name;
            EXPECT_TRUE(journals.items.empty()) << c.name;
            EXPECT_FALSE(support.ticketMessage.get()) << c.name;
        }
        EXPECT_EQ(api->calls, asked) << c.name;
        EXPECT_TRUE(notes.messages.empty()) << c.name;
        // The sign-in flag and the deletion state live in the account values, the journals and the
        // owed reset in the credentials, so both have to be put back. The empty edit applies a
        // signed-in bundle without journals.
        account.showRestoreInFlight(false);
        account.showDeletionState(D::idle);
        bundleHolding([](PersistedCredentialBundle&) {});
    }

    // The same state seen from the other two commands: the list refresh goes through during a
    // sign-in, and the creation refused a moment ago succeeds once the sign-in is over.
    account.showRestoreInFlight(true);
    EXPECT_FALSE(runUntilDone(support.create("Disconnects", "It drops every hour.")));
    EXPECT_TRUE(journals.items.empty());
    EXPECT_TRUE(runUntilDone(support.refresh()));
    account.showRestoreInFlight(false);
    EXPECT_TRUE(support.canSubmit());
    EXPECT_TRUE(runUntilDone(support.create("Disconnects", "It drops every hour.")));
}

// A creation that gets no answer is repeated with the same subject and text. The journal written
// by the first attempt carries its key over to the second, so the service can tell that both are
// one request.
TEST_F(SupportTicketsPartTest, ACreatedTicketIsListedShownOnTheAccountLineAndRefreshesTheStatus)
{
    // The failing attempt leaves its journal in place and shows the issue text, but does not ask
    // for a status refresh; that happens once, after the success.
    api->failing = true;
    EXPECT_FALSE(runUntilDone(support.create("Disconnects", "It drops every hour.")));
    EXPECT_EQ(support.ticketMessage.get(), copy(&AppCopy::supportIssue));
    EXPECT_EQ(journals.items.size(), 1u) << "the unanswered creation keeps its key";
    EXPECT_EQ(status.refreshes, 0);

    api->failing = false;
    EXPECT_TRUE(runUntilDone(support.create("Disconnects", "It drops every hour.")));
    ASSERT_EQ(api->keys.size(), 2u);
    EXPECT_EQ(api->keys[0], api->keys[1]) << "the repeat is the same request";
    EXPECT_TRUE(journals.items.empty());
    ASSERT_EQ(support.tickets.get().size(), 1u);
    EXPECT_EQ(support.tickets.get().front().id, "ticket-0001");
    EXPECT_EQ(support.ticketMessage.get(), copy(&AppCopy::supportTicketOpened));
    // Both texts are expected, in this order, because the notices keep a log, while ticketMessage
    // holds just the latest one.
    EXPECT_EQ(notes.messages,
              (std::vector<std::string>{copy(&AppCopy::supportIssue), copy(&AppCopy::supportTicketOpened)}));
    EXPECT_EQ(status.refreshes, 1);
}

// Credentials of this account as `snapshot` holds them, applied without a commit.
void applyUncommitted(PartCredentials& creds, const PersistedCredentialSnapshot& snapshot)
{
    creds.credentials.apply(creds.credentials.next(snapshot));
}

TEST_F(SupportTicketsPartTest, ATicketIsSentOnlyForAnAuthenticatedAccount)
{
    struct Case {
        const char* name;
        std::optional<std::string> accountId;
        std::optional<std::string> deviceId;
        std::optional<std::string> sessionToken;
        std::optional<std::string> accessToken;
        bool passes;
    };
    // The table varies one credential at a time. Without an account ID nothing passes, even with a
    // device, a session and an access token at hand. With an account, a device ID alone is not
    // enough, while an access token passes with neither a device ID nor a session.
    const Case cases[] = {
        {"no account", std::nullopt, "dev", "sess", "token", false},
        {"device ID only", "acct-x", "dev", std::nullopt, std::nullopt, false},
        {"empty access token, empty session", "acct-x", "dev", "", "", false},
        {"empty access token but a device session", "acct-x", "dev", "sess", "", true},
        {"access token alone", "acct-x", std::nullopt, std::nullopt, "token", true},
    };
    for (const auto& c : cases) {
        PersistedCredentialSnapshot snapshot;
        snapshot.accountId = c.accountId;
        snapshot.deviceId = c.deviceId;
        snapshot.sessionToken = c.sessionToken;
        snapshot.accountAccessToken = c.accessToken;
        applyUncommitted(creds, snapshot);
        // The credentials, the calls and the notices are reset for each row, so a row that passes
        // must log exactly one "create" and a refused one must leave the log empty and show one
        // notice.
        api->calls.clear();
        notes.messages.clear();
        EXPECT_EQ(runUntilDone(support.create("Disconnects", "It drops every hour.")), c.passes) << c.name;
        EXPECT_EQ(api->calls, c.passes ? std::vector<std::string>{"create"} : std::vector<std::string>{}) << c.name;
        if (!c.passes) {
            EXPECT_EQ(support.ticketMessage.get(), copy(&AppCopy::supportAccountRequired)) << c.name;
            EXPECT_EQ(notes.messages, std::vector<std::string>{copy(&AppCopy::supportAccountRequired)}) << c.name;
        }
    }
}

TEST_F(SupportTicketsPartTest, WithoutAnAuthenticatedAccountOpeningKeepsTheListAndAListRefreshEmptiesIt)
{
    // The ticket is put in the list directly, without a request. That gives the two commands
    // something to keep or remove, and leaves the call log empty for the last expectation.
    support.merge(ticket("kept"));
    auto snapshot = signedInSnapshot();
    // Just the two tokens are taken out and the rest of the snapshot stays, so the refusals below
    // come from the missing authentication.
    snapshot.sessionToken.reset();
    snapshot.accountAccessToken.reset();
    applyUncommitted(creds, snapshot);

    EXPECT_FALSE(runUntilDone(support.open("ticket-0001")));
    EXPECT_EQ(support.threadMessage.get(), copy(&AppCopy::supportAccountRequired));
    EXPECT_EQ(support.tickets.get().size(), 1u) << "opening leaves the list";
    EXPECT_FALSE(runUntilDone(support.refresh()));
    EXPECT_EQ(support.threadMessage.get(), copy(&AppCopy::supportAccountRequired));
    EXPECT_TRUE(support.tickets.get().empty()) << "the list refresh empties it";
    EXPECT_FALSE(support.isLoading.get());
    EXPECT_TRUE(api->calls.empty());
}

// The report part built alone, over real credentials, the account's values, a catalogue and a fake service.
TEST(DiagnosticsReportsPartTest, TheOutcomeBelongsToTheSessionThatSentIt)
{
    // The message expected after each run, where nullopt means that none may be shown. The three
    // texts differ: sent, refused by the service, and not sent at all for want of a device
    // session.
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
        // The credentials and the parts over them are built anew for each row, so neither a
        // message nor a credential change reaches the next row.
        PartCredentials creds(c.session ? signedInSnapshot() : withoutDeviceSession(signedInSnapshot()));
        AccountValues account(board, creds.credentials);
        std::vector<std::string> removals;
        PartExits exits(board, creds, account, removals);
        auto api = std::make_shared<FakeSupportAPI>();
        api->failing = c.failing;
        api->gate.emplace();
        DiagnosticsReports reports(board, creds.credentials, account, exits.catalogue, api);
        // The upload runs up to the gate and waits there. The credentials are changed before the
        // gate opens, so the answer arrives for a session that is no longer in force.
        auto running = reports.upload("connected", std::nullopt);
        if (c.credentialsChange)
            creds.changeCredentials();
        api->gate->resolve(true);
        runUntilDone(running);
        EXPECT_EQ(reports.message.get(), c.shown) << c.name;
        // A report is counted when it is sent, whatever becomes of its answer: rows with a session
        // expect one even if it is refused or its session replaced. Without a session the service
        // is not asked.
        EXPECT_EQ(api->reports.size(), c.session ? 1u : 0u) << c.name;
        if (!api->reports.empty()) {
            EXPECT_EQ(api->reports.front().accountId, "account-1") << c.name;
            EXPECT_EQ(api->reports.front().appVersion, currentClientVersion().value_or("unknown")) << c.name;
        }
    }
}

// The deletion part built alone, over real credentials signed in to "account-1" with its access token (the journal
// in their bundle), real support tickets and switch (over fakes of their own), a fake account, a fake service, a
// fake tunnel and the refund item in memory.
struct DeletionMachine {
    // Counting starts once the members are built, with the signed-in credentials already in place.
    // The first bundle a deletion writes is therefore write 1 for refuseBundleWrites and index 0
    // of writtenBundles().
    DeletionMachine() { creds.watchWrites(); }
    void deleteAccount() { runUntilDone(deletion.deleteAccount(tunnel)); }
    void retry() { runUntilDone(deletion.retry(tunnel)); }
    // Reads the journal from the applied credentials, not from storage. Tests pair it with
    // storedMatchesApplied() to learn that the stored bundle says the same.
    const std::optional<PersistedAccountDeletionJournal>& journal() const
    {
        return creds.credentials.deletionJournal();
    }
    // Stores a registration of this device on `target` as the switch journal (with the deletion journal as it is).
    void commitReservation(std::string target)
    {
        PersistedAccountSwitchJournal reservation;
        reservation.phase = PersistedAccountSwitchJournal::Phase::registeringTargetDevice;
        reservation.targetAccountId = std::move(target);
        reservation.targetAccountAccessToken = "access-of-the-target";
        reservation.pendingDeviceSessionToken = "ks_reserved0session0of0this0device0000";
        reservation.deviceFingerprint = "fingerprint-1";
        reservation.platform = "macos";
        reservation.deviceName = "Linux";
        // The bundle is committed first and applied only if the commit went through, so storage
        // and the credentials in memory agree. A refused commit throws, as a test that went on
        // without its reservation would be checking something else.
        auto bundle = creds.credentials.next(creds.credentials.snapshot());
        bundle.accountSwitchJournal = reservation;
        if (!runUntilDone(creds.credentials.commit(bundle, creds.credentials.generation())))
            throw std::logic_error("the reservation was refused");
        creds.credentials.apply(bundle);
    }

    PartCredentials creds;
    ObservableObject board;
    AccountValues values{board, creds.credentials};
    // Its steps log is also handed to the support, exits and local data helpers below. As they all
    // write to one list, a test can check the order of the clean-up across them and not merely
    // that each was asked.
    FakeReplacement account{creds};
    std::shared_ptr<FakeDeletionAPI> api = std::make_shared<FakeDeletionAPI>(creds.credentials);
    MemoryJournals items;
    FakeDeletionTunnel tunnel;
    PartNotices notes{board};
    PartSupport support{board, creds.credentials, values, notes.notices, account.steps};
    PartExits exits{board, creds, values, account.steps};
    PartLocalData localData{board, creds, notes.notices, account.steps};
    FakeSwitchRuns switchRuns{creds};
    std::shared_ptr<FakeSwitchAPI> switchAPI = std::make_shared<FakeSwitchAPI>(creds.credentials);
    AccountSwitch accountSwitch{board,         creds.credentials, support.tickets, values, switchRuns.runs(),
                                notes.notices, switchAPI,         "macos",         "Linux"};
    // Declared last because it works on the members above by reference. These are the same objects
    // the tests reach through the machine, so a change made there, such as a sign-in shown in
    // `values`, is what the deletion sees.
    AccountDeletion deletion{board,
                             AccountDeletion::Rooms{
                                 .credentials = creds.credentials,
                                 .account = values,
                                 .localData = localData.data,
                                 .notices = notes.notices,
                                 .support = support.tickets,
                                 .exits = exits.exits,
                                 .accountSwitch = accountSwitch,
                             },
                             account.runs(), api, items.refundActionStorage()};
};

class AccountDeletionPartTest : public ::testing::Test {
protected:
    using Phase = PersistedAccountDeletionJournal::Phase;

    // Every call builds an equal value, so a test can hand one to the fake service and compare
    // what comes back with another. The parsed address is dereferenced at once, which requires the
    // constant to be a valid URL.
    static AccountDeletionAppStoreRefundAction refundOffer()
    {
        AccountDeletionAppStoreRefundAction action;
        action.provider = "app_store";
        action.action = "request_refund";
        action.url = *platform::URL::parse(AccountDeletionAppStoreRefundAction::reportAProblemURLString);
        action.receiptReferences = {"dip-refund:" + std::string(64, 'c')};
        return action;
    }
    // Gives back a function that throws the error when it is run, to be set as the fake service's
    // failure. Status and code are captured by value because the function outlives this call.
    static std::function<void()> serviceAnswers(std::int64_t status, std::string code)
    {
        return [status, code] { throw KorvelAPIError::requestFailed(status, code, "", std::nullopt); };
    }
    // What the clean-up asks of the account: a pass, the replacement and its state, and a second pass.
    static std::vector<std::string> cleanUpSteps()
    {
        // One pass is the removal of the dedicated entry, the support journals and the local
        // erasure. With n support removals a pass has n + 2 entries, and the whole list 2(n + 2) +
        // 2, since the replacement and its refresh stand between two passes.
        std::vector<std::string> pass{PartExits::dedicatedRemoved("account-1")};
        for (const auto& removal : supportJournalsPurged())
            pass.push_back(removal);
        pass.push_back("erase local");
        std::vector<std::string> steps = pass;
        steps.push_back("replacement");
        steps.push_back("refresh");
        steps.insert(steps.end(), pass.begin(), pass.end());
        return steps;
    }
    // One machine at a time: each installs its credential store as the process's.
    DeletionMachine& fresh()
    {
        // The reset has to come first. An assignment alone would build the new machine before the
        // old one is destroyed, and for that time two of them would claim the process's credential
        // store.
        machine.reset();
        machine = std::make_unique<DeletionMachine>();
        return *machine;
    }

    std::unique_ptr<DeletionMachine> machine = std::make_unique<DeletionMachine>();
};

// Follows a deletion that succeeds at once, from the first journal write to the refund offer that
// outlives the journal.
TEST_F(AccountDeletionPartTest, TheJournalStandsBeforeTheRequestAndGoesOnlyOnTheReplacementAccount)
{
    auto& m = *machine;
    m.api->answer.appStoreRefundAction = refundOffer();
    m.deleteAccount();

    EXPECT_EQ(m.deletion.state.get(), AccountDeletionState::succeeded);
    ASSERT_EQ(m.api->requestIds.size(), 1u);
    EXPECT_TRUE(m.api->journaledBeforeRequest.front());
    EXPECT_FALSE(m.journal());
    EXPECT_EQ(m.creds.credentials.accountId.get(), "account-2");
    EXPECT_TRUE(m.creds.storedMatchesApplied());
    // The journal's milestones, each a commit of its own around the replacement account's.
    std::vector<std::optional<Phase>> phases;
    for (const auto& bundle : m.creds.writtenBundles())
        phases.push_back(bundle.accountDeletionJournal ? std::optional(bundle.accountDeletionJournal->phase)
                                                       : std::nullopt);
    // The five writes in order: the journal before the request, the service's confirmation, the
    // replacement account with the phase unchanged, the milestone that it is established, and the
    // journal's removal. The repeated phase is thus two different commits, the second of which
    // changes the account.
    EXPECT_EQ(phases, (std::vector<std::optional<Phase>>{
                          Phase::remoteDeletionPending, Phase::deletedAccountCleanupPending,
                          Phase::deletedAccountCleanupPending, Phase::replacementEstablished, std::nullopt}));
    EXPECT_EQ(m.account.steps, cleanUpSteps());
    // The tunnel is stopped at the start, erased during the clean-up and released at the end. A
    // run that has to be retried lacks the final "end", which is how later tests see that the
    // claim is kept.
    EXPECT_EQ(m.tunnel.calls, (std::vector<std::string>{"stop", "erase", "end"}));
    EXPECT_FALSE(m.creds.coordinator.activeLease());
    EXPECT_EQ(m.deletion.refundAction.get(), refundOffer());
    // A second store over the same items reads the offer back, which shows that it was saved and
    // does not depend on the journal, by now removed. Completing the action clears the published
    // value and the saved item alike.
    EXPECT_EQ(AccountDeletionRefundActionStore(m.items.refundActionStorage()).load(), refundOffer());

    runUntilDone(m.deletion.completeRefundAction());
    EXPECT_FALSE(m.deletion.refundAction.get());
    EXPECT_FALSE(AccountDeletionRefundActionStore(m.items.refundActionStorage()).load());
}

// The service's confirmation is the next generation of the same journal; the refund action's observers hear of it
// even when the service offered none.
TEST_F(AccountDeletionPartTest, TheConfirmationAdvancesTheSameJournalAndIsHeardWithoutAnOffer)
{
    auto& m = *machine;
    std::size_t heard = 0;
    // Publications are counted by name, because the action is empty before and after this
    // deletion: its value alone could not show whether observers were told.
    QObject::connect(&m.board, &ObservableObject::didChange, &m.board, [&heard](const QString& name) {
        if (name == "accountDeletionRefundAction")
            ++heard;
    });
    m.deleteAccount();

    ASSERT_EQ(m.deletion.state.get(), AccountDeletionState::succeeded);
    // Kept in a local because `begun` and `confirmed` below refer into this list. The size is
    // asserted before the first two entries are read.
    const auto written = m.creds.writtenBundles();
    ASSERT_GE(written.size(), 2u);
    const auto& begun = written[0].accountDeletionJournal;
    const auto& confirmed = written[1].accountDeletionJournal;
    ASSERT_TRUE(begun && confirmed);
    EXPECT_EQ(confirmed->id, begun->id);
    EXPECT_EQ(confirmed->generation, begun->generation + 1);
    EXPECT_EQ(confirmed->phase, Phase::deletedAccountCleanupPending);
    EXPECT_FALSE(confirmed->appStoreRefundAction);
    EXPECT_EQ(heard, 1u);
    EXPECT_FALSE(m.deletion.refundAction.get());
}

TEST_F(AccountDeletionPartTest, TheCleanUpErasesTheLocalDataAndWithdrawsBothAcceptances)
{
    auto& m = *machine;
    // Both acceptances and a stored Wi-Fi list are set up first; otherwise the expectations at the
    // end would hold on a machine where nothing had been erased. The disclosure is checked twice,
    // as a published value and in the stored preferences.
    m.localData.data.acceptDataUseDisclosure();
    m.exits.exits.acceptDedicatedIPPrivacyDisclosure();
    m.creds.disk.credentialStore()->writeString("[\"Home\"]", credentialitems::trustedWiFiNames.name);
    // Drops the steps logged while arranging, so that the list compared below is the deletion's
    // own.
    m.account.steps.clear();

    m.deleteAccount();

    EXPECT_EQ(m.deletion.state.get(), AccountDeletionState::succeeded);
    EXPECT_EQ(m.account.steps, cleanUpSteps());
    EXPECT_FALSE(m.localData.data.hasAcceptedDataUseDisclosure.get());
    EXPECT_FALSE(m.creds.disk.defaults()->boolValue(preferences::dataUseDisclosureAccepted.key));
    EXPECT_FALSE(m.exits.exits.hasAcceptedDedicatedIPPrivacyDisclosure.get());
    EXPECT_FALSE(m.creds.disk.credentialStore()->readString(credentialitems::trustedWiFiNames.name));
}

// A first attempt cut short before the service confirmed: the journal and the tunnel's claim stay, and the retry
// sends the same request id, taking "not_found" as the deletion the lost answer confirmed.
TEST_F(AccountDeletionPartTest, ARetrySendsTheFirstRequestsIdAndOnlyThenTakesNotFoundAsDeleted)
{
    // Two ways for the first request to go wrong. A "not_found" counts as a failure here, because
    // no earlier request could have deleted the account; the same answer to the retry completes
    // the deletion.
    const struct {
        const char* name;
        std::function<void()> firstAnswer;
    } cases[] = {
        {"service unavailable", serviceAnswers(503, "unavailable")},
        {"not_found to the first request", serviceAnswers(404, "not_found")},
    };
    for (const auto& c : cases) {
        auto& m = fresh();
        m.api->failure = c.firstAnswer;
        m.deleteAccount();
        EXPECT_EQ(m.deletion.state.get(), AccountDeletionState::completedNeedsAttention) << c.name;
        ASSERT_TRUE(m.journal()) << c.name;
        EXPECT_EQ(m.journal()->phase, Phase::remoteDeletionPending) << c.name;
        // Stopped but neither erased nor ended: the clean-up has not begun, so the steps are empty
        // as well. The retry adds its own "stop", which makes four calls by the end.
        EXPECT_EQ(m.tunnel.calls, std::vector<std::string>{"stop"}) << c.name;
        EXPECT_TRUE(m.account.steps.empty()) << c.name;

        m.api->failure = serviceAnswers(404, "not_found");
        m.retry();
        EXPECT_EQ(m.deletion.state.get(), AccountDeletionState::succeeded) << c.name;
        ASSERT_EQ(m.api->requestIds.size(), 2u) << c.name;
        EXPECT_EQ(m.api->requestIds[1], m.api->requestIds[0]) << c.name;
        EXPECT_FALSE(m.journal()) << c.name;
        EXPECT_EQ(m.tunnel.calls, (std::vector<std::string>{"stop", "stop", "erase", "end"})) << c.name;
    }
}

TEST_F(AccountDeletionPartTest, ARefusedDeletionSendsNothingWritesNoJournalAndGivesTheTunnelBack)
{
    const struct {
        const char* name;
        std::function<void(DeletionMachine&)> arrange;
        // Shows how far the attempt got. The first five refusals come before the tunnel is
        // touched, so nothing is expected; the last three come after it was asked to stop, so
        // "end" must follow to release it.
        std::vector<std::string> tunnelCalls;
        // True for the unfinished switch and the sign-in in flight, the two refusals that are
        // explained through the switch part's continuity message.
        bool continuityText;
    } cases[] = {
        {"a support write is out", [](auto& m) { m.support.startWrite(); }, {}, false},
        {"a switch is unfinished", [](auto& m) { m.commitReservation("account-target-2"); }, {}, true},
        {"a sign-in is in flight", [](auto& m) { m.values.showRestoreInFlight(true); }, {}, true},
        {"no account", [](auto& m) { m.creds.commit(PersistedCredentialSnapshot{}); }, {}, false},
        {"no access token",
         [](auto& m) {
             auto session = m.creds.credentials.snapshot();
             session.accountAccessToken.reset();
             m.creds.commit(session);
         },
         {},
         false},
        {"the tunnel did not stop", [](auto& m) { m.tunnel.stopFails = true; }, {"stop", "end"}, false},
        {"another operation holds the lease",
         [](auto& m) { m.creds.coordinator.tryBegin(CommercialOperationKind::accountBootstrap, std::nullopt); },
         {"stop", "end"},
         false},
        {"the journal is refused", [](auto& m) { m.creds.disk.refuseBundleWrites({1}); }, {"stop", "end"}, false},
    };
    for (const auto& c : cases) {
        auto& m = fresh();
        c.arrange(m);
        m.deleteAccount();
        EXPECT_EQ(m.deletion.state.get(), AccountDeletionState::failed) << c.name;
        EXPECT_TRUE(m.api->requestIds.empty()) << c.name;
        EXPECT_FALSE(m.journal()) << c.name;
        EXPECT_TRUE(m.creds.storedMatchesApplied()) << c.name;
        EXPECT_EQ(m.tunnel.calls, c.tunnelCalls) << c.name;
        EXPECT_EQ(m.accountSwitch.accountContinuityMessage.get().has_value(), c.continuityText) << c.name;
        // The first case leaves a support write out. It is finished here, before fresh() destroys
        // the machine it belongs to.
        if (m.support.write)
            m.support.finishWrite();
    }
}

// A sign-in may end in a switch: the retry leaves the journal and the tunnel as they are until it is over.
TEST_F(AccountDeletionPartTest, ARetryWaitsWhileASignInIsInFlight)
{
    auto& m = *machine;
    m.api->failure = serviceAnswers(503, "unavailable");
    m.deleteAccount();
    ASSERT_EQ(m.deletion.state.get(), AccountDeletionState::completedNeedsAttention);
    // The whole stored bundle is kept, not just the journal, so the comparison after the blocked
    // retry shows that nothing at all was written.
    const auto pending = m.creds.disk.storedBundle();
    ASSERT_TRUE(pending && pending->accountDeletionJournal);

    m.values.showRestoreInFlight(true);
    m.retry();
    EXPECT_EQ(m.deletion.state.get(), AccountDeletionState::completedNeedsAttention);
    EXPECT_EQ(m.accountSwitch.accountContinuityMessage.get(), std::string(AppCopy::current().accountRestoreFinishing));
    EXPECT_EQ(m.creds.disk.storedBundle(), pending);
    EXPECT_EQ(m.api->requestIds.size(), 1u);
    EXPECT_EQ(m.tunnel.calls, std::vector<std::string>{"stop"});

    m.values.showRestoreInFlight(false);
    // Clears the failure, so the fake service gives its normal answer and the retry can run to its
    // end.
    m.api->failure = nullptr;
    m.retry();
    EXPECT_EQ(m.deletion.state.get(), AccountDeletionState::succeeded);
    EXPECT_FALSE(m.journal());
}

// Whichever write of the first attempt the keychain refuses, what is stored is what the credentials hold, the
// state says whether a journal is left, and the retry finishes from the stored journal.
TEST_F(AccountDeletionPartTest, ARefusedWriteLeavesTheJournalItsLastStoredMilestoneForTheRetry)
{
    const struct {
        const char* name;
        // Counts the bundle writes from 1, in the order of the five commits of an undisturbed
        // deletion. The number refused decides which milestone is the last one stored.
        int refused;
        // The phase left after the refused write, or nullopt if no journal was stored at all. In
        // that case the deletion has simply failed, so the loop goes on to the next row without a
        // retry.
        std::optional<Phase> left;
        std::optional<std::string> account;
        // How many further requests the retry sends. With write 2 refused the confirmation was not
        // stored, so the service must be asked again: 1 + 1 = 2 requests in all. From write 3 on
        // the confirmation is in the journal and the total stays at 1.
        std::size_t retryRequests;
    } cases[] = {
        {"the journal", 1, std::nullopt, "account-1", 0},
        {"the remote deletion's milestone", 2, Phase::remoteDeletionPending, "account-1", 1},
        {"the replacement account", 3, Phase::deletedAccountCleanupPending, "account-1", 0},
        {"the replacement's milestone", 4, Phase::deletedAccountCleanupPending, "account-2", 0},
        {"the journal's removal", 5, Phase::replacementEstablished, "account-2", 0},
    };
    for (const auto& c : cases) {
        auto& m = fresh();
        m.creds.disk.refuseBundleWrites({c.refused});
        m.deleteAccount();
        EXPECT_TRUE(m.creds.storedMatchesApplied()) << c.name;
        EXPECT_EQ(m.journal() ? std::optional(m.journal()->phase) : std::nullopt, c.left) << c.name;
        EXPECT_EQ(m.creds.credentials.accountId.get(), c.account) << c.name;
        EXPECT_EQ(m.deletion.state.get(),
                  c.left ? AccountDeletionState::completedNeedsAttention : AccountDeletionState::failed)
            << c.name;
        if (!c.left)
            continue;

        // The account is already deleted at the service by now, so a repeated request is answered
        // with "not_found". Rows whose journal holds the confirmation never get to hear this
        // answer.
        m.api->failure = serviceAnswers(404, "not_found");
        m.retry();
        EXPECT_EQ(m.deletion.state.get(), AccountDeletionState::succeeded) << c.name;
        EXPECT_FALSE(m.journal()) << c.name;
        EXPECT_TRUE(m.creds.storedMatchesApplied()) << c.name;
        EXPECT_EQ(m.creds.credentials.accountId.get(), "account-2") << c.name;
        EXPECT_EQ(m.api->requestIds.size(), 1u + c.retryRequests) << c.name;
    }
}

// The service confirmed, then the replacement account could not be made (offline): the journal keeps the
// confirmation, so the retry finishes the clean-up without asking the service again.
TEST_F(AccountDeletionPartTest, AFailedReplacementIsFinishedByTheRetryWithoutASecondRequest)
{
    auto& m = *machine;
    m.account.replacementFails = true;
    m.deleteAccount();
    EXPECT_EQ(m.deletion.state.get(), AccountDeletionState::completedNeedsAttention);
    ASSERT_TRUE(m.journal());
    EXPECT_EQ(m.journal()->phase, Phase::deletedAccountCleanupPending);
    EXPECT_EQ(m.notes.notices.message.get(), copy(&AppCopy::setupIssue));
    // The first clean-up pass has already erased the tunnel's data, but without a replacement
    // account the claim is not released.
    EXPECT_EQ(m.tunnel.calls, (std::vector<std::string>{"stop", "erase"}));

    m.account.replacementFails = false;
    // Cleared so that the log shows the retry alone. It repeats the clean-up from its first pass
    // rather than from the point of failure, hence the second "stop" and "erase" below.
    m.account.steps.clear();
    m.retry();
    EXPECT_EQ(m.deletion.state.get(), AccountDeletionState::succeeded);
    EXPECT_EQ(m.api->requestIds.size(), 1u);
    EXPECT_FALSE(m.journal());
    EXPECT_EQ(m.account.steps, cleanUpSteps());
    EXPECT_EQ(m.tunnel.calls, (std::vector<std::string>{"stop", "erase", "stop", "erase", "end"}));
}

// A registration cut short after the replacement was asked for leaves a session this device reserved on its own
// account: the retry revokes it and goes on. A reservation on another account is a switch the person started: the
// retry waits for it.
TEST_F(AccountDeletionPartTest, TheRetryRevokesOnlyASessionThisDeviceReservedOnItsOwnAccount)
{
    const struct {
        const char* name;
        const char* reservedOn;
        // Decides the other expectations too. When the session is revoked, the switch journal and
        // the deletion journal both go and no message is shown; when it is not, both journals stay
        // and the continuity message says why.
        bool revoked;
        AccountDeletionState state;
    } cases[] = {
        {"its own account", "account-1", true, AccountDeletionState::succeeded},
        {"another account", "account-target-2", false, AccountDeletionState::completedNeedsAttention},
    };
    for (const auto& c : cases) {
        auto& m = fresh();
        m.account.replacementFails = true;
        m.deleteAccount();
        ASSERT_TRUE(m.journal()) << c.name;
        // Added after the failed attempt, when the deletion journal stands and the credentials
        // still belong to "account-1". That makes the first row a reservation on the device's own
        // account.
        m.commitReservation(c.reservedOn);
        m.account.replacementFails = false;

        m.retry();
        EXPECT_EQ(m.switchAPI->revokedTokens.size(), c.revoked ? 1u : 0u) << c.name;
        EXPECT_EQ(m.creds.credentials.switchJournal().has_value(), !c.revoked) << c.name;
        EXPECT_EQ(m.deletion.state.get(), c.state) << c.name;
        EXPECT_EQ(m.journal().has_value(), !c.revoked) << c.name;
        EXPECT_EQ(m.accountSwitch.accountContinuityMessage.get().has_value(), !c.revoked) << c.name;
        EXPECT_TRUE(m.creds.storedMatchesApplied()) << c.name;
    }
}

TEST_F(AccountDeletionPartTest, AtLaunchAJournalAsksForTheRetryAndAnUnreadableRefundItemShowsNone)
{
    auto& m = *machine;
    // Put in storage directly, past the store that would have written a readable item. Reading it
    // back yields no action, yet the item is left where it is.
    m.items.items[AccountDeletionRefundActionStore::key] = "not an envelope";
    EXPECT_EQ(m.deletion.restoredRefundAction(std::nullopt), std::nullopt);
    EXPECT_EQ(m.items.items.count(AccountDeletionRefundActionStore::key), 1u);
    PersistedAccountDeletionJournal journal{
        UUID::random(), 2, Phase::deletedAccountCleanupPending, "account-1", std::nullopt, refundOffer()};
    // A journal that carries an offer supplies it even though the stored item cannot be read.
    EXPECT_EQ(m.deletion.restoredRefundAction(journal), refundOffer());

    // False leaves the state idle, while true asks for attention, the same state from which the
    // other tests run their retries.
    m.deletion.credentialsApplied(false);
    EXPECT_EQ(m.deletion.state.get(), AccountDeletionState::idle);
    m.deletion.credentialsApplied(true);
    EXPECT_EQ(m.deletion.state.get(), AccountDeletionState::completedNeedsAttention);
}

// What each write of the credential bundle changed, in order, from `before` on.
std::vector<std::string> describedBundleWrites(const platform::MemoryKeychain& keychain,
                                               std::optional<PersistedCredentialBundle> before)
{
    using Op = platform::MemoryKeychain::Operation;
    // Turns the keychain's log into one short word per change, so a test can compare a whole
    // sequence of commits. Each bundle is compared with the one before it, which is why `before`
    // moves on after every labelled write.
    std::vector<std::string> writes;
    for (const auto& call : keychain.calls()) {
        if (call.query.account != PersistedCredentialBundle::storageKey)
            continue;
        // An add carries its data itself and an update carries it among its changes. Other
        // operations, such as reads and deletions, yield nothing here and are passed over.
        std::optional<Bytes> data = call.operation == Op::add                      ? call.data
                                    : call.operation == Op::update && call.changes ? call.changes->data
                                                                                   : std::nullopt;
        if (!data)
            continue;
        const auto bundle = decodeCredentialBundle(stringFromBytes(*data));
        if (!bundle) {
            // `before` is left alone here, so the next bundle is compared with the last one that
            // could be read.
            writes.push_back("undecodable");
            continue;
        }
        // A first write tries an update before its add: one bundle, twice in the log.
        if (bundle == before)
            continue;
        // With no earlier bundle the comparison is made with an empty snapshot, so whatever the
        // first write sets counts as a change.
        const auto& was = before ? before->snapshot : PersistedCredentialSnapshot{};
        const auto& now = bundle->snapshot;
        const bool hadJournal = before && before->accountSwitchJournal;
        // A write gets the first label that fits, so the order matters where one commit changes
        // several things. The commit that takes in a registered session also removes the switch
        // journal: it must read as "session device-9", so the device is tested before "journal
        // gone".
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

// The creation part built alone, over real credentials in a credential store in memory (no account yet), a real
// switch over fakes of its own (its service revokes a reservation), a fake account and a fake service.
struct CreationMachine {
    // A creation runs under a lease its caller already holds, so the machine takes one up front.
    // The coordinator has just been built and nothing else holds it, which the dereference relies
    // on.
    CreationMachine() { lease = *coordinator.tryBegin(CommercialOperationKind::accountBootstrap, std::nullopt); }
    // An exception thrown by the creation comes out of this call, which the tests of refused
    // answers rely on.
    void establish() { runUntilDone(creation.establish(lease)); }
    // Notes the bundle writes from now on.
    void watchWrites()
    {
        // Takes the stored bundle as the starting point and then empties the log. Both are needed:
        // writes() would otherwise report earlier changes, or compare the first new bundle with an
        // outdated one.
        before = disk.storedBundle();
        disk.keychain().clearCalls();
    }
    std::vector<std::string> writes() const { return describedBundleWrites(*keychain, before); }

    PartCredentials creds{std::nullopt};
    // A shorthand into `creds`, like the keychain, board, coordinator and credentials below. They
    // can be bound only after `creds` is built, so it has to stay the first member.
    credtest::FakeCredentialStore& disk = creds.disk;
    platform::MemoryKeychain* keychain = &disk.keychain();
    ObservableObject& board = creds.board;
    CommercialOperationCoordinator& coordinator = creds.coordinator;
    AccountCredentials& credentials = creds.credentials;
    PartNotices notes{board};
    std::vector<std::string> supportRemovals;
    AccountValues values{board, credentials};
    PartSupport support{board, credentials, values, notes.notices, supportRemovals};
    FakeSwitchRuns switchRuns{creds};
    std::shared_ptr<FakeSwitchAPI> switchAPI = std::make_shared<FakeSwitchAPI>(credentials);
    AccountSwitch accountSwitch{board,         credentials, support.tickets, values, switchRuns.runs(),
                                notes.notices, switchAPI,   "macos",         "Linux"};
    std::shared_ptr<FakeCreationAPI> api = std::make_shared<FakeCreationAPI>(disk);
    AccountCreation creation{credentials, accountSwitch, values, coordinator, api, "macos", "Linux"};
    CommercialOperationLease lease;
    std::optional<PersistedCredentialBundle> before;
};

class AccountCreationPartTest : public ::testing::Test {
protected:
    // The interface in Japanese: the creation's binding carries the content language in force.
    AccountCreationPartTest()
    {
        // The first machine is a member and so exists before this body runs. The language still
        // reaches its request, because the binding is made by establish(), which a test calls
        // later.
        auto japanese = std::make_shared<platform::MemoryDefaults>();
        japanese->set(preferences::appLanguage.key, std::string("ja"));
        platform::UserDefaults::setStandard(japanese);
    }
    ~AccountCreationPartTest() override
    {
        // The defaults are shared by the whole process, so an empty set replaces the Japanese one
        // and tests that run later do not inherit the language.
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
    // One entry for the creation and one for the registration, each true if the matching record
    // was already stored when the request arrived.
    EXPECT_EQ(m.api->recordedBeforeRequest, (std::vector<bool>{true, true}));
    // The last commit stores the device session and drops the reservation together, which is why
    // no "journal gone" follows. At no point is there a stored bundle with neither the reservation
    // nor the session.
    EXPECT_EQ(m.writes(),
              (std::vector<std::string>{"record creation", "account", "fingerprint", "reserve", "session device-9"}));
    ASSERT_TRUE(m.values.entitlement.get());
    EXPECT_EQ(m.values.entitlement.get()->accountId, sent.accountId);
    EXPECT_EQ(m.values.pendingRecoveryKit.get(), (AccountRecoveryKit{sent.accountId, sent.accountAccessToken}));
    ASSERT_EQ(m.api->registeredTokens.size(), 1u);
    // The session in force is the token that the device sent with its registration, so the
    // reservation already named it before the service answered.
    EXPECT_EQ(m.credentials.sessionToken(), m.api->registeredTokens.front());
    EXPECT_EQ(m.credentials.accountId.get(), sent.accountId);
    EXPECT_FALSE(m.credentials.pendingAccountCreation());
    EXPECT_FALSE(m.credentials.switchJournal());
    EXPECT_EQ(m.disk.storedBundle()->snapshot, m.credentials.snapshot());
}

TEST_F(AccountCreationPartTest, TheCreatedAccountIsShownOnlyOnceItsCredentialsAreStoredItsEntitlementFirst)
{
    auto& m = *machine;
    // Each publication of the new account's values, with whether the stored bundle held that account by then.
    std::vector<std::string> shown;
    QObject::connect(&m.board, &ObservableObject::didChange, &m.board, [&](const QString& name) {
        if (name != QLatin1String("entitlement") && name != QLatin1String("pendingRecoveryKit"))
            return;
        // Storage is read inside the handler, at the moment of each publication. Read after
        // establish() it would hold the account whatever the order had been.
        const auto stored = m.disk.storedBundle();
        // The account ID is also required to be present, as two missing IDs would compare equal
        // and pass for a commit. The pending creation must be gone too, since it stands until the
        // account itself is stored.
        const bool committed = stored && stored->snapshot.accountId == m.credentials.accountId.get() &&
                               m.credentials.accountId.get() && !stored->pendingAccountCreation;
        shown.push_back(name.toStdString() + (committed ? " after the commit" : " before the commit"));
    });
    m.establish();

    EXPECT_EQ(shown, (std::vector<std::string>{"entitlement after the commit", "pendingRecoveryKit after the commit"}));
}

TEST_F(AccountCreationPartTest, ACreationCutShortIsRepeatedWithItsIdentityAndAFullSessionIsKept)
{
    auto& m = *machine;
    // Recorded in English while the interface is Japanese, so a binding made afresh would differ
    // in its locale. Equality with the one sent shows that the recorded creation was reused.
    const auto recorded = AccountCreationBinding::make(LocaleCode::en, std::nullopt);
    runUntilDone(m.credentials.recordPendingAccountCreation(recorded));
    m.watchWrites();
    m.establish();
    ASSERT_EQ(m.api->created.size(), 1u);
    EXPECT_EQ(m.api->created.front(), recorded);
    ASSERT_FALSE(m.writes().empty());
    EXPECT_EQ(m.writes().front(), "account") << "no second record of the creation";
    EXPECT_EQ(m.credentials.accountId.get(), recorded.accountId);

    // A second call with the account and its session in place sends no request and writes nothing.
    // The new starting point keeps the first call's writes out of the check.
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
        // A refused creation leaves just its record, with no account stored. A refused
        // registration comes later, when the account is kept and the session already reserved, so
        // its reservation has to be written and then removed.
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
        // The answer is altered before establish() runs, and the request itself stays as it was,
        // so what is refused is the mismatch between the two.
        c.reshape(*m.api);
        m.watchWrites();
        EXPECT_THROW(m.establish(), KorvelAPIError) << c.name;
        EXPECT_EQ(m.writes(), c.writes) << c.name;
        // A reserved session is revoked at the service before its reservation goes.
        EXPECT_EQ(m.switchAPI->revokedTokens,
                  c.writes == reservedThenRevoked ? m.api->registeredTokens : std::vector<std::string>{})
            << c.name;
        EXPECT_FALSE(m.credentials.deviceId.get()) << c.name;
        EXPECT_FALSE(m.credentials.switchJournal()) << c.name;
        EXPECT_FALSE(m.disk.storedBundle()->accountSwitchJournal) << c.name;
    }
}

TEST_F(AccountCreationPartTest, NothingIsAskedWhileASwitchIsUnresolvedOrTheLeaseIsLost)
{
    // Two separate reasons to refuse: a reservation that still stands, and a lease that was given
    // back. Either must stop the creation before it writes, publishes or sends anything.
    for (bool switchUnresolved : {true, false}) {
        auto& m = fresh();
        if (switchUnresolved) {
            // A reservation of an earlier run still stands.
            runUntilDone(
                m.credentials.recordPendingAccountCreation(AccountCreationBinding::make(LocaleCode::en, std::nullopt)));
            PersistedAccountSwitchJournal reservation;
            // The reservation is for the account of the pending creation itself, as a registration
            // cut short would leave it, not for some other account.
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
            // The machine still passes this lease to establish() afterwards, but the coordinator
            // no longer counts it as held.
            m.coordinator.finish(m.lease);
        }
        // Called after the arrangement, whose own commits would otherwise appear among the writes
        // that must be empty.
        m.watchWrites();
        EXPECT_THROW(m.establish(), LocalAccountStateError) << switchUnresolved;
        EXPECT_TRUE(m.writes().empty()) << switchUnresolved;
        EXPECT_FALSE(m.values.entitlement.get() || m.values.pendingRecoveryKit.get()) << switchUnresolved;
        EXPECT_TRUE(m.api->created.empty() && m.api->registeredTokens.empty()) << switchUnresolved;
    }
}

// The switch's retry built alone, over fake attempts, a tunnel that does nothing and a stand-in for the controller
// that owns the tunnel; time is virtual.
class AccountSwitchRetryPartTest : public ManualClocksTest {
protected:
    // Gives the fake attempts a way back to the retry, so that a failing attempt can schedule
    // again from within, as a failed switch does. The pointer leads into the optional and must not
    // be used once that is reset.
    AccountSwitchRetryPartTest() { account.retry = &*retry; }

    AccountSwitchTunnelHandle handle() { return AccountSwitchTunnelHandle{tunnel, *owner}; }
    // The seconds since the test began at which each attempt was made.
    std::vector<long> attemptSeconds() const
    {
        // Times are counted from the fixture's start and cut to whole seconds, so virtual time can
        // be compared with plain numbers.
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
    FakeSwitchAttempts account;
    FakeSwitchTunnel tunnel;
    // Held by pointer, as the retry below is held in an optional, so that a test can destroy
    // either one in the middle of a pause while the rest of the fixture lives on.
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();
    std::optional<AccountSwitchRetry> retry{std::in_place, account.retryAttempts()};
};

TEST_F(AccountSwitchRetryPartTest, AnAttemptFollowsEachPauseAndOneRetryRunsUntilTheFirstThatFinishes)
{
    // Attempts that keep failing: one after each pause, the last after 112 s; failures inside the retry
    // show the switch again but start no second retry.
    retry->schedule(handle());
    const TaskHandle series = retry->accountSwitchRetryTask();
    ASSERT_TRUE(series.isValid());
    // Scheduling again while a retry runs changes nothing: the task stays the same and the pauses
    // do not start over.
    retry->schedule(handle());
    EXPECT_EQ(retry->accountSwitchRetryTask(), series);
    // The attempts at 2, 7, 22, 52 and 112 seconds come from pauses of 2, 5, 15, 30 and 60
    // seconds. At 111 seconds the last is one second away, so four have been made and the task is
    // still running.
    pass(111);
    EXPECT_EQ(attemptSeconds(), (std::vector<long>{2, 7, 22, 52}));
    EXPECT_EQ(retry->accountSwitchRetryTask(), series);
    pass(1);
    EXPECT_EQ(attemptSeconds(), (std::vector<long>{2, 7, 22, 52, 112}));
    // Two showings for the schedule calls made by the test and one for each of the five failed
    // attempts.
    EXPECT_EQ(account.shown, 2 + 5);
    ASSERT_TRUE(runEventLoopUntil([&] { return !retry->accountSwitchRetryTask().isValid(); }));
    // Twice the longest pause goes by without a sixth attempt, so the retry has given up and does
    // not begin again by itself.
    pass(120);
    EXPECT_EQ(account.attempts.size(), 5u);
    for (const auto& attempt : account.attempts) {
        EXPECT_EQ(attempt.tunnel, &tunnel);
        EXPECT_EQ(attempt.owner, owner.get());
    }

    // A later schedule starts a fresh retry, which ends at its first attempt that finishes.
    account.attempts.clear();
    // The first attempt fails and the second finishes. The 200 seconds that pass would be enough
    // for all five attempts, so a count of two shows that the success ended the series.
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
    // The functions look up `owner` and `retry` when they are run, so each acts on the objects
    // made for its own round of the loop.
    const std::vector<Case> cases{
        {"the controller went away", [this] { owner.reset(); }},
        {"the store went away", [this] { retry.reset(); }},
        {"the retry was cancelled", [this] { retry->accountSwitchRetryTask().cancel(); }},
    };
    for (const auto& c : cases) {
        // Both are made anew for each case, because the case before may have destroyed one of them
        // or left the retry cancelled.
        owner = std::make_unique<QObject>();
        retry.emplace(account.retryAttempts());
        // The fake must not call back into a retry that a case is about to destroy.
        account.retry = nullptr;
        account.attempts.clear();
        retry->schedule(handle());
        // One second is less than the first pause of two, so the retry is waiting and no attempt
        // has been made when the case strikes. The 200 seconds after it cover the whole series up
        // to 112, so any attempt still alive would show.
        pass(1);
        c.meanwhile();
        pass(200);
        EXPECT_TRUE(account.attempts.empty()) << c.name;
    }
}

} // namespace
} // namespace store_parts_tests
} // namespace korvel::test
