#pragma once

#include "platform/vpn/LocalVPNService.h"
#include "platform/vpn/VPNControlProtocol.h"

#include <QObject>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>

class QLocalServer;

namespace korvel::platform {

// The tunnel host's end of the control socket: answers the applications' profile calls, starts, stops and
// messages with the services it holds, and pushes every status change and profile table to the connections
// of the same application. A peer is checked (SO_PEERCRED) against the allowed users before anything it sends
// is read. Start options and message bodies are never logged. Main thread.
class VPNControlServer : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::string socketPath = vpncontrol::defaultSocketPath;
        // The users besides root who may connect; asked at every connection, so a new entry needs no restart.
        std::function<std::set<uid_t>()> allowedUsers;
        // The service of an application (the same object for every connection of it); null refuses it.
        std::function<std::shared_ptr<LocalVPNService>(const std::string& application)> serviceFor;
        std::size_t maximumFrameBytes = vpncontrol::defaultMaximumFrameBytes;
        // A peer that stops reading is dropped once this much waits to be sent to it.
        std::size_t maximumPendingWriteBytes = 8u << 20;
        int handshakeTimeoutMs = 5000;
        // An unfinished frame must complete within this time of its first byte.
        int frameTimeoutMs = 10000;
    };

    explicit VPNControlServer(Options options);
    ~VPNControlServer() override;

    // Replaces a stale socket file and listens; the socket accepts connections from everyone, and the peer
    // check decides. Throws std::runtime_error.
    void listen();
    std::size_t connectionCount() const { return connections_.size(); }

private:
    struct Connection;

    void accept();
    void receive(Connection& connection);
    void handle(Connection& connection, const JsonValue& request);
    void handleHello(Connection& connection, const JsonValue& request);
    void send(Connection& connection, JsonValue body);
    void sendStatus(const std::string& application, const std::string& identifier);
    // To every connection of the application but one.
    void broadcastState(const std::string& application, std::uint64_t except);
    JsonValue state(const LocalVPNService& service) const;
    void drop(Connection& connection, const std::string& why);
    Connection* find(std::uint64_t id);
    void observe(const std::string& application, const std::shared_ptr<LocalVPNService>& service);

    Options options_;
    QLocalServer* server_ = nullptr;
    std::uint64_t nextConnection_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::map<std::string, std::shared_ptr<LocalVPNService>> services_;
};

} // namespace korvel::platform
