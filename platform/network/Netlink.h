#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/types/Bytes.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

// A failed rtnetlink operation: the kernel's errno (or EBADMSG for a reply that does not parse).
class NetlinkError : public KorvelError {
public:
    NetlinkError(std::string failedOperation, int errorCode) : operation(std::move(failedOperation)), code(errorCode) {}
    std::string errorDescription() const override;

    std::string operation;
    int code;
};

// One rtnetlink request: the message header, a fixed family header, then attributes.
class NetlinkMessage {
public:
    NetlinkMessage(std::uint16_t type, std::uint16_t flags);

    template <class Header> void setHeader(const Header& header) { appendRaw(&header, sizeof header); }
    void addAttribute(std::uint16_t type, const void* data, std::size_t length);
    void addU8(std::uint16_t type, std::uint8_t value) { addAttribute(type, &value, sizeof value); }
    void addU32(std::uint16_t type, std::uint32_t value) { addAttribute(type, &value, sizeof value); }
    void addString(std::uint16_t type, const std::string& value)
    {
        addAttribute(type, value.c_str(), value.size() + 1);
    }
    // Nesting: the returned offset closes the nest.
    std::size_t beginNested(std::uint16_t type);
    void endNested(std::size_t offset);

    std::uint16_t type() const;
    // Sets sequence number and length and returns the bytes to send.
    const Bytes& finish(std::uint32_t sequence);

private:
    void appendRaw(const void* data, std::size_t length);
    Bytes buffer_;
};

// One message from the kernel, after its header.
struct NetlinkReply {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    Bytes payload;

    // The fixed family header at the start of the payload; throws NetlinkError(EBADMSG) when too short.
    template <class Header> Header header() const
    {
        Header h{};
        if (payload.size() < sizeof h)
            throw NetlinkError("reply", EBADMSG);
        std::memcpy(&h, payload.data(), sizeof h);
        return h;
    }
};

// The attributes of a message after its aligned family header. A malformed attribute list throws.
class NetlinkAttributes {
public:
    NetlinkAttributes(const std::uint8_t* data, std::size_t length);
    static NetlinkAttributes afterHeader(const NetlinkReply& reply, std::size_t headerSize);

    bool has(std::uint16_t type) const { return values_.count(type) != 0; }
    const Bytes* find(std::uint16_t type) const;
    std::optional<std::uint32_t> u32(std::uint16_t type) const;
    std::optional<std::uint8_t> u8(std::uint16_t type) const;
    // A NUL-terminated text attribute, without its terminator.
    std::optional<std::string> string(std::uint16_t type) const;
    std::optional<NetlinkAttributes> nested(std::uint16_t type) const;

private:
    std::map<std::uint16_t, Bytes> values_;
};

// A NETLINK_ROUTE socket. Replies are accepted only from the kernel, only with the request's sequence number,
// and only when every length in them adds up.
class NetlinkSocket {
public:
    // groups: the multicast groups (RTMGRP_*) to receive notifications of; 0 for a request socket.
    explicit NetlinkSocket(std::uint32_t groups = 0);
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    int fd() const { return fd_; }
    // Sends a request with an acknowledgement and waits for it; a negative acknowledgement throws.
    void request(NetlinkMessage message, const char* operation);
    // Sends a dump request and collects every reply until its end.
    std::vector<NetlinkReply> dump(NetlinkMessage message, const char* operation);
    // Notifications already queued on a socket with groups; empty when none. Throws on an overrun (ENOBUFS),
    // after which the caller should re-read the whole state.
    std::vector<NetlinkReply> receiveNotifications();

private:
    void send(const Bytes& bytes, const char* operation);
    std::vector<NetlinkReply> receive(const char* operation, bool wait);

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

} // namespace korvel::platform
