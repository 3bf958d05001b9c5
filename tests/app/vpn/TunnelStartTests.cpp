/*
 * Runs tunnel starts against a scripted tunnel host, first as the bare steps of one attempt and
 * then as the controller's whole launch connect. In the first half a test plans an attempt with
 * prepared(), runs it with start(), and compares the saved profile, the journal slots, the
 * suppression flag and the board with the plan. In the second half the controller owns the attempt
 * loop, so the tests read its published state, its command lock and the requests the service
 * recorded. Failures are injected through the host's shared fields, which have to be in place
 * before the step that reads them. Loops over cases reuse one fixture, so a turn begins by
 * clearing what the last one left.
 */
#include "app/copy/AppLanguage.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelJournalRequest.h"
#include "shared/tunnel/DirectTunnelMaterial.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"
#include "tests/app/vpn/TunnelStartTestSupport.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

using Phase = TunnelLeaseJournalPhase;
using fixtures::TunnelConfigurationBuilder;

// The attempt's steps built from their rooms over the host; the connect that runs them is the controller's, below.
class TunnelAttemptStepsTest : public WithTunnelRooms<TunnelStartHost> {
protected:
    // The steps run inside a connect's attempt loop, which proves its own tunnel.
    TunnelAttemptStepsTest() { run.recoveryStarted(); }

    // The result differs from the configuration passed in: the service adds part of the attempt id
    // to the session id and binds the client identity to the attempt's key. Expectations therefore
    // compare with planned.configuration, not with the argument.
    PreparedTunnelAttempt prepared(TunnelConfiguration configuration, const TunnelConnectionContext& with,
                                   std::optional<VPNConnectionPreferences> preferences = std::nullopt)
    {
        // Has to come before prepare(): it installs the fetch handler that issues the
        // configuration, and it sets the diagnostics back to a running, authenticated host.
        serve(configuration);
        return runAdvancing(attempt.prepare(with, 0, preferences));
    }
    void start(const PreparedTunnelAttempt& planned, const TunnelConnectionContext& with)
    {
        // An exception from the steps comes out of this call, which the tests of refused starts
        // rely on.
        runAdvancing(attempt.installAndStart(planned, with));
    }
    // Reads the stored record, which is separate from ledger.activeLease(): a start that fails
    // midway can leave the slot filled and the active lease empty.
    std::optional<TunnelLeaseJournalRecord> slot(const TunnelLeaseJournalSlot& which) const
    {
        return ledger.journal().load(which);
    }
    // Does nothing while the run has no manager, so a loop may call it before its first start.
    void stopTunnel() { stopTunnelOf(run.manager()); }
};

TEST_F(TunnelAttemptStepsTest, AVerifiedStartLeavesTheProfileTheLeaseAndTheFlagAsAConnectedTunnelNeeds)
{
    const auto with = context();
    const auto planned = prepared(standardConfiguration(), with);
    // Taken after preparing and before the install, because the reported connect time counts from
    // the start of the install. It gives the upper bound checked at the end.
    const auto before = clocks().wallNow();
    start(planned, with);

    EXPECT_EQ(board.state(), ConnectionState::connected());
    ASSERT_TRUE(board.runtimeSnapshot().has_value());
    EXPECT_EQ(*board.runtimeSnapshot(), diagnostics);
    ASSERT_TRUE(board.activeRegion().has_value());
    EXPECT_EQ(board.activeRegion()->id, VPNRegionCode::tokyo);

    const auto profile = savedProfile();
    ASSERT_TRUE(profile);
    const auto& protocol = *profile->protocolConfiguration;
    EXPECT_EQ(protocol.providerBundleIdentifier, SharedIdentifiers::tunnelExtensionBundleIdentifier);
    EXPECT_EQ(protocol.serverAddress, planned.configuration.selectedRuntime.endpoint.host);
    EXPECT_TRUE(protocol.includeAllNetworks);
    EXPECT_TRUE(protocol.enforceRoutes);
    EXPECT_FALSE(protocol.excludeLocalNetworks);
    // The profile holds the configuration as base64 over JSON. Decoding it and encoding it again
    // compares values, so key order and spacing in the stored text don't matter.
    const auto* tunnelConfig = protocol.providerText("tunnelConfig");
    ASSERT_TRUE(tunnelConfig);
    EXPECT_EQ(TunnelConfiguration::decode(parseJson(*text::base64Decode(*tunnelConfig))).encode(),
              planned.configuration.encode());
    const auto* preferences = protocol.providerText("connectionPreferences");
    ASSERT_TRUE(preferences);
    EXPECT_EQ(VPNConnectionPreferences::decode(parseJson(*text::base64Decode(*preferences))), planned.preferences);
    // The profile carries the public key; the private key is looked for further down, in the
    // material handed over with the start options.
    EXPECT_EQ(*protocol.providerText("reviewSafeClientPublicKey"), planned.identity.publicKeyBase64);
    EXPECT_EQ(profile->localizedDescription, "korvelVPN");
    EXPECT_TRUE(profile->isEnabled);
    EXPECT_TRUE(profile->isOnDemandEnabled) << "auto-connect is on by default";
    // A stored false, not a missing value: suppressionFlag() gives nullopt when nothing is stored,
    // and that would fail here.
    EXPECT_EQ(suppressionFlag(), false);

    // Filled by the host when the start options carry the material, so a value here also proves
    // that the start was not made without options.
    ASSERT_TRUE(material.has_value());
    EXPECT_EQ(material->privateKeyData, planned.identity.privateKeyData);
    // The host receives the record already in its active phase, so the promotion comes before the
    // tunnel is started.
    EXPECT_EQ(material->journal.phase, Phase::active);
    EXPECT_EQ(material->journal.journalId, planned.journal.journalId);

    const auto active = slot(TunnelLeaseJournalSlot::active());
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->phase, Phase::active);
    EXPECT_FALSE(slot(TunnelLeaseJournalSlot::issuance()).has_value()) << "the issuance copy goes after verification";
    ASSERT_TRUE(ledger.activeLease().has_value());
    // The ledger's lease and the stored record must agree; a difference would mean that one of
    // them missed the host's confirmation.
    EXPECT_EQ(ledger.activeLease()->record, *active);
    // This host ignores journal requests carried by diagnostics messages, so the steps have to
    // send one journal message of their own.
    ASSERT_EQ(journalRequests.size(), 1u);
    EXPECT_EQ(journalRequests.front().command, "direct-journal");
    EXPECT_EQ(journalRequests.front().sessionId, planned.configuration.sessionId);

    // The attempt's signal went to the service once, as connected, measured from the start of the install.
    EXPECT_FALSE(run.pendingTunnelSignal().has_value());
    EXPECT_FALSE(run.connectionStartedAt().has_value()) << "a proven tunnel no longer counts as starting";
    // The report reaches the service through the event loop, after the pending signal was cleared,
    // so the list may still be empty when start() returns.
    ASSERT_TRUE(runEventLoopUntil([&] { return !api->signalReports.empty(); }));
    ASSERT_EQ(api->signalReports.size(), 1u);
    const auto& signal = api->signalReports.front();
    EXPECT_EQ(signal.tunnelSessionId, planned.configuration.sessionId);
    EXPECT_EQ(signal.accountId, with.session.accountId);
    EXPECT_EQ(signal.platform, "macos");
    EXPECT_EQ(signal.appVersion, appVersionString());
    EXPECT_EQ(signal.outcome, "connected");
    EXPECT_FALSE(signal.failureCode.has_value());
    EXPECT_EQ(signal.networkProfile, planned.networkProfile);
    ASSERT_TRUE(signal.connectMs.has_value());
    EXPECT_GE(*signal.connectMs, 0);
    // Seconds become milliseconds: if 2.5 s of virtual time passed since `before`, connectMs may
    // be at most 2500.
    EXPECT_LE(*signal.connectMs, static_cast<std::int64_t>(clocks().wallNow().timeIntervalSince(before) * 1000));
}

TEST_F(TunnelAttemptStepsTest, OnDemandFollowsThePreferencesOnceTheStartIsVerified)
{
    struct Case {
        bool autoConnect;
        bool killSwitch;
        bool trustedWiFi;
        std::vector<std::string> names;
        bool enabled;
        std::size_t rules;
    };
    // Either auto-connect or the kill switch is enough to turn on-demand on with one rule, and
    // with both off there are no rules. Trusted Wi-Fi adds its rule when a network is named: an
    // empty list stays at 1, the list with "Home" gives 2.
    const std::vector<Case> cases{
        {true, true, false, {}, true, 1}, {false, true, false, {}, true, 1},      {false, false, false, {}, false, 0},
        {true, false, true, {}, true, 1}, {true, false, true, {"Home"}, true, 2},
    };
    for (const auto& c : cases) {
        // Digits for auto-connect, kill switch and the number of names: the last case reads "101",
        // the one before it "100".
        SCOPED_TRACE(std::to_string(c.autoConnect) + std::to_string(c.killSwitch) + std::to_string(c.names.size()));
        VPNConnectionPreferences preferences;
        preferences.autoConnect = c.autoConnect;
        preferences.killSwitch = c.killSwitch;
        preferences.dnsLeakProtection = true;
        preferences.trustedWiFi = c.trustedWiFi;
        preferences.trustedWiFiNames = c.names;
        // The old host has to be gone, or the next start would not launch a new one with the new
        // preferences.
        stopTunnel();
        resetKeychain();
        const auto with = context();
        start(prepared(standardConfiguration(), with, preferences), with);
        const auto profile = savedProfile();
        EXPECT_EQ(profile->isOnDemandEnabled, c.enabled);
        // A profile without a rule list counts as zero rules, so the case with both preferences
        // off passes whether the list is absent or empty.
        EXPECT_EQ(profile->onDemandRules ? profile->onDemandRules->size() : 0u, c.rules);
        // Holds for the disabled case too: on-demand switched off by preference is not a
        // suppression, and the flag must not claim one.
        EXPECT_EQ(suppressionFlag(), false);
    }
}

TEST_F(TunnelAttemptStepsTest, AKillSwitchOtherThanBlockOnDisconnectIsRefusedAfterTheLeaseWasPromoted)
{
    // The value is matched exactly. A trailing space, other capitals, an empty text and another
    // word are all refused, so trimming or case folding in the check would fail this test.
    for (const std::string killSwitch : {"block_on_disconnect ", "Block_On_Disconnect", "", "allow"}) {
        SCOPED_TRACE("'" + killSwitch + "'");
        resetKeychain();
        const auto with = context();
        const auto planned =
            prepared(TunnelConfigurationBuilder().set("/routePolicy/killSwitch", killSwitch).build(), with);
        try {
            start(planned, with);
            ADD_FAILURE() << "started";
        } catch (const VPNControllerError& error) {
            EXPECT_EQ(error.kind(), VPNControllerError::Case::runtimePolicyRejected);
        }
        // The policy is checked after the lease moved to the active slot, and the steps leave the
        // record there when they refuse. Moving the check ahead of the promotion would break this
        // line.
        EXPECT_EQ(slot(TunnelLeaseJournalSlot::active())->journalId, planned.journal.journalId);
        EXPECT_FALSE(savedProfile()) << "nothing was installed";
        // The list is not cleared between the turns, so it shows that none of the values so far
        // launched a host.
        EXPECT_TRUE(providers.empty());
    }
}

TEST_F(TunnelAttemptStepsTest, AStrategyWithoutARetryPolicyFailsBeforeAnythingIsStored)
{
    const auto with = context();
    auto configuration = standardConfiguration();
    configuration.connectionStrategy.networkClass = "unknown";
    // Guards the premise: if this network class ever gained a retry policy, the test would stop
    // here and not fail later for a misleading reason.
    ASSERT_FALSE(TunnelRecoveryAttemptPolicy::fromConnectionStrategy(configuration.connectionStrategy));
    const auto planned = prepared(configuration, with);
    EXPECT_THROW(start(planned, with), VPNControllerError);
    // Unlike the kill switch, the retry policy is checked before the promotion, so the active slot
    // is still empty after the throw.
    EXPECT_FALSE(slot(TunnelLeaseJournalSlot::active()).has_value());
    EXPECT_FALSE(ledger.activeLease().has_value());
}

TEST_F(TunnelAttemptStepsTest, ADedicatedLeaseWithoutACommitmentIsNotMadeTheActiveLease)
{
    const auto with = context(DedicatedIPEgressMode::dedicated);
    auto planned = prepared(standardConfiguration(), with);
    // Removed from the finished plan, so prepare() cannot notice it and the refusal has to come
    // from installAndStart().
    planned.journal.dedicatedIPCredentialCommitment.reset();
    try {
        start(planned, with);
        ADD_FAILURE() << "started";
    } catch (const VPNControllerError& error) {
        EXPECT_EQ(error.kind(), VPNControllerError::Case::configurationUnavailable);
    }
    // The record is stored before the commitment is checked, while the ledger takes the lease as
    // active after it. The two lines together pin that order.
    EXPECT_TRUE(slot(TunnelLeaseJournalSlot::active()).has_value());
    EXPECT_FALSE(ledger.activeLease().has_value());
}

TEST_F(TunnelAttemptStepsTest, TheProfileExcludesLocalNetworksAndIsNamedAsThePolicyAndLanguageSay)
{
    struct Case {
        bool allowLocalNetwork;
        std::string language;
        std::string description;
    };
    // Of these languages, Simplified Chinese alone changes the profile's name; Japanese keeps the
    // Latin one. Local networks are allowed in one turn and not in the next, so a value left over
    // from the last profile would show.
    for (const auto& c :
         std::vector<Case>{{true, "ja", "korvelVPN"}, {false, "zh-Hans", "科维VPN"}, {true, "en", "korvelVPN"}}) {
        SCOPED_TRACE(c.language);
        defaults->set(preferences::appLanguage.key, c.language);
        stopTunnel();
        resetKeychain();
        const auto with = context();
        start(prepared(TunnelConfigurationBuilder().set("/routePolicy/allowLocalNetwork", c.allowLocalNetwork).build(),
                       with),
              with);
        const auto profile = savedProfile();
        // The policy's permission maps straight to the exclusion: allowing local networks means
        // keeping them out of the tunnel.
        EXPECT_EQ(profile->protocolConfiguration->excludeLocalNetworks, c.allowLocalNetwork);
        EXPECT_EQ(profile->localizedDescription, c.description);
    }
}

TEST_F(TunnelAttemptStepsTest, AFailedStartLeavesOnDemandOffAndTheFlagRaisedAndReportsItsOwnError)
{
    // The failures strike at successive points: the host refuses to start, it runs without proving
    // its data plane, or it has proved it and the trouble comes while it answers the journal
    // request. The last three use that moment because on-demand is not yet switched on.
    enum class Failure { startRefused, neverReady, droppedBeforeRules, slotReplaced, cancelled };
    for (const auto failure : {Failure::startRefused, Failure::neverReady, Failure::droppedBeforeRules,
                               Failure::slotReplaced, Failure::cancelled}) {
        SCOPED_TRACE(static_cast<int>(failure));
        stopTunnel();
        resetKeychain();
        providers.clear();
        // A hook or a start error left from the turn before would strike in this one as well. The
        // diagnostics need no such reset, since prepared() serves them afresh.
        onJournalRequest = nullptr;
        startOutcome = std::exception_ptr();
        const auto with = context();
        auto planned = prepared(standardConfiguration(), with);
        CancellationToken token;
        switch (failure) {
        case Failure::startRefused:
            startOutcome = std::make_exception_ptr(std::runtime_error("no"));
            break;
        case Failure::neverReady:
            // Has to follow prepared(), whose serve() sets this to true.
            diagnostics.authenticatedDataPlane = false;
            break;
        case Failure::droppedBeforeRules:
            onJournalRequest = [this] {
                provider()->cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("gone")));
            };
            break;
        case Failure::slotReplaced:
            // The stored record keeps its journal id but changes its phase under the running
            // start, so it no longer matches what the steps stored and the host's answer meets a
            // conflict.
            onJournalRequest = [this] {
                auto other = *slot(TunnelLeaseJournalSlot::active());
                other.phase = Phase::failed;
                ledger.journal().save(other, TunnelLeaseJournalSlot::active());
            };
            break;
        case Failure::cancelled:
            // The hook holds a copy of the token; cancelling the copy cancels the task that was
            // given the original.
            onJournalRequest = [token] { token.cancel(); };
            break;
        }
        Task<void> task = attempt.installAndStart(planned, with, token);
        try {
            runAdvancing(task);
            ADD_FAILURE() << "started";
        } catch (const VPNControllerError& error) {
            const auto expected =
                failure == Failure::neverReady           ? VPNControllerError::Case::dataPlaneAuthenticationFailed
                : failure == Failure::droppedBeforeRules ? VPNControllerError::Case::configurationUnavailable
                                                         : VPNControllerError::Case::connectionInterrupted;
            EXPECT_EQ(error.kind(), expected);
            // The other failures have handlers of their own below, so one of them arriving as a
            // controller error fails here even if its kind equals the fallback above.
            EXPECT_TRUE(failure == Failure::neverReady || failure == Failure::droppedBeforeRules);
        } catch (const platform::VPNConnectionError& error) {
            // The host's reason for the refused start, not a drop.
            EXPECT_EQ(failure, Failure::startRefused);
            EXPECT_EQ(error.kind, platform::VPNConnectionError::Case::providerFailed);
            // The text of the host's own exception has to survive up to the caller.
            EXPECT_EQ(error.detail, "no");
        } catch (const TunnelLeaseJournalError& error) {
            EXPECT_EQ(failure, Failure::slotReplaced);
            EXPECT_EQ(error.kind(), TunnelLeaseJournalError::Case::recordConflict);
        } catch (const CancellationError&) {
            EXPECT_EQ(failure, Failure::cancelled);
        }
        EXPECT_NE(board.state(), ConnectionState::connected());
        // Whatever the error, the flag is stored as raised and on-demand is off. Otherwise the
        // system could start the failed profile again on its own.
        EXPECT_EQ(suppressionFlag(), true);
        const auto profile = savedProfile();
        ASSERT_TRUE(profile);
        EXPECT_FALSE(profile->isOnDemandEnabled);
    }
}

TEST_F(TunnelAttemptStepsTest, TheFailureBranchLeavesANewerAttemptsProfileAlone)
{
    const auto with = context();
    start(prepared(standardConfiguration(), with), with);
    // Read before the call: an unchanged generation shows that the call withdrew without recording
    // a new on-demand intent.
    const auto generation = run.onDemandIntentGeneration();
    // The second argument is the configuration text of the attempt that failed. It differs from
    // the text in the installed profile, so the profile belongs to a newer attempt and must keep
    // its on-demand setting.
    runUntilDone(attempt.suppressOnDemandAfterFailedStart(run.manager(), "an older attempt's configuration"));
    EXPECT_EQ(run.onDemandIntentGeneration(), generation);
    EXPECT_EQ(suppressionFlag(), false);
    EXPECT_TRUE(savedProfile()->isOnDemandEnabled);
}

TEST_F(TunnelAttemptStepsTest, TheActiveLeaseIsTheRecordTheTunnelHostConfirmed)
{
    const auto with = context();
    const auto planned = prepared(standardConfiguration(), with);
    // The hook runs before the host builds its reply, so the answer already carries the record
    // that is 30 seconds newer.
    onJournalRequest = [this] { hostJournal->updatedAt = hostJournal->updatedAt.addingSeconds(30); };
    start(planned, with);
    ASSERT_TRUE(ledger.activeLease().has_value());
    // The newer copy replaces both the lease in the ledger and the stored record; updating one
    // alone would leave them 30 seconds apart.
    EXPECT_EQ(ledger.activeLease()->record, *hostJournal);
    EXPECT_EQ(*slot(TunnelLeaseJournalSlot::active()), *hostJournal);
}

// The tunnel host leaves the account's session token out of its copy; a newer copy is kept with the token the
// application holds.
TEST_F(TunnelAttemptStepsTest, TheHostsCopyWithoutTheSessionTokenKeepsTheApplicationsToken)
{
    const auto with = context();
    const auto planned = prepared(standardConfiguration(), with);
    onJournalRequest = [this] {
        hostJournal->updatedAt = hostJournal->updatedAt.addingSeconds(30);
        hostJournal->sessionToken.clear();
    };
    start(planned, with);
    ASSERT_TRUE(ledger.activeLease().has_value());
    // Everything comes from the host's newer copy except the token, which comes from the plan.
    // Taking the host's copy whole would wipe the token from the stored lease.
    auto expected = *hostJournal;
    expected.sessionToken = planned.journal.sessionToken;
    // With an empty token in the plan, the comparison below would pass without proving anything.
    ASSERT_FALSE(expected.sessionToken.empty());
    EXPECT_EQ(ledger.activeLease()->record, expected);
    EXPECT_EQ(*slot(TunnelLeaseJournalSlot::active()), expected);
}

// The readiness snapshot's message asks for the host's copy of the started lease: a host that answers it there
// is asked nothing more, and its copy is checked and kept as the journal message's answer would be; a host that
// leaves it out is asked with the journal message alone.
TEST_F(TunnelAttemptStepsTest, TheHostsCopyOfTheLeaseComesWithTheReadinessSnapshot)
{
    struct Case {
        const char* name;
        bool hostAnswersInTheSnapshot;
        std::function<void(TunnelLeaseJournalRecord&)> hostCopy;
        bool started;
    };
    // The rows marked as not started answer with a record that is not a plain newer copy of the
    // started lease: another session's, or one whose expiry moved by itself. A later updatedAt
    // alone is accepted.
    const Case cases[] = {
        {"the started record", true, [](TunnelLeaseJournalRecord&) {}, true},
        {"a newer copy of it", true, [](TunnelLeaseJournalRecord& r) { r.updatedAt = r.updatedAt.addingSeconds(30); },
         true},
        {"another session's record", true, [](TunnelLeaseJournalRecord& r) { r.tunnelSessionId = "tsn_another"; },
         false},
        {"a copy that expires later without a renewal", true,
         [](TunnelLeaseJournalRecord& r) { r.expiresAt = "2099-01-01T00:00:00Z"; }, false},
        {"an older host", false, [](TunnelLeaseJournalRecord&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnel();
        resetKeychain();
        providers.clear();
        // Both request lists start empty in each turn, so the checks at the end speak of this host
        // alone.
        journalRequests.clear();
        diagnosticsJournalRequests.clear();
        journalWithDiagnostics = c.hostAnswersInTheSnapshot;
        // Runs for whichever message carries the journal request, after the start has filled
        // hostJournal, so one hook serves both kinds of host.
        onJournalRequest = [this, &c] { c.hostCopy(*hostJournal); };
        const auto with = context();
        const auto planned = prepared(standardConfiguration(), with);
        if (c.started) {
            start(planned, with);
            EXPECT_EQ(board.state(), ConnectionState::connected());
            ASSERT_TRUE(ledger.activeLease().has_value());
            EXPECT_EQ(ledger.activeLease()->record, *hostJournal);
            EXPECT_EQ(*slot(TunnelLeaseJournalSlot::active()), *hostJournal);
        } else {
            EXPECT_THROW(start(planned, with), TunnelLeaseJournalError);
            EXPECT_NE(board.state(), ConnectionState::connected());
            // The slot may still hold the application's own record after the failure; what counts
            // is that the rejected copy did not replace it.
            EXPECT_NE(slot(TunnelLeaseJournalSlot::active()), hostJournal) << "the host's copy is not kept";
        }
        const auto& asked = c.hostAnswersInTheSnapshot ? diagnosticsJournalRequests : journalRequests;
        ASSERT_FALSE(asked.empty());
        // Looks at the last request because readiness may take more than one diagnostics message,
        // and each of them can carry the journal request.
        EXPECT_EQ(asked.back().command, "direct-journal");
        EXPECT_EQ(asked.back().sessionId, planned.configuration.sessionId);
        EXPECT_EQ(asked.back().journalId, planned.journal.journalId);
        if (c.hostAnswersInTheSnapshot) {
            EXPECT_TRUE(journalRequests.empty()) << "no journal message of its own";
        }
    }
    journalWithDiagnostics = false;
    // The hook refers to an entry of the local table, so it must not outlive this test body.
    onJournalRequest = nullptr;
}

TEST_F(TunnelAttemptStepsTest, AnOlderAttemptsIssuanceRecordIsNotTouchedByVerification)
{
    const auto with = context();
    const auto planned = prepared(standardConfiguration(), with);
    // Preparing leaves the attempt's own record in this slot. The copy changes the journal id and
    // nothing else, so the id alone has to mark it as another attempt's.
    auto older = *slot(TunnelLeaseJournalSlot::issuance());
    older.journalId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    ledger.journal().save(older, TunnelLeaseJournalSlot::issuance());
    start(planned, with);
    // Verification clears this slot when it holds the attempt's own record, as the first test
    // shows, and must leave a foreign one as it was.
    EXPECT_EQ(slot(TunnelLeaseJournalSlot::issuance()), older);
}

} // namespace

namespace {

// Tests the connect made at launch through the controller, with helpers that bring it into a given
// state first. Stop commands run to their end before a launch is tried, so a command still in
// flight cannot be what holds it back.
class LaunchAutoConnectTest : public TunnelStartTest {
protected:
    // A working service and host are ready from the beginning, so a launch that does not connect
    // was held back by its conditions and not by a missing answer.
    LaunchAutoConnectTest() { serve(standardConfiguration()); }

    // Connected as a person connects through `mode`'s exit, then the command `leave` (a pause or a disconnect)
    // given and its stop run to its end; the connect's requests are forgotten.
    void connectedThen(DedicatedIPEgressMode mode, const std::function<void(const ConnectRequest&)>& leave)
    {
        const auto with = context(mode);
        // The session source has to hold this session before the connect asks for it.
        sessionIs(with);
        connectTo(with);
        leave({with.region, {with.region}});
        settleCommand();
        // settleCommand() gives up after 100 steps of 100 ms, ten seconds of virtual time, without
        // reporting it, so the end of the command is checked here.
        ASSERT_FALSE(controller->connectionCommandInFlight());
        api->configurationFetches.clear();
    }
    // The disconnect command from whatever is shown, run to its end.
    void disconnected()
    {
        // A disconnect raises the manual suppression, which by itself keeps a launch from
        // connecting. Callers that want to test something else remove the flag afterwards.
        controller->disconnect();
        settleCommand();
        ASSERT_FALSE(controller->connectionCommandInFlight());
        ASSERT_EQ(controller->state(), ConnectionState::disconnected());
    }

    // The request names the person's selected exit, which the launch's own connect does not use.
    Task<bool> autoConnect(std::optional<std::string> accountId = "acct_0123456789", bool dataUseAccepted = true,
                           bool connectionAllowed = true, const std::function<void(DeviceSession&)>& alter = {})
    {
        const auto with = context();
        // A missing account id stands for nobody being signed in. `alter` runs last, so a case can
        // take out the device or the token from an otherwise complete session.
        sessions->session = {std::move(accountId), with.session.deviceId, with.session.sessionToken};
        if (alter)
            alter(sessions->session);
        // Asks for the private exit on purpose: a launch that simply followed the request would
        // show up in the recorded fetch.
        return controller->autoConnectIfPreferred({with.region, {with.region}, DedicatedIPEgressMode::privateIP},
                                                  dataUseAccepted, connectionAllowed);
    }
};

TEST_F(LaunchAutoConnectTest, NothingConnectsUnlessEverythingAllowsIt)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> accountId = "acct_0123456789";
        bool dataUseAccepted = true;
        bool connectionAllowed = true;
        std::function<void(DeviceSession&)> alterSession = {};
    };
    // Each row puts one obstacle in the way and leaves the other conditions met, so a row fails if
    // its own check is dropped. Arrangements that raise the suppression on the way lift it again
    // for that reason.
    const std::vector<Case> cases{
        {"no account", [] {}, std::nullopt},
        {"no device", [] {}, "acct_0123456789", true, true, [](DeviceSession& s) { s.deviceId.reset(); }},
        {"no session token", [] {}, "acct_0123456789", true, true, [](DeviceSession& s) { s.sessionToken.reset(); }},
        {"data use not accepted", [] {}, "acct_0123456789", false},
        {"connecting blocked", [] {}, "acct_0123456789", true, false},
        {"auto-connect off", [this] { defaults->set(preferences::autoConnect.key, false); }},
        {"manually suppressed", [this] { defaults->set(preferences::manualOnDemandSuppression.key, true); }},
        // Only the state in the way: the suppression its sequence raised is lifted.
        {"paused",
         [this] {
             connectedThen(DedicatedIPEgressMode::shared,
                           [this](const ConnectRequest& request) { controller->pause(60, request); });
             ASSERT_EQ(controller->state().kind, ConnectionState::Kind::paused);
             defaults->removeObject(preferences::manualOnDemandSuppression.key);
         }},
        {"after an error",
         [this] {
             arrangeRefusedForAnInactivePlan();
             defaults->removeObject(preferences::manualOnDemandSuppression.key);
         }},
        {"a command runs", [this] { anotherCommandHoldsTheLock(true); }},
        {"an account operation owns the tunnel", [this] { claimForSwitch(); }},
        // Last: nothing here retires the lease again.
        {"legacy retirement pending",
         [this] {
             leaveLegacyRetirementPending();
             disconnected();
             defaults->removeObject(preferences::manualOnDemandSuppression.key);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lock and the claims of the last turn are given back first, because disconnected()
        // requires that no command is in flight when it ends.
        anotherCommandHoldsTheLock(false);
        giveBackClaims();
        disconnected();
        // Cleared after the disconnect, which raises the suppression itself. Removing the
        // auto-connect key restores its default, which is on.
        defaults->removeObject(preferences::autoConnect.key);
        defaults->removeObject(preferences::manualOnDemandSuppression.key);
        c.arrange();
        // Taken after the arrangement, since some cases are meant to start from a paused or failed
        // state and that state must stay on show.
        const auto shown = controller->state();
        EXPECT_FALSE(runAdvancing(autoConnect(c.accountId, c.dataUseAccepted, c.connectionAllowed, c.alterSession)));
        // An empty list shows that no attempt was begun, which is stronger than a connect that
        // began and failed.
        EXPECT_TRUE(api->configurationFetches.empty());
        EXPECT_EQ(controller->state(), shown) << "a launch that does not connect shows nothing new";
    }
}

TEST_F(LaunchAutoConnectTest, ItConnectsThroughTheSharedExitAndReleasesTheCommand)
{
    // The private exit is used first, so that both the last connect and the launch's request name
    // it. The shared exit expected below can then come from the launch's own choice alone.
    connectedThen(DedicatedIPEgressMode::privateIP, [this](const ConnectRequest&) { controller->disconnect(); });
    ASSERT_EQ(controller->activeEgressMode(), DedicatedIPEgressMode::privateIP) << "the last connect's exit";
    // Not the disconnect's suppression, which keeps a launch from connecting at all.
    defaults->removeObject(preferences::manualOnDemandSuppression.key);
    bool inFlightDuringConnect = false;
    // Keeps the handler that issues configurations, so the wrapper can look at the controller in
    // the middle of the connect and still let it succeed.
    const auto fetch = api->onFetchConfiguration;
    api->onFetchConfiguration = [&, fetch](const TunnelConfigurationFetchInput& input) {
        // Read inside the fetch, while the attempt is under way; by the time autoConnect() returns
        // the command has been released.
        inFlightDuringConnect = controller->connectionCommandInFlight();
        return fetch(input);
    };
    EXPECT_TRUE(runAdvancing(autoConnect())) << controller->state().message;
    EXPECT_TRUE(inFlightDuringConnect);
    EXPECT_FALSE(controller->connectionCommandInFlight());
    ASSERT_EQ(api->configurationFetches.size(), 1u);
    EXPECT_EQ(api->configurationFetches.front().egressMode, DedicatedIPEgressMode::shared);
    EXPECT_EQ(controller->state(), ConnectionState::connected());
    EXPECT_EQ(controller->activeEgressMode(), DedicatedIPEgressMode::shared);
}

TEST_F(LaunchAutoConnectTest, AFailedConnectIsPublishedAndCleanedUp)
{
    // Set after the constructor has served the host; serving again before the connect would turn
    // it back to true.
    diagnostics.authenticatedDataPlane = false;
    EXPECT_FALSE(runAdvancing(autoConnect()));
    EXPECT_FALSE(controller->connectionCommandInFlight());
    EXPECT_EQ(controller->state().kind, ConnectionState::Kind::error);
    EXPECT_FALSE(controller->state().message.empty());
    // The bare steps may leave a failed lease in place, as the kill switch test shows. Clearing
    // the ledger and the active slot is the work of the controller's attempt loop.
    EXPECT_FALSE(testAccess(*controller).leases().activeLease().has_value());
    EXPECT_FALSE(slot(TunnelLeaseJournalSlot::active()).has_value()) << "the failed lease left the active slot";
    EXPECT_FALSE(controller->activeRegion().has_value());
}

TEST_F(LaunchAutoConnectTest, ADropDuringTheAttemptIsTheAttemptsAndADropAfterConnectedIsTheStatusHandlings)
{
    // The tunnel falls away while the attempt verifies it: the attempt loop, not the status handling, decides.
    bool dropped = false;
    onJournalRequest = [this, &dropped] {
        // Drops the tunnel once; a later journal request, should one come, is answered normally.
        if (!dropped) {
            dropped = true;
            provider()->cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("gone")));
        }
    };
    std::vector<ConnectionState> published;
    // Declared after the list it fills, so it is destroyed first and Qt ends the connection before
    // the list is gone.
    QObject receiver;
    QObject::connect(controller.get(), &ObservableObject::didChange, &receiver, [&](const QString& property) {
        if (property == "state")
            published.push_back(controller->state());
    });
    EXPECT_FALSE(runAdvancing(autoConnect()));
    // Lets queued status changes run, so a wrong early error from the status handling would be in
    // the list before it is checked.
    drainEventLoop();
    EXPECT_TRUE(dropped);
    EXPECT_FALSE(testAccess(*controller).run().automaticRecoveryInProgress());
    for (const auto& signal : api->signalReports)
        EXPECT_NE(signal.failureCode, "network_reasserted") << "an early drop of the status handling was reported";
    ASSERT_FALSE(published.empty());
    // Leaves out the last entry: with three published states it checks the first two. Adding to i,
    // not subtracting from the size, also keeps the unsigned arithmetic from wrapping.
    for (std::size_t i = 0; i + 1 < published.size(); ++i)
        EXPECT_NE(published[i].kind, ConnectionState::Kind::error) << "only the attempt loop shows its failure, last";
    EXPECT_EQ(published.back().kind, ConnectionState::Kind::error);

    // Connected, then the tunnel falls away: the status handling shows it as down, not as a failed attempt.
    onJournalRequest = nullptr;
    resetKeychain();
    api->signalReports.clear();
    const auto with = context();
    sessionIs(with);
    connectTo(with);
    drainEventLoop();
    ASSERT_EQ(controller->state(), ConnectionState::connected());
    // No start time is left, so the drop that follows counts as the loss of a proven tunnel and
    // not as part of an attempt.
    EXPECT_FALSE(testAccess(*controller).run().connectionStartedAt().has_value());
    // Counted after the event loop was drained, so the report of the successful connect is already
    // included.
    const auto reported = api->signalReports.size();
    provider()->cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("gone")));
    // Two waits, because states between connected and disconnected may be shown on the way; the
    // second one requires the end state.
    ASSERT_TRUE(runEventLoopUntil([&] { return controller->state() != ConnectionState::connected(); }));
    ASSERT_TRUE(runEventLoopUntil([&] { return controller->state() == ConnectionState::disconnected(); }));
    EXPECT_FALSE(controller->runtimeSnapshot().has_value());
    EXPECT_FALSE(controller->activeRegion().has_value());
    drainEventLoop();
    EXPECT_EQ(api->signalReports.size(), reported) << "the attempt was reported once, as connected";
}

} // namespace
