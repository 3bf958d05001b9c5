/*
 * Sends JSON messages to the provider and checks the replies: diagnostics of a running core, and
 * reading or purging the lease record that a session left in the keychain. A request passes
 * through parsing, then the checks of session, journal id and owner, and gets no reply when one of
 * them fails. Record, device key and owner claim are kept apart, so the purge tests check what is
 * left of each after a failure. The later tests let two users act on one session, through a VPN
 * service or through separate hosts, and show that the claim made by a verified start decides who
 * gets an answer.
 */
#include "tests/extension/provider/ProviderTestSupport.h"

#include "extension/provider/TunnelSessionOwner.h"
#include "platform/crypto/Crypto.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/text/Text.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "shared/api/APIBuildSettings.h"
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelMaterial.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentity.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"
#include "tests/testsupport/LeaseJournalFixtures.h"

using namespace korvel;
using namespace korvel::testing;
using platform::MemoryKeychain;

namespace {

class MessageTest : public ProviderTest {
protected:
    // The default journal id is the one in the fixture's active record. A test passes another id
    // to ask for an attempt that isn't the stored one.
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
    // Stores no owner claim, so the record can be purged but not read through the journal message.
    // Tests that read it back use storeOwnedRecord instead.
    void storeRecordAndKey()
    {
        storeRecord(activeRecord());
        ReviewSafeWireGuardIdentityStore().storeDirect(privateKey_, publicKey_);
    }
    std::size_t identityRemovals() const
    {
        std::size_t count = 0;
        for (const auto& call : keychain_->calls()) {
            // Counts removal calls on the device key's service, whether or not they succeeded, so
            // it shows if a purge tried to delete the key at all.
            if (call.operation == MemoryKeychain::Operation::remove &&
                call.query.service == "com.korvel.vpn.review-safe-wireguard.direct-system") {
                ++count;
            }
        }
        return count;
    }
    std::string journalService() const
    {
        // The service name under which the session's record is kept. Faults aimed at it hit the
        // record's removal and leave the key's removal alone.
        return TunnelLeaseJournalStore::forTunnelSession(configuration_.sessionId).service() + ".direct-system";
    }
    // A record as the journal messages give it: without the account's session token.
    static TunnelLeaseJournalRecord asReplied(TunnelLeaseJournalRecord record)
    {
        record.sessionToken.clear();
        return record;
    }
    // The fixture's record, stored as a start of the host's profile stores it: with its owner.
    void storeOwnedRecord(const TunnelLeaseJournalRecord& record)
    {
        // The record must name its session, as the id is dereferenced for the claim. Without the
        // claim a read gets no answer.
        TunnelSessionOwner::claim(*record.tunnelSessionId, host_->profileOwner());
        storeRecord(record);
    }
};

// Another user's tunnel: its own signed configuration, device key and lease record.
struct OtherUsersTunnel {
    OtherUsersTunnel(const fixtures::SignedTunnelConfigurationBuilder& base, const JsonValue& preferences)
    {
        const crypto::X25519PrivateKey key;
        privateKey = key.rawRepresentation();
        publicKey = ReviewSafeWireGuardIdentity::fromPrivateKey(privateKey).publicKeyBase64;
        // Works on a copy, so the fixture's own builder keeps describing the first user's session.
        auto builder = base;
        const std::string session = "tsn_01J9Z8K7M6N5P4Q3R2S1T0OTHER";
        // The session id stands in two places of the configuration, and both are changed so that
        // they agree.
        builder.set("/sessionId", session).set("/dataPlanePolicy/primary/sessionId", session);
        // The hash is taken over the raw key bytes, not over their base64 text. It ties the
        // configuration to this device key, so it has to follow the new key.
        builder.set("/dataPlanePolicy/primary/clientIdentitySha256", crypto::sha256Hex(*text::base64Decode(publicKey)));
        configuration = builder.build();
        // The profile carries the same built configuration in base64, so the start reads what the
        // record below was made from.
        JsonValue profile = {{"tunnelConfig", builder.base64()},
                             {"reviewSafeClientPublicKey", publicKey},
                             {"connectionPreferences", text::base64Encode(writeJsonBytes(preferences))}};
        protocol = platform::TunnelProviderProtocol{"com.korvel.vpn.macos.tunnel", profile};
        record = fixtures::activeLeaseRecord(configuration, publicKey);
        // An id of its own, different from journalMessage's default, so a request for this record
        // has to name it.
        record.journalId = "0b7e4f2a-9c1d-4e3b-8a6f-5d2c1b0a9e87";
        record.endpointBaseURLStrings = {serviceAPIBaseURLText};
        record.updatedAt = Clocks::shared().wallNow();
    }
    // Packs record and private key as the start option that hands a provider its material. It is
    // built at each call, so it reflects the members as they are then.
    platform::ProviderOptions material() const
    {
        const DirectTunnelMaterial direct{record, privateKey};
        return {{PacketTunnelProvider::directMaterialOptionKey, writeJsonBytes(direct.encode())}};
    }

    platform::TunnelProviderProtocol protocol;
    Bytes privateKey;
    std::string publicKey;
    TunnelConfiguration configuration;
    TunnelLeaseJournalRecord record;
};

TEST_F(MessageTest, NoDiagnosticsWithoutARunningCore)
{
    // The first and the last request frame the run: the reply depends on a core being there now,
    // not on one having run before.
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
    // The core reports a field that the provider also counts. The core's value must win, while
    // wakeCount, which the core doesn't report, is filled in by the provider.
    core.fields = {{"core", "fake"}, {"sleepCount", "core's own"}};
    // A diagnostics request may carry a session and a journal id that fit nothing; they don't
    // affect the reply.
    const auto json = reply(R"({"command":"diagnostics","sessionId":"x","journalId":"y"})");
    ASSERT_TRUE(json.is_object());
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    // Compares names and order, which is that of insertion and not alphabetical. A new key at the
    // top level of the reply has to be added here.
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
    // The same field comes from both sources with different values, so the checks show which one
    // is kept: with memory asked for, "1234" replaces "diagnostic".
    cores_[0]->fields = {{"core", "fake"}, {"goManagedBytes", "diagnostic"}};
    cores_[0]->memoryFields = {{"goManagedBytes", "1234"}};
    // A null counts as false here. A value of another type, such as the string "yes", makes the
    // whole message one that isn't understood.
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
    // Covers text that isn't JSON, JSON that isn't an object, an unknown command, a command of the
    // wrong type, a wrongly typed option, a journal request without its journal id, and a command
    // in the wrong case.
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
        // Takes away only the configuration and leaves the core, under the lock that guards both.
        provider_->activeConfiguration.reset();
    }
    const auto json = reply(R"({"command":"diagnostics"})");
    ASSERT_TRUE(json.is_object());
    EXPECT_FALSE(json.contains("identity"));
}

TEST_F(MessageTest, JournalReadBack)
{
    const std::string session = configuration_.sessionId;
    // A missing record is an answer, not a refusal: the reply has no journal and says that this
    // request removed nothing.
    EXPECT_EQ(reply(journalMessage("direct-journal", session)), (JsonValue{{"removed", false}}));
    storeOwnedRecord(activeRecord());
    const auto json = reply(journalMessage("direct-journal", session));
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(TunnelLeaseJournalRecord::decode(json["journal"]), asReplied(activeRecord()));
    EXPECT_EQ(json["journal"]["sessionToken"], "") << "the account's session token stays in the host";
    EXPECT_EQ(json["removed"], false);
    // A wrong journal id gets silence instead of "removed": false, so the asker can't take a
    // record of another attempt for a missing one.
    EXPECT_FALSE(message(journalMessage("direct-journal", session, "another-journal")));
    EXPECT_FALSE(message(journalMessage("direct-purge", session, "another-journal")));

    auto anonymous = activeRecord();
    anonymous.tunnelSessionId.reset();
    // Saved straight into the session's store, since storeOwnedRecord needs the session id that
    // was just dropped. The claim made earlier still stands, so the refusals below come from the
    // record and not from its owner.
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
        // The start has already stored a record, and the row without one needs it gone. Removal
        // asks for the journal id of the held record, which may differ from the row's. The owner's
        // claim from the start stays for all rows.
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
            // Compared with the separate journal message for the same state, so the two ways of
            // asking can't drift apart.
            EXPECT_EQ(json["directJournal"], reply(journal));
            if (c.stored) {
                EXPECT_EQ(TunnelLeaseJournalRecord::decode(json["directJournal"]["journal"]), asReplied(*c.stored));
            }
        } else {
            EXPECT_FALSE(message(journal));
        }
    }
    // These are refused as a whole, diagnostics included: a purge, a request lacking its ids, and
    // a value that isn't an object. A well-formed request that merely fits no record only loses
    // its part of the answer, as in the cases above.
    for (const std::string& refused :
         {journalMessage("direct-purge", session), std::string(R"({"command":"direct-journal"})"), std::string("7")}) {
        SCOPED_TRACE(refused);
        // Stored anew for each row, so that a purge would have something to remove.
        storeRecord(activeRecord());
        EXPECT_FALSE(message(diagnosticsWith(refused)));
        EXPECT_TRUE(storedRecord(session)) << "nothing was purged";
    }
}

TEST_F(MessageTest, PurgeRemovesRecordAndIdentity)
{
    const std::string session = configuration_.sessionId;
    // A purge reports the state reached and not the work done, so with nothing stored it still
    // answers "removed": true and can be repeated.
    EXPECT_EQ(reply(journalMessage("direct-purge", session)), (JsonValue{{"removed", true}}));
    EXPECT_EQ(identityRemovals(), 0u) << "nothing to delete without a record";

    storeRecordAndKey();
    EXPECT_EQ(reply(journalMessage("direct-purge", session)), (JsonValue{{"removed", true}}));
    EXPECT_FALSE(storedRecord(session));
    EXPECT_FALSE(keyStored());
    // Reading afterwards gives the reply for a missing record, whose "removed" is false because a
    // read removes nothing.
    EXPECT_EQ(reply(journalMessage("direct-journal", session)), (JsonValue{{"removed", false}}));
}

TEST_F(MessageTest, PurgeOfTheRunningSessionWaitsForTheStop)
{
    startRunning();
    const std::string session = configuration_.sessionId;
    // The running tunnel still uses its record and may write to it, so the purge gets no reply and
    // changes nothing. The next request shows that only this session is held back, not purging as
    // such.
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
    // The fault hits the record's removal only, which leaves the purge half done: key gone, record
    // still there. The record has to go last, because it is what a later purge finds the
    // unfinished work by.
    keychain_->failNext(platform::keychainInteractionNotAllowed, {MemoryKeychain::Operation::remove, journalService()});
    EXPECT_FALSE(message(journalMessage("direct-purge", session)));
    EXPECT_FALSE(keyStored()) << "the identity went first";
    EXPECT_TRUE(storedRecord(session));

    // A removal that claims success but leaves the record is not "removed" either.
    keychain_->failNext(platform::keychainSuccess, {MemoryKeychain::Operation::remove, journalService()});
    // The keychain said yes, so only a look at the store after the removal can tell that the
    // record is still there.
    EXPECT_FALSE(message(journalMessage("direct-purge", session)));
    EXPECT_TRUE(storedRecord(session));

    // The key was deleted by the first try, so the last purge must take a missing key as done and
    // go on to the record.
    EXPECT_EQ(reply(journalMessage("direct-purge", session)), (JsonValue{{"removed", true}}));
    EXPECT_FALSE(storedRecord(session));
}

TEST_F(MessageTest, AFailingIdentityDeletionKeepsTheRecord)
{
    const std::string session = configuration_.sessionId;
    storeRecordAndKey();
    // The mirror case of an interrupted purge: the first step fails, so the second isn't tried. If
    // the record went anyway, the key would stay behind with nothing pointing to it.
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
    // The completion is null, so the provider must check it before replying. The effect on the
    // store is the only thing left to look at.
    provider_->runAppMessage(bytesFromString(journalMessage("direct-purge", configuration_.sessionId)), nullptr);
    EXPECT_FALSE(storedRecord(configuration_.sessionId));
}

// Two users' applications through the VPN service: a session's record is given and purged only through the
// profiles of the user whose verified start stored it. The other user, through a plain profile of its own while
// the owner's tunnel runs, or through its own running tunnel after it stopped, gets no answer for it, removes
// nothing, and finds no copy on the diagnostics answer either.
TEST_F(MessageTest, AnotherUsersProfileNeitherReadsNorPurgesTheRecord)
{
    constexpr uid_t owner = 1000;
    constexpr uid_t other = 1001;
    platform::InProcessTunnelHosting::Options hostingOptions;
    hostingOptions.providerBundleIdentifier = "com.korvel.vpn.macos.tunnel";
    // Every tunnel that the service hosts gets its provider from the fixture, so all of them share
    // the fixture's keychain. The users can then be told apart only by the owner of the profile.
    hostingOptions.makeProvider = [this](std::shared_ptr<platform::TunnelProviderHost> host) {
        return std::shared_ptr<platform::PacketTunnelProvider>(makeProviderOn(std::move(host)));
    };
    hostingOptions.makeFlow = [] { return std::make_shared<platform::MemoryPacketFlow>(); };
    const auto service = platform::LocalVPNService::create(
        std::make_shared<platform::MemoryVPNPreferencesStore>(), "com.korvel.vpn.macos",
        std::make_shared<platform::InProcessTunnelHosting>(hostingOptions));
    const auto save = [&](std::optional<platform::TunnelProviderProtocol> protocol, uid_t user) {
        platform::VPNProfile profile;
        profile.protocolConfiguration = std::move(protocol);
        profile.isEnabled = true;
        return runUntilDone(service->saveProfileAs(profile, user));
    };
    // The ASSERT in here returns from the lambda alone, which is why it gives back nothing. A
    // start that never connects is reported, and the test goes on.
    const auto run = [&](const std::string& identifier, platform::ProviderOptions material, uid_t user) {
        service->startTunnelAs(identifier, std::move(material), user);
        ASSERT_TRUE(runEventLoopUntil([&] { return service->statusOf(identifier) == platform::VPNStatus::connected; }));
    };
    const auto stopRun = [&](const std::string& identifier, uid_t user) {
        service->stopTunnelAs(identifier, platform::ProviderStopReason::userInitiated, platform::TunnelStopKind::plain,
                              user);
        ASSERT_TRUE(
            runEventLoopUntil([&] { return service->statusOf(identifier) == platform::VPNStatus::disconnected; }));
    };
    const auto send = [&](const std::string& identifier, const std::string& json, uid_t user) {
        // The outer optional tells whether the completion was called, the inner one whether it
        // brought a reply. No reply is thus told apart from a completion that never came, which
        // fails the check below.
        std::optional<std::optional<Bytes>> answer;
        service->sendMessageAs(
            identifier, bytesFromString(json), [&](std::optional<Bytes> reply) { answer = std::move(reply); }, user);
        EXPECT_TRUE(runEventLoopUntil([&] { return answer.has_value(); }));
        return answer.value_or(std::nullopt);
    };
    const std::string session = configuration_.sessionId;
    // Checks record, key and claim together, since a refused request must leave all three as the
    // owner's start stored them.
    const auto expectUntouched = [&] {
        EXPECT_EQ(storedRecord(session), activeRecord());
        EXPECT_TRUE(keyStored());
        EXPECT_EQ(TunnelSessionOwner::load(session), owner);
    };

    const auto owners = save(host_->protocolConfiguration(), owner);
    // This start carries material, is verified, and so stores the record, the key and the claim
    // for user 1000. The check after it confirms the state that the later ones compare with.
    run(owners, materialOption(), owner);
    expectUntouched();
    OtherUsersTunnel tunnel(builder_, preferences_);
    // This profile has no tunnel configuration and is never started; it only gives the other user
    // a way to send messages.
    const auto othersPlain =
        save(platform::TunnelProviderProtocol{"com.korvel.vpn.macos.tunnel", JsonValue::object()}, other);
    const auto othersRunning = save(tunnel.protocol, other);

    for (const bool ownersTunnelRuns : {true, false}) {
        SCOPED_TRACE(ownersTunnelRuns ? "a plain profile while the owner's tunnel runs"
                                      : "a running profile after the owner's tunnel stopped");
        if (!ownersTunnelRuns) {
            // The owner's tunnel is stopped first, so in the second round the session is no longer
            // running. Only the claim can then be the reason why the purge is refused.
            stopRun(owners, owner);
            run(othersRunning, tunnel.material(), other);
        }
        const auto& through = ownersTunnelRuns ? othersPlain : othersRunning;
        EXPECT_FALSE(send(through, journalMessage("direct-journal", session), other));
        EXPECT_FALSE(send(through, journalMessage("direct-purge", session), other));
        const auto withJournal = send(
            through, R"({"command":"diagnostics","journal":)" + journalMessage("direct-journal", session) + "}", other);
        // In the first round the plain profile has no core and so no diagnostics. In the second
        // the other user's tunnel answers, but leaves out the journal part that was asked for.
        EXPECT_EQ(withJournal.has_value(), !ownersTunnelRuns) << "diagnostics come from a running tunnel";
        if (withJournal) {
            EXPECT_FALSE(parseJson(*withJournal).contains("directJournal"));
        }
        expectUntouched();
    }
    // Shows that the refusals above aren't general: the same user on the same profile gets an
    // answer when session and journal id are those of its own record.
    EXPECT_TRUE(send(othersRunning,
                     journalMessage("direct-journal", tunnel.configuration.sessionId, tunnel.record.journalId), other))
        << "the other user's own record is its own";
    stopRun(othersRunning, other);

    // The owner reads it without the session token, and purges it with its claim.
    const auto read = send(owners, journalMessage("direct-journal", session), owner);
    ASSERT_TRUE(read);
    EXPECT_EQ(DirectTunnelJournalReply::decode(parseJson(*read)).journal, asReplied(activeRecord()));
    EXPECT_EQ(parseJson(*send(owners, journalMessage("direct-purge", session), owner)), (JsonValue{{"removed", true}}));
    EXPECT_FALSE(storedRecord(session));
    EXPECT_FALSE(keyStored());
    // The claim goes with the record. If it stayed, it would keep other users from starting this
    // session.
    EXPECT_EQ(TunnelSessionOwner::load(session), std::nullopt);
}

// A start claims its session for its profile's owner: another user's start of that session is refused and
// changes nothing, and a record stored before owners were kept becomes the owner's at its next verified start.
TEST_F(MessageTest, AStartClaimsItsSessionForItsProfilesOwner)
{
    constexpr uid_t owner = 1000;
    constexpr uid_t other = 1001;
    const std::string session = configuration_.sessionId;
    // Set before the start, because the start takes the owner from the host when it claims the
    // session.
    host_->setProfileOwner(owner);
    startRunning();
    ASSERT_TRUE(stop());

    // Both ways to start are tried: with material handed over, and from the record already in the
    // journal.
    for (const bool withMaterial : {true, false}) {
        SCOPED_TRACE(withMaterial ? "with material" : "without material");
        auto othersHost = std::make_shared<platform::RecordingTunnelHost>();
        // The same configuration as the owner's, so the profile's user is the only difference and
        // the only ground for refusing.
        othersHost->setProtocolConfiguration(host_->protocolConfiguration());
        othersHost->setProfileOwner(other);
        const auto others = makeProviderOn(othersHost);
        bool done = false;
        std::exception_ptr error;
        others->runStart(withMaterial ? std::optional(materialOption()) : std::nullopt, [&](std::exception_ptr e) {
            done = true;
            error = e;
        });
        // A start that isn't refused would wait for its network settings and never be done.
        // Watching for pending settings ends the loop in that case too, and the assertion on done
        // then reports it.
        runEventLoopUntil([&] { return done || othersHost->pendingSettingsCount() > 0; });
        ASSERT_TRUE(done);
        EXPECT_TRUE(holds<TunnelLeaseJournalError>(error));
        EXPECT_EQ(TunnelSessionOwner::load(session), owner);
        EXPECT_EQ(storedRecord(session), activeRecord());
    }

    // A record without an owner: the next verified start of its session takes it.
    TunnelSessionOwner::remove(session);
    provider_.reset();
    host_->setProfileOwner(other);
    // Started without material, so the provider has to work from the stored record, and this makes
    // user 1001 its owner.
    auto outcome = start(std::nullopt);
    // The start pauses until the host has applied the settings. The test waits for that point and
    // completes them itself, which finishes the start.
    runEventLoopUntil([&] { return outcome->done || host_->pendingSettingsCount() > 0; });
    ASSERT_TRUE(host_->completeSettings());
    ASSERT_TRUE(outcome->done);
    ASSERT_FALSE(outcome->error);
    EXPECT_EQ(TunnelSessionOwner::load(session), other);
}

// A record stored before owners were kept: nobody reads it, its session's token included; a purge still clears
// it, as the application finishes the sessions it ended before.
TEST_F(MessageTest, ARecordWithoutOwnerIsPurgedButNeverRead)
{
    const std::string session = configuration_.sessionId;
    storeRecordAndKey();
    // User id 0 is asked as well: root gets no exception, and a missing owner isn't taken for user
    // 0.
    for (const uid_t asker : {uid_t{0}, uid_t{1000}}) {
        host_->setProfileOwner(asker);
        EXPECT_FALSE(message(journalMessage("direct-journal", session))) << asker;
    }
    // Sent as user 1000, the last asker of the loop, who was just refused the record but may clear
    // it.
    EXPECT_EQ(reply(journalMessage("direct-purge", session)), (JsonValue{{"removed", true}}));
    EXPECT_FALSE(storedRecord(session));
    EXPECT_FALSE(keyStored());
}

// A purge without a record leaves another user's claim on the session in place, and clears the asker's own.
TEST_F(MessageTest, APurgeWithoutARecordClearsOnlyTheAskersClaim)
{
    const std::string session = configuration_.sessionId;
    // A claim with no record behind it, so the purges below have nothing but the claim to act on.
    TunnelSessionOwner::claim(session, 1000);
    host_->setProfileOwner(1001);
    // The reply is the same for both users, since there is no record either way. Only the stored
    // claim shows the difference: it stays for 1001 and goes for 1000.
    EXPECT_EQ(reply(journalMessage("direct-purge", session)), (JsonValue{{"removed", true}}));
    EXPECT_EQ(TunnelSessionOwner::load(session), 1000u);
    host_->setProfileOwner(1000);
    EXPECT_EQ(reply(journalMessage("direct-purge", session)), (JsonValue{{"removed", true}}));
    EXPECT_EQ(TunnelSessionOwner::load(session), std::nullopt);
}

} // namespace
