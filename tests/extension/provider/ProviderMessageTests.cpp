#include "tests/extension/provider/ProviderTestSupport.h"

#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"

using namespace korvel;
using namespace korvel::testing;
using platform::MemoryKeychain;

namespace {

class MessageTest : public ProviderTest {
protected:
    std::string journalMessage(const std::string& command, const std::string& sessionId,
                               const std::string& journalId = "6f1c2a9e-4b7d-4c3e-9a51-0d2e8f7b6a41")
    {
        return JsonValue{{"command", command}, {"sessionId", sessionId}, {"journalId", journalId}}.dump();
    }
    // The reply as JSON; null when there was none.
    JsonValue reply(const std::string& json)
    {
        const auto bytes = message(json);
        return bytes ? parseJson(*bytes) : JsonValue();
    }
    void storeRecordAndKey()
    {
        storeRecord(activeRecord());
        ReviewSafeWireGuardIdentityStore().storeDirect(privateKey_, publicKey_);
    }
    std::size_t identityRemovals() const
    {
        std::size_t count = 0;
        for (const auto& call : keychain_->calls()) {
            if (call.operation == MemoryKeychain::Operation::remove &&
                call.query.service == "com.korvel.vpn.review-safe-wireguard.direct-system") {
                ++count;
            }
        }
        return count;
    }
    std::string journalService() const
    {
        return TunnelLeaseJournalStore::forTunnelSession(configuration_.sessionId).service() + ".direct-system";
    }
};

TEST_F(MessageTest, NoDiagnosticsWithoutARunningCore)
{
    EXPECT_FALSE(message(R"({"command":"diagnostics"})"));
    startRunning();
    EXPECT_TRUE(message(R"({"command":"diagnostics"})"));
    ASSERT_TRUE(stop());
    EXPECT_FALSE(message(R"({"command":"diagnostics"})"));
}

TEST_F(MessageTest, DiagnosticsReplyShape)
{
    startRunning();
    auto& core = *cores_[0];
    core.authenticated = true;
    core.counters = {3, 4, 300, 400};
    core.fields = {{"core", "fake"}, {"sleepCount", "core's own"}};
    const auto json = reply(R"({"command":"diagnostics","sessionId":"x","journalId":"y"})");
    ASSERT_TRUE(json.is_object());
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"status", "authenticatedDataPlane", "fields", "byteCounters", "identity"}));
    EXPECT_EQ(json["status"], "running");
    EXPECT_EQ(json["authenticatedDataPlane"], true);
    EXPECT_EQ(json["fields"]["sleepCount"], "core's own");
    EXPECT_EQ(json["fields"]["wakeCount"], "0");
    EXPECT_EQ(json["fields"]["lastStopReason"], "none");
    EXPECT_EQ(json["byteCounters"]["bytesOut"], 400);
    EXPECT_EQ(json["identity"]["sessionId"], configuration_.sessionId);
    EXPECT_EQ(json["identity"]["tunnelProtocol"], configuration_.protocol);
    EXPECT_EQ(json["identity"]["configVersion"], configuration_.coreProfile.configVersion);
    EXPECT_FALSE(json["fields"].contains("processMemoryStatus"));
}

TEST_F(MessageTest, MemoryFiguresOnlyWhenAskedAndTheyWin)
{
    startRunning();
    cores_[0]->fields = {{"core", "fake"}, {"goManagedBytes", "diagnostic"}};
    cores_[0]->memoryFields = {{"goManagedBytes", "1234"}};
    for (const char* off :
         {R"({"command":"diagnostics","includeMemory":false})", R"({"command":"diagnostics","includeMemory":null})"}) {
        const auto json = reply(off);
        ASSERT_TRUE(json.is_object()) << off;
        EXPECT_FALSE(json["fields"].contains("processMemoryStatus")) << off;
    }
    const auto json = reply(R"({"command":"diagnostics","includeMemory":true})");
    ASSERT_TRUE(json.is_object());
    EXPECT_TRUE(json["fields"].contains("processMemoryStatus"));
    EXPECT_EQ(json["fields"]["goManagedBytes"], "1234");
}

TEST_F(MessageTest, MessagesThatAreNotUnderstoodGetNoReply)
{
    startRunning();
    for (const char* text : {"", "[]", "not json", R"({"command":"status"})", R"({"command":7})",
                             R"({"command":"diagnostics","includeMemory":"yes"})",
                             R"({"command":"direct-journal","sessionId":"tsn_01J9Z8K7M6N5P4Q3R2S1T0V9W8"})",
                             R"({"command":"Diagnostics"})"}) {
        EXPECT_FALSE(message(text)) << text;
    }
}

TEST_F(MessageTest, WithACoreButNoConfigurationThereIsNoIdentity)
{
    startRunning();
    {
        std::lock_guard lock(provider_->networkPathRecovery.lock);
        provider_->activeConfiguration.reset();
    }
    const auto json = reply(R"({"command":"diagnostics"})");
    ASSERT_TRUE(json.is_object());
    EXPECT_FALSE(json.contains("identity"));
}

TEST_F(MessageTest, JournalReadBack)
{
    const std::string session = configuration_.sessionId;
    EXPECT_EQ(reply(journalMessage("direct-journal", session)), (JsonValue{{"removed", false}}));
    storeRecord(activeRecord());
    const auto json = reply(journalMessage("direct-journal", session));
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(TunnelLeaseJournalRecord::decode(json["journal"]), activeRecord());
    EXPECT_EQ(json["removed"], false);
    EXPECT_FALSE(message(journalMessage("direct-journal", session, "another-journal")));
    EXPECT_FALSE(message(journalMessage("direct-purge", session, "another-journal")));

    auto anonymous = activeRecord();
    anonymous.tunnelSessionId.reset();
    TunnelLeaseJournalStore::forTunnelSession(session).save(anonymous, TunnelLeaseJournalSlot::active());
    EXPECT_FALSE(message(journalMessage("direct-journal", session)));
    EXPECT_FALSE(message(journalMessage("direct-purge", session)));
}

// A diagnostics message may carry a journal request: its answer then holds what the journal message alone
// would have answered, and only where that one would have answered at all. A purge never rides along.
TEST_F(MessageTest, AJournalRequestRidesOnTheDiagnosticsMessage)
{
    startRunning();
    const std::string session = configuration_.sessionId;
    const auto diagnosticsWith = [](const std::string& journal) {
        return R"({"command":"diagnostics","journal":)" + journal + "}";
    };
    auto anonymous = activeRecord();
    anonymous.tunnelSessionId.reset();
    struct Case {
        const char* name;
        std::optional<TunnelLeaseJournalRecord> stored;
        std::string journalId;
        bool carried;
    };
    const Case cases[] = {
        {"no record", std::nullopt, "6f1c2a9e-4b7d-4c3e-9a51-0d2e8f7b6a41", true},
        {"the session's record", activeRecord(), "6f1c2a9e-4b7d-4c3e-9a51-0d2e8f7b6a41", true},
        {"a record of another attempt", activeRecord(), "another-journal", false},
        {"a record without a session", anonymous, "6f1c2a9e-4b7d-4c3e-9a51-0d2e8f7b6a41", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto store = TunnelLeaseJournalStore::forTunnelSession(session);
        if (const auto held = store.load(TunnelLeaseJournalSlot::active()))
            store.remove(TunnelLeaseJournalSlot::active(), held->journalId);
        if (c.stored)
            store.save(*c.stored, TunnelLeaseJournalSlot::active());
        const std::string journal = journalMessage("direct-journal", session, c.journalId);
        const auto json = reply(diagnosticsWith(journal));
        ASSERT_TRUE(json.is_object()) << "the diagnostics answer stands either way";
        EXPECT_EQ(json["status"], "running");
        ASSERT_EQ(json.contains("directJournal"), c.carried);
        if (c.carried) {
            EXPECT_EQ(json["directJournal"], reply(journal));
            if (c.stored) {
                EXPECT_EQ(TunnelLeaseJournalRecord::decode(json["directJournal"]["journal"]), *c.stored);
            }
        } else {
            EXPECT_FALSE(message(journal));
        }
    }
    for (const std::string& refused :
         {journalMessage("direct-purge", session), std::string(R"({"command":"direct-journal"})"), std::string("7")}) {
        SCOPED_TRACE(refused);
        storeRecord(activeRecord());
        EXPECT_FALSE(message(diagnosticsWith(refused)));
        EXPECT_TRUE(storedRecord(session)) << "nothing was purged";
    }
}

TEST_F(MessageTest, PurgeRemovesRecordAndIdentity)
{
    const std::string session = configuration_.sessionId;
    EXPECT_EQ(reply(journalMessage("direct-purge", session)), (JsonValue{{"removed", true}}));
    EXPECT_EQ(identityRemovals(), 0u) << "nothing to delete without a record";

    storeRecordAndKey();
    EXPECT_EQ(reply(journalMessage("direct-purge", session)), (JsonValue{{"removed", true}}));
    EXPECT_FALSE(storedRecord(session));
    EXPECT_FALSE(keyStored());
    EXPECT_EQ(reply(journalMessage("direct-journal", session)), (JsonValue{{"removed", false}}));
}

TEST_F(MessageTest, PurgeOfTheRunningSessionWaitsForTheStop)
{
    startRunning();
    const std::string session = configuration_.sessionId;
    EXPECT_FALSE(message(journalMessage("direct-purge", session)));
    EXPECT_TRUE(storedRecord(session));
    EXPECT_EQ(reply(journalMessage("direct-purge", "tsn_another_session_0001")), (JsonValue{{"removed", true}}));
    ASSERT_TRUE(stop());
    EXPECT_EQ(reply(journalMessage("direct-purge", session)), (JsonValue{{"removed", true}}));
    EXPECT_FALSE(storedRecord(session));
}

TEST_F(MessageTest, AnInterruptedPurgeIsNotReportedAndTheNextOneFinishes)
{
    const std::string session = configuration_.sessionId;
    storeRecordAndKey();
    keychain_->failNext(platform::keychainInteractionNotAllowed, {MemoryKeychain::Operation::remove, journalService()});
    EXPECT_FALSE(message(journalMessage("direct-purge", session)));
    EXPECT_FALSE(keyStored()) << "the identity went first";
    EXPECT_TRUE(storedRecord(session));

    // A removal that claims success but leaves the record is not "removed" either.
    keychain_->failNext(platform::keychainSuccess, {MemoryKeychain::Operation::remove, journalService()});
    EXPECT_FALSE(message(journalMessage("direct-purge", session)));
    EXPECT_TRUE(storedRecord(session));

    EXPECT_EQ(reply(journalMessage("direct-purge", session)), (JsonValue{{"removed", true}}));
    EXPECT_FALSE(storedRecord(session));
}

TEST_F(MessageTest, AFailingIdentityDeletionKeepsTheRecord)
{
    const std::string session = configuration_.sessionId;
    storeRecordAndKey();
    keychain_->failNext(
        platform::keychainInteractionNotAllowed,
        {MemoryKeychain::Operation::remove, std::string("com.korvel.vpn.review-safe-wireguard.direct-system")});
    EXPECT_FALSE(message(journalMessage("direct-purge", session)));
    EXPECT_TRUE(storedRecord(session));
    EXPECT_TRUE(keyStored());
}

TEST_F(MessageTest, AMessageWithoutCompletionIsStillActedOn)
{
    storeRecordAndKey();
    makeProvider();
    provider_->runAppMessage(bytesFromString(journalMessage("direct-purge", configuration_.sessionId)), nullptr);
    EXPECT_FALSE(storedRecord(configuration_.sessionId));
}

} // namespace
