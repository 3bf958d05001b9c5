/*
 * Exercises the two messages the app sends to the tunnel host about its copy of a lease record:
 * the read-back, which may replace the active journal record with the host's copy, and the purge,
 * which asks the host to drop that copy. A test fills the journal, brings up a tunnel, decides the
 * reply through hostCopy or answer, and runs the call to its end on the event loop. It then judges
 * the journal's content, the messages the provider received and the error thrown. Tests with a
 * case table run their rows on one fixture, so a row first has to undo or overwrite what the row
 * before it left.
 */
#include "app/vpn/VPNControllerError.h"
#include "shared/tunnel/TunnelLeaseRenewalAuthority.h"
#include "tests/app/vpn/LeaseJournalControllerTestSupport.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"
#include "tests/testsupport/LeaseJournalFixtures.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;

namespace {

using Phase = TunnelLeaseJournalPhase;
using JournalCase = TunnelLeaseJournalError::Case;

// The revocations' read-back of the tunnel host's copy, built from their rooms.
class DirectJournalTest : public WithTunnelRooms<LeaseJournalControllerTest> {
protected:
    // Runs the read-back; gives the journal error it threw, if any.
    std::optional<JournalCase> fetch(std::shared_ptr<TunnelProviderSession> connection = nullptr)
    {
        // Only a journal error becomes a value here. Other error types pass through and fail the
        // test, so tests that expect one call runUntilDone themselves. An empty result means that
        // the call finished, not that the record was replaced.
        try {
            runUntilDone(revocation.fetchDirectJournal(std::move(connection)));
            return std::nullopt;
        } catch (const TunnelLeaseJournalError& error) {
            return error.kind();
        }
    }

    // Loads the slot anew on each call, so a comparison sees what is stored and not a record the
    // test still holds.
    std::optional<TunnelLeaseJournalRecord> active() const { return journal().load(TunnelLeaseJournalSlot::active()); }
};

// Each row takes away one condition for asking the host. The read-back must then end without an
// error, send no message and leave the slot as it was.
TEST_F(DirectJournalTest, TheReadBackAsksNothingWithoutAUsableActiveRecordOrATunnelThatIsUp)
{
    struct Case {
        const char* name;
        std::optional<Phase> phase; // none: the slot is empty
        bool withSession;
        bool tunnelUp;
    };
    // The phase rows keep a session and a connected tunnel, so the phase alone has to stop the
    // message. The last two rows keep the active phase and take away the session or the finished
    // connection instead. For the empty slot, withSession has no effect because there is no record
    // to change.
    const Case cases[] = {
        {"empty slot", std::nullopt, true, true},
        {"issuing", Phase::issuing, true, true},
        {"pending cancellation", Phase::pendingCancellation, true, true},
        {"failed", Phase::failed, true, true},
        {"pending revoke", Phase::pendingRevoke, true, true},
        {"no tunnel session", Phase::active, false, true},
        {"tunnel still connecting", Phase::active, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal().removeAll();
        // Without this the wait below would be satisfied at once by the provider of the row
        // before, and provider() could give the wrong one.
        providers.clear();
        if (c.phase) {
            auto record = lease(1, *c.phase);
            if (!c.withSession)
                record.tunnelSessionId.reset();
            journal().save(record, TunnelLeaseJournalSlot::active());
        }
        const auto before = active();
        // The host would answer with the very record the journal holds, so a message sent by
        // mistake would not show in the journal. The empty message list is the check that catches
        // it.
        hostCopy = before;
        auto installed = installProfile();
        // The outer optional tells whether the start has been answered, the inner pointer whether
        // it failed. An empty outer one leaves the start open, and the status stays at connecting.
        if (!c.tunnelUp)
            providerStart = [](const std::optional<ProviderOptions>&) { return std::optional<std::exception_ptr>(); };
        installed->connection()->startVPNTunnel();
        // The provider has to exist before the status is judged, because the message check below
        // reads its list.
        ASSERT_TRUE(runEventLoopUntil([&] { return !providers.empty(); }));
        const auto expected = c.tunnelUp ? VPNStatus::connected : VPNStatus::connecting;
        ASSERT_TRUE(runEventLoopUntil([&] { return installed->connection()->status() == expected; }));
        EXPECT_EQ(fetch(installed->connection()), std::nullopt);
        EXPECT_TRUE(provider()->messages.empty());
        EXPECT_EQ(active(), before);
        // The tunnel is taken down before the next row installs a profile of its own.
        installed->connection()->stopVPNTunnel();
        runEventLoopUntil([&] { return installed->connection()->status() == VPNStatus::disconnected; });
        // An answered start with no error. The override for the connecting row would otherwise
        // outlive it, and a row placed after it would wait in vain for connected.
        providerStart = [](const std::optional<ProviderOptions>&) {
            return std::optional<std::exception_ptr>(nullptr);
        };
    }
}

// Passes no connection, so the read-back has to find the tunnel by itself: first with no profile
// installed, then with one that is running.
TEST_F(DirectJournalTest, WithoutAConnectionTheReadBackUsesTheInstalledProfile)
{
    const auto record = lease(1);
    journal().save(record, TunnelLeaseJournalSlot::active());
    EXPECT_EQ(fetch(), std::nullopt) << "no profile: nothing to ask";
    EXPECT_EQ(active(), record);

    runningTunnel();
    // Drops any manager the run holds, so the read-back has to load the installed profile. The
    // check at the end that a manager is set again then proves that the loaded one was kept.
    run.adopted(nullptr);
    auto newer = record;
    // The expiry stays the same and the update time is 30 seconds later, which is enough for the
    // host's copy to win. The changed node field shows that the whole record was taken over and
    // not just its time.
    newer.updatedAt = newer.updatedAt.addingSeconds(30);
    newer.previousNodeId = "node-osaka-2";
    hostCopy = newer;
    EXPECT_EQ(fetch(), std::nullopt);
    EXPECT_EQ(active(), newer);
    EXPECT_TRUE(run.manager()) << "the loaded profile is cached";
}

// Derives the host's copy from the stored record in each row, then checks the outcome, the slot
// and the one message sent.
TEST_F(DirectJournalTest, TheReadBackKeepsTheBetterCheckedCopy)
{
    ApplicationSigningBundle bundle;
    enum class Outcome { unchanged, replaced };
    struct Case {
        const char* name;
        std::function<std::optional<TunnelLeaseJournalRecord>(TunnelLeaseJournalRecord)> hostCopyOf;
        // The variant keeps the two error types apart. Variants compare equal only when they hold
        // the same alternative, so a journal error cannot pass for a signature error that has the
        // same underlying number.
        std::variant<Outcome, JournalCase, TunnelLeaseRenewalAuthorityError::Case> outcome;
    };
    // The renewal is signed for the record as it is passed in. Its expiry and attempt id are then
    // copied onto the record, so that the record agrees with the renewal it carries.
    const auto renewed = [this](TunnelLeaseJournalRecord r) {
        r.latestRenewal = fixtures::signedRenewalAnswer(r, clocks().wallNow());
        r.expiresAt = r.latestRenewal->expiresAt;
        r.renewalAttemptId = r.latestRenewal->renewalAttemptId;
        return r;
    };
    // With equal expiry the update time decides: ten seconds later replaces the stored record, ten
    // seconds earlier does not. A later expiry is accepted only with a signed renewal, so 60 more
    // seconds without one is a conflict. Refused copies must leave the slot untouched, whichever
    // error they raise.
    const Case cases[] = {
        {"no copy", [](auto) { return std::nullopt; }, Outcome::unchanged},
        {"same expiry, updated later",
         [](auto r) {
             r.updatedAt = r.updatedAt.addingSeconds(10);
             r.previousNodeId = "node-osaka-2";
             return r;
         },
         Outcome::replaced},
        {"same expiry, updated earlier",
         [](auto r) {
             r.updatedAt = r.updatedAt.addingSeconds(-10);
             r.previousNodeId = "node-osaka-2";
             return r;
         },
         Outcome::unchanged},
        {"renewed and signed", renewed, Outcome::replaced},
        {"later expiry without a renewal",
         [](auto r) {
             // Parses the expiry, adds a minute and formats it as text again. Both dereferences
             // rely on the stored lease having an expiry that parses.
             r.expiresAt =
                 text::formatISO8601(TunnelLeaseJournalRecord::parseISO8601(*r.expiresAt)->addingSeconds(60), true);
             return r;
         },
         JournalCase::recordConflict},
        {"another lease",
         [](auto r) {
             r.nodeId = "node-osaka-9";
             return r;
         },
         JournalCase::recordConflict},
        {"renewal time unreadable",
         [&](auto r) {
             r = renewed(r);
             // Changed after signing. The text is a well-formed time without fractional seconds,
             // and the copy is still refused with a journal error and not with a signature error.
             r.latestRenewal->issuedAt = "2026-01-01T00:00:00Z";
             return r;
         },
         JournalCase::invalidRecord},
        {"renewal signature broken",
         [&](auto r) {
             r = renewed(r);
             // A character inside the signature: its last one also carries padding bits.
             auto& signature = r.latestRenewal->renewalSignature;
             // Needs a signature of at least ten characters, since a shorter one would make the
             // unsigned index wrap.
             auto& inside = signature[signature.size() - 10];
             // The swap changes the text whatever stood there: 'A' becomes 'B', and any other
             // character becomes 'A'. The length stays the same, so only the signature check can
             // object.
             inside = inside == 'A' ? 'B' : 'A';
             return r;
         },
         TunnelLeaseRenewalAuthorityError::Case::signatureInvalid},
    };
    // One tunnel serves all rows. Saving to the active slot at the start of a row overwrites what
    // an earlier row put there.
    auto installed = runningTunnel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = lease(1);
        journal().save(record, TunnelLeaseJournalSlot::active());
        const auto stored = active();
        hostCopy = c.hostCopyOf(*stored);
        // The provider's message list keeps growing over the rows. The count taken here lets the
        // check below ask for exactly one new message.
        const auto sent = provider()->messages.size();
        std::variant<Outcome, JournalCase, TunnelLeaseRenewalAuthorityError::Case> outcome = Outcome::unchanged;
        try {
            runUntilDone(revocation.fetchDirectJournal(installed->connection()));
            // Any change to the slot counts as replaced at this point. That the new content is the
            // host's copy is checked separately below.
            outcome = active() == stored ? Outcome::unchanged : Outcome::replaced;
        } catch (const TunnelLeaseJournalError& error) {
            outcome = error.kind();
        } catch (const TunnelLeaseRenewalAuthorityError& error) {
            outcome = error.kind();
        }
        EXPECT_EQ(outcome, c.outcome);
        if (std::holds_alternative<Outcome>(c.outcome) && std::get<Outcome>(c.outcome) == Outcome::replaced)
            EXPECT_EQ(active(), hostCopy);
        else
            EXPECT_EQ(active(), stored) << "nothing written";
        // Rows that end in an error must have sent their message too, since the copy is judged
        // after the reply. The assertion also guards the call to back(), which is undefined on an
        // empty list.
        ASSERT_EQ(provider()->messages.size(), sent + 1);
        EXPECT_EQ(journalMessages().back(),
                  (DirectTunnelJournalRequest{"direct-journal", *record.tunnelSessionId, record.journalId}));
    }
}

// Changes the active slot between the request and its reply. The read-back has to compare the slot
// again before it writes, or it would put the old lease back over the new one.
TEST_F(DirectJournalTest, ALeaseReplacedWhileTheMessageIsOutIsNotOverwritten)
{
    auto installed = runningTunnel();
    const auto record = lease(1);
    journal().save(record, TunnelLeaseJournalSlot::active());
    const auto other = lease(2);
    auto newer = *journal().load(TunnelLeaseJournalSlot::active());
    // Five seconds later with the same expiry would win if the slot had not changed, so the
    // conflict can only come from the replaced lease.
    newer.updatedAt = newer.updatedAt.addingSeconds(5);
    // Runs when the message reaches the provider: it first stores the other lease and only then
    // replies, which fixes the order of the race.
    answer = [&](const Bytes&, PacketTunnelProvider::MessageCompletion done) {
        journal().save(other, TunnelLeaseJournalSlot::active());
        done(replyBytes({newer, false}));
    };
    EXPECT_EQ(fetch(installed->connection()), JournalCase::recordConflict);
    EXPECT_EQ(journal().load(TunnelLeaseJournalSlot::active()), other);
}

// Covers a reply that carries no data and one whose data cannot be decoded. The two surface as
// different error types, and neither is swallowed by the read-back.
TEST_F(DirectJournalTest, MessageFailuresReachTheCaller)
{
    auto installed = runningTunnel();
    journal().save(lease(1), TunnelLeaseJournalSlot::active());
    answer = [](const Bytes&, PacketTunnelProvider::MessageCompletion done) { done(std::nullopt); };
    try {
        runUntilDone(revocation.fetchDirectJournal(installed->connection()));
        // Without this line a call that throws nothing would pass the test unnoticed.
        ADD_FAILURE() << "a reply without data passed";
    } catch (const VPNControllerError& failure) {
        EXPECT_EQ(failure.kind(), VPNControllerError::Case::runtimeDiagnosticsUnavailable);
    }
    // Data does arrive this time, but an empty object has none of what a reply needs. The same
    // connection is used again, so the earlier failure must not have made it unusable.
    answer = [](const Bytes&, PacketTunnelProvider::MessageCompletion done) { done(Bytes{'{', '}'}); };
    EXPECT_THROW(runUntilDone(revocation.fetchDirectJournal(installed->connection())), DecodingError);
}

// The revocations' purge of the tunnel host's copy, built from their rooms.
class DirectPurgeTest : public WithTunnelRooms<LeaseJournalControllerTest> {};

TEST_F(DirectPurgeTest, APurgeIsSentOnlyWhenItsOwnerMaySendIt)
{
    enum class Tunnel { none, installedDown, up };
    // The call itself gives only true, false or an error. The test splits true by whether a
    // message went out, because a purge with nothing to ask also counts as done.
    enum class Result { sentTrue, skippedTrue, skippedFalse, configurationUnavailable, conflict };
    struct Case {
        const char* name;
        bool withSession;
        Tunnel tunnel;
        // The owner flag says that an account operation holds the tunnel, the lifecycle flag that
        // the purge is made for such an operation. A purge is sent only when the two agree: an
        // ordinary purge under an owner gives false, and an account purge without an owner is a
        // conflict.
        bool owner;
        bool lifecycle;
        bool commandInFlight;
        Result result;
    };
    // A missing profile makes an ordinary purge give false but makes an account purge throw. A
    // stopped tunnel likewise stops only the ordinary purge, while the account purge still gets
    // its message through.
    const Case cases[] = {
        {"record without a session", false, Tunnel::up, false, false, false, Result::skippedTrue},
        {"no profile", true, Tunnel::none, false, false, false, Result::skippedFalse},
        {"no profile, account operation", true, Tunnel::none, true, true, false, Result::configurationUnavailable},
        {"account purge without an owner", true, Tunnel::up, false, true, false, Result::conflict},
        {"tunnel down", true, Tunnel::installedDown, false, false, false, Result::skippedFalse},
        {"a command in flight", true, Tunnel::up, false, false, true, Result::skippedFalse},
        {"ordinary purge while an account operation owns the tunnel", true, Tunnel::up, true, false, false,
         Result::skippedFalse},
        {"account purge of a stopped tunnel reaches a provider launched for it", true, Tunnel::installedDown, true,
         true, false, Result::sentTrue},
        {"ordinary purge of a running tunnel", true, Tunnel::up, false, false, false, Result::sentTrue},
        {"account purge of a running tunnel", true, Tunnel::up, true, true, false, Result::sentTrue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the manager, the status observer and the stored profiles of the row before.
        // Otherwise the rows without a profile would still find one.
        run.adopted(nullptr);
        follower->stopObservingStatus();
        for (auto& p : store->stored(SharedIdentifiers::applicationBundleIdentifier))
            store->remove(SharedIdentifiers::applicationBundleIdentifier, p.identifier);
        providers.clear();
        if (c.tunnel == Tunnel::up)
            runningTunnel();
        else if (c.tunnel == Tunnel::installedDown)
            installProfile();
        board.accountLifecycleTunnelOwner =
            c.owner ? std::optional(AccountLifecycleTunnelOwner::accountSwitch) : std::nullopt;
        // Set in every row, also to false, so that a lock held for one row does not carry over to
        // the next.
        anotherCommandHoldsTheLock(c.commandInFlight);
        auto record = lease(1);
        if (!c.withSession)
            record.tunnelSessionId.reset();
        Result result;
        try {
            // No connection is passed, so the purge has to find the tunnel through the installed
            // profile.
            const bool purged = runUntilDone(revocation.purgeDirectJournal(record, nullptr, c.lifecycle));
            result = !purged                     ? Result::skippedFalse
                     : journalMessages().empty() ? Result::skippedTrue
                                                 : Result::sentTrue;
        } catch (const VPNControllerError& error) {
            EXPECT_EQ(error.kind(), VPNControllerError::Case::configurationUnavailable);
            result = Result::configurationUnavailable;
        } catch (const TunnelLeaseJournalError& error) {
            EXPECT_EQ(error.kind(), JournalCase::recordConflict);
            result = Result::conflict;
        }
        EXPECT_EQ(result, c.result);
        if (result == Result::sentTrue)
            EXPECT_EQ(journalMessages(), (std::vector<DirectTunnelJournalRequest>{
                                             {"direct-purge", *record.tunnelSessionId, record.journalId}}));
        else
            EXPECT_TRUE(journalMessages().empty());
    }
}

// A purge counts as confirmed only when the reply says removed and carries no copy.
TEST_F(DirectPurgeTest, OnlyAnAnswerOfRemovedWithoutACopyConfirmsAPurge)
{
    runningTunnel();
    const auto record = lease(1);
    // A reply has two parts, the copy and the removed flag. These are three of the four
    // combinations; the fourth, no copy with removed set, is the only one that confirms.
    const std::vector<DirectTunnelJournalReply> refused{{std::nullopt, false}, {record, true}, {record, false}};
    for (const auto& reply : refused) {
        answer = [&](const Bytes&, PacketTunnelProvider::MessageCompletion done) { done(replyBytes(reply)); };
        try {
            runUntilDone(revocation.purgeDirectJournal(record, nullptr, false));
            ADD_FAILURE() << "an unconfirmed purge passed";
        } catch (const TunnelLeaseJournalError& error) {
            EXPECT_EQ(error.kind(), JournalCase::verification);
        }
    }
}

// Follows one purge of all records through three stages: nothing to send, all sent in order, and a
// failure in the middle.
TEST_F(DirectPurgeTest, TheAccountPurgeSendsTheLeasedRecordsInOrderAndStopsAtTheFirstFailure)
{
    auto installed = runningTunnel();
    // The account purge needs an owner of the tunnel; without one it ends in a conflict, as the
    // table above shows.
    board.accountLifecycleTunnelOwner = AccountLifecycleTunnelOwner::accountDeletion;
    journal().save(lease(9, Phase::issuing), TunnelLeaseJournalSlot::issuance());
    runUntilDone(revocation.purgeDirectJournals(installed->connection()));
    EXPECT_TRUE(journalMessages().empty()) << "the issuance record never reached the tunnel host";

    const auto active = lease(1);
    journal().save(active, TunnelLeaseJournalSlot::active());
    const auto first = staged(2);
    const auto second = staged(3);
    // The expected order of the staged records is taken from the journal's own list, not from the
    // order in which they were staged.
    const auto revoked = journal().pendingRevocations();
    ASSERT_EQ(revoked.size(), 2u);
    runUntilDone(revocation.purgeDirectJournals(installed->connection()));
    // The active record goes first and the pending revocations follow, each named by its session
    // and journal id.
    std::vector<DirectTunnelJournalRequest> expected{{"direct-purge", *active.tunnelSessionId, active.journalId}};
    for (const auto& r : revoked)
        expected.push_back({"direct-purge", *r.tunnelSessionId, r.journalId});
    EXPECT_EQ(journalMessages(), expected);

    // Starts the count afresh, so that the size check below covers the failing run alone.
    provider()->messages.clear();
    int answered = 0;
    answer = [&](const Bytes&, PacketTunnelProvider::MessageCompletion done) {
        // The first request is confirmed and the second gets a reply without data. Three records
        // are waiting, so a count of two messages proves that the third was not tried.
        done(++answered == 2 ? std::optional<Bytes>() : std::optional(replyBytes({std::nullopt, true})));
    };
    try {
        runUntilDone(revocation.purgeDirectJournals(installed->connection()));
        ADD_FAILURE() << "a purge without a reply passed";
    } catch (const VPNControllerError& failure) {
        EXPECT_EQ(failure.kind(), VPNControllerError::Case::runtimeDiagnosticsUnavailable);
    }
    EXPECT_EQ(journalMessages().size(), 2u);
    // The host confirmed the removal of this record before the failure, and the journal still has
    // to hold it.
    EXPECT_EQ(journal().load(TunnelLeaseJournalSlot::active()), active) << "a purge leaves the journal to its caller";
}

} // namespace
