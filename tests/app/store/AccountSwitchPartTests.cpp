#include "app/copy/AppCopy.h"
#include "app/store/AccountSwitch.h"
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

constexpr const char* target = "account-target-2";
constexpr const char* recoveryKey = "recovery-key-of-account-2";

std::string copy(std::string_view AppCopy::*field)
{
    return std::string(AppCopy::current().*field);
}

// A registration of this device on the target, as the first commit of a sign-in stores it.
PersistedAccountSwitchJournal registeringJournal()
{
    PersistedAccountSwitchJournal journal;
    journal.phase = Phase::registeringTargetDevice;
    journal.targetAccountId = target;
    journal.targetAccountAccessToken = recoveryKey;
    journal.pendingDeviceSessionToken = "ks_requested";
    journal.deviceFingerprint = "fingerprint-1";
    journal.platform = "macos";
    journal.deviceName = "Linux";
    return journal;
}

// The sign-in and the switch built alone, over a fake account, a fake service, a tunnel that notes its calls and
// a stand-in for the controller that owns it.
struct SwitchRig {
    explicit SwitchRig(ObservableObject& board)
        : notes(board), part(board, account, account.coordinator, notes.notices, api, "macos", "Linux")
    {
    }
    ~SwitchRig() { part.retryTask().cancel(); }

    AccountSwitchTunnelHandle handle() { return AccountSwitchTunnelHandle{tunnel, owner}; }
    bool signIn(std::string code = target, std::string key = recoveryKey)
    {
        return runUntilDone(part.restoreAccount(std::move(code), std::move(key), handle()));
    }
    // No lease is left held: another account operation may begin.
    bool leaseIsFree()
    {
        auto lease = account.coordinator.tryBegin(CommercialOperationKind::accountMaintenance,
                                                  account.currentCommercialBinding());
        if (lease)
            account.coordinator.finish(*lease);
        return lease.has_value();
    }

    FakeSwitchAccount account;
    std::shared_ptr<FakeSwitchAPI> api = std::make_shared<FakeSwitchAPI>(account);
    FakeSwitchTunnel tunnel;
    QObject owner;
    PartNotices notes;
    AccountSwitch part;
};

// Time is virtual: the retry a failure schedules only sleeps.
class AccountSwitchPartTest : public ManualClocksTest {
protected:
    SwitchRig& fresh()
    {
        rig = std::make_unique<SwitchRig>(board);
        return *rig;
    }

    ObservableObject board;
    std::unique_ptr<SwitchRig> rig = std::make_unique<SwitchRig>(board);
};

TEST_F(AccountSwitchPartTest, TheJournalStandsBeforeEveryRequestForTheTargetAndGoesOnlyWithTheTunnelReset)
{
    SwitchRig& r = *rig;
    ASSERT_TRUE(r.signIn());

    // Only the account's check goes out without the journal; every request for the target finds it stored.
    ASSERT_FALSE(r.api->calls.empty());
    EXPECT_EQ(r.api->calls.front(), (FakeSwitchAPI::Call{"restore", std::nullopt}));
    for (std::size_t i = 1; i < r.api->calls.size(); ++i)
        EXPECT_EQ(r.api->calls[i].journalPhase, Phase::registeringTargetDevice) << r.api->calls[i].name;
    EXPECT_EQ(r.api->calls.size(), 7u);
    EXPECT_TRUE(r.api->revokedTokens.empty());

    // The journal with the session asked for, then the target's credentials with the journal moved on and the
    // tunnel's clean-up in it, then the target alone.
    ASSERT_EQ(r.account.commits.size(), 3u);
    const auto& reserved = r.account.commits[0];
    EXPECT_EQ(reserved.snapshot.accountId, "account-1");
    ASSERT_TRUE(reserved.accountSwitchJournal);
    EXPECT_EQ(reserved.accountSwitchJournal->phase, Phase::registeringTargetDevice);
    ASSERT_EQ(r.api->registeredTokens.size(), 1u);
    EXPECT_EQ(reserved.accountSwitchJournal->pendingDeviceSessionToken, r.api->registeredTokens[0]);
    EXPECT_EQ(reserved.accountSwitchJournal->deviceFingerprint, "fingerprint-1");

    const auto& committed = r.account.commits[1];
    EXPECT_EQ(committed.snapshot.accountId, target);
    EXPECT_EQ(committed.snapshot.deviceId, "device-2");
    EXPECT_EQ(committed.snapshot.sessionToken, r.api->registeredTokens[0]);
    EXPECT_TRUE(committed.snapshot.tunnelResetRequired);
    ASSERT_TRUE(committed.accountSwitchJournal);
    EXPECT_EQ(committed.accountSwitchJournal->phase, Phase::credentialsCommitted);
    EXPECT_TRUE(committed.accountSwitchJournal->tunnelCleanup);

    EXPECT_EQ(r.account.commits[2].snapshot.accountId, target);
    EXPECT_FALSE(r.account.commits[2].snapshot.tunnelResetRequired);
    EXPECT_FALSE(r.account.commits[2].accountSwitchJournal);

    // Nothing of the target is shown before its credentials are stored; the tunnel is given back last.
    EXPECT_EQ(r.account.steps, (std::vector<std::string>{"adopt " + std::string(target) + " after commit 2",
                                                         "purge support", "forget set-aside"}));
    EXPECT_EQ(r.tunnel.calls, (std::vector<std::string>{"prepare", "reset", "end"}));
    EXPECT_FALSE(r.account.journal);
    EXPECT_EQ(r.part.accountContinuityMessage.get(), copy(&AppCopy::accountRestoreSucceeded));
    EXPECT_EQ(r.notes.notices.message.get(), copy(&AppCopy::accountRestoreSucceeded));
    EXPECT_FALSE(r.part.isAccountRestoreInFlight.get());
    EXPECT_FALSE(r.part.retryTask().isValid());
    EXPECT_TRUE(r.leaseIsFree());
}

TEST_F(AccountSwitchPartTest, AnAnswerThatIsNotTheTypedAccountOrTheSessionAskedForIsRefusedAndItsSessionRevoked)
{
    struct Case {
        const char* name;
        std::function<void(FakeSwitchAPI&, FakeSwitchAccount&)> arrange;
        // A session was asked for on the target, so the journal was stored and the session must be revoked.
        bool sessionRequested;
    };
    const auto fail = [] { throw std::runtime_error("unreachable"); };
    const std::vector<Case> cases{
        {"another account answers",
         [](FakeSwitchAPI& a, FakeSwitchAccount&) {
             a.reshapeRestore = [](AccountRestoreResponse& r) { r.accountId = "account-other-3"; };
         },
         false},
        {"another recovery key answers",
         [](FakeSwitchAPI& a, FakeSwitchAccount&) {
             a.reshapeRestore = [](AccountRestoreResponse& r) { r.accountAccessToken = "recovery-key-of-another"; };
         },
         false},
        {"a store token that is no UUID",
         [](FakeSwitchAPI& a, FakeSwitchAccount&) {
             a.reshapeRestore = [](AccountRestoreResponse& r) { r.appStoreAccountToken = "not-a-uuid"; };
         },
         false},
        {"the journal is refused", [](FakeSwitchAPI&, FakeSwitchAccount& m) { m.refusedCommits = {1}; }, false},
        {"a registration on another account",
         [](FakeSwitchAPI& a, FakeSwitchAccount&) {
             a.reshapeRegistration = [](DeviceRegistrationResponse& r) { r.accountId = "account-other-3"; };
         },
         true},
        {"a registration of another session",
         [](FakeSwitchAPI& a, FakeSwitchAccount&) {
             a.reshapeRegistration = [](DeviceRegistrationResponse& r) { r.sessionToken = "ks_other"; };
         },
         true},
        {"an entitlement of another account",
         [](FakeSwitchAPI& a, FakeSwitchAccount&) {
             a.reshapeEntitlement = [](Entitlement& e) { e.accountId = "account-other-3"; };
         },
         true},
        {"the status fails", [fail](FakeSwitchAPI& a, FakeSwitchAccount&) { a.failing["status"] = fail; }, true},
        {"the target's credentials are refused", [](FakeSwitchAPI&, FakeSwitchAccount& m) { m.refusedCommits = {2}; },
         true},
    };
    for (const auto& c : cases) {
        SwitchRig& r = fresh();
        c.arrange(*r.api, r.account);

        EXPECT_FALSE(r.signIn()) << c.name;
        EXPECT_EQ(r.account.snapshot.accountId, "account-1") << c.name;
        EXPECT_FALSE(r.account.journal) << c.name;
        EXPECT_TRUE(r.account.steps.empty()) << c.name;
        EXPECT_EQ(r.api->revokedTokens, c.sessionRequested ? r.api->registeredTokens : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(r.api->registeredTokens.size(), c.sessionRequested ? 1u : 0u) << c.name;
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
    r.tunnel.resetFails = true;
    EXPECT_FALSE(r.signIn());
    ASSERT_TRUE(r.account.journal);
    EXPECT_EQ(r.account.journal->phase, Phase::credentialsCommitted);
    EXPECT_EQ(r.account.snapshot.accountId, target);
    EXPECT_TRUE(r.account.snapshot.tunnelResetRequired);
    EXPECT_TRUE(r.api->revokedTokens.empty());
    EXPECT_TRUE(r.part.retryTask().isValid());
    EXPECT_TRUE(r.part.isAccountSwitchFinishing.get());
    const std::string finishing = copy(&AppCopy::accountRestoreFinishing);
    EXPECT_EQ(r.part.accountContinuityMessage.get(), finishing);
    EXPECT_EQ(r.notes.notices.message.get(), finishing);
    EXPECT_EQ(r.notes.notices.bootstrapErrorMessage.get(), finishing);
    EXPECT_EQ(r.tunnel.calls, (std::vector<std::string>{"prepare", "reset"}));
    EXPECT_TRUE(r.leaseIsFree());

    // The next attempt resets the previous account's tunnel state before the journal goes.
    r.tunnel.resetFails = false;
    EXPECT_TRUE(runUntilDone(r.part.finishAccountSwitch(r.handle())));
    EXPECT_EQ(r.tunnel.calls, (std::vector<std::string>{"prepare", "reset", "quiesce", "reset", "end"}));
    EXPECT_FALSE(r.account.journal);
    EXPECT_FALSE(r.account.snapshot.tunnelResetRequired);
    EXPECT_EQ(r.account.snapshot.accountId, target);
    EXPECT_FALSE(r.account.commits.back().accountSwitchJournal);
    EXPECT_FALSE(r.part.isAccountSwitchFinishing.get());
    EXPECT_FALSE(r.notes.notices.message.get());
    EXPECT_FALSE(r.notes.notices.bootstrapErrorMessage.get());
    EXPECT_EQ(r.part.accountContinuityMessage.get(), copy(&AppCopy::accountRestoreSucceeded));
    EXPECT_TRUE(r.leaseIsFree());
}

TEST_F(AccountSwitchPartTest, AnAbandonedRegistrationGoesOnlyOnceItsSessionIsRevokedOrUnknownToTheService)
{
    struct Case {
        const char* name;
        std::function<void()> revocation;
        bool gone;
    };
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
        r.account.journal = registeringJournal();
        if (c.revocation)
            r.api->failing["revoke"] = c.revocation;

        EXPECT_EQ(runUntilDone(r.part.rollBackPendingAccountSwitch()), c.gone) << c.name;
        EXPECT_EQ(r.api->revokedTokens, std::vector<std::string>{"ks_requested"}) << c.name;
        EXPECT_EQ(r.account.journal.has_value(), !c.gone) << c.name;
        EXPECT_EQ(r.account.commits.size(), c.gone ? 1u : 0u) << c.name;
        EXPECT_EQ(r.account.snapshot.accountId, "account-1") << c.name;
    }
}

TEST_F(AccountSwitchPartTest, NothingIsSentWhileAnotherAccountChangeIsUnsettled)
{
    struct Case {
        const char* name;
        std::function<void(SwitchRig&)> arrange;
        std::optional<std::string> shown;
    };
    // An unfinished switch found there is handed to the retry, which shows it as being finished.
    const std::vector<Case> cases{
        {"a switch journal", [](SwitchRig& t) { t.account.journal = registeringJournal(); },
         copy(&AppCopy::accountRestoreFinishing)},
        {"a tunnel reset owed", [](SwitchRig& t) { t.account.snapshot.tunnelResetRequired = true; },
         copy(&AppCopy::accountRestoreFailed)},
        {"a deletion journal", [](SwitchRig& t) { t.account.deletionJournal = PersistedAccountDeletionJournal{}; },
         copy(&AppCopy::accountRestoreFailed)},
        {"another operation's lease",
         [](SwitchRig& t) {
             t.account.coordinator.tryBegin(CommercialOperationKind::accountMaintenance,
                                            t.account.currentCommercialBinding());
         },
         copy(&AppCopy::accountRestoreFailed)},
        {"a support write", [](SwitchRig& t) { t.account.supportWriting = true; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SwitchRig& r = fresh();
        c.arrange(r);

        EXPECT_FALSE(r.signIn()) << c.name;
        EXPECT_TRUE(r.api->calls.empty()) << c.name;
        EXPECT_TRUE(r.account.commits.empty()) << c.name;
        EXPECT_EQ(r.part.accountContinuityMessage.get(), c.shown) << c.name;
        EXPECT_FALSE(r.part.isAccountRestoreInFlight.get()) << c.name;
    }

    // Input that is no account ID and recovery key is refused before anything else.
    SwitchRig& r = fresh();
    EXPECT_FALSE(r.signIn("short", recoveryKey));
    EXPECT_EQ(r.part.accountContinuityMessage.get(), copy(&AppCopy::accountRestoreInvalidInput));
    EXPECT_TRUE(r.api->calls.empty());
}

} // namespace
} // namespace korvel::test
