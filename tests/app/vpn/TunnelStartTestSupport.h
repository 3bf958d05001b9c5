#pragma once

#include "app/copy/AppLanguage.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Text.h"
#include "shared/tunnel/DirectTunnelJournalReply.h"
#include "shared/tunnel/DirectTunnelJournalRequest.h"
#include "shared/tunnel/DirectTunnelMaterial.h"
#include "shared/tunnel/TunnelLeaseJournalError.h"
#include "tests/app/vpn/VPNControllerTestSupport.h"
#include "tests/testsupport/TunnelConfigurationFixtures.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

namespace korvel {

// A tunnel host that runs the attempt's lease: its diagnostics report the configuration's identity, and it
// keeps the journal record it was started with.
class TunnelStartHost : public VPNControllerFixture {
protected:
    TunnelStartHost()
    {
        providerMessage = [this](const Bytes& message, platform::PacketTunnelProvider::MessageCompletion done) {
            const JsonValue json = parseJson(message);
            const std::string command = json.value("command", std::string());
            if (command == "diagnostics") {
                JsonValue answer = diagnostics.encode();
                // A host that answers the journal request a diagnostics message carries, as the real one does.
                if (journalWithDiagnostics && json.contains("journal")) {
                    diagnosticsJournalRequests.push_back(DirectTunnelJournalRequest::decode(json["journal"]));
                    if (onJournalRequest)
                        onJournalRequest();
                    DirectTunnelJournalReply reply;
                    reply.journal = hostJournal;
                    answer["directJournal"] = reply.encode();
                }
                done(writeJsonBytes(answer));
                return;
            }
            const auto request = DirectTunnelJournalRequest::decode(json);
            journalRequests.push_back(request);
            if (onJournalRequest)
                onJournalRequest();
            DirectTunnelJournalReply reply;
            reply.journal = hostJournal;
            done(writeJsonBytes(reply.encode()));
        };
        providerStart = [this](const std::optional<platform::ProviderOptions>& options) {
            // The system starts an on-demand profile without options.
            if (!options)
                return startOutcome;
            const auto found = options->find("korvelDirectConnectionMaterial");
            if (found != options->end()) {
                material = DirectTunnelMaterial::decode(parseJson(std::get<Bytes>(found->second)));
                hostJournal = material->journal;
                // The host reports the lease it runs, in the region it was asked for.
                if (diagnostics.identity) {
                    const auto& lease = material->journal;
                    diagnostics.identity->sessionId = lease.tunnelSessionId.value_or("");
                    diagnostics.identity->nodeId = lease.nodeId.value_or("");
                    diagnostics.identity->region = lease.preferredRegion.value_or("");
                }
            }
            return startOutcome;
        };
    }

    // The controller's session source hands out the session of `with` (of context() unless given).
    void sessionIs(const TunnelConnectionContext& with) const { sessions->session = with.session; }
    TunnelConnectionContext context(DedicatedIPEgressMode mode = DedicatedIPEgressMode::shared) const
    {
        TunnelConnectionContext made;
        made.region = VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy);
        made.session = {"acct_0123456789", "dev_0123", "ks_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG"};
        made.egressMode = mode;
        if (mode == DedicatedIPEgressMode::dedicated)
            made.dedicatedIPCredentialPair = DedicatedIPCredentialPair::generate();
        return made;
    }

    // The service issues the configuration for every attempt, and its tunnel hosts run it and prove it.
    void serve(const TunnelConfiguration& configuration)
    {
        // The service binds the configuration to the attempt's key.
        api->onFetchConfiguration =
            [configuration](const TunnelConfigurationFetchInput& input) -> Task<TunnelConfiguration> {
            auto issued = configuration;
            // Every issue is a session of its own.
            issued.sessionId = configuration.sessionId + "-" + input.tunnelAttemptId.substr(0, 8);
            issued.dataPlanePolicy.primary.clientIdentitySha256 =
                crypto::sha256Hex(*text::base64Decode(input.reviewSafeClientPublicKey));
            co_return issued;
        };
        diagnostics.status = "running";
        diagnostics.authenticatedDataPlane = true;
        diagnostics.identity = TunnelRuntimeIdentity{configuration.sessionId,  configuration.nodeId,
                                                     configuration.protocol,   configuration.coreProfile.configVersion,
                                                     configuration.region,     configuration.city,
                                                     configuration.countryCode};
    }

    // Connected as a person connects: the connect command to the region of `with` over the standard
    // configuration, under the session the session source hands out.
    void connectTo(const TunnelConnectionContext& with)
    {
        serve(standardConfiguration());
        ASSERT_TRUE(runAdvancing(controller->connectIfIdle({with.region, {with.region}, with.egressMode})))
            << controller->state().message;
        ASSERT_EQ(controller->state(), ConnectionState::connected());
        ASSERT_EQ(controller->activeRegion(), with.region);
    }

    // Moves virtual time on until the command in flight (a stop's task, say) has ended.
    void settleCommand()
    {
        for (int step = 0; step < 100 && controller->connectionCommandInFlight(); ++step) {
            clocks().advance(std::chrono::milliseconds(100));
            runEventLoopUntil([] { return false; }, std::chrono::milliseconds(0));
        }
    }

    std::shared_ptr<platform::VPNManager> savedProfile()
    {
        auto all = runUntilDone(service->loadAllFromPreferences());
        return all.empty() ? nullptr : all.front();
    }

    std::optional<bool> suppressionFlag() const
    {
        const auto stored = defaults->object(preferences::manualOnDemandSuppression.key);
        if (!stored || !stored->isBool())
            return std::nullopt;
        return std::get<bool>(stored->value);
    }

    static TunnelConfiguration standardConfiguration()
    {
        return fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard);
    }

    TunnelRuntimeSnapshot diagnostics;
    std::optional<TunnelLeaseJournalRecord> hostJournal;
    std::optional<DirectTunnelMaterial> material;
    std::optional<std::exception_ptr> startOutcome = std::exception_ptr();
    std::vector<DirectTunnelJournalRequest> journalRequests;
    std::function<void()> onJournalRequest;
    // Off: the diagnostics answer leaves a carried journal request unanswered, as an older host's does.
    bool journalWithDiagnostics = false;
    std::vector<DirectTunnelJournalRequest> diagnosticsJournalRequests;

    // Takes down the tunnel of `installed`, so the next start launches a new tunnel host.
    static void stopTunnelOf(const std::shared_ptr<platform::VPNManager>& installed)
    {
        if (!installed)
            return;
        auto connection = installed->connection();
        connection->stopVPNTunnel();
        ASSERT_TRUE(runEventLoopUntil([&] {
            return connection->status() == platform::VPNStatus::disconnected ||
                   connection->status() == platform::VPNStatus::invalid;
        }));
    }
};

// The same host under the controller, whose commands the tests drive.
class TunnelStartTest : public TunnelStartHost {
protected:
    PreparedTunnelAttempt prepared(TunnelConfiguration configuration, const TunnelConnectionContext& with,
                                   std::optional<VPNConnectionPreferences> preferences = std::nullopt)
    {
        serve(configuration);
        return runAdvancing(testAccess(*controller).tunnelAttempt().prepare(with, 0, preferences));
    }

    std::optional<TunnelLeaseJournalRecord> slot(const TunnelLeaseJournalSlot& which) const
    {
        return testAccess(*controller).leases().journal().load(which);
    }

    void stopTunnel() { stopTunnelOf(testAccess(*controller).run().manager()); }
};

} // namespace korvel
