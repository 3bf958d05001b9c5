/*
 * Builds rtnetlink requests, exchanges them with the kernel over one socket and splits what comes
 * back into checked replies and attributes. A message grows in a byte buffer: header first, then
 * padded data and attributes, with the total length and sequence number filled in just before
 * sending. The socket raises its sequence number for each request or dump, and blocking receives
 * keep just the replies that carry the current one. Reply payloads are then parsed into attributes
 * looked up by type. Kernel errors, timeouts and malformed lengths surface as NetlinkError.
 */
#include "platform/network/Netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace korvel::platform {
namespace {

// The largest datagram receive() can take; a longer one fails with EMSGSIZE.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;
// Bounds each blocking read, not a whole exchange: a dump of many datagrams may take longer in
// total.
constexpr auto kReplyTimeout = std::chrono::seconds(5);

// Rounds up to netlink's four-byte boundary: 13 becomes 16, while 16 stays 16.
std::size_t align(std::size_t length)
{
    return (length + NLMSG_ALIGNTO - 1) & ~static_cast<std::size_t>(NLMSG_ALIGNTO - 1);
}

} // namespace

std::string NetlinkError::errorDescription() const
{
    return "netlink " + operation + " failed: " + std::strerror(code);
}

// The header sits at offset 0, where type() and finish() read it back. Its length stays zero until
// finish() knows the final size.
NetlinkMessage::NetlinkMessage(std::uint16_t type, std::uint16_t flags)
{
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
    appendRaw(&header, sizeof header);
}

// Zero padding after the data keeps the next header or attribute aligned. With a length of zero
// nothing is added, which beginNested() relies on.
void NetlinkMessage::appendRaw(const void* data, std::size_t length)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + length);
    buffer_.resize(align(buffer_.size()), 0);
}

void NetlinkMessage::addAttribute(std::uint16_t type, const void* data, std::size_t length)
{
    rtattr attribute{};
    attribute.rta_type = type;
    // The recorded length covers the attribute header and value but not the padding: a 5-byte
    // value gives 9, while the buffer grows by 12.
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    const auto start = buffer_.size();
    buffer_.resize(start + sizeof attribute);
    std::memcpy(buffer_.data() + start, &attribute, sizeof attribute);
    appendRaw(data, length);
}

// Writes an attribute with no value and returns its offset, not a pointer, because later additions
// may reallocate the buffer. Attributes added before endNested() is called with that offset become
// its children.
std::size_t NetlinkMessage::beginNested(std::uint16_t type)
{
    const auto offset = buffer_.size();
    addAttribute(type, nullptr, 0);
    return offset;
}

void NetlinkMessage::endNested(std::size_t offset)
{
    rtattr attribute{};
    std::memcpy(&attribute, buffer_.data() + offset, sizeof attribute);
    // Everything appended since beginNested() counts as the value: one 4-byte child takes 8 bytes,
    // so the parent's length becomes 12.
    attribute.rta_len = static_cast<unsigned short>(buffer_.size() - offset);
    std::memcpy(buffer_.data() + offset, &attribute, sizeof attribute);
}

std::uint16_t NetlinkMessage::type() const
{
    nlmsghdr header{};
    std::memcpy(&header, buffer_.data(), sizeof header);
    return header.nlmsg_type;
}

// Call this after the last attribute, since the length is taken from the buffer as it stands. The
// returned reference lives only as long as the message.
const Bytes& NetlinkMessage::finish(std::uint32_t sequence)
{
    nlmsghdr header{};
    std::memcpy(&header, buffer_.data(), sizeof header);
    header.nlmsg_len = static_cast<std::uint32_t>(buffer_.size());
    header.nlmsg_seq = sequence;
    header.nlmsg_pid = 0;
    std::memcpy(buffer_.data(), &header, sizeof header);
    return buffer_;
}

NetlinkAttributes::NetlinkAttributes(const std::uint8_t* data, std::size_t length)
{
    std::size_t offset = 0;
    while (offset < length) {
        rtattr attribute{};
        if (length - offset < sizeof attribute)
            throw NetlinkError("attribute", EBADMSG);
        std::memcpy(&attribute, data + offset, sizeof attribute);
        // A length below the header size would underflow the subtraction for the value, and zero
        // would keep the loop in place; one beyond the remaining bytes would read past the end.
        if (attribute.rta_len < sizeof attribute || attribute.rta_len > length - offset) {
            throw NetlinkError("attribute", EBADMSG);
        }
        const auto* value = data + offset + RTA_LENGTH(0);
        // The mask strips the nested and byte-order flag bits, so lookups use the plain type. When
        // a type repeats, the last value wins.
        values_[static_cast<std::uint16_t>(attribute.rta_type & NLA_TYPE_MASK)] =
            Bytes(value, value + (attribute.rta_len - RTA_LENGTH(0)));
        // The last attribute may come without padding: with 9 bytes left and a length of 9, the
        // aligned step of 12 is cut to 9 and the loop ends exactly at the end.
        offset += std::min<std::size_t>(align(attribute.rta_len), length - offset);
    }
}

// Skips the fixed structure that precedes the attributes, such as rtmsg; the netlink header itself
// is already gone from the payload.
NetlinkAttributes NetlinkAttributes::afterHeader(const NetlinkReply& reply, std::size_t headerSize)
{
    const auto start = align(headerSize);
    if (reply.payload.size() < start)
        throw NetlinkError("reply", EBADMSG);
    return NetlinkAttributes(reply.payload.data() + start, reply.payload.size() - start);
}

// The pointer refers into this object and must not outlive it.
const Bytes* NetlinkAttributes::find(std::uint16_t type) const
{
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : &it->second;
}

// An absent attribute gives none, while one of the wrong size throws, so callers can tell optional
// data from a malformed reply. The bytes are taken in host order.
std::optional<std::uint32_t> NetlinkAttributes::u32(std::uint16_t type) const
{
    const auto* value = find(type);
    if (!value)
        return std::nullopt;
    if (value->size() != sizeof(std::uint32_t))
        throw NetlinkError("attribute", EBADMSG);
    std::uint32_t result;
    std::memcpy(&result, value->data(), sizeof result);
    return result;
}

std::optional<std::uint8_t> NetlinkAttributes::u8(std::uint16_t type) const
{
    const auto* value = find(type);
    if (!value)
        return std::nullopt;
    if (value->size() != 1)
        throw NetlinkError("attribute", EBADMSG);
    return (*value)[0];
}

std::optional<std::string> NetlinkAttributes::string(std::uint16_t type) const
{
    const auto* value = find(type);
    if (!value)
        return std::nullopt;
    // The value must end in its terminating zero, which is dropped: the five bytes of "eth0" with
    // its terminator give four characters. An empty value or a zero inside the text throws.
    if (value->empty() || value->back() != 0)
        throw NetlinkError("attribute", EBADMSG);
    std::string text(value->begin(), value->end() - 1);
    if (text.find('\0') != std::string::npos)
        throw NetlinkError("attribute", EBADMSG);
    return text;
}

std::optional<NetlinkAttributes> NetlinkAttributes::nested(std::uint16_t type) const
{
    const auto* value = find(type);
    if (!value)
        return std::nullopt;
    return NetlinkAttributes(value->data(), value->size());
}

// With groups zero the socket gets no multicast notifications; otherwise the bits choose which to
// join. The port id is left zero so that the kernel assigns one.
NetlinkSocket::NetlinkSocket(std::uint32_t groups)
{
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0)
        throw NetlinkError("socket", errno);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Saved first because close() may overwrite errno.
        const int code = errno;
        ::close(fd_);
        throw NetlinkError("bind", code);
    }
    timeval timeout{};
    timeout.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kReplyTimeout).count();
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int one = 1;
    // Replies to requests carry only what the request asked for.
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
    // A starting point that varies by process and time; unsigned wraparound is harmless, as
    // numbers are compared only for equality.
    sequence_ = static_cast<std::uint32_t>(::getpid()) ^
                static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

NetlinkSocket::~NetlinkSocket()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void NetlinkSocket::send(const Bytes& bytes, const char* operation)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const auto sent =
            ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (sent == static_cast<ssize_t>(bytes.size()))
            return;
        if (sent < 0 && errno == EINTR)
            continue;
        // A datagram goes out whole or not at all, so a short count is treated as an error rather
        // than resumed.
        throw NetlinkError(operation, sent < 0 ? errno : EMSGSIZE);
    }
}

// Reads one datagram from the kernel and splits it into messages. When waiting, the result can be
// empty because all of them belonged to another sequence, so callers must loop; without waiting,
// empty means nothing was queued.
std::vector<NetlinkReply> NetlinkSocket::receive(const char* operation, bool wait)
{
    // Left uninitialised: the kernel writes only what it sends (most replies are far smaller), so the untouched
    // rest of the buffer costs the host no resident memory.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize);
    for (;;) {
        sockaddr_nl sender{};
        iovec io{buffer.get(), kReceiveBufferSize};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        const auto received = ::recvmsg(fd_, &message, wait ? 0 : MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK))
                return {};
            // On a blocking read EAGAIN means the receive timeout ran out.
            throw NetlinkError(operation, errno == EAGAIN ? ETIMEDOUT : errno);
        }
        // The cut-off part of a datagram cannot be read again, so the rest is not parsed.
        if (message.msg_flags & MSG_TRUNC)
            throw NetlinkError(operation, EMSGSIZE);
        // Only the kernel may speak to us; anything else is dropped.
        if (message.msg_namelen != sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0)
            continue;

        std::vector<NetlinkReply> replies;
        std::size_t offset = 0;
        const auto length = static_cast<std::size_t>(received);
        while (offset < length) {
            nlmsghdr header{};
            if (length - offset < sizeof header)
                throw NetlinkError(operation, EBADMSG);
            std::memcpy(&header, buffer.get() + offset, sizeof header);
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) {
                throw NetlinkError(operation, EBADMSG);
            }
            NetlinkReply reply;
            reply.type = header.nlmsg_type;
            reply.flags = header.nlmsg_flags;
            reply.payload.assign(buffer.get() + offset + NLMSG_HDRLEN, buffer.get() + offset + header.nlmsg_len);
            // Drops late replies to an earlier request that was given up on. Notifications skip
            // this test, since their numbers do not follow this socket's requests.
            if (header.nlmsg_seq == sequence_ || wait == false)
                replies.push_back(std::move(reply));
            offset += std::min<std::size_t>(align(header.nlmsg_len), length - offset);
        }
        return replies;
    }
}

// Returns on the kernel's acknowledgement, an NLMSG_ERROR message whose error is zero. The caller
// must therefore have set NLM_F_ACK: without it a successful change yields no such message and the
// wait ends in ETIMEDOUT.
void NetlinkSocket::request(NetlinkMessage message, const char* operation)
{
    send(message.finish(++sequence_), operation);
    for (;;) {
        for (const auto& reply : receive(operation, true)) {
            if (reply.type != NLMSG_ERROR)
                continue;
            const auto error = reply.header<nlmsgerr>();
            if (error.error > 0)
                throw NetlinkError(operation, EBADMSG);
            // The kernel sends negated errno values: -17 is thrown as 17, EEXIST.
            if (error.error < 0)
                throw NetlinkError(operation, -error.error);
            return;
        }
    }
}

// Collects replies across datagrams until NLMSG_DONE; an error on the way discards what was
// gathered.
std::vector<NetlinkReply> NetlinkSocket::dump(NetlinkMessage message, const char* operation)
{
    send(message.finish(++sequence_), operation);
    std::vector<NetlinkReply> result;
    bool interrupted = false;
    for (;;) {
        for (auto& reply : receive(operation, true)) {
            // The table changed while it was being read, so the entries may not fit together.
            // Reading goes on to the end, which leaves no remainder queued, and then EINTR tells
            // the caller that the dump may be repeated.
            if (reply.flags & NLM_F_DUMP_INTR)
                interrupted = true;
            if (reply.type == NLMSG_DONE) {
                if (interrupted)
                    throw NetlinkError(operation, EINTR);
                return result;
            }
            if (reply.type == NLMSG_ERROR) {
                const auto error = reply.header<nlmsgerr>();
                throw NetlinkError(operation, error.error < 0 ? -error.error : EBADMSG);
            }
            result.push_back(std::move(reply));
        }
    }
}

// Drains the queue without blocking, keeping arrival order, and returns an empty list when nothing
// is pending.
std::vector<NetlinkReply> NetlinkSocket::receiveNotifications()
{
    std::vector<NetlinkReply> all;
    for (;;) {
        auto batch = receive("notification", false);
        if (batch.empty())
            return all;
        for (auto& reply : batch)
            all.push_back(std::move(reply));
    }
}

} // namespace korvel::platform
