#include "platform/tunnelhost/VPNControlServer.h"

#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/log/Logger.h"
#include "platform/log/Milestones.h"
#include "platform/text/Text.h"
#include "platform/tunnelhost/ControlFolderAccess.h"

#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

std::string describeError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "an unknown error";
    }
}

} // namespace

struct VPNControlServer::Connection {
    std::uint64_t id = 0;
    uid_t uid = 0;
    QLocalSocket* socket = nullptr;
    vpncontrol::FrameReader reader;
    vpncontrol::FrameDeadline deadline;
    // What this connection counts against the buffered-input caps.
    std::size_t buffered = 0;
    std::size_t inFlight = 0;
    bool scheduled = false;
    bool welcomed = false;
    std::string application;
    std::shared_ptr<LocalVPNService> service;
    // The last request handled synchronously; everything sent afterwards reflects it.
    std::int64_t ack = 0;
    // Other users' profiles holding the table, as last told.
    JsonValue blocking = JsonValue::array();
    QTimer handshakeTimer;
    QTimer frameTimer;

    explicit Connection(std::size_t maximumFrameBytes) : reader(maximumFrameBytes) {}
};

// One kind of refusal: the first is logged, the ones that follow within the interval are counted and told
// with the next line.
struct VPNControlServer::RefusalLog {
    std::chrono::steady_clock::time_point last;
    bool logged = false;
    std::size_t suppressed = 0;
};

VPNControlServer::VPNControlServer(Options options) : options_(std::move(options))
{
    if (!options_.serviceFor)
        throw std::invalid_argument("the control server needs a service for each application");
    options_.requestsPerTurn = std::max<std::size_t>(options_.requestsPerTurn, 1);
    options_.bytesPerTurn = std::max<std::size_t>(options_.bytesPerTurn, 1);
    options_.maximumRequestsInFlight = std::max<std::size_t>(options_.maximumRequestsInFlight, 1);
    resumeAccepting_ = new QTimer(this);
    resumeAccepting_->setSingleShot(true);
    connect(resumeAccepting_, &QTimer::timeout, this, [this] {
        if (listener_ < 0)
            openListener();
        else if (listenerNotifier_)
            listenerNotifier_->setEnabled(true);
    });
    turns_ = new QTimer(this);
    turns_->setSingleShot(true);
    turns_->setInterval(0);
    connect(turns_, &QTimer::timeout, this, &VPNControlServer::serveScheduled);
    options_.connectionsReservedForRoot = std::min(options_.connectionsReservedForRoot, options_.maximumConnections);
    allowedUsersCheck_ = new QTimer(this);
    allowedUsersCheck_->setInterval(std::max(options_.allowedUsersCheckIntervalMs, 1));
    connect(allowedUsersCheck_, &QTimer::timeout, this, &VPNControlServer::checkAllowedUsers);
}

VPNControlServer::~VPNControlServer()
{
    for (auto& [id, connection] : connections_) {
        QObject::disconnect(connection->socket, nullptr, this, nullptr);
        connection->socket->abort();
        delete connection->socket;
    }
    closeListener();
    if (spareDescriptor_ >= 0)
        ::close(spareDescriptor_);
}

void VPNControlServer::listen()
{
    if (listener_ >= 0)
        return;
    if (spareDescriptor_ < 0)
        spareDescriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Served only from a folder nobody else may write, named without links, so no other user can put a
    // listener of their own in the socket's place or swap the file whose mode the host sets.
    const std::filesystem::path requested(options_.socketPath);
    if (requested.filename().empty() || !requested.is_absolute())
        throw std::runtime_error("the control socket's path " + options_.socketPath + " is not an absolute file name");
    folder_ = checkedControlFolder(requested.parent_path(), ::geteuid());
    socketName_ = requested.filename().string();
    if (options_.restrictFolder) {
        // Restricted before the socket exists, so nobody reaches it through an open folder meanwhile.
        const auto users = currentAllowedUsers();
        folderUsers_ = users;
        try {
            restrictControlFolder(folder_, users);
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::operation_not_supported)
                throw std::runtime_error("the control socket's folder " + folder_.string() +
                                         " is on a file system without access lists, so it cannot be kept to the "
                                         "allowed users; refusing to open it to every local user");
            throw std::runtime_error(std::string("the control socket's folder cannot be kept to the allowed users: ") +
                                     error.what());
        }
    }
    openListener();
    if (listener_ < 0)
        throw std::runtime_error("the control socket cannot listen at " + socketPath());
    if (options_.restrictFolder) {
        checkAllowedUsers();
        allowedUsersCheck_->start();
    }
}

std::string VPNControlServer::socketPath() const
{
    return (folder_ / socketName_).string();
}

void VPNControlServer::openListener()
{
    const auto path = socketPath();
    int folder = -1;
    const auto fail = [&](const char* step, int fd) {
        const int error = errno;
        log().error("the control socket cannot listen at " + path + " (" + step + "): " + std::strerror(error));
        if (fd >= 0)
            ::close(fd);
        if (folder >= 0)
            ::close(folder);
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        fail("path", -1);
        return;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    folder = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return fail("folder", -1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket", -1);
    // A stale socket file of an earlier run goes; anything else at the path stays and the bind fails.
    struct stat st {};
    if (::fstatat(folder, socketName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
        ::unlinkat(folder, socketName_.c_str(), 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail("bind", fd);
    // Everyone may connect: the peer check decides. The mode goes to the socket just made, never through a link.
    if (const bool found = ::fstatat(folder, socketName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        !found || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        if (found)
            errno = EEXIST;
        return fail("the bound socket was replaced", fd);
    }
    if (::fchmodat(folder, socketName_.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0)
        return fail("chmod", fd);
    ::close(folder);
    folder = -1;
    if (::listen(fd, SOMAXCONN) != 0)
        return fail("listen", fd);
    listener_ = fd;
    listenerNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(listenerNotifier_, &QSocketNotifier::activated, this, &VPNControlServer::accept);
}

void VPNControlServer::closeListener()
{
    if (listener_ < 0)
        return;
    delete listenerNotifier_;
    listenerNotifier_ = nullptr;
    ::close(listener_);
    listener_ = -1;
    ::unlink(socketPath().c_str());
}

void VPNControlServer::accept()
{
    // A bounded number per turn, so a connect flood cannot hold the loop; the notifier fires again for more.
    for (int round = 0; round < 64 && listener_ >= 0; ++round) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            ucred peer{};
            socklen_t length = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
                refuse(fd, "unknown peer", "refused a control connection whose peer is unknown");
                continue;
            }
            const auto why = refusal(peer.uid);
            if (!why.empty()) {
                refuse(fd, why, "refused a control connection from uid " + std::to_string(peer.uid) + ": " + why);
                continue;
            }
            admit(fd, peer.uid);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO)
            continue;
        if (error == EMFILE || error == ENFILE) {
            // Out of descriptors: the waiting peer is taken with the spare one and closed, so it is not left
            // hanging and the listening socket stays as it is.
            if (spareDescriptor_ >= 0) {
                ::close(spareDescriptor_);
                spareDescriptor_ = -1;
                const int dropped = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (dropped >= 0)
                    ::close(dropped);
                spareDescriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (dropped >= 0) {
                    refuse(-1, "descriptors", "refused a control connection: the host is out of descriptors");
                    continue;
                }
            }
            refuse(-1, "descriptors", "the host is out of descriptors; accepting again shortly");
        } else if (error == ENOBUFS || error == ENOMEM) {
            refuse(-1, "memory", std::string("accepting a control connection failed: ") + std::strerror(error));
        } else {
            // The listening socket itself is broken: a new one takes its place.
            log().error(std::string("the control socket failed: ") + std::strerror(error) + "; listening again");
            closeListener();
            resumeAccepting_->start(1000);
            return;
        }
        pauseAccepting();
        return;
    }
}

// Runs with no descriptor to spare. The undefined-behaviour checker's test of a member call's object needs one,
// and without it reports a sound object as broken, so that check is left out here.
__attribute__((no_sanitize("vptr"))) void VPNControlServer::pauseAccepting()
{
    if (listenerNotifier_)
        listenerNotifier_->setEnabled(false);
    resumeAccepting_->start(100);
}

bool VPNControlServer::isAllowed(uid_t uid)
{
    if (!options_.allowedUsers)
        return false;
    try {
        return options_.allowedUsers().count(uid) > 0;
    } catch (const std::exception& error) {
        refuse(-1, "allowed users", std::string("the allowed users cannot be read: ") + error.what());
        return false;
    }
}

std::set<uid_t> VPNControlServer::currentAllowedUsers()
{
    // An unreadable list allows nobody but root.
    std::set<uid_t> users;
    if (options_.allowedUsers) {
        try {
            users = options_.allowedUsers();
        } catch (const std::exception& error) {
            refuse(-1, "allowed users", std::string("the allowed users cannot be read: ") + error.what());
        }
    }
    return users;
}

void VPNControlServer::checkAllowedUsers()
{
    const auto users = currentAllowedUsers();
    std::vector<std::uint64_t> gone;
    bool othersRemain = false;
    for (const auto& [id, connection] : connections_) {
        if (connection->uid == 0)
            continue;
        if (users.count(connection->uid))
            othersRemain = true;
        else
            gone.push_back(id);
    }
    for (const auto id : gone)
        if (auto* connection = find(id))
            drop(*connection, "its user is no longer allowed");
    if (options_.restrictFolder) {
        if (folderUsers_ != users)
            restrictFolderTo(users);
    } else if (!othersRemain) {
        allowedUsersCheck_->stop();
    }
}

void VPNControlServer::restrictFolderTo(const std::set<uid_t>& users)
{
    folderUsers_ = users;
    try {
        restrictControlFolder(folder_, users);
        log().notice("the control socket's folder is open to root and " + std::to_string(users.size()) +
                     " allowed user(s)");
    } catch (const std::system_error& error) {
        // restrictControlFolder closes the folder first: a failure leaves it to root alone, never open to all.
        refuse(-1, "folder",
               std::string("the control socket's folder stays closed to every user but root: ") + error.what());
    }
}

std::string VPNControlServer::refusal(uid_t uid)
{
    if (uid != 0 && !isAllowed(uid))
        return "not allowed";
    if (connections_.size() >= options_.maximumConnections)
        return "too many connections";
    if (uid != 0 && connections_.size() + options_.connectionsReservedForRoot >= options_.maximumConnections)
        return "the remaining connections are kept for root";
    if (auto it = connectionsOf_.find(uid);
        it != connectionsOf_.end() && it->second >= options_.maximumConnectionsPerUser)
        return "too many connections of the user";
    return {};
}

void VPNControlServer::refuse(int fd, const std::string& kind, const std::string& why)
{
    if (fd >= 0)
        ::close(fd);
    auto& entry = refusalLogs_[kind];
    if (!entry)
        entry = std::make_unique<RefusalLog>();
    const auto now = std::chrono::steady_clock::now();
    if (entry->logged && now - entry->last < std::chrono::milliseconds(options_.refusalLogIntervalMs)) {
        ++entry->suppressed;
        return;
    }
    std::string line = why;
    if (entry->suppressed > 0)
        line += " (and " + std::to_string(entry->suppressed) + " more like it before)";
    entry->logged = true;
    entry->last = now;
    entry->suppressed = 0;
    log().notice(line);
}

void VPNControlServer::admit(int fd, uid_t uid)
{
    auto* socket = new QLocalSocket;
    if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete socket;
        refuse(fd, "socket", "refused a control connection that cannot be served");
        return;
    }
    // Qt reads no further ahead than this, so a peer that sends faster than it is served waits in the kernel.
    socket->setReadBufferSize(static_cast<qint64>(options_.bytesPerTurn));
    auto connection = std::make_unique<Connection>(options_.maximumFrameBytes);
    connection->id = nextConnection_++;
    connection->uid = uid;
    connection->socket = socket;
    const auto id = connection->id;
    connect(socket, &QLocalSocket::readyRead, this, [this, id] { serve(id); });
    connect(socket, &QLocalSocket::bytesWritten, this, [this, id] {
        if (auto* current = find(id))
            schedule(*current);
    });
    connect(socket, &QLocalSocket::disconnected, this, [this, id] {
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
    ++connectionsOf_[uid];
    connections_.emplace(id, std::move(connection));
    if (uid != 0 && !allowedUsersCheck_->isActive())
        allowedUsersCheck_->start();
    serve(id);
}

VPNControlServer::Connection* VPNControlServer::find(std::uint64_t id)
{
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.get();
}

void VPNControlServer::drop(Connection& connection, const std::string& why)
{
    if (!why.empty())
        log().notice("closed control connection " + std::to_string(connection.id) + " of uid " +
                     std::to_string(connection.uid) + ": " + why);
    auto* socket = connection.socket;
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
    buffered_ -= connection.buffered;
    if ((bufferedOf_[connection.uid] -= connection.buffered) == 0)
        bufferedOf_.erase(connection.uid);
    if (--connectionsOf_[connection.uid] == 0)
        connectionsOf_.erase(connection.uid);
    connections_.erase(connection.id);
}

void VPNControlServer::account(Connection& connection)
{
    const auto now = connection.reader.bufferedBytes();
    buffered_ = buffered_ - connection.buffered + now;
    auto& ofUser = bufferedOf_[connection.uid];
    ofUser = ofUser - connection.buffered + now;
    connection.buffered = now;
}

// Reads what one turn allows; false when the connection was dropped.
bool VPNControlServer::readSome(Connection& connection)
{
    const auto available = connection.socket->bytesAvailable();
    if (available <= 0)
        return true;
    const auto wanted = std::min<std::size_t>(static_cast<std::size_t>(available), options_.bytesPerTurn);
    if (buffered_ + wanted > options_.maximumBufferedBytes ||
        bufferedOf_[connection.uid] + wanted > options_.maximumBufferedBytesPerUser) {
        drop(connection, "too much unfinished input waits");
        return false;
    }
    const auto data = connection.socket->read(static_cast<qint64>(wanted));
    const bool sound = connection.reader.append(data.constData(), static_cast<std::size_t>(data.size()));
    account(connection);
    if (!sound) {
        drop(connection, "a frame header announces no body or one over the size limit");
        return false;
    }
    return true;
}

// One turn of a connection: a few requests and a bounded read, then the others get theirs.
void VPNControlServer::serve(std::uint64_t id)
{
    auto* connection = find(id);
    if (!connection)
        return;
    for (std::size_t handled = 0; handled < options_.requestsPerTurn;) {
        // A peer with answers outstanding or unread is not heard meanwhile.
        if (connection->inFlight >= options_.maximumRequestsInFlight ||
            static_cast<std::size_t>(connection->socket->bytesToWrite()) > options_.maximumFrameBytes)
            break;
        if (!connection->reader.hasFrame()) {
            if (handled > 0 || connection->socket->bytesAvailable() <= 0)
                break;
            if (!readSome(*connection))
                return;
            if (!connection->reader.hasFrame())
                break;
        }
        std::optional<JsonValue> body;
        try {
            body = connection->reader.next();
        } catch (const std::exception&) {
            drop(*connection, "a malformed frame");
            return;
        }
        account(*connection);
        ++handled;
        handle(*connection, *body);
        connection = find(id);
        if (!connection)
            return;
    }
    switch (connection->deadline.after(connection->reader)) {
    case vpncontrol::FrameDeadline::Action::start:
        connection->frameTimer.start(options_.frameTimeoutMs);
        break;
    case vpncontrol::FrameDeadline::Action::stop:
        connection->frameTimer.stop();
        break;
    case vpncontrol::FrameDeadline::Action::keep:
        break;
    }
    schedule(*connection);
}

// Another turn once the others had theirs, when there is something to do and the connection may do it.
void VPNControlServer::schedule(Connection& connection)
{
    if (connection.scheduled)
        return;
    if (!connection.reader.hasFrame() && connection.socket->bytesAvailable() <= 0)
        return;
    if (connection.inFlight >= options_.maximumRequestsInFlight ||
        static_cast<std::size_t>(connection.socket->bytesToWrite()) > options_.maximumFrameBytes)
        return;
    connection.scheduled = true;
    scheduled_.push_back(connection.id);
    if (!turns_->isActive())
        turns_->start();
}

void VPNControlServer::serveScheduled()
{
    // Those scheduled now; a turn that schedules again waits for the next round.
    auto round = std::move(scheduled_);
    scheduled_.clear();
    for (const auto id : round) {
        if (auto* connection = find(id)) {
            connection->scheduled = false;
            serve(id);
        }
    }
}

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

JsonValue VPNControlServer::state(const LocalVPNService& service, uid_t user) const
{
    auto profiles = JsonValue::array();
    for (const auto& [identifier, refusal] : service.startRefusals()) {
        if (!service.isVisibleTo(identifier, user))
            continue;
        JsonValue entry = {{"profile", identifier},
                           {"status", static_cast<std::int64_t>(service.statusOf(identifier))}};
        if (auto date = service.connectedDateOf(identifier))
            entry["connectedDate"] = date->secondsSinceReferenceDate;
        if (refusal)
            entry["refusal"] = vpncontrol::encodeError(refusal);
        if (auto failure = service.startFailureOf(identifier))
            entry["startFailure"] = vpncontrol::encodeError(failure);
        profiles.push_back(std::move(entry));
    }
    return profiles;
}

JsonValue VPNControlServer::blockingFor(const LocalVPNService& service, uid_t user) const
{
    auto blocking = JsonValue::array();
    for (const auto& identifier : service.foreignTableHoldersFor(user))
        blocking.push_back(JsonValue{{"profile", identifier}});
    return blocking;
}

void VPNControlServer::sendWithTable(Connection& connection, JsonValue body)
{
    body["profiles"] = state(*connection.service, connection.uid);
    connection.blocking = blockingFor(*connection.service, connection.uid);
    body["blocking"] = connection.blocking;
    send(connection, std::move(body));
}

void VPNControlServer::observe(const std::string& application, const std::shared_ptr<LocalVPNService>& service)
{
    if (services_.count(application))
        return;
    services_[application] = service;
    service->setApplicationPresence([self = QPointer<VPNControlServer>(this), application] {
        if (!self)
            return false;
        for (const auto& [id, connection] : self->connections_)
            if (connection->welcomed && connection->application == application)
                return true;
        return false;
    });
    connect(service.get(), &VPNService::profileStatusDidChange, this,
            [this, application](const QString& identifier) { sendStatus(application, identifier.toStdString()); });
}

void VPNControlServer::sendStatus(const std::string& application, const std::string& identifier)
{
    std::vector<std::uint64_t> ids;
    for (const auto& [id, connection] : connections_)
        if (connection->welcomed && connection->application == application)
            ids.push_back(id);
    for (auto id : ids) {
        auto* connection = find(id);
        if (!connection)
            continue;
        // A removed profile's last status goes to those who saw it: root alone, once nobody knows its owner. The
        // others hear only when the profiles of other users that block have changed.
        if (!connection->service->isVisibleTo(identifier, connection->uid)) {
            if (blockingFor(*connection->service, connection->uid) != connection->blocking)
                sendWithTable(*connection, {{"type", "state"}, {"ack", connection->ack}});
            continue;
        }
        JsonValue body = {{"type", "status"},
                          {"ack", connection->ack},
                          {"profile", identifier},
                          {"status", static_cast<std::int64_t>(connection->service->statusOf(identifier))}};
        if (auto date = connection->service->connectedDateOf(identifier))
            body["connectedDate"] = date->secondsSinceReferenceDate;
        if (auto failure = connection->service->startFailureOf(identifier))
            body["startFailure"] = vpncontrol::encodeError(failure);
        send(*connection, std::move(body));
    }
}

void VPNControlServer::broadcastState(const std::string& application, std::uint64_t except,
                                      const std::optional<std::string>& changed, std::optional<uid_t> changedOwner)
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
    for (auto id : ids) {
        if (auto* connection = find(id)) {
            JsonValue body = {{"type", "state"}, {"ack", connection->ack}};
            if (changed &&
                (connection->uid == 0 || (changedOwner ? *changedOwner == connection->uid
                                                       : it->second->isVisibleTo(*changed, connection->uid))))
                body["changed"] = *changed;
            sendWithTable(*connection, std::move(body));
        }
    }
}

void VPNControlServer::handleHello(Connection& connection, const JsonValue& request)
{
    const auto type = textMember(request, "type");
    const auto application = textMember(request, "application");
    if (type != "hello" || !request.contains("version") || !request["version"].is_number_integer() || !application ||
        application->empty()) {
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
    sendWithTable(connection, {{"type", "welcome"}, {"version", vpncontrol::protocolVersion}, {"ack", 0}});
}

void VPNControlServer::handle(Connection& connection, const JsonValue& request)
{
    if (!connection.welcomed) {
        handleHello(connection, request);
        return;
    }
    const auto type = textMember(request, "type");
    if (!type || !request.contains("id") || !request["id"].is_number_integer()) {
        drop(connection, "a request without type or id");
        return;
    }
    const auto requestId = request["id"].get<std::int64_t>();
    connection.ack = requestId;
    const auto connectionId = connection.id;
    const auto application = connection.application;
    auto service = connection.service;
    QPointer<VPNControlServer> self(this);

    // Answers the request once it is done; the connection may have gone by then.
    const auto profileId = textMember(request, "profile");
    // Who was refused what, for the journal: the request's kind and profile, never its options or body.
    const auto what = *type + (profileId ? " of the VPN profile " + *profileId : std::string());
    auto reply = [self, connectionId, requestId, application, what,
                  uid = connection.uid](std::optional<JsonValue> result, std::exception_ptr error,
                                        std::optional<JsonValue> stored = std::nullopt) {
        if (error)
            log().notice("refused uid " + std::to_string(uid) + " a " + what + ": " + describeError(error));
        if (!self)
            return;
        auto* current = self->find(connectionId);
        if (!current)
            return;
        JsonValue body = {{"type", "reply"}, {"id", requestId}, {"ack", current->ack}};
        if (error)
            body["error"] = vpncontrol::encodeError(error);
        else if (result)
            body["result"] = std::move(*result);
        if (stored)
            body["stored"] = std::move(*stored);
        self->sendWithTable(*current, std::move(body));
    };

    // The end of a request answered later: the connection may be heard again.
    auto settle = [self, connectionId] {
        if (!self)
            return;
        if (auto* current = self->find(connectionId)) {
            --current->inFlight;
            self->schedule(*current);
        }
    };

    try {
        if (*type == "load") {
            ++connection.inFlight;
            TaskHandle::start([service, reply, settle, uid = connection.uid](CancellationToken) -> Task<void> {
                try {
                    auto result = JsonValue::array();
                    for (const auto& profile : co_await service->loadProfilesAs(uid))
                        result.push_back(profile.encode());
                    reply(std::move(result), nullptr);
                } catch (...) {
                    reply(std::nullopt, std::current_exception());
                }
                settle();
            });
        } else if (*type == "save") {
            if (!request.contains("value"))
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a save without a profile");
            auto profile = VPNProfile::decode(request["value"]);
            ++connection.inFlight;
            TaskHandle::start([self, service, reply, settle, application, connectionId, profile,
                               uid = connection.uid](CancellationToken) -> Task<void> {
                std::optional<std::string> changed;
                try {
                    auto identifier = co_await service->saveProfileAs(profile, uid);
                    changed = identifier;
                    // What a load would answer now, so the application need not ask (a peer that does not know
                    // the member asks as before). The save stands even when that read fails.
                    std::optional<JsonValue> stored;
                    try {
                        auto visible = JsonValue::array();
                        for (const auto& each : co_await service->loadProfilesAs(uid))
                            visible.push_back(each.encode());
                        stored = std::move(visible);
                    } catch (...) {
                        stored.reset();
                    }
                    reply(JsonValue(identifier), nullptr, std::move(stored));
                } catch (...) {
                    reply(std::nullopt, std::current_exception());
                }
                // The caller's reply carries the table already.
                if (self)
                    self->broadcastState(application, connectionId, changed);
                settle();
            });
        } else if (*type == "remove") {
            if (!profileId)
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a removal without a profile");
            ++connection.inFlight;
            TaskHandle::start([self, service, reply, settle, application, connectionId, identifier = *profileId,
                               uid = connection.uid](CancellationToken) -> Task<void> {
                std::optional<std::string> changed;
                std::optional<uid_t> owner;
                try {
                    co_await service->removeProfileAs(identifier, uid);
                    changed = identifier;
                    reply(std::nullopt, nullptr);
                } catch (...) {
                    reply(std::nullopt, std::current_exception());
                }
                // Only root or the owner removes: a removal by another than root was the owner's.
                if (changed && uid != 0)
                    owner = uid;
                // The caller's reply carries the table already.
                if (self)
                    self->broadcastState(application, connectionId, changed, owner);
                settle();
            });
        } else if (*type == "start") {
            if (!profileId)
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a start without a profile");
            milestone("host: start received");
            std::optional<ProviderOptions> options;
            if (request.contains("options") && !request["options"].is_null())
                options = vpncontrol::decodeOptions(request["options"]);
            // Another user's tunnels may wait for logind: answered once done, the connection held meanwhile.
            ++connection.inFlight;
            TaskHandle::start([service, reply, settle, identifier = *profileId, options = std::move(options),
                               uid = connection.uid](CancellationToken) mutable -> Task<void> {
                try {
                    co_await service->startTunnelAs(identifier, std::move(options), uid);
                    reply(std::nullopt, nullptr);
                } catch (...) {
                    reply(std::nullopt, std::current_exception());
                }
                settle();
            });
        } else if (*type == "stop") {
            if (!profileId || !request.contains("reason") || !request["reason"].is_number_integer())
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a stop without a profile or reason");
            const auto reason = static_cast<ProviderStopReason>(request["reason"].get<std::int64_t>());
            const auto kind = vpncontrol::decodeStopKind(request);
            // Only a plain stop by the user can be a pause.
            auto until = vpncontrol::decodePauseEnd(request);
            if (reason != ProviderStopReason::userInitiated || kind != TunnelStopKind::plain)
                until.reset();
            ++connection.inFlight;
            TaskHandle::start([service, reply, settle, identifier = *profileId, reason, kind, until,
                               uid = connection.uid](CancellationToken) -> Task<void> {
                try {
                    if (until)
                        co_await service->pauseTunnelAs(identifier, *until, uid);
                    else
                        co_await service->stopTunnelAs(identifier, reason, kind, uid);
                    reply(std::nullopt, nullptr);
                } catch (...) {
                    reply(std::nullopt, std::current_exception());
                }
                settle();
            });
        } else if (*type == "message") {
            const auto data = textMember(request, "data");
            auto bytes = data ? text::base64Decode(*data) : std::nullopt;
            if (!profileId || !bytes)
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a message without a profile or data");
            service->sendMessageAs(
                *profileId, std::move(*bytes),
                [self, connectionId, requestId](std::optional<Bytes> answer) {
                    postToMainThread([self, connectionId, requestId, answer = std::move(answer)] {
                        if (!self)
                            return;
                        auto* current = self->find(connectionId);
                        if (!current)
                            return;
                        JsonValue body = {{"type", "messageReply"}, {"id", requestId}};
                        body["data"] = answer ? JsonValue(text::base64Encode(*answer)) : JsonValue();
                        self->send(*current, std::move(body));
                    });
                },
                connection.uid);
            reply(std::nullopt, nullptr);
        } else {
            throw DecodingError(DecodingError::Case::dataCorrupted, "", "an unknown request");
        }
    } catch (...) {
        reply(std::nullopt, std::current_exception());
    }
}

} // namespace korvel::platform
