/*
 * Runs a sign-in to another account, and the switch behind it, on a part built without the rest of
 * the store. SwitchRig wires that part to real credentials and to fakes that record requests,
 * tunnel calls and stored bundles. A test arranges the fakes, runs the sign-in to its end, then
 * compares those records with the credentials and the texts shown. The order of the records
 * matters as much as their content: the stored journal decides whether an interrupted switch is
 * rolled back or carried on. Rigs share one board and must not overlap in time.
 */
#include "app/copy/AppCopy.h"
#include "app/store/AccountSwitch.h"
#include "shared/credentials/PreferenceList.h"
#include "tests/app/store/StorePartFakes.h"
#include "tests/testsupport/ManualClocksSupport.h"

#include <QObject>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::test {
namespace {

using Phase = PersistedAccountSwitchJournal::Phase;

// Long enough to pass the sign-in's input check, which the last test shows refusing "short".
constexpr const char* target = "account-target-2";
constexpr const char* recoveryKey = "recovery-key-of-account-2";
// Used just in journals the tests store themselves. A sign-in picks its own session token, which
// the tests read from the fake service's registeredTokens.
constexpr const char* reservedSession = "ks_reserved0session0of0this0device0000";

// Reads the field from the copy current at the time of the call, so an expected text is in the
// same language as the one the part shows.
std::string copy(std::string_view AppCopy::*field)
{
    return std::string(AppCopy::current().*field);
}

// A registration of this device on the target, as the first commit of a sign-in stores it.
PersistedAccountSwitchJournal registeringJournal()
{
    PersistedAccountSwitchJournal journal;
    // In this phase the snapshot beside the journal still names the previous account, so giving up
    // means revoking the pending session and removing the journal. No tunnel clean-up is set,
    // because the tunnel is not reset before the target's credentials are stored.
    journal.phase = Phase::registeringTargetDevice;
    journal.targetAccountId = target;
    journal.targetAccountAccessToken = recoveryKey;
    journal.pendingDeviceSessionToken = reservedSession;
    journal.deviceFingerprint = "fingerprint-1";
    journal.platform = "macos";
    journal.deviceName = "Linux";
    return journal;
}

// That journal over `previous`, as the sign-in commits it.
PersistedCredentialBundle journalBundle(const PersistedCredentialSnapshot& previous)
{
    // The generation is left unset here; SwitchRig::store() fills it in from the credentials at
    // the moment of storing.
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    bundle.snapshot = previous;
    bundle.accountSwitchJournal = registeringJournal();
    return bundle;
}

// The sign-in and the switch built alone, over real credentials signed in to "account-1", the account's values,
// real support tickets, fakes of the account's runs and of the service, a tunnel that notes its calls and a
// stand-in for the controller that owns it.
struct SwitchRig {
    explicit SwitchRig(ObservableObject& board)
        : values(board, creds.credentials), notes(board),
          support(board, creds.credentials, values, notes.notices, account.steps),
          part(board, creds.credentials, support.tickets, values, account.runs(), notes.notices, api, "macos", "Linux")
    {
        // The tests count stored bundles from this point, so whatever the set-up wrote is not
        // among the three commits a full sign-in makes.
        creds.watchWrites();
    }
    // A switch left pending has a sleeping retry. It is cancelled in the destructor's body, which
    // runs before the members are destroyed, so the retry cannot wake up over credentials or a
    // tunnel that are gone.
    ~SwitchRig() { part.retryTask().cancel(); }

    AccountSwitchTunnelHandle handle() { return AccountSwitchTunnelHandle{tunnel, owner}; }
    // Returns what the sign-in itself reports. False does not prove that the account is unchanged:
    // when the tunnel reset fails, the target is already stored and the switch is merely
    // unfinished.
    bool signIn(std::string code = target, std::string key = recoveryKey)
    {
        return runUntilDone(part.restoreAccount(std::move(code), std::move(key), handle()));
    }
    // No lease is left held: another account operation may begin.
    bool leaseIsFree()
    {
        // Finds out by taking a lease. One that is granted is finished at once, so the check
        // itself leaves nothing held and can be repeated.
        auto lease = creds.coordinator.tryBegin(CommercialOperationKind::accountMaintenance,
                                                creds.credentials.commercialBinding());
        if (lease)
            creds.coordinator.finish(*lease);
        return lease.has_value();
    }
    // Stores `bundle` as the next generation and applies it.
    void store(PersistedCredentialBundle bundle)
    {
        // The commit names the generation it expects to replace, here the current one, and the
        // bundle carries the next: with generation 4 applied, the bundle gets 5 and the commit
        // expects 4. Applying comes after the commit, so memory does not run ahead of the
        // keychain.
        bundle.generation = creds.credentials.generation() + 1;
        ASSERT_TRUE(runUntilDone(creds.credentials.commit(bundle, creds.credentials.generation())));
        creds.credentials.apply(bundle);
        // Starts the count of writes again, so a test that stores a journal first sees just the
        // writes of the operation it then runs.
        creds.watchWrites();
    }
    PersistedCredentialSnapshot snapshot() const { return creds.credentials.snapshot(); }
    const std::optional<PersistedAccountSwitchJournal>& journal() const { return creds.credentials.switchJournal(); }

    // Members are built in this order, whatever the order of the constructor's list. The values
    // need the credentials, and the support and switch parts take references into `account`,
    // `notes` and `api`, so those must stand above them. Destruction runs the other way, which
    // takes the switch down before what it uses.
    PartCredentials creds;
    AccountValues values;
    FakeSwitchRuns account{creds};
    // Built over the same credentials as the part, so a recorded call can carry the phase of the
    // journal as it stood when that request was made.
    std::shared_ptr<FakeSwitchAPI> api = std::make_shared<FakeSwitchAPI>(creds.credentials);
    FakeSwitchTunnel tunnel;
    QObject owner;
    PartNotices notes;
    PartSupport support;
    AccountSwitch part;
};

// Time is virtual: the retry a failure schedules only sleeps.
class AccountSwitchPartTest : public ManualClocksTest {
protected:
    // One rig at a time: each installs its credential store as the process's.
    SwitchRig& fresh()
    {
        // The old rig has to go first. Assigning the result of make_unique alone would build the
        // new rig while the old one still lives, and destroy the old one afterwards. References
        // from an earlier fresh() are invalid from here on.
        rig.reset();
        rig = std::make_unique<SwitchRig>(board);
        return *rig;
    }

    // Declared before the rig, which keeps references to it, and so destroyed after it.
    ObservableObject board;
    std::unique_ptr<SwitchRig> rig = std::make_unique<SwitchRig>(board);
};

// The full path of a successful sign-in, checked from four sides: the requests with the journal
// phase behind them, the three stored bundles, the account's own steps, and the tunnel calls.
TEST_F(AccountSwitchPartTest, TheJournalStandsBeforeEveryRequestForTheTargetAndGoesOnlyWithTheTunnelReset)
{
    SwitchRig& r = *rig;
    // Set beforehand so that the check further down shows the sign-in clearing the flag, not
    // merely finding it absent.
    r.creds.disk.defaults()->set(preferences::credentialBundleSetAside.key, true);
    ASSERT_TRUE(r.signIn());

    // Only the account's check goes out without the journal; every request for the target finds it stored.
    ASSERT_FALSE(r.api->calls.empty());
    EXPECT_EQ(r.api->calls.front(), (FakeSwitchAPI::Call{"restore", std::nullopt}));
    // Starts at 1 because call 0 is the check of the typed account, made before there is anything
    // to undo. With seven calls in all, six are made under the journal.
    for (std::size_t i = 1; i < r.api->calls.size(); ++i)
        EXPECT_EQ(r.api->calls[i].journalPhase, Phase::registeringTargetDevice) << r.api->calls[i].name;
    EXPECT_EQ(r.api->calls.size(), 7u);
    EXPECT_TRUE(r.api->revokedTokens.empty());

    // The journal with the session asked for, then the target's credentials with the journal moved on and the
    // tunnel's clean-up in it, then the target alone.
    const auto commits = r.creds.writtenBundles();
    // An ASSERT, since the code below indexes commits 0 to 2.
    ASSERT_EQ(commits.size(), 3u);
    const auto& reserved = commits[0];
    EXPECT_EQ(reserved.snapshot.accountId, "account-1");
    ASSERT_TRUE(reserved.accountSwitchJournal);
    EXPECT_EQ(reserved.accountSwitchJournal->phase, Phase::registeringTargetDevice);
    ASSERT_EQ(r.api->registeredTokens.size(), 1u);
    // The token is chosen on the device and stored before it is sent. Even if the answer to the
    // registration is lost, the journal still names the session that has to be revoked.
    EXPECT_EQ(reserved.accountSwitchJournal->pendingDeviceSessionToken, r.api->registeredTokens[0]);
    EXPECT_EQ(reserved.accountSwitchJournal->deviceFingerprint, "fingerprint-1");

    const auto& committed = commits[1];
    EXPECT_EQ(committed.snapshot.accountId, target);
    EXPECT_EQ(committed.snapshot.deviceId, "device-2");
    EXPECT_EQ(committed.snapshot.sessionToken, r.api->registeredTokens[0]);
    // The reset owed is stored in the same write as the new account. A process that ends right
    // after this write finds both on its next launch, and cannot take the target's credentials for
    // a finished switch.
    EXPECT_TRUE(committed.snapshot.tunnelResetRequired);
    ASSERT_TRUE(committed.accountSwitchJournal);
    EXPECT_EQ(committed.accountSwitchJournal->phase, Phase::credentialsCommitted);
    EXPECT_TRUE(committed.accountSwitchJournal->tunnelCleanup);

    EXPECT_EQ(commits[2].snapshot.accountId, target);
    EXPECT_FALSE(commits[2].snapshot.tunnelResetRequired);
    EXPECT_FALSE(commits[2].accountSwitchJournal);

    // Nothing of the target is shown before its credentials are stored; the tunnel is given back last.
    auto steps = std::vector<std::string>{"adopt " + std::string(target) + " after write 2"};
    for (const auto& removal : supportJournalsPurged())
        steps.push_back(removal);
    EXPECT_EQ(r.account.steps, steps);
    EXPECT_FALSE(r.creds.disk.defaults()->boolValue(preferences::credentialBundleSetAside.key))
        << "credentials set aside no longer stand in the way";
    EXPECT_EQ(r.tunnel.calls, (std::vector<std::string>{"prepare", "reset", "end"}));
    EXPECT_FALSE(r.journal());
    EXPECT_TRUE(r.creds.storedMatchesApplied());
    EXPECT_EQ(r.part.accountContinuityMessage.get(), copy(&AppCopy::accountRestoreSucceeded));
    EXPECT_EQ(r.notes.notices.message.get(), copy(&AppCopy::accountRestoreSucceeded));
    EXPECT_FALSE(r.part.isAccountRestoreInFlight.get());
    // No retry is scheduled once the journal is gone.
    EXPECT_FALSE(r.part.retryTask().isValid());
    EXPECT_TRUE(r.leaseIsFree());
}

// Refusals at different depths of the sign-in must look the same from outside: the previous
// account, no journal, the failure text and no retry. The one difference is whether a session was
// asked for and therefore has to be revoked.
TEST_F(AccountSwitchPartTest, AnAnswerThatIsNotTheTypedAccountOrTheSessionAskedForIsRefusedAndItsSessionRevoked)
{
    struct Case {
        const char* name;
        std::function<void(FakeSwitchAPI&, credtest::FakeCredentialStore&)> arrange;
        // A session was asked for on the target, so the journal was stored and the session must be revoked.
        bool sessionRequested;
    };
    const auto fail = [] { throw std::runtime_error("unreachable"); };
    // The numbers given to refuseBundleWrites count the sign-in's bundle writes. Write 1 is the
    // journal, so refusing it stops the sign-in before a session is requested. Write 2 is the
    // target's credentials, so by then a session exists and must be revoked; the journal's removal
    // is write 3 and goes through.
    const std::vector<Case> cases{
        {"another account answers",
         [](FakeSwitchAPI& a, credtest::FakeCredentialStore&) {
             a.reshapeRestore = [](AccountRestoreResponse& r) { r.accountId = "account-other-3"; };
         },
         false},
        {"another recovery key answers",
         [](FakeSwitchAPI& a, credtest::FakeCredentialStore&) {
             a.reshapeRestore = [](AccountRestoreResponse& r) { r.accountAccessToken = "recovery-key-of-another"; };
         },
         false},
        {"a store token that is no UUID",
         [](FakeSwitchAPI& a, credtest::FakeCredentialStore&) {
             a.reshapeRestore = [](AccountRestoreResponse& r) { r.appStoreAccountToken = "not-a-uuid"; };
         },
         false},
        {"the journal is refused",
         [](FakeSwitchAPI&, credtest::FakeCredentialStore& disk) { disk.refuseBundleWrites({1}); }, false},
        {"a registration on another account",
         [](FakeSwitchAPI& a, credtest::FakeCredentialStore&) {
             a.reshapeRegistration = [](DeviceRegistrationResponse& r) { r.accountId = "account-other-3"; };
         },
         true},
        {"a registration of another session",
         [](FakeSwitchAPI& a, credtest::FakeCredentialStore&) {
             a.reshapeRegistration = [](DeviceRegistrationResponse& r) { r.sessionToken = "ks_other"; };
         },
         true},
        {"an entitlement of another account",
         [](FakeSwitchAPI& a, credtest::FakeCredentialStore&) {
             a.reshapeEntitlement = [](Entitlement& e) { e.accountId = "account-other-3"; };
         },
         true},
        {"the status fails", [fail](FakeSwitchAPI& a, credtest::FakeCredentialStore&) { a.failing["status"] = fail; },
         true},
        {"the target's credentials are refused",
         [](FakeSwitchAPI&, credtest::FakeCredentialStore& disk) { disk.refuseBundleWrites({2}); }, true},
    };
    for (const auto& c : cases) {
        SwitchRig& r = fresh();
        c.arrange(*r.api, r.creds.disk);

        EXPECT_FALSE(r.signIn()) << c.name;
        EXPECT_EQ(r.snapshot().accountId, "account-1") << c.name;
        EXPECT_FALSE(r.journal()) << c.name;
        EXPECT_TRUE(r.creds.storedMatchesApplied()) << c.name;
        EXPECT_TRUE(r.account.steps.empty()) << c.name;
        // On its own this would also hold with both lists empty. The count below pins one
        // registration for the cases that got that far, which makes the comparison mean that this
        // one session was revoked.
        EXPECT_EQ(r.api->revokedTokens, c.sessionRequested ? r.api->registeredTokens : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(r.api->registeredTokens.size(), c.sessionRequested ? 1u : 0u) << c.name;
        // The tunnel still belongs to the previous account, which stays signed in, so it is given
        // back with "end" and its state is not reset.
        EXPECT_EQ(std::count(r.tunnel.calls.begin(), r.tunnel.calls.end(), "reset"), 0) << c.name;
        ASSERT_FALSE(r.tunnel.calls.empty()) << c.name;
        EXPECT_EQ(r.tunnel.calls.back(), "end") << c.name;
        EXPECT_EQ(r.part.accountContinuityMessage.get(), copy(&AppCopy::accountRestoreFailed)) << c.name;
        EXPECT_FALSE(r.part.retryTask().isValid()) << c.name;
        EXPECT_FALSE(r.part.isAccountRestoreInFlight.get()) << c.name;
        EXPECT_TRUE(r.leaseIsFree()) << c.name;
    }
}

TEST_F(AccountSwitchPartTest, ASwitchCutShortAfterTheTargetIsStoredIsLeftPendingAndFinishedLater)
{
    SwitchRig& r = *rig;
    // The reset comes after the second write. Failing it therefore stops the switch when the
    // target is already the stored account and going back is no longer the way out.
    r.tunnel.resetFails = true;
    EXPECT_FALSE(r.signIn());
    ASSERT_TRUE(r.journal());
    EXPECT_EQ(r.journal()->phase, Phase::credentialsCommitted);
    EXPECT_EQ(r.snapshot().accountId, target);
    EXPECT_TRUE(r.snapshot().tunnelResetRequired);
    EXPECT_TRUE(r.creds.storedMatchesApplied());
    // The registered session is now the device's session on the target, so revoking it would sign
    // the new account out.
    EXPECT_TRUE(r.api->revokedTokens.empty());
    EXPECT_TRUE(r.part.retryTask().isValid());
    EXPECT_TRUE(r.part.isAccountSwitchFinishing.get());
    const std::string finishing = copy(&AppCopy::accountRestoreFinishing);
    EXPECT_EQ(r.part.accountContinuityMessage.get(), finishing);
    EXPECT_EQ(r.notes.notices.message.get(), finishing);
    EXPECT_EQ(r.notes.notices.bootstrapErrorMessage.get(), finishing);
    // Without "end" the tunnel has not been given back: it stays out of use while the previous
    // account's state is still in it.
    EXPECT_EQ(r.tunnel.calls, (std::vector<std::string>{"prepare", "reset"}));
    EXPECT_TRUE(r.leaseIsFree());

    // The next attempt resets the previous account's tunnel state before the journal goes.
    r.tunnel.resetFails = false;
    EXPECT_TRUE(runUntilDone(r.part.finishAccountSwitch(r.handle())));
    // The list covers both attempts. The first two calls are the failed sign-in; the later attempt
    // starts from "quiesce" instead of "prepare", repeats the reset and then ends.
    EXPECT_EQ(r.tunnel.calls, (std::vector<std::string>{"prepare", "reset", "quiesce", "reset", "end"}));
    EXPECT_FALSE(r.journal());
    EXPECT_FALSE(r.snapshot().tunnelResetRequired);
    EXPECT_EQ(r.snapshot().accountId, target);
    EXPECT_FALSE(r.creds.writtenBundles().back().accountSwitchJournal);
    EXPECT_TRUE(r.creds.storedMatchesApplied());
    EXPECT_FALSE(r.part.isAccountSwitchFinishing.get());
    // The finishing texts are withdrawn from the general notices, while the success is told in the
    // continuity message alone. A sign-in that succeeds at once shows its success in both.
    EXPECT_FALSE(r.notes.notices.message.get());
    EXPECT_FALSE(r.notes.notices.bootstrapErrorMessage.get());
    EXPECT_EQ(r.part.accountContinuityMessage.get(), copy(&AppCopy::accountRestoreSucceeded));
    EXPECT_TRUE(r.leaseIsFree());
}

// Whichever of the sign-in's writes the keychain refuses, what is stored is what the credentials hold, a journal left
// is handed to the retry, and the next attempt finishes the switch from the stored journal.
TEST_F(AccountSwitchPartTest, ARefusedWriteLeavesTheStoredJournalAsTheCredentialsHoldItForTheNextAttempt)
{
    struct Case {
        const char* name;
        std::vector<int> refused;
        // The phase of the journal that stays behind, or empty when the sign-in could take
        // everything back by itself.
        std::optional<Phase> left;
        std::string account;
        std::string finishedOn;
    };
    // What write 3 is depends on write 2. If write 2 is refused, write 3 removes the journal, so
    // refusing {2, 3} leaves it in registeringTargetDevice on account-1. If write 2 succeeds,
    // write 3 ends the journal, so refusing {3} leaves credentialsCommitted on the target.
    const std::vector<Case> cases{
        {"the journal", {1}, std::nullopt, "account-1", "account-1"},
        {"the target's credentials", {2}, std::nullopt, "account-1", "account-1"},
        {"the target's credentials and the journal's removal",
         {2, 3},
         Phase::registeringTargetDevice,
         "account-1",
         "account-1"},
        {"the journal's end", {3}, Phase::credentialsCommitted, target, target},
    };
    for (const auto& c : cases) {
        SwitchRig& r = fresh();
        r.creds.disk.refuseBundleWrites(c.refused);
        EXPECT_FALSE(r.signIn()) << c.name;
        EXPECT_TRUE(r.creds.storedMatchesApplied()) << c.name;
        EXPECT_EQ(r.journal() ? std::optional(r.journal()->phase) : std::nullopt, c.left) << c.name;
        EXPECT_EQ(r.snapshot().accountId, c.account) << c.name;
        EXPECT_EQ(r.part.retryTask().isValid(), c.left.has_value()) << c.name;
        EXPECT_TRUE(r.leaseIsFree()) << c.name;
        if (!c.left)
            continue;

        // True means that no switch is pending any more, not that the target was reached: the
        // registering journal is rolled back to account-1, the committed one is carried through to
        // the target.
        EXPECT_TRUE(runUntilDone(r.part.finishAccountSwitch(r.handle()))) << c.name;
        EXPECT_FALSE(r.journal()) << c.name;
        EXPECT_FALSE(r.snapshot().tunnelResetRequired) << c.name;
        EXPECT_EQ(r.snapshot().accountId, c.finishedOn) << c.name;
        EXPECT_TRUE(r.creds.storedMatchesApplied()) << c.name;
    }
}

TEST_F(AccountSwitchPartTest, AnAbandonedRegistrationGoesOnlyOnceItsSessionIsRevokedOrUnknownToTheService)
{
    struct Case {
        const char* name;
        std::function<void()> revocation;
        bool gone;
    };
    // The status and the code must both match before a failed revocation counts as done: 404 with
    // "not_found" says the session is unknown, while 404 with another code, or "not_found" with
    // 500, says nothing about the session. An empty function leaves the fake's own successful
    // answer in place.
    const std::vector<Case> cases{
        {"revoked", nullptr, true},
        {"not_found", [] { throw KorvelAPIError::requestFailed(404, "not_found", "no session", std::nullopt); }, true},
        {"another 404", [] { throw KorvelAPIError::requestFailed(404, "route_missing", "", std::nullopt); }, false},
        {"not_found with another status",
         [] { throw KorvelAPIError::requestFailed(500, "not_found", "", std::nullopt); }, false},
        {"no answer", [] { throw std::runtime_error("unreachable"); }, false},
    };
    for (const auto& c : cases) {
        SwitchRig& r = fresh();
        r.store(journalBundle(r.snapshot()));
        if (c.revocation)
            r.api->failing["revoke"] = c.revocation;

        EXPECT_EQ(runUntilDone(r.part.rollBackPendingAccountSwitch()), c.gone) << c.name;
        EXPECT_EQ(r.api->revokedTokens, std::vector<std::string>{reservedSession}) << c.name;
        EXPECT_EQ(r.journal().has_value(), !c.gone) << c.name;
        // The single write is the removal of the journal. Storing the journal is not counted,
        // because store() starts the count again.
        EXPECT_EQ(r.creds.writtenBundles().size(), c.gone ? 1u : 0u) << c.name;
        EXPECT_EQ(r.snapshot().accountId, "account-1") << c.name;
        EXPECT_TRUE(r.creds.storedMatchesApplied()) << c.name;
    }
}

TEST_F(AccountSwitchPartTest, NothingIsSentWhileAnotherAccountChangeIsUnsettled)
{
    // An empty `shown` means that the sign-in is turned away without any text.
    struct Case {
        const char* name;
        std::function<void(SwitchRig&)> arrange;
        std::optional<std::string> shown;
    };
    // An unfinished switch found there is handed to the retry, which shows it as being finished.
    const std::vector<Case> cases{
        {"a switch journal", [](SwitchRig& t) { t.store(journalBundle(t.snapshot())); },
         copy(&AppCopy::accountRestoreFinishing)},
        {"a tunnel reset owed",
         [](SwitchRig& t) {
             // Only a repaired bundle read at launch holds this without a journal: applied, never committed.
             auto owed = t.snapshot();
             owed.tunnelResetRequired = true;
             t.creds.credentials.apply(t.creds.credentials.next(owed));
         },
         copy(&AppCopy::accountRestoreFailed)},
        {"a deletion journal",
         [](SwitchRig& t) {
             auto bundle = t.creds.credentials.next(t.snapshot());
             bundle.accountDeletionJournal =
                 PersistedAccountDeletionJournal{UUID::random(),
                                                 1,
                                                 PersistedAccountDeletionJournal::Phase::remoteDeletionPending,
                                                 "account-1",
                                                 std::nullopt,
                                                 std::nullopt};
             // store() sets the generation itself, so the one that next() put into the bundle is
             // overwritten.
             t.store(bundle);
         },
         copy(&AppCopy::accountRestoreFailed)},
        {"another operation's lease",
         [](SwitchRig& t) {
             // The lease is discarded without being finished, so it is still active when the
             // sign-in asks for its own.
             t.creds.coordinator.tryBegin(CommercialOperationKind::accountMaintenance,
                                          t.creds.credentials.commercialBinding());
         },
         copy(&AppCopy::accountRestoreFailed)},
        {"a support write", [](SwitchRig& t) { t.support.startWrite(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SwitchRig& r = fresh();
        c.arrange(r);

        EXPECT_FALSE(r.signIn()) << c.name;
        EXPECT_TRUE(r.api->calls.empty()) << c.name;
        EXPECT_TRUE(r.creds.writtenBundles().empty()) << c.name;
        EXPECT_EQ(r.part.accountContinuityMessage.get(), c.shown) << c.name;
        EXPECT_FALSE(r.part.isAccountRestoreInFlight.get()) << c.name;
        // The write that startWrite() left open is ended while its rig still exists; the next
        // fresh() destroys the rig.
        if (r.support.write)
            r.support.finishWrite();
    }

    // Input that is no account ID and recovery key is refused before anything else.
    SwitchRig& r = fresh();
    // The key is a good one here, so the refusal comes from the account ID alone.
    EXPECT_FALSE(r.signIn("short", recoveryKey));
    EXPECT_EQ(r.part.accountContinuityMessage.get(), copy(&AppCopy::accountRestoreInvalidInput));
    EXPECT_TRUE(r.api->calls.empty());
}

} // namespace
} // namespace korvel::test
