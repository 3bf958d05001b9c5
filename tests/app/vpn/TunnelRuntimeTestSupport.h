#pragma once

#include "platform/concurrency/Clocks.h"
#include "tests/app/vpn/LeaseJournalControllerTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel {

// A probe transport that, when asked to, lets the system reconnect the tunnel before it answers 204.
class ReconnectingTransport final : public platform::HTTPTransport {
public:
    ReconnectingTransport(std::shared_ptr<platform::TunnelProviderSession> connection, platform::URL url,
                          bool reconnect)
        : connection_(std::move(connection)), url_(std::move(url)), reconnect_(reconnect)
    {
    }

    Task<platform::HTTPResponse> send(platform::HTTPRequest, CancellationToken token) override
    {
        if (reconnect_) {
            auto connection = connection_;
            connection->stopVPNTunnel();
            while (connection->status() != platform::VPNStatus::disconnected)
                co_await Clocks::shared().sleep(std::chrono::milliseconds(10), token);
            connection->startVPNTunnel();
            while (connection->status() != platform::VPNStatus::connected)
                co_await Clocks::shared().sleep(std::chrono::milliseconds(10), token);
        }
        platform::HTTPResponse response;
        response.statusCode = 204;
        response.url = url_;
        co_return response;
    }

private:
    std::shared_ptr<platform::TunnelProviderSession> connection_;
    platform::URL url_;
    bool reconnect_;
};

// A controller whose profile runs the tunnel of its active lease: the tunnel host answers the diagnostics
// message with `diagnostics` (after calling onDiagnostics), or holds the answer while holdDiagnostics is set.
class TunnelRuntimeTest : public LeaseJournalControllerTest {
public:
    TunnelRuntimeTest()
    {
        answer = [this](const Bytes& message, platform::PacketTunnelProvider::MessageCompletion done) {
            const JsonValue json = parseJson(message);
            if (json.value("command", std::string()) != "diagnostics") {
                done(std::nullopt);
                return;
            }
            ++diagnosticsAsked;
            if (onDiagnostics)
                onDiagnostics();
            if (holdDiagnostics) {
                heldDiagnostics.push_back(std::move(done));
                return;
            }
            done(writeJsonBytes(diagnostics.encode()));
        };
    }

    // The lease of session n in Tokyo, active, with the tunnel host reporting it running and authenticated.
    TunnelLeaseJournalRecord regionalLease(int n)
    {
        auto made = lease(n);
        made.preferredRegion = "tokyo";
        diagnostics = TunnelRuntimeSnapshot{};
        diagnostics.status = "running";
        diagnostics.authenticatedDataPlane = true;
        diagnostics.identity = TunnelRuntimeIdentity{
            *made.tunnelSessionId, *made.nodeId, *made.tunnelProtocol, *made.configVersion, "tokyo", "Tokyo", "JP"};
        return made;
    }

    std::size_t probes() const { return probeService->requests("GET", "/generate_204").size(); }

    TunnelLeaseJournalRecord record;
    TunnelRuntimeSnapshot diagnostics;
    int diagnosticsAsked = 0;
    std::function<void()> onDiagnostics;
    bool holdDiagnostics = false;
    std::vector<platform::PacketTunnelProvider::MessageCompletion> heldDiagnostics;
    Duration startedAt{};
};

} // namespace korvel
