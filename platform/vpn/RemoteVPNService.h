#pragma once

#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/vpn/VPNControlProtocol.h"
#include "platform/vpn/VPNService.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QLocalSocket;
class QTimer;

namespace korvel::platform {

// The application's VPN service when the tunnel host runs the tunnels: every call goes over the control socket.
// Nothing here blocks the main thread. The statuses and start refusals the host pushes are kept in a mirror,
// so status reads and a start's synchronous refusals answer at once; a start or stop shows its first status
// (connecting, disconnecting) at once, until the host's answer to it arrives. Profile calls wait for the
// host's answer (serviceUnavailable when the host cannot be reached or does not answer in time). A lost
// connection fails what waits, answers outstanding messages with no reply, drops the mirror (every status
// reads invalid) and reconnects: after reconnectDelayMs, doubling with each failed attempt up to
// maximumReconnectDelayMs, back to the first delay once the host greets; a request tries at once. An outage
// is logged when it begins and when it ends, not per attempt. Main thread.
//
// Loads answer without asking the host while its last answer to a load or save of this service still stands: a
// save's answer carries what a load would answer then. Whatever may have changed the profiles since makes the
// next load ask: another client's change (the host's "state"), a save or removal sent, a tunnel going down
// that this service did not stop (the host's own changes come with a stop), a lost connection.
//
// The application's plain stops are kept until its next start of the profile and sent again whenever the host
// greets, so a host that started anew (or never heard a stop made while it was away) knows the person chose to
// be without the tunnel; a pause's stop goes with its end, and one whose end has passed is not sent again.
class RemoteVPNService : public VPNService {
    Q_OBJECT
public:
    struct Options {
        std::string socketPath = vpncontrol::defaultSocketPath;
        std::size_t maximumFrameBytes = vpncontrol::defaultMaximumFrameBytes;
        int requestTimeoutMs = 15000;
        int reconnectDelayMs = 1000;
        int maximumReconnectDelayMs = 60000;
        // The clocks the reconnect delays run on; none means the system's.
        std::shared_ptr<Clocks> clocks;
        // A frame from the host must complete within this time of its own first byte.
        int frameTimeoutMs = 10000;
    };

    static std::shared_ptr<RemoteVPNService> create(std::string application, Options options);
    ~RemoteVPNService() override;

    // Whether the host has greeted this service on the current connection.
    bool isConnected() const { return welcomed_; }

    Task<std::vector<VPNProfile>> loadProfiles() override;
    Task<std::string> saveProfile(VPNProfile profile) override;
    Task<void> removeProfile(std::string identifier) override;

    VPNStatus statusOf(const std::string& identifier) const override;
    std::optional<Date> connectedDateOf(const std::string& identifier) const override;
    std::exception_ptr startFailureOf(const std::string& identifier) const override;
    void startTunnel(const std::string& identifier, std::optional<ProviderOptions> options) override;
    void stopTunnel(const std::string& identifier, ProviderStopReason reason,
                    TunnelStopKind kind = TunnelStopKind::plain) override;
    void sendMessage(const std::string& identifier, Bytes message,
                     std::function<void(std::optional<Bytes>)> handler) override;
    void pauseTunnel(const std::string& identifier, Date until) override;

    // As the host's last table named them; none while it has not greeted.
    std::vector<std::string> foreignBlockingProfiles() const override { return blocking_; }
    // Waits for the host's answer; nothing of it is kept or sent again at a greeting, since the profile's owner
    // decides once back.
    Task<void> stopForeignTunnel(std::string identifier) override;

private:
    struct Mirror {
        VPNStatus status = VPNStatus::disconnected;
        std::optional<Date> connectedDate;
        std::exception_ptr refusal;
        // Why the host's last start of the tunnel failed, as it told with the status.
        std::exception_ptr startFailure;
        // The request that set the status here; what the host sent before handling it is older.
        std::int64_t pendingRequest = 0;
    };
    struct Pending;
    struct KeptStop {
        ProviderStopReason reason = ProviderStopReason::userInitiated;
        // Written to a host that had greeted.
        bool sent = false;
        std::optional<Date> pausedUntil;
    };

    RemoteVPNService(std::string application, Options options);

    void connectToHost();
    void lost(const std::string& why);
    void scheduleReconnect();
    void receive();
    void handle(const JsonValue& body);
    void applyState(const JsonValue& profiles, std::int64_t ack, bool notify);
    // The table's other users' profiles that block; a table without them names none.
    void applyBlocking(const JsonValue& table);
    enum class Applied { ignored, same, changed, corrected };
    // corrected: the host's answer to our own start or stop shows something else than we did.
    Applied applyStatus(const std::string& identifier, const JsonValue& entry, std::int64_t ack);
    std::int64_t send(JsonValue request);
    void writeFrame(const JsonValue& body);
    void writeBytes(const Bytes& bytes);
    void stop(const std::string& identifier, ProviderStopReason reason, TunnelStopKind kind,
              std::optional<Date> pausedUntil);
    std::int64_t sendStop(const std::string& identifier, ProviderStopReason reason, TunnelStopKind kind,
                          std::optional<Date> pausedUntil);
    // After a greeting: the kept stops the host may not know.
    void resendKeptStops();
    enum class Answer { other, profiles };
    Task<JsonValue> request(JsonValue body, Answer answer = Answer::other);
    // Keeps the profiles of an answer to the request, unless a save or removal was sent after it.
    void keepProfiles(std::int64_t request, const JsonValue& profiles);

    Options options_;
    QLocalSocket* socket_ = nullptr;
    TaskHandle reconnect_;
    int nextReconnectDelayMs_ = 0;
    // The host has not greeted since the connection ended or the first attempt failed.
    bool outage_ = false;
    int failedAttempts_ = 0;
    vpncontrol::FrameReader reader_;
    vpncontrol::FrameDeadline frameDeadline_;
    QTimer* frameTimer_ = nullptr;
    bool welcomed_ = false;
    // While the greeting's table is applied.
    bool greeting_ = false;
    std::int64_t nextRequest_ = 1;
    std::map<std::string, Mirror> mirror_;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
    std::map<std::int64_t, std::function<void(std::optional<Bytes>)>> messageHandlers_;
    // Requests written while the host has not greeted yet.
    std::vector<JsonValue> queued_;
    std::map<std::string, KeptStop> keptStops_;
    std::vector<std::string> blocking_;
    // What a load answers without asking; none: it asks.
    std::optional<std::vector<VPNProfile>> profiles_;
    // The last save or removal sent.
    std::int64_t lastProfileChange_ = 0;
};

} // namespace korvel::platform
