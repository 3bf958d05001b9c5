/*
 * Tests how the session of a given-up tunnel lease is revoked and its traces are removed. A record
 * staged in its revoke slot is sent to the service API, checked for convergence if the answer
 * offers a receipt, and purged from the running tunnel by a message; then its identity and its
 * journal record are deleted. A failed attempt leaves the record staged for the next one, on a
 * schedule measured with the test's clocks. Retiring legacy leases uses the same service calls but
 * sends no purge. The API hooks note the time of each call and ask replaceable functions for the
 * answer, which is how a test brings in a refusal or an error.
 */
#include "app/vpn/VPNControllerError.h"
#include "platform/keychain/Keychain.h"
#include "tests/app/vpn/LeaseJournalControllerTestSupport.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

using Phase = TunnelLeaseJournalPhase;

// The revocations of given-up leases, built from their rooms over the fixture's journal and service API.
class RevocationTest : public WithTunnelRooms<LeaseJournalControllerTest> {
protected:
    // The hooks look up revocationAnswer and converges at the time of the call, so a test can
    // replace either one, even between two attempts. The time is noted first, so a call that ends
    // in an exception is counted too.
    RevocationTest()
    {
        api->onRevoke = [this](const TunnelRevocationInput& input) -> Task<TunnelRevocationResponse> {
            revocationTimes.push_back(elapsed());
            co_return revocationAnswer(input);
        };
        api->onConvergence = [this](const TunnelRevocationInput& input) -> Task<TunnelRevocationConvergenceResponse> {
            convergenceTimes.push_back(elapsed());
            TunnelRevocationConvergenceResponse receipt;
            receipt.revocationId = input.revocationId;
            receipt.converged = converges(input);
            co_return receipt;
        };
    }

    Duration elapsed() const { return clocks().continuousNow() - start; }

    void revoke(const TunnelLeaseJournalRecord& record)
    {
        // Measuring from here lets every run expect times that begin at 0, however far earlier
        // runs have moved the clocks.
        start = clocks().continuousNow();
        runInVirtualTime(clocks(), revocation.revokeTunnelSession(record));
    }

    bool isStaged(const TunnelLeaseJournalRecord& record) const
    {
        // The whole record must match, so an empty slot and a changed phase both give false. The
        // record must have a tunnel session id, because the id names the slot.
        return journal().load(TunnelLeaseJournalSlot::pendingRevoke(*record.tunnelSessionId)) == record;
    }

    static std::vector<Duration> at(std::initializer_list<int> seconds)
    {
        std::vector<Duration> result;
        for (int s : seconds)
            result.push_back(std::chrono::seconds(s));
        return result;
    }

    Duration start{};
    std::vector<Duration> revocationTimes;
    std::vector<Duration> convergenceTimes;
    // By default a revocation is acknowledged under the id it was sent with. The first field is
    // the acknowledgement, and the last one decides whether convergence is checked.
    std::function<TunnelRevocationResponse(const TunnelRevocationInput&)> revocationAnswer =
        [](const TunnelRevocationInput& input) {
            return TunnelRevocationResponse{true, input.revocationId, true};
        };
    std::function<bool(const TunnelRevocationInput&)> converges = [](const TunnelRevocationInput&) { return true; };
};

TEST_F(RevocationTest, ARevokedSessionLeavesNeitherRecordNorIdentityBehind)
{
    for (const bool receipt : {true, false}) {
        SCOPED_TRACE(receipt ? "with a convergence receipt" : "without a receipt");
        runningTunnel();
        // The recorded calls carry over from the first pass, while the checks below count from
        // zero.
        api->revocations.clear();
        api->convergenceChecks.clear();
        revocationAnswer = [&](const TunnelRevocationInput& input) {
            return TunnelRevocationResponse{true, input.revocationId, receipt};
        };
        const auto record = staged(receipt ? 1 : 2);
        const auto other = staged(3);
        revoke(record);

        ASSERT_EQ(api->revocations.size(), 1u);
        // The journal id doubles as the revocation id: it goes out in the request, comes back in
        // the answer and is used again in the convergence check and the purge.
        EXPECT_EQ(api->revocations[0], (TunnelRevocationInput{record.journalId, record.accountId, record.deviceId,
                                                              record.sessionToken, *record.tunnelSessionId}));
        // Without a receipt an acknowledged revocation is complete by itself, and the clean-up
        // goes ahead.
        EXPECT_EQ(api->convergenceChecks.size(), receipt ? 1u : 0u);
        if (receipt) {
            EXPECT_EQ(api->convergenceChecks[0].revocationId, record.journalId);
        }
        EXPECT_EQ(journalMessages().back(),
                  (DirectTunnelJournalRequest{"direct-purge", *record.tunnelSessionId, record.journalId}));
        EXPECT_FALSE(journal().load(TunnelLeaseJournalSlot::pendingRevoke(*record.tunnelSessionId)));
        EXPECT_FALSE(hasIdentity(record.clientPublicKeyBase64));
        EXPECT_TRUE(isStaged(other)) << "another session's record is not touched";
        EXPECT_TRUE(hasIdentity(other.clientPublicKeyBase64));
        // The neighbour is still staged and would otherwise be in the journal when the next pass
        // stages lease 3 again.
        journal().removeAll();
    }
}

TEST_F(RevocationTest, NothingHappensForARecordThatIsNotStagedOrNotComplete)
{
    runningTunnel();
    struct Case {
        const char* name;
        std::function<TunnelLeaseJournalRecord()> make;
    };
    // Each record is refused for a different reason. Lease 3 has its identity but is not saved in
    // its revoke slot, so nothing is staged to act on.
    const Case cases[] = {
        {"no tunnel session",
         [&] {
             // Only the copy passed to revoke() loses its session id; without the id no slot can
             // be named.
             auto r = staged(1);
             r.tunnelSessionId.reset();
             return r;
         }},
        {"incomplete binding",
         [&] {
             auto r = staged(2);
             // The slot and the passed record are kept equal, so the refusal comes from the
             // incomplete binding and not from a mismatch.
             journal().remove(TunnelLeaseJournalSlot::pendingRevoke(*r.tunnelSessionId));
             r.nodeId = "n";
             journal().save(r, TunnelLeaseJournalSlot::pendingRevoke(*r.tunnelSessionId));
             return r;
         }},
        {"empty revoke slot", [&] { return lease(3, Phase::pendingRevoke); }},
        {"another lease in the revoke slot",
         [&] {
             // The slot still holds the original, so the session id matches and the node does not.
             // Going by the id alone would revoke a lease that differs from the one passed in.
             auto r = staged(4);
             r.nodeId = "node-osaka-4";
             return r;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = c.make();
        // Comparing snapshots also catches a changed or moved record, which a look at one slot
        // could miss.
        const auto before = journal().accountLifecycleSnapshot();
        revoke(record);
        EXPECT_TRUE(api->revocations.empty());
        EXPECT_TRUE(journalMessages().empty());
        EXPECT_EQ(journal().accountLifecycleSnapshot(), before);
        EXPECT_TRUE(hasIdentity(record.clientPublicKeyBase64));
    }
}

TEST_F(RevocationTest, AnUnacknowledgedRevocationIsTriedSixTimesOnItsScheduleAndStaysStaged)
{
    runningTunnel();
    revocationAnswer = [](const TunnelRevocationInput& input) {
        return TunnelRevocationResponse{false, input.revocationId, true};
    };
    const auto record = staged(1);
    revoke(record);
    // The waits between attempts are 1, 3, 10, 30 and 60 seconds, which add up to 1, 4, 14, 44 and
    // 104. After the sixth refusal the call returns without throwing.
    EXPECT_EQ(revocationTimes, at({0, 1, 4, 14, 44, 104}));
    EXPECT_TRUE(convergenceTimes.empty());
    EXPECT_TRUE(isStaged(record));
    EXPECT_TRUE(hasIdentity(record.clientPublicKeyBase64));
    EXPECT_TRUE(journalMessages().empty());
}

TEST_F(RevocationTest, AnUnconvergedRevocationIsSentAgainAfterFourReceipts)
{
    runningTunnel();
    int receipts = 0;
    converges = [&](const TunnelRevocationInput&) { return ++receipts > 4; };
    const auto record = staged(1);
    revoke(record);
    // Within one attempt the receipts are asked for after waits of 1, 2 and 4 seconds, so at 0, 1,
    // 3 and 7. The fourth refusal fails the attempt. The next one begins 1 second later with a new
    // revocation at 8, and its first receipt is the fifth overall, which says yes.
    EXPECT_EQ(convergenceTimes, at({0, 1, 3, 7, 8}));
    EXPECT_EQ(revocationTimes, at({0, 8})) << "the second attempt waits its second";
    EXPECT_FALSE(journal().load(TunnelLeaseJournalSlot::pendingRevoke(*record.tunnelSessionId)));
    EXPECT_FALSE(hasIdentity(record.clientPublicKeyBase64));
}

TEST_F(RevocationTest, AFailureAtAnyStepFailsTheAttemptAndTheNextOneFinishes)
{
    struct Case {
        const char* name;
        // Called after staging, because it may need the session id and because staging itself
        // could use up a fault meant for the revocation.
        std::function<void(const TunnelLeaseJournalRecord&)> failOnce;
        std::size_t purges; // purge messages sent by both attempts
        std::vector<Duration> revocations;
    };
    // The purge count shows how far the first attempt got. A failure before the purge gives one
    // message in total, sent by the second attempt; a failure at the purge or later gives two, so
    // the same purge can reach the tunnel twice.
    const Case cases[] = {
        {"revocation call fails",
         [&](const TunnelLeaseJournalRecord&) {
             // The replacement puts the earlier function back on its first call, so one attempt
             // fails and the next gets the normal answer.
             auto next = revocationAnswer;
             revocationAnswer = [this, next](const TunnelRevocationInput&) -> TunnelRevocationResponse {
                 revocationAnswer = next;
                 throw KorvelAPIError::allEndpointsUnavailable();
             };
         },
         1, at({0, 1})},
        {"revocation for another id",
         [&](const TunnelLeaseJournalRecord&) {
             // An acknowledgement counts only if it names the revocation that was sent.
             auto next = revocationAnswer;
             revocationAnswer = [this, next](const TunnelRevocationInput&) {
                 revocationAnswer = next;
                 return TunnelRevocationResponse{true, "other", true};
             };
         },
         1, at({0, 1})},
        {"receipt rejected by the client",
         [&](const TunnelLeaseJournalRecord&) {
             // An error from the convergence check ends the attempt. A plain no would only be
             // asked again within it, whereas here a second revocation goes out after 1 second.
             auto next = converges;
             converges = [this, next](const TunnelRevocationInput&) -> bool {
                 converges = next;
                 throw KorvelAPIError::invalidResponse();
             };
         },
         1, at({0, 1})},
        {"purge unanswered",
         [&](const TunnelLeaseJournalRecord&) {
             // A reply without data does not confirm the purge. The message itself was sent, so it
             // is one of the two counted.
             auto next = answer;
             answer = [this, next](const Bytes&, PacketTunnelProvider::MessageCompletion done) {
                 answer = next;
                 done(std::nullopt);
             };
         },
         2, at({0, 1})},
        {"identity deletion fails",
         [&](const TunnelLeaseJournalRecord&) {
             // The second revocation at 1 second shows that the record is still staged after this
             // failure. Were it removed before the identity, the next attempt would find an empty
             // slot and the key would stay behind.
             keychain->failNext(keychainInteractionNotAllowed,
                                {MemoryKeychain::Operation::remove,
                                 std::string(ReviewSafeWireGuardIdentityStore::defaultService), std::nullopt});
         },
         2, at({0, 1})},
        {"record removal fails",
         [&](const TunnelLeaseJournalRecord&) {
             // The identity is already deleted at this point, so the second attempt must cope with
             // its absence.
             keychain->failNext(keychainInteractionNotAllowed,
                                {MemoryKeychain::Operation::remove,
                                 std::string(TunnelLeaseJournalStore::defaultService), std::nullopt});
         },
         2, at({0, 1})},
        {"revoke slot unreadable",
         [&](const TunnelLeaseJournalRecord& record) {
             // The slot is read before anything is sent, so the first attempt ends without a
             // revocation and the only one recorded is at 1 second.
             keychain->failNext(keychainInteractionNotAllowed,
                                {MemoryKeychain::Operation::copyData,
                                 std::string(TunnelLeaseJournalStore::defaultService),
                                 TunnelLeaseJournalSlot::pendingRevoke(*record.tunnelSessionId).account()});
         },
         1, at({1})},
    };
    runningTunnel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        revocationTimes.clear();
        provider()->messages.clear();
        // Lease 1 can be staged afresh in each case because the case before ended with its record
        // and identity removed.
        const auto record = staged(1);
        c.failOnce(record);
        revoke(record);
        EXPECT_EQ(revocationTimes, c.revocations);
        EXPECT_EQ(journalMessages().size(), c.purges);
        EXPECT_FALSE(journal().load(TunnelLeaseJournalSlot::pendingRevoke(*record.tunnelSessionId)));
        EXPECT_FALSE(hasIdentity(record.clientPublicKeyBase64));
        // A fault that was not used up must not reach the staging of the next case.
        keychain->clearFaults();
    }
}

TEST_F(RevocationTest, WithoutARunningTunnelTheRevocationStopsBeforeDeletingAnything)
{
    installProfile();
    const auto record = staged(1);
    revoke(record);
    // One call at 0 and no repeat: a tunnel that is not running ends the whole run, unlike a
    // failed attempt. The purge cannot be delivered, so the record and the identity are kept.
    EXPECT_EQ(revocationTimes, at({0}));
    EXPECT_TRUE(isStaged(record));
    EXPECT_TRUE(hasIdentity(record.clientPublicKeyBase64));
    EXPECT_TRUE(journalMessages().empty());
}

TEST_F(RevocationTest, RevokingALegacyDedicatedLeaseRefreshesItsPendingFlag)
{
    runningTunnel();
    auto legacy = [&](int n) {
        auto r = lease(n, Phase::pendingRevoke);
        // This egress mode is what makes a lease count as legacy.
        r.egressMode = "dedicated";
        journal().save(r, TunnelLeaseJournalSlot::pendingRevoke(*r.tunnelSessionId));
        return r;
    };
    const auto first = legacy(1);
    const auto second = legacy(2);
    ledger.setLegacyRetirementPending(true);
    revoke(first);
    // The flag follows what the journal still holds after each revocation; the first success does
    // not simply clear it.
    EXPECT_TRUE(ledger.legacyRetirementPending()) << "the second one remains";
    revoke(second);
    EXPECT_FALSE(ledger.legacyRetirementPending());
    EXPECT_TRUE(journal().pendingRevocations().empty());
}

class LegacyRetirementTest : public RevocationTest {
protected:
    TunnelLeaseJournalRecord legacyLease(int n, const TunnelLeaseJournalSlot& slot, Phase phase)
    {
        // The slot is a parameter because retirement has to find legacy leases in the active and
        // failed slots too.
        auto r = lease(n, phase);
        r.egressMode = "dedicated";
        journal().save(r, slot);
        return r;
    }

    bool retire()
    {
        start = clocks().continuousNow();
        return runInVirtualTime(clocks(), revocation.retireLegacyDedicatedTunnel());
    }

    bool isGone(const TunnelLeaseJournalRecord& r) const
    {
        // A record still in the active or failed slot is not noticed here.
        return !journal().load(TunnelLeaseJournalSlot::pendingRevoke(*r.tunnelSessionId)) &&
               !hasIdentity(r.clientPublicKeyBase64);
    }
};

TEST_F(LegacyRetirementTest, WithNoLegacyLeaseItSucceedsWithoutAsking)
{
    // A lease without the dedicated mode is not legacy, even in the active slot, so retirement has
    // nothing to revoke and just lowers the flag.
    journal().save(lease(1), TunnelLeaseJournalSlot::active());
    ledger.setLegacyRetirementPending(true);
    EXPECT_TRUE(retire());
    EXPECT_FALSE(ledger.legacyRetirementPending());
    EXPECT_TRUE(api->revocations.empty());
}

TEST_F(LegacyRetirementTest, EveryLegacyLeaseIsRevokedAndRemovedWithoutAPurge)
{
    // With the tunnel running a purge could be delivered, so the empty message list below shows
    // that retirement does not send one.
    runningTunnel();
    const auto active = legacyLease(1, TunnelLeaseJournalSlot::active(), Phase::active);
    const auto failed = legacyLease(2, TunnelLeaseJournalSlot::failed(), Phase::failed);
    // It has an identity but is not saved in a slot, so it stays out of the snapshot and only its
    // key is checked.
    const auto modern = lease(3, Phase::pendingRevoke);
    EXPECT_TRUE(retire());
    EXPECT_FALSE(ledger.legacyRetirementPending());
    EXPECT_EQ(api->revocations.size(), 2u);
    EXPECT_TRUE(isGone(active));
    EXPECT_TRUE(isGone(failed));
    // Covers the active and failed slots, which isGone() does not look at.
    EXPECT_TRUE(journal().accountLifecycleSnapshot().isEmpty());
    EXPECT_TRUE(journalMessages().empty());
    EXPECT_TRUE(hasIdentity(modern.clientPublicKeyBase64));
}

TEST_F(LegacyRetirementTest, AFailedBindingKeepsItsRecordAndRaisesTheFlag)
{
    const auto first = legacyLease(1, TunnelLeaseJournalSlot::active(), Phase::active);
    const auto second = legacyLease(2, TunnelLeaseJournalSlot::failed(), Phase::failed);
    struct Case {
        const char* name;
        std::function<TunnelRevocationResponse(const TunnelRevocationInput&)> revocation;
        std::function<bool(const TunnelRevocationInput&)> convergence;
        std::vector<Duration> convergenceTimes;
    };
    // The cases build on each other. The first removes lease 1 and leaves lease 2 staged, so the
    // second deals with lease 2 alone and asks for its receipts at 0, 1, 3 and 7 seconds. No
    // receipt follows at 8, so retirement makes a single attempt where revoke() would send again.
    const Case cases[] = {
        {"second revocation not acknowledged",
         [&](const TunnelRevocationInput& input) {
             return TunnelRevocationResponse{input.revocationId == first.journalId, input.revocationId, true};
         },
         [](const TunnelRevocationInput&) { return true; }, at({0})},
        {"second never converges",
         [](const TunnelRevocationInput& input) {
             return TunnelRevocationResponse{true, input.revocationId, true};
         },
         [&](const TunnelRevocationInput& input) { return input.revocationId == first.journalId; },
         at({0, 1, 3, 7})}, // the first lease went in the case before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        revocationAnswer = c.revocation;
        converges = c.convergence;
        convergenceTimes.clear();
        EXPECT_FALSE(retire());
        EXPECT_TRUE(ledger.legacyRetirementPending());
        EXPECT_TRUE(isGone(first));
        // Lease 2 was saved in the failed slot and is now read from its revoke slot, moved there
        // with the new phase. The next case picks it up from there.
        const auto kept = journal().load(TunnelLeaseJournalSlot::pendingRevoke(*second.tunnelSessionId));
        ASSERT_TRUE(kept.has_value()) << "the second record stays staged";
        // Only the id is compared, since the changed phase means the whole record no longer
        // matches.
        EXPECT_EQ(kept->journalId, second.journalId);
        EXPECT_EQ(kept->phase, Phase::pendingRevoke);
        EXPECT_TRUE(hasIdentity(second.clientPublicKeyBase64));
        if (c.convergenceTimes.size() > 1) {
            EXPECT_EQ(convergenceTimes, c.convergenceTimes);
        }
    }
}

TEST_F(LegacyRetirementTest, AnUnreadableJournalLeavesTheFlagRaised)
{
    // Saved before the fault is armed, so there is a legacy lease that retirement cannot see.
    legacyLease(1, TunnelLeaseJournalSlot::active(), Phase::active);
    keychain->failNext(
        keychainInteractionNotAllowed,
        {MemoryKeychain::Operation::copyData, std::string(TunnelLeaseJournalStore::defaultService), std::nullopt},
        MemoryKeychain::always);
    // Starting from a lowered flag shows that retire() raises it. A journal that cannot be read
    // may still hold legacy leases, so the failure counts as unfinished work and not as an empty
    // journal.
    ledger.setLegacyRetirementPending(false);
    EXPECT_FALSE(retire());
    EXPECT_TRUE(ledger.legacyRetirementPending());
    EXPECT_TRUE(api->revocations.empty());
}

} // namespace
