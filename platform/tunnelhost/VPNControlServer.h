#pragma once

#include "platform/tunnelhost/LocalVPNService.h"
#include "platform/vpn/VPNControlProtocol.h"

#include <QObject>

#include <sys/types.h>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QSocketNotifier;
class QTimer;

namespace korvel::platform {

// The tunnel host's end of the control socket: answers the applications' profile calls, starts, stops and
// messages with the services it holds, and pushes every status change and profile table to the connections
// of the same application. A peer is checked (SO_PEERCRED) against the allowed users before anything it sends
// is read. Start options and message bodies are never logged. Main thread.
//
// Every local user can reach the socket, so no client may take it from the others: connections are capped per
// peer uid and in total, a descriptor shortage refuses connections without closing the listening socket, each
// connection gets a bounded amount of work per turn of the main loop, and unfinished input is capped per uid
// and in total. A client that breaks a rule loses its own connection only. Some connections are kept for root
// alone, so the allowed users together cannot lock it out; a user taken off the allowed users loses its
// connections at the next look at the list.
//
// A profile belongs to the user who saved it (root may act on any, LocalVPNService decides): a connection
// loads, hears the status and table of, and acts on its own user's profiles alone; the other connections that
// may see a changed profile hear of it so their application can look at it again. Of other users' profiles a
// connection hears only which hold the kill switch's table ("blocking", beside every table), so its user can
// ask to stop one whose owner has left.
class VPNControlServer : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::string socketPath = vpncontrol::defaultSocketPath;
        // The users besides root who may connect, asked at every connection of another user (so it should
        // answer from memory while nothing changed; a new entry needs no restart). Root never asks it.
        std::function<std::set<uid_t>()> allowedUsers;
        // The service of an application (the same object for every connection of it); null refuses it.
        std::function<std::shared_ptr<LocalVPNService>(const std::string& application)> serviceFor;
        std::size_t maximumFrameBytes = vpncontrol::defaultMaximumFrameBytes;
        // A peer that stops reading is dropped once this much waits to be sent to it.
        std::size_t maximumPendingWriteBytes = 8u << 20;
        int handshakeTimeoutMs = 5000;
        // An unfinished frame must complete within this time of its own first byte.
        int frameTimeoutMs = 10000;
        // Open connections, of one peer uid and in total; more are closed as they come.
        std::size_t maximumConnectionsPerUser = 32;
        std::size_t maximumConnections = 256;
        // Of maximumConnections, how many only root may take.
        std::size_t connectionsReservedForRoot = 16;
        // How often the allowed users are asked again while other users are connected (always when the folder
        // is restricted).
        int allowedUsersCheckIntervalMs = 1000;
        // The socket's folder passable only by root and the allowed users (restrictControlFolder), from the
        // listen on and whenever the list changes; where the file system keeps no access lists, the listen
        // throws, and a later failure leaves the folder to root alone.
        bool restrictFolder = false;
        // Bytes of unfinished frames held for the connections of one peer uid and for all of them; the
        // connection whose input would pass either is closed.
        std::size_t maximumBufferedBytesPerUser = 4u << 20;
        std::size_t maximumBufferedBytes = 32u << 20;
        // One turn of a connection: at most this many requests and this many bytes read.
        std::size_t requestsPerTurn = 4;
        std::size_t bytesPerTurn = 64u << 10;
        // Requests of one connection still being answered; the connection is not read meanwhile.
        std::size_t maximumRequestsInFlight = 4;
        // Refusals of one kind are logged at most once in this time (the rest are counted).
        int refusalLogIntervalMs = 10000;
    };

    explicit VPNControlServer(Options options);
    ~VPNControlServer() override;

    // Replaces a stale socket file and listens; the socket accepts connections from everyone who may pass its
    // folder, and the peer check decides. Throws std::runtime_error (with the reason, for the journal) when the
    // folder is another user's or writable by others (checkedControlFolder), or when it is to be restricted and
    // cannot be: a file system without access lists is refused rather than opened to every local user.
    void listen();
    // Where it listens: the folder with its links resolved.
    std::string socketPath() const;
    std::size_t connectionCount() const { return connections_.size(); }

private:
    struct Connection;
    struct RefusalLog;

    void openListener();
    void closeListener();
    void accept();
    void pauseAccepting();
    // Why a peer is refused; empty when it is served.
    std::string refusal(uid_t uid);
    // Whether a user other than root is on the allowed list now (an unreadable list allows nobody).
    bool isAllowed(uid_t uid);
    // The allowed users now; none when the list cannot be read (logged).
    std::set<uid_t> currentAllowedUsers();
    // Drops the connections of users no longer allowed and opens the folder to the listed ones.
    void checkAllowedUsers();
    void restrictFolderTo(const std::set<uid_t>& users);
    void refuse(int fd, const std::string& kind, const std::string& why);
    void admit(int fd, uid_t uid);
    void serve(std::uint64_t id);
    void schedule(Connection& connection);
    void serveScheduled();
    bool readSome(Connection& connection);
    void account(Connection& connection);
    void handle(Connection& connection, const JsonValue& request);
    void handleHello(Connection& connection, const JsonValue& request);
    void send(Connection& connection, JsonValue body);
    void sendStatus(const std::string& application, const std::string& identifier);
    // To every connection of the application but one; changed names the profile a save or removal changed.
    // changedOwner: whose the changed profile was, for a removal (the service no longer knows it).
    void broadcastState(const std::string& application, std::uint64_t except,
                        const std::optional<std::string>& changed = std::nullopt,
                        std::optional<uid_t> changedOwner = std::nullopt);
    // The profiles the user may see.
    JsonValue state(const LocalVPNService& service, uid_t user) const;
    // Other users' profiles that hold the kill switch's table: the user sees only that they block.
    JsonValue blockingFor(const LocalVPNService& service, uid_t user) const;
    // With the table of the user's profiles and the other users' that block.
    void sendWithTable(Connection& connection, JsonValue body);
    void drop(Connection& connection, const std::string& why);
    Connection* find(std::uint64_t id);
    void observe(const std::string& application, const std::shared_ptr<LocalVPNService>& service);

    Options options_;
    int listener_ = -1;
    QSocketNotifier* listenerNotifier_ = nullptr;
    // Closed to accept (and close) a connection when the descriptors run out, then taken again.
    int spareDescriptor_ = -1;
    QTimer* resumeAccepting_ = nullptr;
    QTimer* turns_ = nullptr;
    QTimer* allowedUsersCheck_ = nullptr;
    // The users the folder was last opened to; none before the first try.
    std::optional<std::set<uid_t>> folderUsers_;
    // The socket's folder (links resolved) and name.
    std::filesystem::path folder_;
    std::string socketName_;
    std::deque<std::uint64_t> scheduled_;
    std::uint64_t nextConnection_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::map<uid_t, std::size_t> connectionsOf_;
    std::map<uid_t, std::size_t> bufferedOf_;
    std::size_t buffered_ = 0;
    std::map<std::string, std::unique_ptr<RefusalLog>> refusalLogs_;
    std::map<std::string, std::shared_ptr<LocalVPNService>> services_;
};

} // namespace korvel::platform
