#include "platform/network/MarkedDNSLookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

namespace korvel::platform {
namespace {

constexpr std::uint16_t typeA = 1;
constexpr std::uint16_t typeCNAME = 5;
constexpr std::uint16_t typeAAAA = 28;
constexpr std::uint16_t classIN = 1;
constexpr std::size_t headerSize = 12;
constexpr std::size_t maximumServers = 3;
constexpr std::size_t maximumAnswerSize = 4096;

using Message = std::vector<std::uint8_t>;

char lowered(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The name in wire form, or none when it is not a plain host name (letters, digits, hyphens; 1-63 per label).
std::optional<Message> encodeName(std::string name, std::string& canonical)
{
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty() || name.size() > 253)
        return std::nullopt;
    Message wire;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::size_t length = dot - start;
        if (length == 0 || length > 63)
            return std::nullopt;
        wire.push_back(static_cast<std::uint8_t>(length));
        for (std::size_t i = start; i < dot; ++i) {
            const char c = name[i];
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!allowed)
                return std::nullopt;
            wire.push_back(static_cast<std::uint8_t>(c));
        }
        start = dot + 1;
    }
    wire.push_back(0);
    canonical.clear();
    std::transform(name.begin(), name.end(), std::back_inserter(canonical), lowered);
    return wire;
}

std::uint16_t read16(const Message& m, std::size_t at)
{
    return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

void append16(Message& m, std::uint16_t value)
{
    m.push_back(static_cast<std::uint8_t>(value >> 8));
    m.push_back(static_cast<std::uint8_t>(value));
}

// A name at `offset`, compression followed, lowercased and dotted; `offset` moves past it. None when malformed.
std::optional<std::string> readName(const Message& m, std::size_t& offset)
{
    std::string name;
    std::size_t at = offset;
    std::optional<std::size_t> end;
    int jumps = 0;
    for (;;) {
        if (at >= m.size())
            return std::nullopt;
        const std::uint8_t length = m[at];
        if ((length & 0xc0) == 0xc0) {
            if (at + 1 >= m.size() || ++jumps > 16)
                return std::nullopt;
            if (!end)
                end = at + 2;
            at = (std::size_t(length & 0x3f) << 8) | m[at + 1];
            continue;
        }
        if ((length & 0xc0) != 0)
            return std::nullopt;
        if (length == 0) {
            if (!end)
                end = at + 1;
            break;
        }
        if (at + 1 + length > m.size())
            return std::nullopt;
        if (!name.empty())
            name += '.';
        for (std::size_t i = at + 1; i <= at + length; ++i)
            name += lowered(static_cast<char>(m[i]));
        if (name.size() > 255)
            return std::nullopt;
        at += 1 + length;
    }
    offset = *end;
    return name;
}

Message makeQuery(std::uint16_t id, const Message& name, std::uint16_t type)
{
    Message query;
    append16(query, id);
    append16(query, 0x0100); // a standard query, recursion desired
    append16(query, 1);
    append16(query, 0);
    append16(query, 0);
    append16(query, 0);
    query.insert(query.end(), name.begin(), name.end());
    append16(query, type);
    append16(query, classIN);
    return query;
}

struct Answer {
    enum class Kind { notOurs, failed, noSuchName, truncated, answered } kind = Kind::notOurs;
    std::vector<IPAddress> addresses;
};

// What a server's message says about our question; a message that is not the answer to it counts as not ours.
// A truncated one keeps the records that came whole.
Answer readAnswer(const Message& m, std::uint16_t id, const std::string& name, std::uint16_t type)
{
    Answer answer;
    if (m.size() < headerSize || read16(m, 0) != id)
        return answer;
    const std::uint16_t flags = read16(m, 2);
    if ((flags & 0x8000) == 0 || (flags & 0x7800) != 0 || read16(m, 4) != 1)
        return answer;
    std::size_t at = headerSize;
    const auto question = readName(m, at);
    if (!question || *question != name || at + 4 > m.size() || read16(m, at) != type || read16(m, at + 2) != classIN)
        return answer;
    at += 4;
    const bool truncated = (flags & 0x0200) != 0;
    const int code = flags & 0x000f;
    if (code == 3 && !truncated) {
        answer.kind = Answer::Kind::noSuchName;
        return answer;
    }
    if (code != 0) {
        answer.kind = Answer::Kind::failed;
        return answer;
    }
    // Records of the name asked, or of the name its aliases lead to, in the order given.
    const auto malformed = [&] {
        answer.kind = truncated ? Answer::Kind::truncated : Answer::Kind::failed;
        return answer;
    };
    std::string owner = name;
    for (std::uint16_t left = read16(m, 6); left > 0; --left) {
        const auto recordName = readName(m, at);
        if (!recordName || at + 10 > m.size())
            return malformed();
        const std::uint16_t recordType = read16(m, at);
        const std::uint16_t recordClass = read16(m, at + 2);
        const std::size_t dataLength = read16(m, at + 8);
        const std::size_t data = at + 10;
        if (data + dataLength > m.size())
            return malformed();
        at = data + dataLength;
        if (recordClass != classIN || *recordName != owner)
            continue;
        if (recordType == typeCNAME) {
            std::size_t targetAt = data;
            const auto target = readName(m, targetAt);
            if (!target || targetAt != at)
                return malformed();
            owner = *target;
        } else if (recordType == type && recordType == typeA && dataLength == 4) {
            IPAddress address;
            address.family = AF_INET;
            std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(data), 4, address.bytes.begin());
            answer.addresses.push_back(address);
        } else if (recordType == type && recordType == typeAAAA && dataLength == 16) {
            IPAddress address;
            address.family = AF_INET6;
            std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(data), 16, address.bytes.begin());
            answer.addresses.push_back(address);
        }
    }
    answer.kind = truncated ? Answer::Kind::truncated : Answer::Kind::answered;
    return answer;
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

// Waits for `events` until the deadline; false when it passed or the socket failed.
bool await(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // Rounded up: a poll that ends just short of the deadline would let the caller send one more query.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd descriptor{fd, events, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && (descriptor.revents & events) != 0;
    }
}

// A socket of the lookup's mark, connected (or, for TCP, connecting) to the server; -1 when it cannot be made.
int connectedSocket(const IPAddress& server, const MarkedDNSLookup& lookup, int type)
{
    const int fd = ::socket(server.family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Never unmarked: such a query would go into the tunnel, or be dropped by the kill switch.
    if (lookup.mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &lookup.mark, sizeof lookup.mark) != 0) {
        ::close(fd);
        throw HostLookupError("the lookup's socket cannot be marked");
    }
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    if (server.family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(lookup.port);
        std::memcpy(&v4->sin_addr, server.bytes.data(), 4);
        addressLength = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(lookup.port);
        std::memcpy(&v6->sin6_addr, server.bytes.data(), 16);
        addressLength = sizeof *v6;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The query again over TCP, for an answer too long for a datagram; failed when it does not come by the deadline.
Answer askOverTCP(const IPAddress& server, const MarkedDNSLookup& lookup, const Message& query, std::uint16_t id,
                  const std::string& name, std::uint16_t type, Clock::time_point deadline)
{
    Answer failed;
    failed.kind = Answer::Kind::failed;
    const Socket connection(connectedSocket(server, lookup, SOCK_STREAM));
    if (connection.fd() < 0 || !await(connection.fd(), POLLOUT, deadline))
        return failed;
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (::getsockopt(connection.fd(), SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error != 0)
        return failed;
    Message framed;
    append16(framed, static_cast<std::uint16_t>(query.size()));
    framed.insert(framed.end(), query.begin(), query.end());
    if (::send(connection.fd(), framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
        return failed;
    // A two-byte length, then the message.
    Message received;
    std::size_t wanted = 2;
    bool haveLength = false;
    std::uint8_t chunk[4096];
    while (received.size() < wanted) {
        if (!await(connection.fd(), POLLIN, deadline))
            return failed;
        const ssize_t count = ::recv(connection.fd(), chunk, sizeof chunk, 0);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0)
            return failed;
        received.insert(received.end(), chunk, chunk + count);
        if (!haveLength && received.size() >= 2) {
            haveLength = true;
            wanted = 2 + read16(received, 0);
        }
    }
    const Message message(received.begin() + 2, received.begin() + static_cast<std::ptrdiff_t>(wanted));
    Answer answer = readAnswer(message, id, name, type);
    // Over TCP nothing is cut short; a message that still says so is not trusted.
    if (answer.kind == Answer::Kind::notOurs || answer.kind == Answer::Kind::truncated)
        return failed;
    return answer;
}

// The query of one record type to one server, asked again on the same socket with the same id at every round,
// so an answer that comes late, after the next query went out, still counts.
struct Query {
    const IPAddress* server = nullptr;
    std::unique_ptr<Socket> connection;
    std::uint16_t id = 0;
    Message message;
    // Refused (nothing listens there) or never made: not waited on until it is sent anew.
    bool dead = false;
};

// Sends the query (again) to its server, then waits until the deadline for an answer to any query sent so far;
// failed when none came in time.
Answer ask(Query& sent, std::vector<Query>& queries, const MarkedDNSLookup& lookup, const std::string& name,
           std::uint16_t type, Clock::time_point deadline)
{
    Answer failed;
    failed.kind = Answer::Kind::failed;
    if (!sent.connection || sent.dead) {
        // Connected: only the server's own datagrams are read. A refused one is tried anew: it may be back.
        sent.connection = std::make_unique<Socket>(connectedSocket(*sent.server, lookup, SOCK_DGRAM));
        sent.dead = sent.connection->fd() < 0;
    }
    if (!sent.dead && ::send(sent.connection->fd(), sent.message.data(), sent.message.size(), 0) !=
                          static_cast<ssize_t>(sent.message.size()))
        sent.dead = true;
    Message buffer(maximumAnswerSize);
    for (;;) {
        std::vector<pollfd> descriptors;
        std::vector<Query*> waiting;
        for (auto& query : queries) {
            if (query.connection && !query.dead) {
                descriptors.push_back({query.connection->fd(), POLLIN, 0});
                waiting.push_back(&query);
            }
        }
        if (descriptors.empty())
            return failed;
        // Rounded up: a poll that ends just short of the deadline would let the caller send one more query.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return failed;
        const int ready = ::poll(descriptors.data(), descriptors.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return failed;
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            if (descriptors[i].revents == 0)
                continue;
            Query& from = *waiting[i];
            const ssize_t received = ::recv(from.connection->fd(), buffer.data(), buffer.size(), 0);
            if (received < 0) {
                if (errno != EINTR && errno != EAGAIN)
                    from.dead = true; // refused: nothing listens there
                continue;
            }
            const Message message(buffer.begin(), buffer.begin() + received);
            Answer answer = readAnswer(message, from.id, name, type);
            if (answer.kind == Answer::Kind::truncated) {
                Answer whole = askOverTCP(*from.server, lookup, from.message, from.id, name, type, deadline);
                if (whole.kind != Answer::Kind::failed)
                    return whole;
                // The records that came whole are still the server's answer.
                if (answer.addresses.empty())
                    continue;
                answer.kind = Answer::Kind::answered;
                return answer;
            }
            if (answer.kind != Answer::Kind::notOurs)
                return answer;
        }
    }
}

} // namespace

std::vector<IPAddress> MarkedDNSLookup::serversOf(const std::filesystem::path& resolvConf)
{
    std::vector<IPAddress> servers;
    std::ifstream file(resolvConf);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string keyword;
        std::string value;
        if (!(words >> keyword >> value) || keyword != "nameserver")
            continue;
        if (const auto address = IPAddress::parse(value))
            servers.push_back(*address);
    }
    return servers;
}

IPAddress MarkedDNSLookup::resolve(const std::string& name, const std::function<bool(const IPAddress&)>& usable) const
{
    std::string canonical;
    const auto wireName = encodeName(name, canonical);
    if (!wireName)
        throw HostLookupError("not a host name");
    const std::size_t asked = std::min(servers.size(), maximumServers);
    if (asked == 0)
        throw HostLookupError("no name server to ask");
    const auto lookupDeadline = Clock::now() + budget;
    bool anyAnswer = false;
    bool anyAddress = false;
    for (const std::uint16_t type : {typeA, typeAAAA}) {
        bool answered = false;
        std::vector<Query> queries(asked);
        for (std::size_t i = 0; i < asked; ++i) {
            queries[i].server = &servers[i];
            if (::getrandom(&queries[i].id, sizeof queries[i].id, 0) != static_cast<ssize_t>(sizeof queries[i].id))
                throw HostLookupError("no random query id");
            queries[i].message = makeQuery(queries[i].id, *wireName, type);
        }
        for (int round = 0; round < rounds && !answered && Clock::now() < lookupDeadline; ++round) {
            for (std::size_t i = 0; i < asked && !answered && Clock::now() < lookupDeadline; ++i) {
                const auto deadline = std::min(Clock::now() + timeout, lookupDeadline);
                const Answer answer = ask(queries[i], queries, *this, canonical, type, deadline);
                if (answer.kind == Answer::Kind::noSuchName)
                    throw HostLookupError("no such host");
                if (answer.kind != Answer::Kind::answered)
                    continue;
                for (const auto& address : answer.addresses) {
                    if (!usable || usable(address))
                        return address;
                }
                anyAddress = anyAddress || !answer.addresses.empty();
                answered = true;
            }
        }
        if (!answered && !anyAnswer)
            throw HostLookupError("no name server answered");
        anyAnswer = anyAnswer || answered;
    }
    throw HostLookupError(anyAddress ? "the host has no usable address" : "the host has no address");
}

} // namespace korvel::platform
