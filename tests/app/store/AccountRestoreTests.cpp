// Signing in on another computer with the recovery kit.
#include "tests/app/store/StoreAccountTestSupport.h"

#include "shared/credentials/CredentialRestore.h"
#include "tests/testsupport/CrashingKeychain.h"
#include "tests/testsupport/FakeSupportService.h"
#include "tests/testsupport/KorvelVPNStoreTestAccess.h"

namespace korvel::test {
namespace {

// Runs the sign-in with a support code and recovery key end to end against a fake service and two
// simulated computers: first() owns the kit's account, second() signs in to it. A typical test
// takes the kit, gives the second computer an account of its own, queues answers or faults, runs
// the sign-in and compares the published store state, the stored bundle, the request log and the
// live sessions. A switch that could not end in one go keeps a journal in the bundle, and
// finishAccountSwitch or the retry task carries it on. The parameterised suite at the end repeats
// the sign-in while the keychain fails after a growing number of writes.
class AccountRestoreTest : public AccountLifecycleTest {
protected:
    // The first computer's account, the one the kit belongs to.
    FakeAccountService::Account kitAccount()
    {
        // The account has to be established first, because the next lines dereference optionals
        // that are empty until then.
        establishAccount(first());
        // The access token doubles as the recovery key: the tests pass accountId as the support
        // code and accountAccessToken as the key.
        return {*first().store->accountId.get(), *credentialsOf(*first().store).appStoreAccountToken,
                *credentialsOf(*first().store).accountAccessToken};
    }

    bool restore(TestMac& mac, const std::string& supportCode, const std::string& recoveryKey)
    {
        // Runs the event loop until the operation ends, so the checks after a call see its final
        // state. False does not prove that nothing changed: a switch whose credentials are
        // committed but whose tunnel reset is outstanding also returns false.
        return runUntilDone(
            mac.store->accountSwitch().restoreAccount(supportCode, recoveryKey, switchTunnelOf(*mac.vpn)));
    }
};

TEST_F(AccountRestoreTest, SignInMovesTheAccountToTheSecondMac)
{
    auto kit = kitAccount();
    // Kept for the end of the test, where the service must refuse this session because the account
    // has moved.
    const auto firstSession = *credentialsOf(*first().store).sessionToken;
    TestMac& mac = second();
    establishAccount(mac);
    // The second computer already has an account, so this is a switch between two accounts and not
    // a first sign-in.
    const auto previousAccount = *mac.store->accountId.get();
    // The fingerprint belongs to the computer, not to the account, and must come through the
    // switch unchanged.
    const auto fingerprint = mac.storedBundle()->snapshot.deviceFingerprint;
    // Drops the requests made while setting up, so the counts below cover the sign-in alone.
    service.clearRequests();

    // Typed with spaces and a line break around both values.
    EXPECT_TRUE(restore(mac, "  " + kit.accountId + "\n", "\t" + kit.accountAccessToken + " \n"));

    EXPECT_EQ(mac.store->accountId.get(), kit.accountId);
    EXPECT_EQ(credentialsOf(*mac.store).appStoreAccountToken, kit.appStoreAccountToken);
    EXPECT_NE(mac.store->accountId.get(), previousAccount);
    // Asserted, not just expected, because the following lines dereference the token.
    ASSERT_TRUE(credentialsOf(*mac.store).sessionToken);
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
    // token starts with the prefix.
    EXPECT_EQ(credentialsOf(*mac.store).sessionToken->rfind("ks_", 0), 0u);
    EXPECT_EQ(mac.store->accountContinuityMessage.get(), text(&AppCopy::accountRestoreSucceeded));
    EXPECT_EQ(mac.store->message.get(), text(&AppCopy::accountRestoreSucceeded));
    EXPECT_FALSE(mac.store->isAccountRestoreInFlight.get());
    EXPECT_FALSE(mac.store->requiresAccountSwitchResolution());
    EXPECT_EQ(mac.store->entitlement.get()->accountId, kit.accountId);
    EXPECT_EQ(mac.store->serviceStatus.get()->accountId, kit.accountId);
    EXPECT_FALSE(mac.vpn->accountLifecycleTunnelOwner.get());

    auto stored = mac.storedBundle();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->snapshot.accountId, kit.accountId);
    EXPECT_EQ(stored->snapshot.accountAccessToken, kit.accountAccessToken);
    EXPECT_EQ(stored->snapshot.sessionToken, credentialsOf(*mac.store).sessionToken);
    EXPECT_EQ(stored->snapshot.deviceFingerprint, fingerprint);
    // A kit that was just typed in counts as saved. Without this the user would be asked to
    // confirm the kit they signed in with.
    EXPECT_EQ(stored->snapshot.recoveryKitState, RecoveryKitPersistenceState::confirmed);
    EXPECT_FALSE(stored->snapshot.tunnelResetRequired);
    EXPECT_FALSE(stored->accountSwitchJournal);
    EXPECT_FALSE(stored->accountDeletionJournal);
    // The credentials in memory and the stored bundle must agree on the generation after the last
    // write of the switch.
    EXPECT_EQ(stored->generation, testAccess(*mac.store).credentials().generation());

    // The request carries the trimmed values and no credential header.
    auto restores = service.requests("POST", "/v1/accounts/restore");
    ASSERT_EQ(restores.size(), 1u);
    auto body = parseJson(restores[0].body);
    EXPECT_EQ(body["supportCode"], kit.accountId);
    EXPECT_EQ(body["recoveryKey"], kit.accountAccessToken);
    // At this moment the computer still holds the credentials of its previous account, and none of
    // them may travel with a request about another account.
    for (const char* header : {"X-Korvel-Account-Token", "X-Korvel-Device-Id", "X-Korvel-Session-Token"}) {
        EXPECT_FALSE(restores[0].header(header)) << header;
    }
    auto registrations = service.requests("POST", "/v1/devices");
    ASSERT_EQ(registrations.size(), 1u);
    auto registration = parseJson(registrations[0].body);
    EXPECT_EQ(registration["platform"], "macos");
    EXPECT_EQ(registration["deviceName"], "Linux");
    // The client chooses the session token itself and asks the service to register it. It
    // therefore knows which session to revoke even when the registration answer is an error or
    // names another token.
    EXPECT_EQ(registration["requestedSessionToken"], *credentialsOf(*mac.store).sessionToken);
    EXPECT_FALSE(registrations[0].header("X-Korvel-Session-Token"));
    // The account-scoped requests after the registration use the new session only.
    for (const auto& request : service.requests()) {
        // Requests without the header are passed over; one that still carried the previous
        // account's session would fail here.
        if (auto session = request.header("X-Korvel-Session-Token")) {
            EXPECT_EQ(*session, *credentialsOf(*mac.store).sessionToken);
        }
    }

    // The first computer's session ended with the move; the second one holds the account's only session.
    EXPECT_EQ(accounts.liveSessionCount(kit.accountId), 1u);
    EXPECT_THROW(runUntilDone(api->fetchEntitlement(kit.accountId, *first().store->deviceId.get(), firstSession)),
                 KorvelAPIError);

    // A relaunch finds the account in place and nothing to finish.
    mac.relaunch(api);
    // With no journal stored there is nothing to finish, and the call reports true straight away.
    EXPECT_TRUE(runUntilDone(mac.store->accountSwitch().finishAccountSwitch(switchTunnelOf(*mac.vpn))));
    establishAccount(mac);
    EXPECT_EQ(mac.store->accountId.get(), kit.accountId);
}

// Stored credentials that cannot be read are set aside: the launches make up no account, and the kit signs
// the computer in to the account it belongs to.
TEST_F(AccountRestoreTest, AMacWhoseCredentialsCannotBeReadSignsInWithTheKit)
{
    auto kit = kitAccount();
    TestMac& mac = second();
    establishAccount(mac);
    // The JSON object is opened and never closed, so the stored value exists but cannot be parsed.
    // That differs from a missing value, which would look like a new computer.
    ASSERT_TRUE(mac.credentials->set(std::string("{\"version\":1,"), PersistedCredentialBundle::storageKey));
    // Taken after both computers have their accounts, so an account created by one of the launches
    // below would raise the count.
    const auto accountsBefore = accounts.accountCount();
    // The second launch starts with the bundle already set aside. It must still remember that and
    // show the notice again, not treat the computer as new and create an account.
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        mac.relaunch(api);
        runUntilDone(mac.store->bootstrap());
        EXPECT_FALSE(mac.store->accountId.get());
        EXPECT_EQ(mac.store->message.get(), text(&AppCopy::credentialSetAsideNotice));
        EXPECT_FALSE(mac.store->isLoading.get());
    }
    EXPECT_EQ(accounts.accountCount(), accountsBefore) << "no account was made up";

    EXPECT_TRUE(restore(mac, kit.accountId, kit.accountAccessToken));
    EXPECT_EQ(mac.store->accountId.get(), kit.accountId);
    EXPECT_EQ(mac.storedBundle()->snapshot.accountId, kit.accountId);
    // A successful sign-in removes the set-aside mark, which is why the next launch shows no
    // notice.
    EXPECT_FALSE(mac.defaults->object(preferences::credentialBundleSetAside.key));
    mac.relaunch(api);
    runUntilDone(mac.store->bootstrap());
    EXPECT_EQ(mac.store->accountId.get(), kit.accountId);
    EXPECT_FALSE(mac.store->message.get());
    EXPECT_EQ(accounts.accountCount(), accountsBefore);
}

TEST_F(AccountRestoreTest, InputIsCheckedBeforeAnythingElse)
{
    // No account is established on this computer until the busy check further down; the input
    // rules do not depend on one.
    TestMac& mac = second();
    struct Case {
        std::string name;
        std::string supportCode;
        std::string recoveryKey;
        bool accepted;
    };
    // 16 characters is the shortest key accepted, so the cases that vary the support code are
    // decided by the code alone.
    const std::string key16(16, 'k');
    // The limits are 8 to 80 characters for the support code and 16 to 160 for the key, both ends
    // included, counted after trimming and as the characters a reader sees. Seven letters and a
    // flag made of two code points give 8 and pass. Six letters and an e with a combining accent
    // give 7 and are refused, although they are 8 code points.
    const std::vector<Case> cases{
        {"id of 7", std::string(7, 'a'), key16, false},
        {"id of 8", std::string(8, 'a'), key16, true},
        {"id of 80", std::string(80, 'a'), key16, true},
        {"id of 81", std::string(81, 'a'), key16, false},
        {"key of 15", std::string(8, 'a'), std::string(15, 'k'), false},
        {"key of 160", std::string(8, 'a'), std::string(160, 'k'), true},
        {"key of 161", std::string(8, 'a'), std::string(161, 'k'), false},
        {"spaces around are not counted", "   " + std::string(7, 'a') + "\t\n", key16, false},
        {"flags count one each", std::string(7, 'a') + "\U0001F1EF\U0001F1F5", key16, true},
        {"combining accent counts one", std::string(6, 'a') + "e\u0301", key16, false},
    };
    // A refused sign-in of the other kind leaves the other text, so each case shows its own.
    const auto refusedByTheService = [&] { EXPECT_FALSE(restore(mac, std::string(8, 'a'), key16)); };
    // One character each is far below both minimum lengths, so this call ends at the input check.
    const auto refusedAsInvalid = [&] { EXPECT_FALSE(restore(mac, "x", "y")); };
    for (const auto& c : cases) {
        if (c.accepted)
            refusedAsInvalid();
        else
            refusedByTheService();
        // Must come after the priming call: for a case to be refused, that call has itself sent a
        // request, which would spoil the expected count of zero.
        service.clearRequests();
        EXPECT_FALSE(restore(mac, c.supportCode, c.recoveryKey)) << c.name;
        EXPECT_FALSE(mac.store->isAccountRestoreInFlight.get()) << c.name;
        // Both kinds of case return false here, so the request log and the message text are what
        // tell them apart.
        if (c.accepted) {
            // Accepted input reaches the service, which knows no such account.
            EXPECT_EQ(service.requests("POST", "/v1/accounts/restore").size(), 1u) << c.name;
            EXPECT_EQ(mac.store->accountContinuityMessage.get(), text(&AppCopy::accountRestoreFailed)) << c.name;
        } else {
            EXPECT_EQ(service.requestCount(), 0u) << c.name;
            EXPECT_EQ(mac.store->accountContinuityMessage.get(), text(&AppCopy::accountRestoreInvalidInput)) << c.name;
        }
    }

    // A busy flag (a support reply on its way) refuses even invalid input, silently.
    establishAccount(mac);
    refusedByTheService();
    // The text is now the one for a service failure. If the input check ran before the busy check,
    // the call with "x" and "y" below would replace it with the invalid-input text.
    const auto earlier = mac.store->accountContinuityMessage.get();
    const std::string messages = FakeSupportService::messagesPath("ticket-1");
    // Holding the answer keeps the reply in flight, and with it the busy flag, until releaseHeld.
    service.hold("POST", messages);
    auto replying = mac.store->support().reply("ticket-1", "A reply that is long enough.");
    // Waits until the request has really arrived, so that the flag checked next belongs to a reply
    // under way.
    ASSERT_TRUE(runEventLoopUntil([&] { return !service.requests("POST", messages).empty(); }));
    ASSERT_TRUE(mac.store->isSupportReplySubmitting.get());
    EXPECT_FALSE(restore(mac, "x", "y"));
    EXPECT_EQ(mac.store->accountContinuityMessage.get(), earlier);
    service.releaseHeld();
    // The reply is awaited so that no operation is still pending when the test ends.
    runUntilDone(replying);
}

TEST_F(AccountRestoreTest, RejectedAnswersChangeNothing)
{
    auto kit = kitAccount();
    TestMac& mac = second();
    establishAccount(mac);
    const auto before = mac.storedBundle();
    const auto session = credentialsOf(*mac.store).sessionToken;

    struct Case {
        std::string name;
        FakeAnswer answer;
    };
    // Builds a complete 200 answer from three values, so that each case using it can spoil exactly
    // one of them.
    auto answer = [](const std::string& id, const std::string& token, const std::string& access) {
        return FakeAnswer::json(
            200, JsonValue{{"accountId", id}, {"appStoreAccountToken", token}, {"accountAccessToken", access}}.dump());
    };
    // Ids are compared exactly, so the same id in capitals counts as the answer for another
    // account.
    std::string upper = kit.accountId;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Except for the first case these are 200 answers, so the status alone is not enough. The
    // answer has to repeat the typed id and key exactly and carry an App Store token that is a
    // UUID.
    const std::vector<Case> cases{
        {"service error", FakeAnswer::error(404, "account_not_found", "No such account.")},
        {"id in another case", answer(upper, kit.appStoreAccountToken, kit.accountAccessToken)},
        {"another access token", answer(kit.accountId, kit.appStoreAccountToken, kit.accountAccessToken + "x")},
        {"token not a UUID", answer(kit.accountId, "not-a-uuid", kit.accountAccessToken)},
        {"member missing",
         FakeAnswer::json(
             200, JsonValue{{"accountId", kit.accountId}, {"accountAccessToken", kit.accountAccessToken}}.dump())},
    };
    for (const auto& c : cases) {
        service.enqueue("POST", "/v1/accounts/restore", c.answer);
        // This empties the request log only; the answer queued just before it stays in place for
        // the sign-in.
        service.clearRequests();
        EXPECT_FALSE(restore(mac, kit.accountId, kit.accountAccessToken)) << c.name;
        EXPECT_EQ(mac.store->accountContinuityMessage.get(), text(&AppCopy::accountRestoreFailed)) << c.name;
        // The whole bundle is compared, generation included, so even a journal written and removed
        // again would show. The answer is checked before the first write.
        EXPECT_EQ(mac.storedBundle(), before) << c.name;
        EXPECT_EQ(credentialsOf(*mac.store).sessionToken, session) << c.name;
        EXPECT_TRUE(service.requests("POST", "/v1/devices").empty()) << c.name;
        // The lease is shared by the whole process. If a failed case kept it, the next one would
        // be refused for that reason and never reach its own answer.
        EXPECT_FALSE(CommercialOperationCoordinator::shared().activeLease()) << c.name;
        EXPECT_FALSE(mac.vpn->accountLifecycleTunnelOwner.get()) << c.name;
    }
}

TEST_F(AccountRestoreTest, FailedRegistrationRevokesTheRequestedSession)
{
    auto kit = kitAccount();
    TestMac& mac = second();
    establishAccount(mac);
    const auto before = mac.storedBundle();

    struct Case {
        std::string name;
        std::string method;
        std::string path;
        FakeAnswer answer;
    };
    // These failures come at the registration or after it, when the requested session may already
    // exist on the service. The second case answers 201 but with a token other than the one asked
    // for, which must count as a failure too.
    const std::vector<Case> cases{
        {"registration refused", "POST", "/v1/devices", FakeAnswer::error(500, "internal", "Down.")},
        {"registration for another session", "POST", "/v1/devices",
         FakeAnswer::json(201, JsonValue{{"deviceId", "d"},
                                         {"accountId", kit.accountId},
                                         {"sessionId", "s"},
                                         {"sessionToken", "ks_other"}}
                                   .dump())},
        {"entitlement of another account", "GET", "/v1/accounts/" + kit.accountId + "/entitlement",
         FakeAnswer::json(200, FakeAccountService::entitlementJson("someone-else").dump())},
        {"release unavailable", "GET", "/v1/client/releases", FakeAnswer::error(503, "unavailable", "Down.")},
    };
    for (const auto& c : cases) {
        service.enqueue(c.method, c.path, c.answer);
        service.clearRequests();
        EXPECT_FALSE(restore(mac, kit.accountId, kit.accountAccessToken)) << c.name;
        EXPECT_EQ(mac.store->accountContinuityMessage.get(), text(&AppCopy::accountRestoreFailed)) << c.name;
        // The revocation belongs to the failed sign-in itself: by the time restore returns, it has
        // been sent exactly once.
        auto revocations = service.requests("POST", "/v1/device-sessions/revoke");
        ASSERT_EQ(revocations.size(), 1u) << c.name;
        auto registration = parseJson(service.requests("POST", "/v1/devices").at(0).body);
        // What is revoked is the token from the request. In the second case the answer names
        // "ks_other", yet the revocation carries the token the client asked for.
        EXPECT_EQ(revocations[0].header("X-Korvel-Session-Token"),
                  registration["requestedSessionToken"].get<std::string>())
            << c.name;
        // The previous account is untouched; only the generation moved past the removed journal.
        auto stored = mac.storedBundle();
        // Only the snapshot is compared, because writing and removing the journal advances the
        // generation and the full bundles would differ.
        EXPECT_EQ(stored->snapshot, before->snapshot) << c.name;
        EXPECT_FALSE(stored->accountSwitchJournal) << c.name;
        EXPECT_FALSE(mac.store->requiresAccountSwitchResolution()) << c.name;
        EXPECT_FALSE(mac.store->isAccountSwitchFinishing.get()) << c.name;
        EXPECT_FALSE(mac.vpn->accountLifecycleTunnelOwner.get()) << c.name;
    }
    // Giving up the sign-in does not bring the first computer's session back, and the sessions
    // requested here were revoked, so none is left.
    EXPECT_EQ(accounts.liveSessionCount(kit.accountId), 0u) << "the first computer's ended with the sign-in";
}

TEST_F(AccountRestoreTest, OptionalDocumentsMayFail)
{
    auto kit = kitAccount();
    TestMac& mac = second();
    establishAccount(mac);
    // The same 503 that made the sign-in fail for the release document is tolerated for the node
    // list and the client experience.
    service.enqueue("GET", "/v1/accounts/" + kit.accountId + "/nodes", FakeAnswer::error(503, "unavailable", "x"));
    service.enqueue("GET", "/v1/client/experience", FakeAnswer::error(503, "unavailable", "x"));
    EXPECT_TRUE(restore(mac, kit.accountId, kit.accountAccessToken));
    EXPECT_FALSE(mac.store->clientExperience.get());
    // The built-in regions fill the list while the state still says failed, so the store does not
    // pass them off as the account's own catalogue.
    EXPECT_EQ(mac.store->regions.get(), RegionCatalogue::fallbackRegions());
    EXPECT_EQ(mac.store->regionCatalogState.get(), RegionCatalogState::failed);
}

TEST_F(AccountRestoreTest, UnresolvedStateRefusesTheSignIn)
{
    auto kit = kitAccount();
    TestMac& mac = second();
    establishAccount(mac);
    // A switch an earlier run left behind, whose target session the service no longer honours.
    leaveUnfinishedSwitch(mac);
    // The relaunch comes after the journal is written, so the new store finds it in the keychain
    // as it would after a real restart.
    mac.relaunch(api);
    service.clearRequests();

    // The sign-in deals with the old switch first. As that cannot be ended yet, it returns false
    // without sending the kit and leaves a retry running.
    EXPECT_FALSE(restore(mac, kit.accountId, kit.accountAccessToken));
    EXPECT_TRUE(service.requests("POST", "/v1/accounts/restore").empty());
    EXPECT_TRUE(mac.store->isAccountSwitchFinishing.get());
    for (const auto& shown : {mac.store->accountContinuityMessage.get(), mac.store->message.get(),
                              mac.store->bootstrapErrorMessage.get()}) {
        EXPECT_EQ(shown, this->text(&AppCopy::accountRestoreFinishing));
    }
    EXPECT_TRUE(mac.store->accountSwitch().retryTask().isValid());

    // The retry abandons it after its first pause: the service never saw that session and says "not_found".
    service.enqueue("POST", "/v1/device-sessions/revoke",
                    FakeAnswer::error(404, "not_found", "The device session was not found."));
    // The first pause of a retry series is 2 seconds, so the answer has to be queued before the
    // clock moves.
    clocks().advance(std::chrono::seconds(2));
    runEventLoopUntil([&] { return !mac.store->requiresAccountSwitchResolution(); });
    EXPECT_FALSE(mac.store->requiresAccountSwitchResolution());
    EXPECT_FALSE(mac.storedBundle()->accountSwitchJournal);
    EXPECT_FALSE(mac.store->isAccountSwitchFinishing.get());
    EXPECT_EQ(mac.store->accountContinuityMessage.get(), text(&AppCopy::accountRestoreSucceeded));
    EXPECT_FALSE(mac.store->message.get()) << "the finishing text does not outlive the switch";
    // The retry task may end a little after the switch is resolved, so it is waited for
    // separately. The wait may also time out, hence the explicit check after it.
    runEventLoopUntil([&] { return !mac.store->accountSwitch().retryTask().isValid(); });
    EXPECT_FALSE(mac.store->accountSwitch().retryTask().isValid());

    // Now the sign-in goes through.
    EXPECT_TRUE(restore(mac, kit.accountId, kit.accountAccessToken));
}

TEST_F(AccountRestoreTest, OtherAccountWorkRefusesTheSignInAtOnce)
{
    auto kit = kitAccount();
    TestMac& mac = second();
    establishAccount(mac);
    auto& coordinator = CommercialOperationCoordinator::shared();

    // A sign-in already running: the second one is refused before it touches anything.
    auto running =
        mac.store->accountSwitch().restoreAccount(kit.accountId, kit.accountAccessToken, switchTunnelOf(*mac.vpn));
    // Checked without running the event loop: the flag is raised before restoreAccount returns to
    // its caller, which is what shuts out a second call made right after it.
    EXPECT_TRUE(mac.store->isAccountRestoreInFlight.get());
    EXPECT_FALSE(restore(mac, kit.accountId, kit.accountAccessToken));
    EXPECT_TRUE(runUntilDone(std::move(running)));
    // One request for two calls: the refused call sent nothing, and the first ran on undisturbed.
    EXPECT_EQ(service.requests("POST", "/v1/accounts/restore").size(), 1u);
    EXPECT_EQ(mac.store->accountId.get(), kit.accountId);

    // Another account operation holds the lease: no wait, nothing sent, its lease left alone.
    const auto before = mac.storedBundle();
    auto held = coordinator.tryBegin(CommercialOperationKind::dedicatedIP, std::nullopt);
    ASSERT_TRUE(held);
    service.clearRequests();
    EXPECT_FALSE(restore(mac, kit.accountId, kit.accountAccessToken));
    EXPECT_EQ(mac.store->accountContinuityMessage.get(), text(&AppCopy::accountRestoreFailed));
    EXPECT_FALSE(mac.store->isAccountRestoreInFlight.get());
    EXPECT_EQ(service.requestCount(), 0u);
    // The refused sign-in must not finish or replace a lease it did not take.
    EXPECT_EQ(coordinator.activeLease(), held);
    EXPECT_EQ(mac.storedBundle(), before);
    EXPECT_FALSE(mac.vpn->accountLifecycleTunnelOwner.get());
    // The coordinator outlives the test, so a lease left here would block account work in later
    // tests of the same process.
    coordinator.finish(*held);

    // A deletion waiting for its retry: refused, and the deletion keeps the tunnel.
    accounts.loseNextAnswer("DELETE", "/v1/accounts/" + kit.accountId);
    // With the answer to the DELETE lost, the client cannot tell how it went, so the deletion
    // stays pending and keeps hold of the tunnel.
    runUntilDone(mac.store->deletion().deleteAccount(mac.vpn->accountTunnelCleanup()));
    ASSERT_TRUE(mac.store->hasPendingAccountDeletion());
    const auto pending = mac.storedBundle();
    service.clearRequests();
    EXPECT_FALSE(restore(mac, kit.accountId, kit.accountAccessToken));
    EXPECT_EQ(mac.store->accountContinuityMessage.get(), text(&AppCopy::accountRestoreFailed));
    EXPECT_EQ(service.requestCount(), 0u);
    EXPECT_EQ(mac.storedBundle(), pending);
    // Both a takeover by the switch and a release on the refusal path would show here.
    EXPECT_EQ(mac.vpn->accountLifecycleTunnelOwner.get(), AccountLifecycleTunnelOwner::accountDeletion);
    EXPECT_FALSE(mac.store->isAccountSwitchFinishing.get());
}

TEST_F(AccountRestoreTest, AFailedTunnelResetIsFinishedByTheRetry)
{
    auto kit = kitAccount();
    TestMac& mac = second();
    establishAccount(mac);
    const auto previous = *mac.store->accountId.get();
    // The previous account's profile, which cannot be removed yet.
    installProfile(mac);
    // Set after the profile is installed. The refusal stays in force until the faults are cleared
    // further down, so every attempt before that fails at the same step.
    refuseProfileRemoval(mac);

    EXPECT_FALSE(runAdvancing(
        mac.store->accountSwitch().restoreAccount(kit.accountId, kit.accountAccessToken, switchTunnelOf(*mac.vpn))));

    // The target account is in place; the switch waits to reset what the previous one left.
    EXPECT_EQ(mac.store->accountId.get(), kit.accountId);
    auto stored = mac.storedBundle();
    // The bundle is tested before its journal is reached, so a missing bundle fails the assertion
    // and is not dereferenced.
    ASSERT_TRUE(stored && stored->accountSwitchJournal);
    EXPECT_EQ(stored->snapshot.accountId, kit.accountId);
    // In this phase the target's credentials are already stored, so the switch can no longer be
    // abandoned in favour of the old account; what remains is the tunnel reset.
    EXPECT_EQ(stored->accountSwitchJournal->phase, PersistedAccountSwitchJournal::Phase::credentialsCommitted);
    // The mark is stored with the credentials, so the need for a reset outlives the process. Until
    // it is cleared, connecting stays blocked, because the previous account's profile is still
    // installed.
    EXPECT_TRUE(stored->snapshot.tunnelResetRequired);
    EXPECT_TRUE(mac.store->isConnectionActionBlocked());
    EXPECT_TRUE(mac.store->isAccountSwitchFinishing.get());
    // The two flags are separate: the sign-in call is over, while the switch it began is still
    // finishing.
    EXPECT_FALSE(mac.store->isAccountRestoreInFlight.get());
    for (const auto& shown : {mac.store->accountContinuityMessage.get(), mac.store->message.get(),
                              mac.store->bootstrapErrorMessage.get()}) {
        EXPECT_EQ(shown, text(&AppCopy::accountRestoreFinishing));
    }
    EXPECT_EQ(mac.vpn->accountLifecycleTunnelOwner.get(), AccountLifecycleTunnelOwner::accountSwitch);
    EXPECT_TRUE(mac.store->accountSwitch().retryTask().isValid());
    // Between attempts the lease is free, but the tunnel still belongs to the switch.
    EXPECT_FALSE(CommercialOperationCoordinator::shared().activeLease());

    // The store gives way; the retry resets the tunnel state and ends the switch.
    mac.profiles->setFaults({});
    EXPECT_TRUE(advanceUntil([&] { return !mac.store->requiresAccountSwitchResolution(); }));
    stored = mac.storedBundle();
    EXPECT_FALSE(stored->accountSwitchJournal);
    EXPECT_FALSE(stored->snapshot.tunnelResetRequired);
    EXPECT_EQ(stored->snapshot.accountId, kit.accountId);
    // An empty profile list shows that the reset really removed the previous account's profile and
    // did not merely clear the mark.
    EXPECT_TRUE(runUntilDone(mac.vpnService->loadAllFromPreferences()).empty());
    EXPECT_FALSE(mac.store->isConnectionActionBlocked());
    EXPECT_FALSE(mac.store->isAccountSwitchFinishing.get());
    EXPECT_EQ(mac.store->accountContinuityMessage.get(), text(&AppCopy::accountRestoreSucceeded));
    EXPECT_FALSE(mac.store->message.get()) << "the finishing text does not outlive the switch";
    EXPECT_FALSE(mac.store->bootstrapErrorMessage.get());
    EXPECT_FALSE(mac.vpn->accountLifecycleTunnelOwner.get());
    // The retry finishes with the session the sign-in registered and adds no second one.
    EXPECT_EQ(accounts.liveSessionCount(kit.accountId), 1u);
    EXPECT_TRUE(accounts.hasAccount(previous)) << "signing in elsewhere deletes nothing";
}

TEST_F(AccountRestoreTest, OnlyARevokedOrUnknownSessionAbandonsTheSwitch)
{
    TestMac& mac = second();
    establishAccount(mac);
    leaveUnfinishedSwitch(mac);
    mac.relaunch(api);
    struct Case {
        std::string name;
        FakeAnswer answer;
        bool abandoned;
    };
    // A 404 alone is not enough; its code must be "not_found". A 200 that says revoked is false
    // keeps the journal as well, since the session may still be live. The abandoning case has to
    // be last, because it removes the journal the others need.
    const std::vector<Case> cases{
        {"not revoked", FakeAnswer::json(200, JsonValue{{"revoked", false}}.dump()), false},
        {"another 404", FakeAnswer::error(404, "route_missing", "No such route."), false},
        {"refused", FakeAnswer::error(403, "forbidden", "Not yours."), false},
        {"never seen by the service", FakeAnswer::error(404, "not_found", "No such session."), true},
    };
    for (const auto& c : cases) {
        service.enqueue("POST", "/v1/device-sessions/revoke", c.answer);
        // True means that no switch is left to finish, whether it was completed or, as here,
        // abandoned.
        EXPECT_EQ(runUntilDone(mac.store->accountSwitch().finishAccountSwitch(switchTunnelOf(*mac.vpn))), c.abandoned)
            << c.name;
        EXPECT_EQ(mac.storedBundle()->accountSwitchJournal.has_value(), !c.abandoned) << c.name;
        EXPECT_EQ(mac.store->requiresAccountSwitchResolution(), !c.abandoned) << c.name;
    }
}

TEST_F(AccountRestoreTest, RetriesStopAfterFiveAttempts)
{
    TestMac& mac = second();
    establishAccount(mac);
    // A switch stuck registering on a target the service keeps refusing to revoke.
    leaveUnfinishedSwitch(mac);
    mac.relaunch(api);
    service.on("POST", "/v1/device-sessions/revoke", FakeAnswer::error(500, "internal", "Down."));

    EXPECT_FALSE(runUntilDone(mac.store->accountSwitch().finishAccountSwitch(switchTunnelOf(*mac.vpn))));
    EXPECT_TRUE(mac.store->isAccountSwitchFinishing.get());
    EXPECT_EQ(mac.store->message.get(), text(&AppCopy::accountRestoreFinishing));
    EXPECT_EQ(mac.vpn->accountLifecycleTunnelOwner.get(), AccountLifecycleTunnelOwner::accountSwitch);
    EXPECT_TRUE(mac.store->isConnectionActionBlocked());
    // A second call only publishes again: one retry series.
    EXPECT_FALSE(runUntilDone(mac.store->accountSwitch().finishAccountSwitch(switchTunnelOf(*mac.vpn))));
    // The handle is copied so that later checks can tell whether the same series is still running
    // or a new one has taken its place.
    const auto series = mac.store->accountSwitch().retryTask();
    ASSERT_TRUE(series.isValid());
    service.clearRequests();

    // Each value is the pause before one attempt, counted from the end of the previous one. With
    // attempts taking no time on the test clock, they fall 2, 7, 22, 52 and 112 seconds after the
    // series begins.
    for (int seconds : {2, 5, 15, 30, 60}) {
        const std::size_t before = service.requests("POST", "/v1/device-sessions/revoke").size();
        // The series is asleep until its next attempt; the attempt ends when it sleeps again or the series ends.
        const std::size_t asleep = clocks().pendingSleepers();
        // The pause is split to pin its exact length. For 5, the clock moves 4 seconds and no
        // request may appear, then 1 more second and exactly one must.
        clocks().advance(std::chrono::seconds(seconds - 1));
        // An early attempt would have been answered by now.
        ASSERT_TRUE(settleRealWork()) << seconds;
        EXPECT_EQ(service.requests("POST", "/v1/device-sessions/revoke").size(), before) << seconds;
        clocks().advance(std::chrono::seconds(1));
        EXPECT_TRUE(runEventLoopUntil([&] {
            return service.requests("POST", "/v1/device-sessions/revoke").size() == before + 1;
        })) << seconds;
        // The next pause has to be registered before the clock moves again, otherwise it would
        // start from a later time and the next attempt would come late. After the fifth attempt no
        // new sleeper appears, so the end of the task is the other way out.
        EXPECT_TRUE(runEventLoopUntil([&] {
            return clocks().pendingSleepers() >= asleep || !mac.store->accountSwitch().retryTask().isValid();
        })) << seconds;
        EXPECT_TRUE(mac.store->accountSwitch().retryTask() == series ||
                    !mac.store->accountSwitch().retryTask().isValid());
    }
    EXPECT_TRUE(runEventLoopUntil([&] { return !mac.store->accountSwitch().retryTask().isValid(); }));
    // 120 seconds is longer than any pause in the series, so a sixth attempt would have shown
    // itself.
    clocks().advance(std::chrono::seconds(120));
    ASSERT_TRUE(settleRealWork());
    // Counted since the log was cleared, so the attempts made directly by finishAccountSwitch are
    // not among the five.
    EXPECT_EQ(service.requests("POST", "/v1/device-sessions/revoke").size(), 5u);
    EXPECT_TRUE(mac.storedBundle()->accountSwitchJournal) << "nothing is given up while the service refuses";

    // A later call starts a fresh series.
    EXPECT_FALSE(runUntilDone(mac.store->accountSwitch().finishAccountSwitch(switchTunnelOf(*mac.vpn))));
    EXPECT_TRUE(mac.store->accountSwitch().retryTask().isValid());
    EXPECT_FALSE(mac.store->accountSwitch().retryTask() == series);
}

TEST_F(AccountRestoreTest, RecoveryKitConfirmation)
{
    TestMac& mac = second();
    establishAccount(mac);
    // The new account's kit stays pending until it is confirmed.
    const AccountRecoveryKit kit{*mac.store->accountId.get(), *credentialsOf(*mac.store).accountAccessToken};
    ASSERT_EQ(mac.store->pendingRecoveryKit(), kit);
    const auto before = mac.storedBundle();

    // Refused while another account operation runs: the kit stays, with the failure text.
    auto held = CommercialOperationCoordinator::shared().tryBegin(CommercialOperationKind::dedicatedIP, std::nullopt);
    EXPECT_FALSE(runUntilDone(mac.store->confirmRecoveryKitSaved()));
    EXPECT_EQ(mac.store->accountContinuityMessage.get(), text(&AppCopy::recoverySaveFailed));
    EXPECT_EQ(mac.store->pendingRecoveryKit(), kit);
    EXPECT_EQ(mac.storedBundle(), before);
    // The lease has to go back before the next attempt, which would otherwise be refused in the
    // same way.
    CommercialOperationCoordinator::shared().finish(*held);

    // The next attempt drops the old failure text as it starts, then succeeds.
    PublishedLog log(*mac.store);
    EXPECT_TRUE(runUntilDone(mac.store->confirmRecoveryKitSaved()));
    ASSERT_FALSE(log.only({"accountContinuityMessage", "recoveryKitState"}).empty());
    // The old failure text must be withdrawn before the kit's state changes, so an observer never
    // sees a confirmed kit next to a failure message.
    EXPECT_EQ(log.names().front(), "accountContinuityMessage");
    EXPECT_FALSE(mac.store->accountContinuityMessage.get());
    EXPECT_FALSE(mac.store->pendingRecoveryKit());
    EXPECT_EQ(mac.storedBundle()->snapshot.recoveryKitState, RecoveryKitPersistenceState::confirmed);
    // Confirming takes exactly one write of the bundle.
    EXPECT_EQ(mac.storedBundle()->generation, before->generation + 1);
    EXPECT_EQ(testAccess(*mac.store).credentials().recoveryKitState(), RecoveryKitPersistenceState::confirmed);
    // Nothing pending: nothing to do.
    EXPECT_TRUE(runUntilDone(mac.store->confirmRecoveryKitSaved()));
    // With nothing pending the call succeeds without writing, so the generation stays where the
    // first confirmation left it.
    EXPECT_EQ(mac.storedBundle()->generation, before->generation + 1);
}

// The second computer dies after any number of writes during the sign-in; the next launch finishes or abandons the
// switch. Either way it ends signed in to one account with its credentials whole and no journal left, and the
// service holds exactly one session for it.
class CrashedSignInTest : public AccountRestoreTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

// Runs one crash for each write count from the first value up to, but not including, the second,
// and stops early at the first run that gets through without a crash.
TEST_P(CrashedSignInTest, NextLaunchFinishesOrAbandons)
{
    auto kit = kitAccount();
    const auto firstDevice = *first().store->deviceId.get();
    const auto firstSession = *credentialsOf(*first().store).sessionToken;
    auto [from, to] = GetParam();
    for (int writes = from; writes < to; ++writes) {
        // This keychain plays the disk: it survives the crash with whatever was written before it.
        auto inner = std::make_shared<platform::MemoryKeychain>();
        platform::KeychainStores::setDataProtection(inner);
        // The old computer is destroyed after the fresh keychain is installed, so second() builds
        // a new one on empty storage. The kit's account is not renewed and carries its sessions
        // from one round to the next.
        secondMac.reset();
        TestMac& mac = second();
        establishAccount(mac);
        const auto previous = *mac.store->accountId.get();

        auto plan = std::make_shared<credtest::CrashPlan>(writes);
        // Installed only once the account is established, so the plan counts the writes of the
        // sign-in and not those of the setup.
        platform::KeychainStores::setDataProtection(std::make_shared<credtest::CrashingKeychain>(inner, plan));
        // The result is ignored on purpose, since it depends on where the crash falls; the state
        // after the launches is what counts.
        restore(mac, kit.accountId, kit.accountAccessToken);
        // A dead process has no retry running. Cancelling it leaves the relaunches as the only
        // thing that can move the switch on.
        mac.store->accountSwitch().retryTask().cancel();
        const bool crashed = plan->crashed();

        // The launches work on the surviving storage without the crashing wrapper, so their own
        // writes go through.
        platform::KeychainStores::setDataProtection(inner);
        // One launch may leave the switch for the next, so up to three are allowed. If none of
        // them finishes it, the journal check below fails.
        for (int launch = 0; launch < 3; ++launch) {
            // The start-up coordinator's order: the switch first, then the bootstrap.
            mac.relaunch(api);
            const bool finished =
                runUntilDone(mac.store->accountSwitch().finishAccountSwitch(switchTunnelOf(*mac.vpn)));
            establishAccount(mac);
            if (finished)
                break;
        }
        auto stored = mac.storedBundle();
        ASSERT_TRUE(stored) << writes;
        EXPECT_FALSE(stored->accountSwitchJournal) << writes;
        EXPECT_FALSE(stored->snapshot.tunnelResetRequired) << writes;
        EXPECT_FALSE(mac.store->isConnectionActionBlocked()) << writes;
        const auto now = mac.store->accountId.get();
        // Both ends are valid: the previous account if the switch was abandoned, the kit's account
        // if it was finished. Anything else would be an account made up on the way.
        ASSERT_TRUE(now == previous || now == kit.accountId) << writes;
        EXPECT_TRUE(stored->snapshot.sessionToken && stored->snapshot.deviceId) << writes;
        // Having credentials stored is not enough; the service must still accept them for this
        // account and device.
        EXPECT_NO_THROW(
            runUntilDone(api->fetchEntitlement(*now, *stored->snapshot.deviceId, *stored->snapshot.sessionToken)))
            << writes;
        if (now == kit.accountId) {
            EXPECT_EQ(accounts.liveSessionCount(kit.accountId), 1u) << writes;
        } else {
            // Abandoned: a session this computer got on the kit's account went again; the first computer's may remain.
            bool firstLive = true;
            // Asks the service whether the first computer's session still works, as an earlier
            // round may already have ended it. A live one accounts for the single session allowed,
            // otherwise there must be none; one more would be a session the abandoned switch left
            // behind.
            try {
                runUntilDone(api->fetchEntitlement(kit.accountId, firstDevice, firstSession));
            } catch (const KorvelAPIError&) {
                firstLive = false;
            }
            EXPECT_EQ(accounts.liveSessionCount(kit.accountId), firstLive ? 1u : 0u) << writes;
        }
        EXPECT_FALSE(CommercialOperationCoordinator::shared().activeLease()) << writes;
        // Stops a retry that might still be waiting, so it cannot act during the next round.
        mac.store->accountSwitch().retryTask().cancel();
        // A run without a crash means the plan allowed more writes than the sign-in makes, so
        // higher counts would only repeat it.
        if (!crashed)
            return;
    }
    // Reached only when every round in the range crashed. That is fine for the ranges ending at 10
    // and 20, but at 200 it means the sign-in never completed.
    EXPECT_LT(to, 200) << "the crash plan never ran out";
}

// The ranges are half open and join without a gap: 0 to 9, 10 to 19 and 20 to 199. A range that
// starts beyond the last write ends after its first round, because that round does not crash.
INSTANTIATE_TEST_SUITE_P(WritesBeforeTheCrash, CrashedSignInTest,
                         ::testing::Values(std::pair(0, 10), std::pair(10, 20), std::pair(20, 200)));

} // namespace
} // namespace korvel::test
