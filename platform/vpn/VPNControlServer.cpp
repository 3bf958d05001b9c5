/*
 * Serves the control socket: admits peers by user id, takes one greeting per connection, then
 * passes requests to the LocalVPNService of the greeted application and sends the answers back.
 * Bytes flow from receive through the frame reader to handle, and out through send. Connections
 * live in a map by id; drop can remove one deep inside a call, so code that has sent or handled
 * something looks the id up again before using the connection. Status changes are pushed to the
 * greeted connections of that application, and a save or removal sends the table to the others.
 */
#include "platform/vpn/VPNControlServer.h"

#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/log/Logger.h"
#include "platform/text/Text.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <stdexcept>
#include <sys/socket.h>

namespace korvel::platform {
namespace {

const Logger& log()
{
    static const Logger logger("com.korvel.vpn.tunnel", "control");
    return logger;
}

std::optional<std::string> textMember(const JsonValue& body, const char* key)
{
    if (!body.contains(key) || !body[key].is_string())
        return std::nullopt;
    return body[key].get<std::string>();
}

} // namespace

// Owned by a unique_ptr in connections_, so its address holds until drop erases it; the timers are
// members and end with it. application, service and welcomed are set together by handleHello.
struct VPNControlServer::Connection {
    std::uint64_t id = 0;
    QLocalSocket* socket = nullptr;
    vpncontrol::FrameReader reader;
    bool welcomed = false;
    std::string application;
    std::shared_ptr<LocalVPNService> service;
    // The last request handled synchronously; everything sent afterwards reflects it.
    std::int64_t ack = 0;
    QTimer handshakeTimer;
    QTimer frameTimer;

    explicit Connection(std::size_t maximumFrameBytes) : reader(maximumFrameBytes) {}
};

VPNControlServer::VPNControlServer(Options options) : options_(std::move(options))
{
    if (!options_.serviceFor)
        throw std::invalid_argument("the control server needs a service for each application");
}

VPNControlServer::~VPNControlServer()
{
    for (auto& [id, connection] : connections_) {
        // abort can emit disconnected, whose handler would call drop and erase from the map this
        // loop walks.
        QObject::disconnect(connection->socket, nullptr, this, nullptr);
        connection->socket->abort();
        delete connection->socket;
    }
}

void VPNControlServer::listen()
{
    if (server_)
        return;
    // A socket file left behind by a process that ended abruptly would make listen fail with the
    // address in use.
    QLocalServer::removeServer(QString::fromStdString(options_.socketPath));
    auto* server = new QLocalServer(this);
    // Lets any local user connect; accept then decides by the peer's user id.
    server->setSocketOptions(QLocalServer::WorldAccessOption);
    if (!server->listen(QString::fromStdString(options_.socketPath))) {
        const auto why = server->errorString().toStdString();
        delete server;
        throw std::runtime_error("the control socket cannot listen at " + options_.socketPath + ": " + why);
    }
    server_ = server;
    connect(server_, &QLocalServer::newConnection, this, &VPNControlServer::accept);
}

void VPNControlServer::accept()
{
    while (auto* socket = server_->nextPendingConnection()) {
        // The server is the parent of a pending socket and would delete it; from here on this
        // class does.
        socket->setParent(nullptr);
        ucred peer{};
        socklen_t length = sizeof peer;
        const auto fd = static_cast<int>(socket->socketDescriptor());
        bool allowed = false;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer) {
            // Root is admitted without asking allowedUsers; with no such callback nobody else is.
            allowed = peer.uid == 0;
            if (!allowed && options_.allowedUsers) {
                try {
                    allowed = options_.allowedUsers().count(peer.uid) > 0;
                } catch (const std::exception& error) {
                    // allowed is still false here, so a failed lookup refuses the peer.
                    log().error(std::string("the allowed users cannot be read: ") + error.what());
                }
            }
            if (!allowed)
                log().notice("refused a control connection from uid " + std::to_string(peer.uid));
        } else {
            log().error("refused a control connection whose peer is unknown");
        }
        if (!allowed) {
            socket->abort();
            socket->deleteLater();
            continue;
        }

        auto connection = std::make_unique<Connection>(options_.maximumFrameBytes);
        connection->id = nextConnection_++;
        connection->socket = socket;
        const auto id = connection->id;
        // The handlers capture the id, not the connection, so a signal that arrives after drop
        // finds nothing and does nothing.
        connect(socket, &QLocalSocket::readyRead, this, [this, id] {
            if (auto* current = find(id))
                receive(*current);
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, id] {
            // The empty reason keeps an ordinary hang-up out of the log.
            if (auto* current = find(id))
                drop(*current, {});
        });
        connection->handshakeTimer.setSingleShot(true);
        connect(&connection->handshakeTimer, &QTimer::timeout, this, [this, id] {
            if (auto* current = find(id))
                drop(*current, "no greeting in time");
        });
        connection->frameTimer.setSingleShot(true);
        connect(&connection->frameTimer, &QTimer::timeout, this, [this, id] {
            if (auto* current = find(id))
                drop(*current, "a frame stalled");
        });
        connection->handshakeTimer.start(options_.handshakeTimeoutMs);
        // connection is empty after this move, which is why the call below goes through find.
        connections_.emplace(id, std::move(connection));
        // Bytes that came before readyRead was connected may raise no new signal; without this the
        // greeting could sit unread until the handshake timer fires.
        if (socket->bytesAvailable() > 0)
            receive(*find(id));
    }
}

VPNControlServer::Connection* VPNControlServer::find(std::uint64_t id)
{
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.get();
}

// The reference is dead once this returns. The socket is disconnected first, so that abort does
// not lead back here, and deleted later because this may run inside one of its own signals.
void VPNControlServer::drop(Connection& connection, const std::string& why)
{
    if (!why.empty())
        log().notice("closed control connection " + std::to_string(connection.id) + ": " + why);
    auto* socket = connection.socket;
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
    connections_.erase(connection.id);
}

void VPNControlServer::receive(Connection& connection)
{
    // Copied because handle may destroy the connection, and the id is then the only way to ask.
    const auto id = connection.id;
    const auto data = connection.socket->readAll();
    if (!connection.reader.append(data.constData(), static_cast<std::size_t>(data.size()))) {
        drop(connection, "a frame exceeds the size limit");
        return;
    }
    // One read can hold several frames, and each is handled before the next is parsed; the rest
    // are discarded if a frame ends the connection.
    for (;;) {
        std::optional<JsonValue> body;
        try {
            body = connection.reader.next();
        } catch (const std::exception&) {
            drop(connection, "a malformed frame");
            return;
        }
        if (!body)
            break;
        handle(connection, *body);
        if (!find(id))
            return;
    }
    if (!connection.reader.partial())
        connection.frameTimer.stop();
    else if (!connection.frameTimer.isActive())
        connection.frameTimer.start(options_.frameTimeoutMs);
}

// May destroy the connection, either because the framed body would exceed the limit or because
// unread output has piled up, so callers must not use the reference afterwards.
void VPNControlServer::send(Connection& connection, JsonValue body)
{
    Bytes bytes;
    try {
        bytes = vpncontrol::frame(body, options_.maximumFrameBytes);
    } catch (const std::exception&) {
        drop(connection, "an answer exceeds the size limit");
        return;
    }
    connection.socket->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    if (static_cast<std::size_t>(connection.socket->bytesToWrite()) > options_.maximumPendingWriteBytes)
        drop(connection, "the peer does not read");
}

JsonValue VPNControlServer::state(const LocalVPNService& service) const
{
    auto profiles = JsonValue::array();
    // startRefusals supplies the list of profiles; an entry whose refusal is null still gets its
    // status.
    for (const auto& [identifier, refusal] : service.startRefusals()) {
        JsonValue entry = {{"profile", identifier},
                           {"status", static_cast<std::int64_t>(service.statusOf(identifier))}};
        // Sent as seconds since the reference date, unlike a pause end, which counts from 1970.
        if (auto date = service.connectedDateOf(identifier))
            entry["connectedDate"] = date->secondsSinceReferenceDate;
        if (refusal)
            entry["refusal"] = vpncontrol::encodeError(refusal);
        profiles.push_back(std::move(entry));
    }
    return profiles;
}

void VPNControlServer::observe(const std::string& application, const std::shared_ptr<LocalVPNService>& service)
{
    // Connecting a second time would push each status change twice.
    if (services_.count(application))
        return;
    services_[application] = service;
    connect(service.get(), &VPNService::profileStatusDidChange, this,
            [this, application](const QString& identifier) { sendStatus(application, identifier.toStdString()); });
}

void VPNControlServer::sendStatus(const std::string& application, const std::string& identifier)
{
    // send can drop a connection and so change connections_, hence the ids are gathered first and
    // looked up again one by one.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, connection] : connections_)
        if (connection->welcomed && connection->application == application)
            ids.push_back(id);
    for (auto id : ids) {
        auto* connection = find(id);
        if (!connection)
            continue;
        // The ack lets the client order this against its own requests: after it sent a stop as
        // request 7, a status with ack 6 is older than the stop and one with ack 7 reflects it.
        JsonValue body = {{"type", "status"},
                          {"ack", connection->ack},
                          {"profile", identifier},
                          {"status", static_cast<std::int64_t>(connection->service->statusOf(identifier))}};
        if (auto date = connection->service->connectedDateOf(identifier))
            body["connectedDate"] = date->secondsSinceReferenceDate;
        send(*connection, std::move(body));
    }
}

void VPNControlServer::broadcastState(const std::string& application, std::uint64_t except)
{
    auto it = services_.find(application);
    if (it == services_.end())
        return;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, connection] : connections_)
        if (id != except && connection->welcomed && connection->application == application)
            ids.push_back(id);
    if (ids.empty())
        return;
    // One table serves all receivers; just the ack differs by connection.
    const auto profiles = state(*it->second);
    for (auto id : ids)
        if (auto* connection = find(id))
            send(*connection, {{"type", "state"}, {"ack", connection->ack}, {"profiles", profiles}});
}

void VPNControlServer::handleHello(Connection& connection, const JsonValue& request)
{
    const auto type = textMember(request, "type");
    const auto application = textMember(request, "application");
    if (type != "hello" || !request.contains("version") || !request["version"].is_number_integer() ||
        !application || application->empty()) {
        drop(connection, "no greeting");
        return;
    }
    if (request["version"].get<std::int64_t>() != vpncontrol::protocolVersion) {
        drop(connection, "protocol version " + std::to_string(request["version"].get<std::int64_t>()));
        return;
    }
    std::shared_ptr<LocalVPNService> service;
    try {
        service = options_.serviceFor(*application);
    } catch (const std::exception& error) {
        // service stays null after a throw, so it ends like an unknown application.
        log().error(std::string("no service for a control connection: ") + error.what());
    }
    if (!service) {
        drop(connection, "an application this host does not serve");
        return;
    }
    connection.handshakeTimer.stop();
    connection.welcomed = true;
    connection.application = *application;
    connection.service = service;
    observe(*application, service);
    // Ack 0 means no request of this connection has been handled; RemoteVPNService numbers its own
    // from 1. Sending comes last because it may destroy the connection.
    send(connection,
         {{"type", "welcome"}, {"version", vpncontrol::protocolVersion}, {"ack", 0}, {"profiles", state(*service)}});
}

void VPNControlServer::handle(Connection& connection, const JsonValue& request)
{
    if (!connection.welcomed) {
        handleHello(connection, request);
        return;
    }
    const auto type = textMember(request, "type");
    if (!type || !request.contains("id") || !request["id"].is_number_integer()) {
        // Without an id no reply could be matched, so the connection ends; later errors are
        // answered and leave it open.
        drop(connection, "a request without type or id");
        return;
    }
    const auto requestId = request["id"].get<std::int64_t>();
    // Set before the work, so statuses signalled during a start or stop already carry this
    // request.
    connection.ack = requestId;
    const auto connectionId = connection.id;
    const auto application = connection.application;
    auto service = connection.service;
    QPointer<VPNControlServer> self(this);

    // Answers the request once it is done; the connection may have gone by then.
    auto reply = [self, connectionId, requestId, application](std::optional<JsonValue> result,
                                                               std::exception_ptr error) {
        if (!self)
            return;
        // Connection ids only count up, so a late answer cannot reach a newer connection.
        auto* current = self->find(connectionId);
        if (!current)
            return;
        // The ack can run ahead of the id: if stop 5 is handled while load 4 waits, the reply to 4
        // carries ack 5 and a table read after the stop.
        JsonValue body = {{"type", "reply"}, {"id", requestId}, {"ack", current->ack}};
        if (error)
            body["error"] = vpncontrol::encodeError(error);
        else if (result)
            body["result"] = std::move(*result);
        body["profiles"] = self->state(*current->service);
        self->send(*current, std::move(body));
    };

    const auto profileId = textMember(request, "profile");
    // Covers what throws before or without a task; the tasks catch for themselves, since an
    // exception after a co_await cannot reach this block.
    try {
        if (*type == "load") {
            TaskHandle::start([service, reply](CancellationToken) -> Task<void> {
                try {
                    auto result = JsonValue::array();
                    for (const auto& profile : co_await service->loadProfiles())
                        result.push_back(profile.encode());
                    reply(std::move(result), nullptr);
                } catch (...) {
                    reply(std::nullopt, std::current_exception());
                }
            });
        } else if (*type == "save") {
            if (!request.contains("value"))
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a save without a profile");
            // Decoded before the task starts, so a malformed profile is answered without touching
            // the service.
            auto profile = VPNProfile::decode(request["value"]);
            TaskHandle::start([self, service, reply, application, connectionId,
                               profile](CancellationToken) -> Task<void> {
                try {
                    auto identifier = co_await service->saveProfile(profile);
                    reply(JsonValue(identifier), nullptr);
                } catch (...) {
                    reply(std::nullopt, std::current_exception());
                }
                // The caller's reply carries the table already.
                if (self)
                    self->broadcastState(application, connectionId);
            });
        } else if (*type == "remove") {
            if (!profileId)
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a removal without a profile");
            // The identifier is copied into the task, because request does not outlive this call.
            TaskHandle::start([self, service, reply, application, connectionId,
                               identifier = *profileId](CancellationToken) -> Task<void> {
                try {
                    co_await service->removeProfile(identifier);
                    reply(std::nullopt, nullptr);
                } catch (...) {
                    reply(std::nullopt, std::current_exception());
                }
                // The caller's reply carries the table already.
                if (self)
                    self->broadcastState(application, connectionId);
            });
        } else if (*type == "start") {
            if (!profileId)
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a start without a profile");
            // Absent or null options stay nullopt, which differs from an empty object: that
            // decodes to an empty set.
            std::optional<ProviderOptions> options;
            if (request.contains("options") && !request["options"].is_null())
                options = vpncontrol::decodeOptions(request["options"]);
            service->startTunnel(*profileId, std::move(options));
            // startTunnel returns no outcome; a refusal travels in the reply's profiles table,
            // through startRefusals.
            reply(std::nullopt, nullptr);
        } else if (*type == "stop") {
            if (!profileId || !request.contains("reason") || !request["reason"].is_number_integer())
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a stop without a profile or reason");
            // The kind is decoded before stopTunnel is entered, so a wrong replacing member gives
            // an error and stops nothing.
            service->stopTunnel(*profileId, static_cast<ProviderStopReason>(request["reason"].get<std::int64_t>()),
                                vpncontrol::decodeStopKind(request));
            reply(std::nullopt, nullptr);
        } else if (*type == "message") {
            const auto data = textMember(request, "data");
            auto bytes = data ? text::base64Decode(*data) : std::nullopt;
            if (!profileId || !bytes)
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a message without a profile or data");
            // A message gets two answers: the reply below says it was handed over, and a
            // messageReply with the same id brings what the tunnel answered.
            service->sendMessage(*profileId, std::move(*bytes),
                                 [self, connectionId, requestId](std::optional<Bytes> answer) {
                                     // Connections and sockets are used on the main thread, so the
                                     // answer moves there before find is called.
                                     postToMainThread([self, connectionId, requestId, answer = std::move(answer)] {
                                         if (!self)
                                             return;
                                         auto* current = self->find(connectionId);
                                         if (!current)
                                             return;
                                         JsonValue body = {{"type", "messageReply"}, {"id", requestId}};
                                         // Null stands for no answer, which keeps it apart from an
                                         // answer of zero bytes.
                                         body["data"] = answer ? JsonValue(text::base64Encode(*answer)) : JsonValue();
                                         self->send(*current, std::move(body));
                                     });
                                 });
            reply(std::nullopt, nullptr);
        } else {
            // Ends in the handler below, so an unknown type costs one error reply and not the
            // connection.
            throw DecodingError(DecodingError::Case::dataCorrupted, "", "an unknown request");
        }
    } catch (...) {
        reply(std::nullopt, std::current_exception());
    }
}

} // namespace korvel::platform
