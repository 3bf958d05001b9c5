/*
 * Speaks to the tunnel host over a local socket and keeps a mirror of what it last said about each
 * profile, so status questions are answered without a round trip. A connection starts with a peer
 * check and a hello; until the welcome arrives, requests wait in a queue. Each request takes a
 * rising id, and the host's messages carry an ack that tells which of those ids it had seen, so a
 * late status does not overwrite what a newer start or stop already shows. Any loss goes through
 * lost(), which fails the waiting callers, empties the mirror and schedules a new connection with
 * a growing delay. Plain stops are remembered apart from all this and are sent again after a
 * greeting.
 */
#include "platform/vpn/RemoteVPNService.h"

#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/concurrency/OneShot.h"
#include "platform/log/Logger.h"
#include "platform/log/Milestones.h"
#include "platform/text/Text.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace korvel::platform {
namespace {

// What a socket error means here, for the log (Qt names a missing socket "Invalid name").
std::string describeSocketError(const std::string& path, QLocalSocket::LocalSocketError error, QLocalSocket* socket)
{
    switch (error) {
    case QLocalSocket::ServerNotFoundError:
        return "there is no control socket at " + path +
               ": the tunnel host is not running (systemctl status korvelvpn-tunnel.service)";
    case QLocalSocket::ConnectionRefusedError:
        return "the control socket at " + path + " refused the connection: no tunnel host listens there";
    case QLocalSocket::SocketAccessError:
        return "the control socket at " + path +
               " is not open to this user: only root and the users in /etc/korvelvpn/allowed-users may use it";
    default:
        break;
    }
    // The socket's own text serves for errors without a special meaning here. A null socket leaves
    // just the general sentence.
    return socket ? path + ": " + socket->errorString().toStdString() : std::string("the connection failed");
}

const Logger& log()
{
    static const Logger logger("com.korvel.vpn", "vpn-control");
    return logger;
}

// Reasserting counts as up: the tunnel has been connected and is being re-established.
bool isUp(VPNStatus status)
{
    return status == VPNStatus::connected || status == VPNStatus::reasserting;
}

// Disconnecting is not running, so a stop sent during it leaves the mirror alone, while a start
// during it is refused with an error of its own.
bool isRunning(VPNStatus status)
{
    return status == VPNStatus::connecting || isUp(status);
}

// Returned as a pointer rather than thrown, since it serves both to fail a waiting one-shot and to
// be rethrown to a direct caller.
std::exception_ptr unavailable(const std::string& why)
{
    return std::make_exception_ptr(VPNConnectionError(VPNConnectionError::Case::serviceUnavailable, why));
}

// A missing member and one of another kind both give the fallback: with fallback 0, neither "7"
// nor 7.5 is read as a number, and nothing is thrown.
std::int64_t integerMember(const JsonValue& body, const char* key, std::int64_t fallback)
{
    return body.contains(key) && body[key].is_number_integer() ? body[key].get<std::int64_t>() : fallback;
}

} // namespace

// One request awaiting its reply. pending_ holds it under the request id; whoever takes it out of
// that map settles it, so a reply, a timeout and a lost connection cannot each answer the same
// caller.
struct RemoteVPNService::Pending {
    OneShot<JsonValue> done;
    std::unique_ptr<QTimer> timer;
    // The result is the profile list a load answers.
    bool profiles = false;
};

std::shared_ptr<RemoteVPNService> RemoteVPNService::create(std::string application, Options options)
{
    if (application.empty())
        throw std::invalid_argument("the VPN service needs an application");
    // Connecting waits until a shared_ptr owns the object. A failed attempt ends in
    // scheduleReconnect(), which takes weak_from_this(), and inside the constructor that pointer
    // would still be empty.
    std::shared_ptr<RemoteVPNService> service(new RemoteVPNService(std::move(application), std::move(options)));
    service->connectToHost();
    return service;
}

RemoteVPNService::RemoteVPNService(std::string application, Options options)
    : VPNService(std::move(application)), options_(std::move(options)), reader_(options_.maximumFrameBytes)
{
    if (!options_.clocks)
        options_.clocks = std::make_shared<SystemClocks>();
    // The delay is at least 1 ms and the maximum is never below the delay: 0 and 0 become 1 and 1,
    // 500 and 200 become 500 and 500. Doubling from 0 would never grow.
    options_.reconnectDelayMs = std::max(1, options_.reconnectDelayMs);
    options_.maximumReconnectDelayMs = std::max(options_.reconnectDelayMs, options_.maximumReconnectDelayMs);
    nextReconnectDelayMs_ = options_.reconnectDelayMs;
    frameTimer_ = new QTimer(this);
    frameTimer_->setSingleShot(true);
    connect(frameTimer_, &QTimer::timeout, this, [this] { lost("the tunnel host left a frame unfinished"); });
    // Whatever tells of a change elsewhere makes the next load ask; connected first, so before anyone who hears it
    // loads.
    connect(this, &VPNService::profileDidChange, this, [this] { profiles_.reset(); });
}

RemoteVPNService::~RemoteVPNService()
{
    // The teardown does not go through lost(), which would plan another connection. The signals
    // are cut before abort(), so closing the socket cannot call back into an object being
    // destroyed.
    reconnect_.cancel();
    if (socket_) {
        QObject::disconnect(socket_, nullptr, this, nullptr);
        socket_->abort();
    }
    auto pending = std::move(pending_);
    for (auto& [id, waiting] : pending)
        waiting->done.fail(unavailable("the VPN service has gone"));
    // Each handler gets its one answer even now; no reply stands for a service that has gone.
    auto handlers = std::move(messageHandlers_);
    for (auto& [id, handler] : handlers)
        handler(std::nullopt);
}

void RemoteVPNService::connectToHost()
{
    // A new reader and deadline for each connection: half a frame left from the last one would
    // otherwise be taken as the start of the new stream.
    reader_ = vpncontrol::FrameReader(options_.maximumFrameBytes);
    frameDeadline_ = {};
    frameTimer_->stop();
    welcomed_ = false;
    auto* socket = new QLocalSocket(this);
    // Set before connecting, because lost() returns at once without a socket and a failure may be
    // signalled from within connectToServer().
    socket_ = socket;
    connect(socket, &QLocalSocket::connected, this, [this] {
        // Only the host, root, or this user's own process hears the greeting; a listener another user put in
        // the socket's place is left before anything is sent.
        ucred peer{};
        socklen_t length = sizeof peer;
        // The peer's identity is read from the kernel through the descriptor, not from anything
        // the listener says. A short answer counts as a failure too, as the uid might then not be
        // filled in.
        const auto fd = socket_ ? static_cast<int>(socket_->socketDescriptor()) : -1;
        if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
            lost("the listener at " + options_.socketPath + " cannot be identified");
            return;
        }
        // For a user with effective uid 1000, listeners running as 0 or 1000 pass and one running
        // as 1001 is dropped.
        if (peer.uid != 0 && peer.uid != ::geteuid()) {
            lost("the listener at " + options_.socketPath + " runs as uid " + std::to_string(peer.uid) +
                 ", not as the tunnel host (root); it is not answered");
            return;
        }
        // An exception must not escape into Qt's signal delivery, so a greeting that cannot be
        // framed ends the connection instead.
        try {
            writeFrame({{"type", "hello"}, {"version", vpncontrol::protocolVersion}, {"application", application()}});
        } catch (const std::exception& error) {
            lost(error.what());
        }
    });
    connect(socket, &QLocalSocket::readyRead, this, &RemoteVPNService::receive);
    // One failure can raise both this signal and the error signal. The first to arrive does the
    // work, since lost() then detaches the socket.
    connect(socket, &QLocalSocket::disconnected, this, [this] { lost("the tunnel host closed the connection"); });
    connect(socket, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError error) {
        lost(describeSocketError(options_.socketPath, error, socket_));
    });
    socket->connectToServer(QString::fromStdString(options_.socketPath));
}

// The single way out of a connection, before or after the greeting. It first detaches the socket,
// then settles everyone who waits, then forgets what the host said, and last plans the next
// attempt.
void RemoteVPNService::lost(const std::string& why)
{
    if (!socket_)
        return;
    // Counts attempts that ended before a welcome. A working connection that breaks is not
    // counted, so the later log line can leave the number out.
    if (!welcomed_)
        ++failedAttempts_;
    // Logged once per outage: the flag stays set through repeated failures until a welcome clears
    // it.
    if (!outage_) {
        outage_ = true;
        log().notice((welcomed_ ? "the tunnel host connection ended: " : "the tunnel host cannot be reached: ") + why);
    }
    auto* socket = socket_;
    socket_ = nullptr;
    // Detached before abort(), whose own signals would otherwise come back here. Deletion is
    // deferred because this often runs inside a signal of that very socket.
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
    frameTimer_->stop();
    welcomed_ = false;
    // Queued requests go together with their callers, who are failed just below. Sent after a
    // reconnect, they would act for someone already told of a failure.
    queued_.clear();
    // A change made elsewhere while the connection is down would go unheard, so the next load must
    // ask.
    profiles_.reset();

    // Moved out before anyone is answered: a resumed caller may send a new request at once, and
    // its entry must neither disturb this loop nor be failed by it.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, waiting] : pending)
        waiting->done.fail(unavailable("the tunnel host cannot be reached"));
    auto handlers = std::move(messageHandlers_);
    messageHandlers_.clear();
    for (auto& [id, handler] : handlers)
        handler(std::nullopt);
    // Nothing is known about the tunnels until the host greets again.
    auto known = std::move(mirror_);
    // Emptied before the change is told, so a listener that then asks for a status finds these
    // profiles invalid rather than at their last known state.
    mirror_.clear();
    for (const auto& entry : known) {
        // A copy, not the structured binding: some compilers cannot capture those.
        const auto identifier = entry.first;
        MainThreadExecutor::shared().post(
            weak_from_this(), [this, identifier] { emit profileStatusDidChange(QString::fromStdString(identifier)); });
    }
    if (!blocking_.empty()) {
        blocking_.clear();
        MainThreadExecutor::shared().post(weak_from_this(), [this] { emit foreignBlockingDidChange(); });
    }
    scheduleReconnect();
}

void RemoteVPNService::scheduleReconnect()
{
    reconnect_.cancel();
    const auto delay = std::chrono::milliseconds(nextReconnectDelayMs_);
    // Doubles up to the maximum, comparing with half of it so the product cannot overflow. From
    // 1000 with a maximum of 30000 the delays run 1000, 2000, 4000, 8000, 16000 and then 30000, as
    // 16000 exceeds 15000.
    nextReconnectDelayMs_ = nextReconnectDelayMs_ > options_.maximumReconnectDelayMs / 2
                                ? options_.maximumReconnectDelayMs
                                : nextReconnectDelayMs_ * 2;
    // The wait holds a weak pointer, so a pending reconnect does not keep the service alive.
    std::weak_ptr<VPNService> weak = weak_from_this();
    auto clocks = options_.clocks;
    reconnect_ = TaskHandle::start([weak, clocks, delay](CancellationToken token) -> Task<void> {
        co_await clocks->sleep(delay, token);
        auto service = std::static_pointer_cast<RemoteVPNService>(weak.lock());
        // A request made during the delay may already have opened a connection; a second one would
        // replace its socket.
        if (service && !service->socket_)
            service->connectToHost();
    });
}

void RemoteVPNService::writeFrame(const JsonValue& body)
{
    writeBytes(vpncontrol::frame(body, options_.maximumFrameBytes));
}

// Needs a current socket. The write can also end the connection, as an error found while flushing
// may be signalled before this returns.
void RemoteVPNService::writeBytes(const Bytes& bytes)
{
    socket_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    // Out now rather than at the loop's next look at the socket: a caller often goes on with work of its own
    // (a keychain write while the host saves a profile) before the loop runs again.
    socket_->flush();
}

// Returns the id under which the reply will come. Before the welcome the request is queued, not
// refused; the public calls that must not wait for a host check the connection themselves before
// coming here.
std::int64_t RemoteVPNService::send(JsonValue request)
{
    const auto id = nextRequest_++;
    request["id"] = id;
    // Made now, so a request the frame cannot hold fails its caller rather than the connection.
    const auto frame = vpncontrol::frame(request, options_.maximumFrameBytes);
    if (welcomed_ && socket_) {
        writeBytes(frame);
    } else {
        // Queued before connecting, so that an attempt failing on the spot clears this request
        // along with the rest. The body is kept and framed again after the welcome.
        queued_.push_back(std::move(request));
        if (!socket_) {
            // A caller does not sit out the reconnect delay: the planned attempt is dropped and
            // one is made now.
            reconnect_.cancel();
            connectToHost();
        }
    }
    return id;
}

void RemoteVPNService::receive()
{
    // Remembered to notice a change of connection: handling a frame can lose this socket, and a
    // resumed caller may already have opened another. Frames and timers of the old one must not
    // touch the new.
    auto* socket = socket_;
    if (!socket)
        return;
    const auto data = socket->readAll();
    if (!reader_.append(data.constData(), static_cast<std::size_t>(data.size()))) {
        lost("the tunnel host sent a frame over the size limit");
        return;
    }
    // One read may bring several frames, or the end of one and the start of the next, so frames
    // are taken until none is complete.
    while (socket_ == socket) {
        std::optional<JsonValue> body;
        try {
            body = reader_.next();
        } catch (const std::exception&) {
            lost("the tunnel host sent a malformed frame");
            return;
        }
        if (!body)
            break;
        // Whatever handle() throws, from a wrong member type to a list that is not a list, ends
        // the connection. The new greeting then brings a full profile table in place of a mirror
        // updated halfway.
        try {
            handle(*body);
        } catch (const std::exception& error) {
            lost(std::string("the tunnel host sent a malformed answer: ") + error.what());
            return;
        }
    }
    if (socket_ != socket)
        return;
    // Limits how long an unfinished frame may stay so. Keep leaves a running timer as it is, so
    // the time already spent still counts.
    switch (frameDeadline_.after(reader_)) {
    case vpncontrol::FrameDeadline::Action::start:
        frameTimer_->start(options_.frameTimeoutMs);
        break;
    case vpncontrol::FrameDeadline::Action::stop:
        frameTimer_->stop();
        break;
    case vpncontrol::FrameDeadline::Action::keep:
        break;
    }
}

// Routes one frame by its type. Before the welcome nothing else is accepted; afterwards an unknown
// type matches no branch and is ignored. Throwing is the way to report a malformed frame, and
// receive() turns that into a lost connection.
void RemoteVPNService::handle(const JsonValue& body)
{
    const auto type = body.contains("type") && body["type"].is_string() ? body["type"].get<std::string>() : "";
    const auto ack = integerMember(body, "ack", 0);
    if (!welcomed_) {
        // A welcome without a version reads as -1 and is refused like a wrong one.
        if (type != "welcome" || integerMember(body, "version", -1) != vpncontrol::protocolVersion) {
            lost("the tunnel host speaks another protocol");
            return;
        }
        welcomed_ = true;
        if (outage_)
            log().notice("the tunnel host is reachable again" +
                         (failedAttempts_ == 0 ? std::string()
                                               : " after " + std::to_string(failedAttempts_) +
                                                     (failedAttempts_ == 1 ? " failed attempt" : " failed attempts")));
        outage_ = false;
        failedAttempts_ = 0;
        nextReconnectDelayMs_ = options_.reconnectDelayMs;
        // Tells applyStatus() that these states come from a greeting. A tunnel seen running here
        // must not erase its kept stop, because the stop may have been asked while the host was
        // away; resendKeptStops() decides that.
        greeting_ = true;
        try {
            applyState(body.value("profiles", JsonValue::array()), ack, true);
            applyBlocking(body);
        } catch (...) {
            greeting_ = false;
            throw;
        }
        greeting_ = false;
        // Comes after the table is applied, since it reads the mirror to see which profiles still
        // exist and run. The stops go out ahead of the queued requests.
        resendKeptStops();
        auto queued = std::move(queued_);
        queued_.clear();
        for (const auto& request : queued)
            writeFrame(request);
        return;
    }
    if (type == "reply") {
        const auto id = integerMember(body, "id", 0);
        // The mirror is brought up to date before the waiting caller resumes.
        if (body.contains("profiles")) {
            applyState(body["profiles"], ack, false);
            applyBlocking(body);
        }
        // Kept before anything later on the connection can tell of a change.
        if (!body.contains("error")) {
            if (body.contains("stored"))
                keepProfiles(id, body["stored"]);
            else if (auto it = pending_.find(id); it != pending_.end() && it->second->profiles)
                keepProfiles(id, body.value("result", JsonValue()));
        }
        if (auto it = pending_.find(id); it != pending_.end()) {
            auto waiting = it->second;
            // Removed and its timer deleted before the caller resumes, so a timeout can no longer
            // find this request.
            pending_.erase(it);
            waiting->timer.reset();
            if (body.contains("error"))
                waiting->done.fail(vpncontrol::decodeError(body["error"]));
            else
                waiting->done.resolve(body.value("result", JsonValue()));
        } else if (body.contains("error")) {
            if (auto handler = messageHandlers_.find(id); handler != messageHandlers_.end()) {
                auto answer = std::move(handler->second);
                messageHandlers_.erase(handler);
                answer(std::nullopt);
            }
        }
    } else if (type == "status") {
        const auto identifier = body.value("profile", std::string());
        // Told even when the status is the same, as the start failure may differ. Just a status
        // older than our own request, or one without a profile, stays silent.
        if (applyStatus(identifier, body, ack) != Applied::ignored)
            emit profileStatusDidChange(QString::fromStdString(identifier));
    } else if (type == "state") {
        // Another client changed a profile, or may have.
        profiles_.reset();
        applyState(body.value("profiles", JsonValue::array()), ack, false);
        applyBlocking(body);
        if (body.contains("changed") && body["changed"].is_string())
            emit profileDidChange(QString::fromStdString(body["changed"].get<std::string>()));
    } else if (type == "messageReply") {
        const auto id = integerMember(body, "id", 0);
        auto handler = messageHandlers_.find(id);
        if (handler == messageHandlers_.end())
            return;
        std::optional<Bytes> answer;
        if (body.contains("data") && body["data"].is_string()) {
            // Decoded while the handler is still registered. If this throws, the connection is
            // lost and lost() answers the handler with no reply, so it is not forgotten.
            answer = text::base64Decode(body["data"].get<std::string>());
            if (!answer)
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a message reply is not base64");
        }
        auto respond = std::move(handler->second);
        messageHandlers_.erase(handler);
        respond(std::move(answer));
    }
}

// Brings one mirror entry up to date and says how: ignored for no profile or an outdated status,
// same for no visible change, corrected when it differs from what our own start or stop showed,
// changed otherwise.
RemoteVPNService::Applied RemoteVPNService::applyStatus(const std::string& identifier, const JsonValue& entry,
                                                        std::int64_t ack)
{
    if (identifier.empty())
        return Applied::ignored;
    auto it = mirror_.find(identifier);
    // The host had not yet seen our own start or stop when it sent this.
    if (it != mirror_.end() && it->second.pendingRequest > ack)
        return Applied::ignored;
    const bool answersOurs = it != mirror_.end() && it->second.pendingRequest != 0;
    const auto status = static_cast<VPNStatus>(integerMember(entry, "status", 0));
    // The host reports a removed profile as invalid; the entry goes, and lookups then give invalid
    // by themselves.
    if (status == VPNStatus::invalid) {
        if (it == mirror_.end())
            return Applied::same;
        mirror_.erase(it);
        return answersOurs ? Applied::corrected : Applied::changed;
    }
    std::optional<Date> connectedDate;
    if (entry.contains("connectedDate") && entry["connectedDate"].is_number())
        connectedDate = Date::fromReferenceSeconds(entry["connectedDate"].get<double>());
    // A tunnel started again since our stop (by anyone) ends what the stop asked; a greeting is judged apart.
    if (isRunning(status) && welcomed_ && !greeting_)
        keptStops_.erase(identifier);
    auto& mirror = mirror_[identifier];
    // The iterator was taken before the entry could be created, so end() still means the profile
    // is new and counts as changed whatever its values.
    const bool changed = it == mirror_.end() || mirror.status != status || mirror.connectedDate != connectedDate;
    // The host changes a profile of its own accord only with a stop of its tunnel.
    if (changed && !answersOurs && !isRunning(status))
        profiles_.reset();
    mirror.status = status;
    mirror.connectedDate = connectedDate;
    mirror.startFailure = entry.contains("startFailure") ? vpncontrol::decodeError(entry["startFailure"]) : nullptr;
    // The host has now answered our start or stop, so later statuses are no longer measured
    // against it.
    mirror.pendingRequest = 0;
    if (!changed)
        return Applied::same;
    return answersOurs ? Applied::corrected : Applied::changed;
}

// Takes a whole profile table: updates or adds the profiles it lists, then drops the others. With
// notify set, listed profiles are told even if unchanged, since lost() had reported them as gone.
void RemoteVPNService::applyState(const JsonValue& profiles, std::int64_t ack, bool notify)
{
    if (!profiles.is_array())
        throw DecodingError(DecodingError::Case::dataCorrupted, "", "a profile table is not a list");
    std::map<std::string, bool> seen;
    std::vector<std::string> toNotify;
    for (const auto& entry : profiles) {
        const auto identifier = entry.value("profile", std::string());
        if (identifier.empty())
            continue;
        seen[identifier] = true;
        const auto applied = applyStatus(identifier, entry, ack);
        if (auto it = mirror_.find(identifier); it != mirror_.end())
            it->second.refusal = entry.contains("refusal") ? vpncontrol::decodeError(entry["refusal"]) : nullptr;
        // The host's own status posts follow; only a greeting, or an answer that undoes what a start or stop
        // of ours showed (a start refused after all), is told here.
        if ((notify && applied != Applied::ignored) || applied == Applied::corrected)
            toNotify.push_back(identifier);
    }
    for (auto it = mirror_.begin(); it != mirror_.end();) {
        // Missing from the table means removed, unless our own request is newer than the table. An
        // entry with pending request 9 survives a table with ack 8; one with none pending holds 0
        // and goes.
        if (!seen.count(it->first) && it->second.pendingRequest <= ack)
            it = mirror_.erase(it);
        else
            ++it;
    }
    // Told after both loops, because a listener may call back into the service and must find the
    // whole table applied, with no walk over the mirror under way.
    for (const auto& identifier : toNotify)
        emit profileStatusDidChange(QString::fromStdString(identifier));
}

// A table without the member means that nothing blocks, so an earlier list is emptied. The
// comparison includes the order, and the signal is sent just when the list differs.
void RemoteVPNService::applyBlocking(const JsonValue& table)
{
    std::vector<std::string> blocking;
    if (table.contains("blocking")) {
        if (!table["blocking"].is_array())
            throw DecodingError(DecodingError::Case::dataCorrupted, "", "the blocking profiles are not a list");
        for (const auto& entry : table["blocking"]) {
            const auto identifier = entry.is_object() ? entry.value("profile", std::string()) : std::string();
            if (identifier.empty())
                throw DecodingError(DecodingError::Case::dataCorrupted, "", "a blocking profile without identifier");
            blocking.push_back(identifier);
        }
    }
    if (blocking == blocking_)
        return;
    blocking_ = std::move(blocking);
    emit foreignBlockingDidChange();
}

void RemoteVPNService::keepProfiles(std::int64_t request, const JsonValue& profiles)
{
    // Refuses a list older than our latest save or remove. If a load is request 5 and a save
    // request 6, the answer to 5 lacks the saved profile and is dropped, while the list stored by
    // 6 is kept.
    if (request < lastProfileChange_ || !profiles.is_array())
        return;
    // Decoded into a list of its own, so one bad entry cannot leave half a list in the cache.
    std::vector<VPNProfile> decoded;
    try {
        for (const auto& entry : profiles)
            decoded.push_back(VPNProfile::decode(entry));
    } catch (const std::exception&) {
        // The caller of a load learns of it; nothing is kept.
        profiles_.reset();
        return;
    }
    profiles_ = std::move(decoded);
}

// Sends a request and waits for its reply, an error, a timeout or the loss of the connection,
// whichever settles the one-shot first. The self pointer keeps the service alive across the wait.
Task<JsonValue> RemoteVPNService::request(JsonValue body, Answer answer)
{
    auto self = std::static_pointer_cast<RemoteVPNService>(shared_from_this());
    auto waiting = std::make_shared<Pending>();
    waiting->profiles = answer == Answer::profiles;
    if (Milestones::enabled())
        milestone("app: host round trip: " + body.value("type", std::string()));
    // Registered first: a connection lost while sending fails it at once.
    const auto id = nextRequest_;
    self->pending_[id] = waiting;
    try {
        send(std::move(body));
    } catch (...) {
        // A request too large to frame throws from send(). Its entry must go, or it would stay in
        // the map with no reply to come and no timer.
        self->pending_.erase(id);
        throw;
    }
    // Already settled while sending, so no timer is needed and the wait ends with the stored
    // result.
    if (!self->pending_.count(id))
        co_return co_await waiting->done.wait();
    waiting->timer = std::make_unique<QTimer>();
    waiting->timer->setSingleShot(true);
    std::weak_ptr<RemoteVPNService> weak = self;
    // Captures no strong reference: the timer belongs to the entry in the service's own map, and a
    // strong one would form a cycle.
    QObject::connect(waiting->timer.get(), &QTimer::timeout, [weak, id] {
        auto service = weak.lock();
        if (!service)
            return;
        auto it = service->pending_.find(id);
        if (it == service->pending_.end())
            return;
        auto late = it->second;
        service->pending_.erase(it);
        late->done.fail(unavailable("the tunnel host did not answer in time"));
        // Deleting the timer inside its own signal is not allowed.
        late->timer.release()->deleteLater();
    });
    // Runs from the sending, so time spent in the queue before the welcome counts towards the
    // limit.
    waiting->timer->start(options_.requestTimeoutMs);
    auto done = waiting->done;
    // Lets go of the entry and keeps just the one-shot, so that the map alone decides how long the
    // timer lives.
    waiting.reset();
    co_return co_await done.wait();
}

Task<std::vector<VPNProfile>> RemoteVPNService::loadProfiles()
{
    assertMainThread("RemoteVPNService::loadProfiles");
    auto self = std::static_pointer_cast<RemoteVPNService>(shared_from_this());
    if (self->profiles_) {
        // As of the call, as an answer to a request sent now would be; a turn of the loop first, as the host's.
        auto profiles = *self->profiles_;
        co_await MainThreadYield{};
        co_return profiles;
    }
    JsonValue body = {{"type", "load"}};
    const auto result = co_await self->request(std::move(body), Answer::profiles);
    if (!result.is_array())
        throw DecodingError(DecodingError::Case::dataCorrupted, "", "the profile list is not a list");
    std::vector<VPNProfile> profiles;
    // Decoded here as well as in keepProfiles(), which swallows a bad entry; here the error
    // reaches the caller.
    for (const auto& entry : result)
        profiles.push_back(VPNProfile::decode(entry));
    co_return profiles;
}

Task<std::string> RemoteVPNService::saveProfile(VPNProfile profile)
{
    assertMainThread("RemoteVPNService::saveProfile");
    auto self = std::static_pointer_cast<RemoteVPNService>(shared_from_this());
    JsonValue body = {{"type", "save"}, {"value", profile.encode()}};
    self->profiles_.reset();
    // Marks the id this save is about to take. If that is 12, lists answering requests up to 11 no
    // longer enter the cache, while the one in this save's own reply does.
    self->lastProfileChange_ = self->nextRequest_;
    const auto result = co_await self->request(std::move(body));
    if (!result.is_string() || result.get<std::string>().empty())
        throw DecodingError(DecodingError::Case::dataCorrupted, "", "the saved profile has no identifier");
    co_return result.get<std::string>();
}

Task<void> RemoteVPNService::removeProfile(std::string identifier)
{
    assertMainThread("RemoteVPNService::removeProfile");
    auto self = std::static_pointer_cast<RemoteVPNService>(shared_from_this());
    JsonValue body = {{"type", "remove"}, {"profile", identifier}};
    // As with a save, the cached list goes before the request does, so a load made while the
    // removal is under way asks the host.
    self->profiles_.reset();
    self->lastProfileChange_ = self->nextRequest_;
    co_await self->request(std::move(body));
}

VPNStatus RemoteVPNService::statusOf(const std::string& identifier) const
{
    auto it = mirror_.find(identifier);
    // Invalid covers both an unknown profile and a host that has not greeted yet.
    return it == mirror_.end() ? VPNStatus::invalid : it->second.status;
}

std::optional<Date> RemoteVPNService::connectedDateOf(const std::string& identifier) const
{
    auto it = mirror_.find(identifier);
    return it == mirror_.end() ? std::nullopt : it->second.connectedDate;
}

std::exception_ptr RemoteVPNService::startFailureOf(const std::string& identifier) const
{
    auto it = mirror_.find(identifier);
    return it == mirror_.end() ? nullptr : it->second.startFailure;
}

// Returns once the start is sent; the outcome comes later as a status. What can be judged from the
// mirror is thrown here at once: no connection, an unsaved profile, a tunnel still stopping, or a
// refusal the host gave beforehand.
void RemoteVPNService::startTunnel(const std::string& identifier, std::optional<ProviderOptions> options)
{
    assertMainThread("RemoteVPNService::startTunnel");
    if (!welcomed_ || !socket_)
        std::rethrow_exception(unavailable("the tunnel host cannot be reached"));
    auto it = mirror_.find(identifier);
    if (it == mirror_.end())
        throw VPNConnectionError(VPNConnectionError::Case::configurationInvalid, "the profile is not saved");
    if (isRunning(it->second.status))
        return;
    if (it->second.status == VPNStatus::disconnecting)
        throw VPNConnectionError(VPNConnectionError::Case::stopping, "try again once it has stopped");
    if (it->second.refusal)
        std::rethrow_exception(it->second.refusal);
    // The new start overrides an earlier stop, which would otherwise be sent again at the next
    // greeting and end this tunnel.
    keptStops_.erase(identifier);
    JsonValue body = {{"type", "start"}, {"profile", identifier}};
    body["options"] = options ? vpncontrol::encodeOptions(*options) : JsonValue();
    const auto id = send(std::move(body));
    auto& mirror = mirror_[identifier];
    // Shown as connecting before the host answers. The request id guards this against statuses
    // sent earlier, and the old connection date and failure no longer apply.
    mirror.status = VPNStatus::connecting;
    mirror.connectedDate.reset();
    mirror.startFailure = nullptr;
    mirror.pendingRequest = id;
}

void RemoteVPNService::stopTunnel(const std::string& identifier, ProviderStopReason reason, TunnelStopKind kind)
{
    assertMainThread("RemoteVPNService::stopTunnel");
    stop(identifier, reason, kind, std::nullopt);
}

void RemoteVPNService::pauseTunnel(const std::string& identifier, Date until)
{
    assertMainThread("RemoteVPNService::pauseTunnel");
    stop(identifier, ProviderStopReason::userInitiated, TunnelStopKind::plain, until);
}

// Shared by stop and pause, which differ in the pause end. A plain stop is remembered first,
// whatever the connection; other kinds are dropped when the host cannot be reached.
void RemoteVPNService::stop(const std::string& identifier, ProviderStopReason reason, TunnelStopKind kind,
                            std::optional<Date> pausedUntil)
{
    const bool greeted = welcomed_ && socket_;
    // Kept also while the host is away: it hears of the stop once it greets.
    if (kind == TunnelStopKind::plain)
        keptStops_[identifier] = KeptStop{reason, false, pausedUntil};
    auto it = mirror_.find(identifier);
    if (!greeted || it == mirror_.end())
        return;
    const auto id = sendStop(identifier, reason, kind, pausedUntil);
    // The stop has been sent either way, but a tunnel that is not running has no disconnecting
    // phase to show.
    if (!isRunning(it->second.status))
        return;
    it->second.status = VPNStatus::disconnecting;
    it->second.connectedDate.reset();
    it->second.pendingRequest = id;
}

std::int64_t RemoteVPNService::sendStop(const std::string& identifier, ProviderStopReason reason, TunnelStopKind kind,
                                        std::optional<Date> pausedUntil)
{
    // Sent for a tunnel that is down too: the host learns that the user chose to be without it.
    JsonValue body = {{"type", "stop"}, {"profile", identifier}, {"reason", static_cast<std::int64_t>(reason)}};
    vpncontrol::encodeStopKind(body, kind);
    vpncontrol::encodePauseEnd(body, pausedUntil);
    const auto id = send(std::move(body));
    // Marked after send() returns, so a stop that could not be framed still counts as unheard at
    // the next greeting.
    if (auto kept = keptStops_.find(identifier); kept != keptStops_.end() && kind == TunnelStopKind::plain)
        kept->second.sent = true;
    return id;
}

// For a tunnel outside this service's own profiles: neither the mirror nor the kept stops are
// touched, and unlike stop() it waits for the reply, so an error from the host reaches the caller.
Task<void> RemoteVPNService::stopForeignTunnel(std::string identifier)
{
    assertMainThread("RemoteVPNService::stopForeignTunnel");
    if (!welcomed_ || !socket_)
        std::rethrow_exception(unavailable("the tunnel host cannot be reached"));
    JsonValue body = {{"type", "stop"},
                      {"profile", identifier},
                      {"reason", static_cast<std::int64_t>(ProviderStopReason::userInitiated)}};
    vpncontrol::encodeStopKind(body, TunnelStopKind::plain);
    co_await request(std::move(body));
}

// Runs once per greeting and judges each remembered stop against the fresh mirror. An unheard stop
// of a running tunnel is sent; a heard one whose tunnel runs again is forgotten.
void RemoteVPNService::resendKeptStops()
{
    for (auto it = keptStops_.begin(); it != keptStops_.end();) {
        auto mirror = mirror_.find(it->first);
        // A profile the host no longer has needs no stop.
        if (mirror == mirror_.end()) {
            it = keptStops_.erase(it);
            continue;
        }
        // One the host heard already stands unless its tunnel was started again meanwhile; that start is not ours
        // to undo.
        if (it->second.sent && isRunning(mirror->second.status)) {
            it = keptStops_.erase(it);
            continue;
        }
        // A pause that is over asks nothing more: its end started the tunnel again, here or at the host.
        if (it->second.pausedUntil && *it->second.pausedUntil <= Clocks::shared().wallNow()) {
            it = keptStops_.erase(it);
            continue;
        }
        const auto identifier = it->first;
        const auto kept = it->second;
        ++it;
        // The entry stays after sending, now marked as sent. At the next greeting a tunnel that is
        // still down gets the stop once more, and one that runs again drops it.
        const auto id = sendStop(identifier, kept.reason, TunnelStopKind::plain, kept.pausedUntil);
        if (isRunning(mirror->second.status)) {
            mirror->second.status = VPNStatus::disconnecting;
            mirror->second.connectedDate.reset();
            mirror->second.pendingRequest = id;
            emit profileStatusDidChange(QString::fromStdString(identifier));
        }
    }
}

// The handler is called once: with the reply, or with nothing after an error, a lost connection or
// the end of the service. Messages are not queued, so without a greeted host this throws and the
// handler is not called.
void RemoteVPNService::sendMessage(const std::string& identifier, Bytes message,
                                   std::function<void(std::optional<Bytes>)> handler)
{
    assertMainThread("RemoteVPNService::sendMessage");
    if (!welcomed_ || !socket_)
        std::rethrow_exception(unavailable("the tunnel host cannot be reached"));
    // A tunnel that is down answers too: the host launches its provider for the message.
    if (mirror_.find(identifier) == mirror_.end())
        throw VPNConnectionError(VPNConnectionError::Case::configurationInvalid, "the profile is not saved");
    milestone("app: host round trip: message");
    const auto id = send({{"type", "message"}, {"profile", identifier}, {"data", text::base64Encode(message)}});
    messageHandlers_[id] = handler ? std::move(handler) : [](std::optional<Bytes>) {};
}

} // namespace korvel::platform
