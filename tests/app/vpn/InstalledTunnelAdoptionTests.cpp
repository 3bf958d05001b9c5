/*
 * Exercises what a fresh launch does with a tunnel profile that an earlier launch left installed,
 * possibly still running. Tests store a lease record in the journal, install a profile for a
 * session, and call the restore object, which weighs the profile's expiry, the journal's renewal
 * and the ledger's notes on terminal sessions. The outcome shows in the ledger, the run state, the
 * board and the profile's own status. One fixture serves whole tables, so hosts, keychain and
 * ledger notes are reset before each case. regionalLease also sets what the host reports, so it
 * has to describe the session that is installed.
 */
#include "app/vpn/VPNControllerError.h"
#include "platform/text/Text.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"
#include "tests/app/vpn/LeaseJournalControllerTestSupport.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"
#include "tests/testsupport/LeaseJournalFixtures.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

using Phase = TunnelLeaseJournalPhase;
using Verdict = InstalledTunnelVerdict;

// A tunnel left installed and running by an earlier launch, whose host answers the journal and diagnostics
// messages for the lease it runs; the launch restore built from its rooms.
class InstalledTunnelTest : public WithTunnelRooms<LeaseJournalControllerTest> {
protected:
    InstalledTunnelTest()
    {
        // Captures only this and reads diagnostics and hostCopy when a message arrives, so a test
        // may change them after the tunnel has started.
        answer = [this](const Bytes& message, PacketTunnelProvider::MessageCompletion done) {
            const JsonValue json = parseJson(message);
            // Diagnostics are sorted out first because they are not journal requests; a message
            // without a command falls through to the journal decoder.
            if (json.value("command", std::string()) == "diagnostics") {
                done(writeJsonBytes(diagnostics.encode()));
                return;
            }
            const auto request = DirectTunnelJournalRequest::decode(json);
            // A purge is answered with no record and true; any other journal request gets the
            // host's copy and false.
            if (request.command == DirectTunnelJournalRequest::purgeCommand)
                done(replyBytes({std::nullopt, true}));
            else
                done(replyBytes({hostCopy, false}));
        };
    }

    // The lease of session n, with a preferred region so a running tunnel can prove it carries it.
    TunnelLeaseJournalRecord regionalLease(int n)
    {
        // Besides building the record this overwrites the shared diagnostics: running,
        // authenticated, and with the record's own session, node, protocol and version. A later
        // call for another session would make the host report that one. The optional fields are
        // dereferenced, so lease(n) must have filled them.
        auto record = lease(n);
        record.preferredRegion = "tokyo";
        diagnostics.status = "running";
        diagnostics.authenticatedDataPlane = true;
        diagnostics.identity = TunnelRuntimeIdentity{*record.tunnelSessionId,
                                                     *record.nodeId,
                                                     *record.tunnelProtocol,
                                                     *record.configVersion,
                                                     "tokyo",
                                                     "Tokyo",
                                                     "JP"};
        return record;
    }

    // Works on a copy, so the caller keeps the unrenewed record to compare with. Expiry and
    // attempt id are taken over from the signed answer, because a record that disagrees with its
    // answer would not be a consistent renewal.
    TunnelLeaseJournalRecord renewed(TunnelLeaseJournalRecord record)
    {
        record.latestRenewal = fixtures::signedRenewalAnswer(record, clocks().wallNow());
        record.expiresAt = record.latestRenewal->expiresAt;
        record.renewalAttemptId = record.latestRenewal->renewalAttemptId;
        return record;
    }

    // The installed profile of the session, its configuration expiring at the given time.
    std::shared_ptr<VPNManager> installedTunnel(const std::string& sessionId, Date expiresAt, bool running = true)
    {
        // Only the session and the expiry go in, which is enough for the restore to find the
        // journal record and to judge the profile's age.
        JsonValue document = JsonValue::object();
        document["sessionId"] = sessionId;
        document["expiresAt"] = text::formatISO8601(expiresAt, true);
        auto installed = installProfile(SharedIdentifiers::tunnelExtensionBundleIdentifier,
                                        JsonValue{{"tunnelConfig", text::base64Encode(writeJsonBytes(document))}});
        // On-demand is on in the saved profile, so a test can tell a profile that was switched off
        // from one left as installed.
        installed->isOnDemandEnabled = true;
        installed->onDemandRules = std::vector<OnDemandRule>{OnDemandRule::connect()};
        runUntilDone(service->saveToPreferences(installed));
        // Order matters: the profile is saved before it is started, and with running set the
        // tunnel is up before run and follower take it over. Observation therefore begins from a
        // settled status.
        if (running) {
            installed->connection()->startVPNTunnel();
            EXPECT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::connected; }));
        }
        run.adopted(installed);
        follower->observeStatus(installed);
        return installed;
    }

    Verdict adopt(const std::shared_ptr<VPNManager>& installed)
    {
        // Expiry is judged against the virtual clock, the same one the tests use to date their
        // profiles.
        return runAdvancing(restore.adoptInstalledTunnel(installed, clocks().wallNow()));
    }

    ApplicationSigningBundle bundle;
    TunnelRuntimeSnapshot diagnostics;
};

TEST_F(InstalledTunnelTest, AProfileWithoutAReadableConfigurationIsKeptUntouched)
{
    // Three ways to be unreadable: no tunnelConfig at all, text that is not base64, and a
    // well-formed document that has a session but no expiry.
    for (const JsonValue& configuration :
         {JsonValue{{"other", "x"}}, JsonValue{{"tunnelConfig", "%%%"}},
          JsonValue{{"tunnelConfig", text::base64Encode(writeJsonBytes(JsonValue{{"sessionId", "s"}}))}}}) {
        auto installed = installProfile(SharedIdentifiers::tunnelExtensionBundleIdentifier, configuration);
        // Drops whatever came before, so the empty list below speaks for the adoption alone.
        keychain->clearCalls();
        EXPECT_EQ(adopt(installed), Verdict::current);
        EXPECT_TRUE(journalMessages().empty());
        EXPECT_TRUE(keychain->calls().empty()) << "the journal is not read";
    }
}

TEST_F(InstalledTunnelTest, TheVerdictFollowsTheSessionTheExpiryAndAVerifiedRenewal)
{
    // The first four flags build the situation. expired dates the profile itself, while renewal
    // and brokenRenewal concern the journal record.
    struct Case {
        const char* name;
        bool expired;
        bool renewal;
        bool brokenRenewal;
        bool terminal;
        Verdict verdict;
    };
    // An expired profile is saved by a renewal that passes its check. A terminal session outweighs
    // both: it is stopped even with 600 seconds left and a good renewal.
    const Case cases[] = {
        {"valid, no renewal", false, false, false, false, Verdict::current},
        {"expired, renewed past now", true, true, false, false, Verdict::current},
        {"expired, renewal fails its check", true, true, true, false, Verdict::expired},
        {"expired, no renewal", true, false, false, false, Verdict::expired},
        {"terminal although valid and renewed", false, true, false, true, Verdict::terminal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hosts are stopped before the keychain is emptied, and the terminal notes go too; a
        // session noted by one row would otherwise decide the next.
        stopTunnelHosts();
        resetKeychain();
        ledger.clearRestoredTerminalSessions();
        auto record = regionalLease(1);
        if (c.renewal)
            record = renewed(record);
        // Changes the expiry inside the signed answer to 99 seconds from now while the signature
        // stays as it was, so the renewal no longer verifies although the date lies ahead.
        if (c.brokenRenewal)
            record.latestRenewal->expiresAt = text::formatISO8601(clocks().wallNow().addingSeconds(99), true);
        journal().save(record, TunnelLeaseJournalSlot::active());
        if (c.terminal)
            ledger.noteRestoredTerminalSession(*record.tunnelSessionId);
        const auto now = clocks().wallNow();
        // One second in the past or ten minutes ahead, measured from the same now that is given to
        // run.started.
        auto installed =
            installedTunnel(*record.tunnelSessionId, c.expired ? now.addingSeconds(-1) : now.addingSeconds(600));
        // Snapshot and start time are put in place first, so that finding them gone after a stop
        // proves they were cleared and not just never set.
        rooms.showConnection(board.state(), board.activeRegion(), diagnostics);
        run.started(now);

        EXPECT_EQ(adopt(installed), c.verdict);

        const bool stopped = c.verdict != Verdict::current;
        EXPECT_EQ(installed->connection()->status() == VPNStatus::connected, !stopped);
        EXPECT_EQ(board.runtimeSnapshot().has_value(), !stopped);
        EXPECT_EQ(run.connectionStartedAt().has_value(), !stopped);
        // A stop has to last: besides ending the tunnel it suppresses on-demand and saves the
        // profile with it switched off, or the system could start the tunnel again.
        if (stopped) {
            EXPECT_TRUE(run.manualOnDemandSuppression());
            EXPECT_TRUE(run.disconnectWasRequested());
            EXPECT_FALSE(savedProfiles().front()->isOnDemandEnabled);
        }
        // Even a profile that is simply current is adopted only after the host was asked for its
        // journal; the first message must be that request.
        ASSERT_FALSE(journalMessages().empty());
        EXPECT_EQ(journalMessages().front().command, "direct-journal");
    }
}

TEST_F(InstalledTunnelTest, AnExpiredStopKeepsFollowingTheProfilesStatus)
{
    auto record = regionalLease(1);
    journal().save(record, TunnelLeaseJournalSlot::active());
    auto installed = installedTunnel(*record.tunnelSessionId, clocks().wallNow().addingSeconds(-5));
    // Read after installedTunnel, which has already started one observation.
    const auto generation = follower->statusObservationGeneration();
    EXPECT_EQ(adopt(installed), Verdict::expired);
    // Greater than plus one means at least two steps: one when the stop ends the old observation,
    // another when the profile is observed again.
    EXPECT_GT(follower->statusObservationGeneration(), generation + 1) << "stopped, then observed again";
    // Only the current observation moves the path on a report that is not connected.
    const auto path = run.directAuthenticationPathGeneration();
    // Starting the tunnel makes the system report a status other than connected. If the follower
    // had not observed again, the path would stay where it is and the wait would run out.
    installed->connection()->startVPNTunnel();
    runEventLoopUntil([&] { return run.directAuthenticationPathGeneration() != path; });
    EXPECT_GT(run.directAuthenticationPathGeneration(), path);
}

TEST_F(InstalledTunnelTest, ARenewedLeaseIsTakenOverOnlyWhenCompleteAndOfTheSameBinding)
{
    // edit damages the stored record, activeLeaseSession chooses the lease the ledger holds
    // beforehand, and throws separates a refusal by exception from a plain false.
    struct Case {
        const char* name;
        std::function<void(TunnelLeaseJournalRecord&)> edit;
        std::optional<int> activeLeaseSession; // the ledger's lease before
        bool adopted;
        bool throws;
    };
    // A lease of session 2 in the ledger is replaced by the renewed one. A lease of session 1 with
    // another binding is not, since the two claim the same session and cannot both be right.
    const Case cases[] = {
        {"renewed", [](auto&) {}, std::nullopt, true, false},
        {"another session's lease held", [](auto&) {}, 2, true, false},
        {"other binding of the same session held", [](auto&) {}, 1, false, false},
        {"dedicated without commitment", [](auto& r) { r.egressMode = "dedicated"; }, std::nullopt, false, true},
        {"no renewal", [](auto& r) { r.latestRenewal.reset(); }, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetKeychain();
        ledger.takeActiveLease();
        // Set on purpose: taking the lease over must clear it, and every refusal, the thrown one
        // included, must leave it standing.
        ledger.setRestoredLeaseRetirementPending(true);
        auto record = renewed(regionalLease(1));
        c.edit(record);
        journal().save(record, TunnelLeaseJournalSlot::active());
        if (c.activeLeaseSession) {
            auto held = lease(*c.activeLeaseSession);
            // Gives the held lease the very session id of the stored record, so the case turns on
            // the binding and not on the session.
            if (*c.activeLeaseSession == 1)
                held.tunnelSessionId = record.tunnelSessionId;
            ledger.activate(held);
        }
        const auto before = ledger.activeLease();
        bool adopted = false;
        if (c.throws) {
            EXPECT_THROW(restore.adoptRenewedActiveLease(*record.tunnelSessionId, clocks().wallNow()),
                         VPNControllerError);
        } else {
            adopted = restore.adoptRenewedActiveLease(*record.tunnelSessionId, clocks().wallNow());
        }
        EXPECT_EQ(adopted, c.adopted);
        EXPECT_EQ(ledger.restoredLeaseRetirementPending(), !c.adopted);
        if (c.adopted) {
            // Fatal, because the next line dereferences the lease.
            ASSERT_TRUE(ledger.activeLease().has_value());
            EXPECT_EQ(ledger.activeLease()->record, record);
        } else {
            EXPECT_EQ(ledger.activeLease().has_value(), before.has_value());
        }
    }
}

TEST_F(InstalledTunnelTest, TheRestoredLeaseIsKeptOnlyWithARenewalRunningPastNow)
{
    // sameBinding concerns the journal: when false, the stored record names another node than the
    // lease in the ledger.
    struct Case {
        const char* name;
        bool renewal;
        bool terminal;
        bool sameBinding;
        bool kept;
    };
    const Case cases[] = {
        {"renewed", true, false, true, true},
        {"not renewed", false, false, true, false},
        {"terminal session", true, true, true, false},
        {"journal holds another binding", true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetKeychain();
        ledger.clearRestoredTerminalSessions();
        auto restored = regionalLease(1);
        // The ledger gets the unrenewed record and the journal the renewed one, so the record
        // found in the ledger afterwards tells which of them won.
        auto stored = c.renewal ? renewed(restored) : restored;
        if (!c.sameBinding)
            stored.nodeId = "node-osaka-9";
        journal().save(stored, TunnelLeaseJournalSlot::active());
        ledger.activate(restored);
        ledger.setRestoredLeaseRetirementPending(true);
        if (c.terminal)
            ledger.noteRestoredTerminalSession(*restored.tunnelSessionId);
        restore.keepRenewedRestoredLease(clocks().wallNow());
        // In the row without a renewal both records are equal, so there only this flag can show
        // that the lease was not kept.
        EXPECT_EQ(ledger.restoredLeaseRetirementPending(), !c.kept);
        // Keeping means replacing: the ledger ends up with the journal's record, including its new
        // expiry.
        EXPECT_EQ(ledger.activeLease()->record, c.kept ? stored : restored);
    }
}

TEST_F(InstalledTunnelTest, SettlingTheRestoredLeaseLeavesAnotherSessionsTunnelRunning)
{
    auto restored = regionalLease(1);
    ledger.activate(restored);
    ledger.setRestoredLeaseRetirementPending(true);
    // The running profile belongs to a session other than the lease's, so it must not be stopped
    // on that lease's behalf.
    auto installed = installedTunnel("tunnel-session-other", clocks().wallNow().addingSeconds(600));
    const auto settled = runAdvancing(restore.settleRestoredLeaseTunnel());
    // A default settlement means nothing was resolved, and the lease therefore still waits for its
    // retirement.
    EXPECT_EQ(settled, RestoredLeaseTunnelSettlement{});
    EXPECT_EQ(installed->connection()->status(), VPNStatus::connected);
    EXPECT_TRUE(ledger.restoredLeaseRetirementPending());
}

TEST_F(InstalledTunnelTest, ARestoredLeaseWhoseTunnelIsStoppedComesBackUnderItsRenewal)
{
    // Both passes stop a running tunnel; only the one with a renewal in the journal may bring it
    // back.
    for (const bool renewal : {true, false}) {
        SCOPED_TRACE(renewal);
        stopTunnelHosts();
        resetKeychain();
        auto restored = regionalLease(1);
        journal().save(renewal ? renewed(restored) : restored, TunnelLeaseJournalSlot::active());
        ledger.activate(restored);
        ledger.setRestoredLeaseRetirementPending(true);
        // The user's wish is reset to being connected, with no suppression, so the second pass
        // does not inherit the stop of the first and the resume has no reason to stay down.
        run.connectRequested();
        defaults->set(preferences::manualOnDemandSuppression.key, false);
        auto installed = installedTunnel(*restored.tunnelSessionId, clocks().wallNow().addingSeconds(600));
        // Counted after installedTunnel, whose own start has already added a provider.
        const auto startsBefore = providers.size();

        const auto settled = runAdvancing(restore.settleRestoredLeaseTunnel());

        // Resolved in both passes: it says that the lease's tunnel was dealt with, not that the
        // lease survived.
        EXPECT_TRUE(settled.resolved);
        EXPECT_EQ(settled.renewedAndKept, renewal);
        if (renewal) {
            EXPECT_EQ(board.state(), ConnectionState::connected()) << "it was running, so it runs again";
            EXPECT_EQ(installed->connection()->status(), VPNStatus::connected);
            EXPECT_GT(providers.size(), startsBefore);
            // The stop switches on-demand off on its way, so a resumed tunnel must have both the
            // suppression and the profile's setting put back.
            EXPECT_FALSE(run.manualOnDemandSuppression());
            EXPECT_TRUE(savedProfiles().front()->isOnDemandEnabled);
        } else {
            EXPECT_NE(installed->connection()->status(), VPNStatus::connected);
            // The tunnel is down, but the lease itself still has to be retired, so the flag stays.
            EXPECT_TRUE(ledger.restoredLeaseRetirementPending());
        }
    }
}

TEST_F(InstalledTunnelTest, AResumedTunnelThatWasNotRunningOnlyGetsItsOnDemandRulesBack)
{
    // The first two fields are the inputs, enabled is what the saved profile must show;
    // suppression true gives false even with auto-connect on.
    struct Case {
        bool manualSuppression;
        bool autoConnect;
        bool enabled;
    };
    // The kill switch is always on, so without auto-connect the rules still come back while nothing
    // suppresses on-demand.
    for (const auto& c : {Case{false, true, true}, Case{true, true, false}, Case{false, false, true}}) {
        SCOPED_TRACE(std::to_string(c.manualSuppression) + std::to_string(c.autoConnect));
        stopTunnelHosts();
        defaults->set(preferences::autoConnect.key, c.autoConnect);
        auto installed = installedTunnel("tunnel-session-1", clocks().wallNow().addingSeconds(600), false);
        const auto startsBefore = providers.size();
        // The last argument says whether to start the tunnel again. With false only the profile is
        // rewritten, which the unchanged provider count confirms.
        runAdvancing(restore.resumeRenewedInstalledTunnel(installed, c.manualSuppression, false));
        const auto saved = savedProfiles().front();
        EXPECT_EQ(saved->isOnDemandEnabled, c.enabled);
        // Flag and rules have to agree: when on-demand is off the rules must be absent or empty
        // too.
        EXPECT_EQ(saved->onDemandRules && !saved->onDemandRules->empty(), c.enabled);
        EXPECT_EQ(providers.size(), startsBefore) << "no start";
        // The board takes its state from the profile's real status as the pause object translates
        // it, so a pause in force would be shown as such.
        EXPECT_EQ(board.state(), pause.connectionState(installed->connection()->status()));
        EXPECT_FALSE(run.connectionStartedAt().has_value());
    }
}

TEST_F(InstalledTunnelTest, ARestartWithoutAnActiveLeaseIsRefusedBeforeTheProfileIsTouched)
{
    auto installed = installedTunnel("tunnel-session-1", clocks().wallNow().addingSeconds(600), false);
    // Emptied after the install, to make sure that no lease is there to start the tunnel with.
    ledger.takeActiveLease();
    try {
        // The same call as for a quiet resume, but with true as its last argument it asks for a
        // start, and a start needs a lease.
        runAdvancing(restore.resumeRenewedInstalledTunnel(installed, false, true));
        ADD_FAILURE() << "restarted";
    } catch (const VPNControllerError& error) {
        EXPECT_EQ(error.kind(), VPNControllerError::Case::configurationUnavailable);
    }
    // The profile was saved with on-demand on, so finding it on shows that the refusal came before
    // any change was written.
    EXPECT_TRUE(savedProfiles().front()->isOnDemandEnabled) << "as installed";
}

TEST_F(InstalledTunnelTest, ARestartThatIsOvertakenStandsDownAndOneThatTimesOutIsCleanedUp)
{
    // Overtaken runs first. Its disconnect request would carry over into the timeout pass, which
    // is why each pass ends with connectRequested.
    for (const bool overtaken : {true, false}) {
        SCOPED_TRACE(overtaken);
        stopTunnelHosts();
        resetKeychain();
        auto record = regionalLease(1);
        journal().save(record, TunnelLeaseJournalSlot::active());
        ledger.activate(record);
        ledger.holdFailedLease(std::nullopt);
        auto installed = installedTunnel(*record.tunnelSessionId, clocks().wallNow().addingSeconds(600), false);
        // An empty optional is no answer at all, so the start hangs and the connect wait can end
        // only by a disconnect or by its timeout.
        providerStart = [](const std::optional<ProviderOptions>&) { return std::optional<std::exception_ptr>(); };
        Task<void> task = restore.resumeRenewedInstalledTunnel(installed, false, true);
        // Gives the loop one turn with a predicate that never holds, so the restart gets going
        // before the disconnect arrives.
        ASSERT_FALSE(runEventLoopUntil([] { return false; }, 0ms));
        if (overtaken)
            run.disconnectRequested(); // the user's disconnect during the connect wait
        try {
            runAdvancing(task);
            ADD_FAILURE() << "restarted";
        } catch (const VPNControllerError& error) {
            // Both ways out are exceptions; the kind tells the caller whether somebody else took
            // over or the start failed by itself.
            EXPECT_EQ(error.kind(), overtaken ? VPNControllerError::Case::connectionInterrupted
                                              : VPNControllerError::Case::connectionTimedOut);
        }
        // Once overtaken, the restart no longer owns the tunnel: journal and ledger must be left
        // to the newer command. After a timeout nobody else will tidy up, so it removes the lease
        // from both and suppresses on-demand.
        if (overtaken) {
            EXPECT_EQ(journal().load(TunnelLeaseJournalSlot::active()), record) << "no cleanup";
            EXPECT_TRUE(ledger.activeLease().has_value());
        } else {
            EXPECT_FALSE(journal().load(TunnelLeaseJournalSlot::active()).has_value());
            EXPECT_FALSE(ledger.activeLease().has_value());
            EXPECT_TRUE(run.manualOnDemandSuppression());
        }
        // Here the optional holds a null exception pointer, which is an answer without an error:
        // providers start normally again.
        providerStart = [](const std::optional<ProviderOptions>&) {
            return std::optional<std::exception_ptr>(nullptr);
        };
        run.connectRequested();
    }
}

} // namespace
