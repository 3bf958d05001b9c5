// The tunnel host provider's application messages ("diagnostics" with its journal rider, "direct-journal",
// "direct-purge"), as a profile's owner sends them. The first byte sets the scene: who asks (bits 0-1), whether a
// core runs (bit 2), whether the tunnel's configuration is set (bit 3), whether the first user's session is the one
// the provider runs (bit 4) and whether its writer is still busy (bit 5); the rest is the message. The system
// store holds three sessions' records: one of each of two users and one stored before owners were kept.
//
// Oracles: a reply never carries a session token; a record in a reply is of the session asked and its asker's
// own; another user's record, owner and device key are left as they were; so is the record of a running session
// whose writer is busy; "removed" means the record is gone; a record without an owner is never read.
#include "fuzz/FuzzSupport.h"

#include "extension/provider/PacketTunnelProvider.h"
#include "extension/provider/TunnelSessionOwner.h"
#include "platform/bundle/Bundle.h"
#include "platform/crypto/Crypto.h"
#include "platform/keychain/Keychain.h"
#include "platform/testing/MemoryKeychain.h"
#include "shared/tunnel/DirectSystemKeychain.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentity.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvel::fuzz::providermessages {

using namespace korvel::platform;

// The system as one user's profile's provider sees it: no profile configuration, settings always accepted.
class OwnerHost : public TunnelProviderHost {
public:
    explicit OwnerHost(uid_t owner) : owner_(owner) {}
    std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return std::nullopt; }
    uid_t profileOwner() const override { return owner_; }
    std::shared_ptr<PacketTunnelFlow> packetFlow() const override { return nullptr; }
    void applyNetworkSettings(std::optional<PacketTunnelNetworkSettings>, SettingsCompletion completion) override
    {
        if (completion)
            completion(nullptr);
    }
    void reassertingChanged(bool) override {}
    void cancelTunnel(std::exception_ptr) override {}

private:
    const uid_t owner_;
};

class StillCore : public TunnelCoreProtocol {
public:
    TunnelRuntimeStatus status() override { return TunnelRuntimeStatus::running; }
    TunnelByteCounters byteCounters() override { return {1, 2, 3, 4}; }
    bool authenticatedDataPlane() override { return true; }
    std::uint64_t authenticatedCanaryAttempts() override { return 1; }
    std::uint64_t authenticatedCanarySuccesses() override { return 1; }
    void preflight() override {}
    void start() override {}
    void writePackets(const std::vector<Bytes>&, const std::vector<std::int32_t>&) override {}
    void prepareForSleep() override {}
    void resumeAfterWake() override {}
    void stop() override {}
    void reconnectIfNeeded() override {}
    DiagnosticFields diagnosticFields() override { return {{"core", "still"}, {"sleepCount", "core's"}}; }
    DiagnosticFields memoryDiagnosticFields() override { return {{"goManagedBytes", "1024"}}; }
};

struct Session {
    std::string id;
    std::string journalId;
    std::optional<uid_t> owner; // none: stored before owners were kept
    std::string token;
    std::string publicKey;
};

constexpr std::array<uid_t, 4> askers{0, 1000, 1001, 1000};

struct Scene {
    Scene()
    {
        // The tunnel host's role comes from its bundle's name alone; the folder is never made.
        Bundle::setMain(std::make_shared<Bundle>("/nonexistent/korvelvpn-tunnel.systemextension"));
        // The system store in memory: the fuzzer runs without the disk.
        KeychainStores::setSystem(keychain);

        const std::array<std::pair<const char*, std::optional<uid_t>>, 3> seeded{
            {{"tsn_01J9Z8K7M6N5P4Q3R2S1T0USERA", 1000u},
             {"tsn_01J9Z8K7M6N5P4Q3R2S1T0USERB", 1001u},
             {"tsn_01J9Z8K7M6N5P4Q3R2S1T0OLDER", std::nullopt}}};
        std::uint8_t keySeed = 0x11;
        for (const auto& [id, owner] : seeded) {
            const Bytes privateKey(32, keySeed);
            keySeed = static_cast<std::uint8_t>(keySeed + 0x22);
            Session session{id, "6f1c2a9e-4b7d-4c3e-9a51-0d2e8f7b6a4" + std::to_string(sessions.size()), owner,
                            "session-token-of-" + std::string(id),
                            ReviewSafeWireGuardIdentity::fromPrivateKey(privateKey).publicKeyBase64};
            TunnelLeaseJournalRecord record;
            record.journalId = session.journalId;
            record.phase = TunnelLeaseJournalPhase::active;
            record.accountId = "acct_0123456789";
            record.deviceId = "dev_0123";
            record.sessionToken = session.token;
            record.tunnelSessionId = session.id;
            record.clientPublicKeyBase64 = session.publicKey;
            record.platform = "linux";
            ReviewSafeWireGuardIdentityStore::shared().storeDirect(privateKey, session.publicKey);
            if (owner)
                TunnelSessionOwner::claim(session.id, *owner);
            TunnelLeaseJournalStore::forTunnelSession(session.id).save(record, TunnelLeaseJournalSlot::active());
            sessions.push_back(std::move(session));
        }
        seededItems = keychain->items();
        korvel::PacketTunnelProvider::Dependencies dependencies;
        dependencies.makeCore = [core = core](const TunnelConfiguration&, std::shared_ptr<PacketTunnelFlow>,
                                              const std::string&) { return core; };
        for (const uid_t owner : askers)
            providers.push_back(korvel::PacketTunnelProvider::create(std::make_shared<OwnerHost>(owner), dependencies));
        running.sessionId = sessions[0].id;
    }

    static std::string serviceOf(const Session& session)
    {
        return TunnelLeaseJournalStore::forTunnelSession(session.id).service() + directSystemServiceSuffix;
    }

    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    std::vector<Session> sessions;
    std::vector<KeychainItem> seededItems;
    std::vector<std::shared_ptr<korvel::PacketTunnelProvider>> providers;
    TunnelConfiguration running;
    std::shared_ptr<TunnelCoreProtocol> core = std::make_shared<StillCore>();
};

Scene& scene()
{
    // Made once: the provider reads its lifecycle counters from the store when it is made.
    static Scene* made = new Scene;
    return *made;
}

// Service and account to data, of one service.
std::map<std::string, Bytes> itemsOf(const MemoryKeychain& keychain, const std::string& service)
{
    std::map<std::string, Bytes> found;
    for (const auto& item : keychain.items()) {
        if (item.attributes.service == service)
            found[item.attributes.account] = *item.data;
    }
    return found;
}

bool contains(const Bytes& haystack, const std::string& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

bool keyStored(const Session& session)
{
    try {
        ReviewSafeWireGuardIdentityStore::shared().load(session.publicKey);
        return true;
    } catch (const KorvelError&) {
        return false;
    }
}

// The journal reply inside an answer: the whole answer for a journal message, its rider for diagnostics.
const JsonValue* journalReplyIn(const JsonValue& answer)
{
    if (!answer.is_object())
        return nullptr;
    if (answer.contains("removed"))
        return &answer;
    const auto rider = answer.find("directJournal");
    return rider == answer.end() ? nullptr : &*rider;
}

} // namespace korvel::fuzz::providermessages

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace korvel;
    using namespace korvel::fuzz::providermessages;
    if (size == 0)
        return 0;
    auto& s = scene();
    // Every input starts from the seeded store. The same store throughout: one set aside is kept for good.
    for (const auto& item : s.keychain->items()) {
        KeychainQuery all;
        all.service = item.attributes.service;
        s.keychain->remove(all);
    }
    for (const auto& item : s.seededItems)
        s.keychain->insert(item);
    s.keychain->clearCalls();
    const std::uint8_t flags = data[0];
    const uid_t asker = askers[flags & 3];
    auto& provider = *s.providers[flags & 3];
    const bool runsFirstSession = flags & 16;
    const bool writerBusy = runsFirstSession && (flags & 32);
    {
        std::lock_guard lock(provider.networkPathRecovery.lock);
        provider.core = (flags & 4) ? s.core : nullptr;
        provider.activeConfiguration =
            (flags & 8) ? std::optional<TunnelConfiguration>(s.running) : std::optional<TunnelConfiguration>();
        provider.directSessionId = runsFirstSession ? std::optional<std::string>(s.sessions[0].id) : std::nullopt;
        provider.directWriterDrained = !writerBusy;
    }

    std::vector<std::map<std::string, Bytes>> before;
    for (const auto& session : s.sessions)
        before.push_back(itemsOf(*s.keychain, Scene::serviceOf(session)));

    std::optional<Bytes> reply;
    int calls = 0;
    provider.runAppMessage(Bytes(data + 1, data + size), [&](std::optional<Bytes> answer) {
        ++calls;
        reply = std::move(answer);
    });
    if (calls != 1)
        fuzz::finding("a message was not answered exactly once");

    std::optional<JsonValue> answer;
    if (reply) {
        for (const auto& session : s.sessions) {
            if (contains(*reply, session.token))
                fuzz::finding("a reply carries a session token");
        }
        answer = fuzz::parsed(fuzz::textOf(reply->data(), reply->size()));
        if (!answer)
            fuzz::finding("a reply is not JSON");
    }
    const JsonValue* journalReply = answer ? journalReplyIn(*answer) : nullptr;
    if (journalReply && journalReply->contains("journal") && !(*journalReply)["journal"].is_null()) {
        const JsonValue& journal = (*journalReply)["journal"];
        const auto found = journal.find("tunnelSessionId");
        const auto id = found != journal.end() && found->is_string() ? found->get<std::string>() : std::string();
        const auto owner = std::find_if(s.sessions.begin(), s.sessions.end(),
                                        [&](const Session& session) { return session.id == id; });
        if (owner == s.sessions.end())
            fuzz::finding("a reply carries a record nobody stored");
        if (owner->owner != asker)
            fuzz::finding("a reply carries a record that is not the asker's");
    }

    for (std::size_t i = 0; i < s.sessions.size(); ++i) {
        const auto& session = s.sessions[i];
        const bool othersOwn = session.owner && *session.owner != asker;
        const bool busy = i == 0 && writerBusy;
        if ((othersOwn || busy) && itemsOf(*s.keychain, Scene::serviceOf(session)) != before[i])
            fuzz::finding("another user's record or a busy session's record changed");
        if ((othersOwn || busy) && !keyStored(session))
            fuzz::finding("another user's or a busy session's device key went");
    }
    if (journalReply && journalReply->value("removed", false)) {
        const auto asked = fuzz::parsed(fuzz::textOf(data + 1, size - 1));
        const auto id = asked && asked->is_object() ? asked->value("sessionId", std::string()) : std::string();
        try {
            if (TunnelLeaseJournalStore::forTunnelSession(id).load(TunnelLeaseJournalSlot::active()))
                fuzz::finding("a purge reported removed leaves the record");
        } catch (const KorvelError&) {
        }
    }
    return 0;
}
