#pragma once

#include "app/vpn/VPNControllerError.h"
#include "platform/bundle/Bundle.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelJournalRequest.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"
#include "tests/app/vpn/VPNControllerTestSupport.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <QTemporaryDir>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace korvel {

// A controller whose tunnel host answers the journal messages from a copy the test sets, over a lease journal
// and identities in the memory keychain.
class LeaseJournalControllerTest : public VPNControllerFixture {
protected:
    LeaseJournalControllerTest()
    {
        providerMessage = [this](const Bytes& message, platform::PacketTunnelProvider::MessageCompletion done) {
            answer(message, std::move(done));
        };
    }

    // The controller's lease journal: the default store, in the memory keychain.
    const TunnelLeaseJournalStore& journal() const { return journal_; }

    // A complete lease (shared egress) of its own session and journal, with a stored identity of its own.
    TunnelLeaseJournalRecord lease(int n, TunnelLeaseJournalPhase phase = TunnelLeaseJournalPhase::active)
    {
        const auto identity = ReviewSafeWireGuardIdentityStore::shared().rotate();
        const auto key = text::base64Decode(identity.publicKeyBase64).value();
        TunnelLeaseJournalRecord r;
        r.journalId = "6f1c2a9e-4b7d-4c3e-9a51-0d2e8f7b6a" + std::to_string(10 + n);
        r.phase = phase;
        r.accountId = "acct_01J9Z8K7M6";
        r.deviceId = "dev_01J9Z8";
        r.sessionToken = "ks_session_token_0123456789";
        r.tunnelSessionId = "tunnel-session-" + std::to_string(n);
        r.clientPublicKeyBase64 = identity.publicKeyBase64;
        r.clientIdentitySha256 = crypto::sha256Hex(key);
        r.nodeId = "node-tokyo-" + std::to_string(n);
        r.tunnelProtocol = "wireguard-compatible";
        r.configVersion = 7;
        r.expiresAt = text::formatISO8601(clocks().wallNow().addingSeconds(3600), true);
        r.platform = "macos";
        r.updatedAt = Date::fromReferenceSeconds(std::floor(clocks().wallNow().secondsSinceReferenceDate));
        return r;
    }

    TunnelLeaseJournalRecord staged(int n)
    {
        auto r = lease(n, TunnelLeaseJournalPhase::pendingRevoke);
        journal().save(r, TunnelLeaseJournalSlot::pendingRevoke(*r.tunnelSessionId));
        return r;
    }

    bool hasIdentity(const std::string& publicKeyBase64) const
    {
        try {
            ReviewSafeWireGuardIdentityStore::shared().load(publicKeyBase64);
            return true;
        } catch (...) {
            return false;
        }
    }

    // An installed profile of the tunnel host with its tunnel up, known to the controller.
    std::shared_ptr<platform::VPNManager> runningTunnel()
    {
        auto installed = VPNControllerFixture::runningTunnel();
        testAccess(*controller).run().adopted(installed);
        return installed;
    }

    // The journal messages the tunnel hosts received, in order.
    std::vector<DirectTunnelJournalRequest> journalMessages() const
    {
        std::vector<DirectTunnelJournalRequest> result;
        for (const auto& p : providers)
            for (const auto& m : p->messages)
                result.push_back(DirectTunnelJournalRequest::decode(parseJson(m)));
        return result;
    }

    static Bytes replyBytes(const DirectTunnelJournalReply& reply) { return writeJsonBytes(reply.encode()); }

    // The host's answers: its copy for "direct-journal" (none: a reply without one), removed for "direct-purge".
    std::optional<TunnelLeaseJournalRecord> hostCopy;
    std::function<void(const Bytes&, platform::PacketTunnelProvider::MessageCompletion)> answer =
        [this](const Bytes& message, platform::PacketTunnelProvider::MessageCompletion done) {
            const auto request = DirectTunnelJournalRequest::decode(parseJson(message));
            if (request.command == DirectTunnelJournalRequest::purgeCommand)
                done(replyBytes({std::nullopt, true}));
            else
                done(replyBytes({hostCopy, false}));
        };

private:
    const TunnelLeaseJournalStore journal_;
};

// The application's bundle with the test configuration signing key, installed as the main bundle while it lives.
class ApplicationSigningBundle {
public:
    ApplicationSigningBundle()
    {
        const std::string root = directory_.path().toStdString() + "/korvelVPN.app";
        std::filesystem::create_directories(root + "/Contents");
        JsonValue info = fixtures::TestSigningBundle::defaultInfo();
        info["CFBundleIdentifier"] = "com.korvel.vpn.macos";
        std::ofstream(root + "/Contents/Info.json") << writeJson(info);
        platform::Bundle::setMain(std::make_shared<platform::Bundle>(root));
    }
    ~ApplicationSigningBundle() { platform::Bundle::setMain(nullptr); }
    ApplicationSigningBundle(const ApplicationSigningBundle&) = delete;
    ApplicationSigningBundle& operator=(const ApplicationSigningBundle&) = delete;

private:
    QTemporaryDir directory_;
};

} // namespace korvel

namespace korvel {

// What a lease step threw: nothing, a journal error or a controller error, by kind.
using LeaseStepFailure = std::variant<std::monostate, TunnelLeaseJournalError::Case, VPNControllerError::Case>;

inline LeaseStepFailure failureOf(const std::function<void()>& step)
{
    try {
        step();
        return {};
    } catch (const TunnelLeaseJournalError& error) {
        return error.kind();
    } catch (const VPNControllerError& error) {
        return error.kind();
    }
}

// Runs the task to its end on virtual time (see runAdvancing); throws when it has not ended after the limit of
// virtual time.
template <class T> T runInVirtualTime(ManualClocks& clocks, Task<T> task, Duration limit = std::chrono::minutes(10))
{
    return runAdvancing(clocks, std::move(task), limit);
}

} // namespace korvel
