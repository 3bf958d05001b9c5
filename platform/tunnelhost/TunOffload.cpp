#include "platform/tunnelhost/TunOffload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvel::platform::tunoffload {
namespace {

constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::size_t kMaxPacket = 65535;

std::uint16_t load16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t load32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void store16(std::uint8_t* p, std::uint32_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}
void store32(std::uint8_t* p, std::uint32_t value)
{
    store16(p, value >> 16);
    store16(p + 2, value);
}

// The ones' complement sum, folded to 16 bits. Summing wider words folds to the same result as 16-bit ones,
// and the sum commutes with swapping the bytes of every word, so the bulk is summed in the machine's order and
// swapped once: 32-bit words into four 64-bit sums, which cannot carry out below 2^32 words, so the four run side
// by side with no carry to add back (a single chain with end-around carries was most of the time spent cutting
// and joining segments); then eight bytes at a time with the carry added back.
std::uint32_t onesSum(const std::uint8_t* data, std::size_t size, std::uint64_t sum)
{
    std::size_t i = 0;
    std::uint64_t lanes[4] = {};
    for (; i + 16 <= size; i += 16) {
        std::uint32_t words[4];
        std::memcpy(words, data + i, sizeof words);
        for (int lane = 0; lane < 4; ++lane)
            lanes[lane] += words[lane];
    }
    std::uint64_t wide = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        wide += word;
        wide += wide < word ? 1 : 0;
    }
    while (wide >> 16)
        wide = (wide & 0xffff) + (wide >> 16);
    if constexpr (std::endian::native == std::endian::little)
        wide = ((wide & 0xff) << 8) | (wide >> 8);
    sum += wide;
    for (; i + 4 <= size; i += 4)
        sum += load32(data + i);
    if (i + 2 <= size) {
        sum += load16(data + i);
        i += 2;
    }
    if (i < size)
        sum += std::uint32_t(data[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint32_t>(sum);
}

// The pseudo-header's sum for a transport segment of `length` bytes in this packet.
std::uint32_t pseudoHeaderSum(const std::uint8_t* ip, std::uint8_t protocol, std::size_t length)
{
    if ((ip[0] >> 4) == 4)
        return onesSum(ip + 12, 8, std::uint64_t(protocol) + length);
    return onesSum(ip + 8, 32, std::uint64_t(protocol) + (length >> 16) + (length & 0xffff));
}

struct Parsed {
    std::size_t ipHeaderLength = 0;
    std::uint8_t protocol = 0;
};

// The IP header of a whole packet whose lengths agree with its size; IPv6 only without extension headers.
bool parseIp(std::span<const std::uint8_t> packet, Parsed& parsed)
{
    if (packet.empty())
        return false;
    const std::uint8_t* p = packet.data();
    if ((p[0] >> 4) == 4) {
        if (packet.size() < 20)
            return false;
        parsed.ipHeaderLength = std::size_t(p[0] & 0x0f) * 4;
        parsed.protocol = p[9];
        return parsed.ipHeaderLength >= 20 && parsed.ipHeaderLength <= packet.size() && load16(p + 2) == packet.size();
    }
    if ((p[0] >> 4) == 6) {
        if (packet.size() < 40)
            return false;
        parsed.ipHeaderLength = 40;
        parsed.protocol = p[6];
        return std::size_t(load16(p + 4)) + 40 == packet.size();
    }
    return false;
}

void setIpLength(std::uint8_t* ip, std::size_t ipHeaderLength, std::size_t total)
{
    if ((ip[0] >> 4) == 4) {
        store16(ip + 2, static_cast<std::uint32_t>(total));
        store16(ip + 10, 0);
        store16(ip + 10, internetChecksum({ip, ipHeaderLength}));
    } else {
        store16(ip + 4, static_cast<std::uint32_t>(total - 40));
    }
}

// Only the last segment ends a push or the stream; only the first signals a reduced window.
void finishCutSegment(const FrameCut::Plan& plan, std::size_t index, std::uint8_t* s, std::size_t length)
{
    if (plan.v4)
        store16(s + 4, static_cast<std::uint16_t>(plan.firstId + index));
    setIpLength(s, plan.ipHeaderLength, plan.headers + length);
    std::uint8_t* l4 = s + plan.ipHeaderLength;
    const std::size_t l4Length = plan.headers - plan.ipHeaderLength + length;
    if (plan.tcp) {
        store32(l4 + 4, plan.firstSequence + static_cast<std::uint32_t>(index * plan.segmentSize));
        std::uint8_t segmentFlags = plan.flags;
        if (index + 1 < plan.count)
            segmentFlags &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
        if (index > 0)
            segmentFlags &= static_cast<std::uint8_t>(~kTcpCwr);
        l4[13] = segmentFlags;
        store16(l4 + 16, 0);
        store16(l4 + 16, internetChecksum({l4, l4Length}, pseudoHeaderSum(s, kProtocolTcp, l4Length)));
    } else {
        store16(l4 + 4, static_cast<std::uint32_t>(l4Length));
        store16(l4 + 6, 0);
        const std::uint16_t sum = internetChecksum({l4, l4Length}, pseudoHeaderSum(s, kProtocolUdp, l4Length));
        store16(l4 + 6, sum == 0 ? 0xffff : sum);
    }
}

} // namespace

void encodeHeader(const VirtioHeader& header, std::uint8_t* into)
{
    into[0] = header.flags;
    into[1] = header.gsoType;
    std::memcpy(into + 2, &header.headerLength, 2);
    std::memcpy(into + 4, &header.gsoSize, 2);
    std::memcpy(into + 6, &header.checksumStart, 2);
    std::memcpy(into + 8, &header.checksumOffset, 2);
}

VirtioHeader decodeHeader(const std::uint8_t* from)
{
    VirtioHeader header;
    header.flags = from[0];
    header.gsoType = from[1];
    std::memcpy(&header.headerLength, from + 2, 2);
    std::memcpy(&header.gsoSize, from + 4, 2);
    std::memcpy(&header.checksumStart, from + 6, 2);
    std::memcpy(&header.checksumOffset, from + 8, 2);
    return header;
}

std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes, std::uint32_t initial)
{
    return static_cast<std::uint16_t>(~onesSum(bytes.data(), bytes.size(), initial));
}

bool completeChecksum(const VirtioHeader& header, std::span<std::uint8_t> packet)
{
    if (!(header.flags & kNeedsChecksum))
        return true;
    const std::size_t start = header.checksumStart;
    const std::size_t field = start + header.checksumOffset;
    if (field + 2 > packet.size())
        return false;
    // The field holds the pseudo-header's sum already; the sum over the rest completes it.
    std::uint16_t sum = internetChecksum(packet.subspan(start));
    Parsed ip;
    if (sum == 0 && parseIp(packet, ip) && ip.protocol == kProtocolUdp && header.checksumOffset == 6)
        sum = 0xffff;
    store16(packet.data() + field, sum);
    return true;
}

bool splitFrame(std::span<const std::uint8_t> frame, PacketBatch& out)
{
    if (frame.size() <= kVirtioHeaderSize)
        return false;
    const VirtioHeader header = decodeHeader(frame.data());
    const auto packet = frame.subspan(kVirtioHeaderSize);
    if (header.gsoType == kGsoNone) {
        Bytes& whole = out.next();
        whole.assign(packet.begin(), packet.end());
        if (completeChecksum(header, whole))
            return true;
        out.truncate(out.size() - 1);
        return false;
    }
    FrameCut cut;
    if (!cut.plan(frame))
        return false;
    cut.appendTo(out);
    return true;
}

void FrameCut::appendTo(PacketBatch& out) const
{
    for (std::size_t i = 0; i < plan_.count; ++i) {
        // Filled by copying alone: a sized vector would be zeroed first.
        Bytes& segment = out.next();
        const std::span<const std::uint8_t> payload = payloadOf(i);
        segment.reserve(plan_.headers + payload.size());
        segment.insert(segment.end(), plan_.packet, plan_.packet + plan_.headers);
        segment.insert(segment.end(), payload.begin(), payload.end());
        finishCutSegment(plan_, i, segment.data(), payload.size());
    }
}

bool FrameCut::plan(std::span<const std::uint8_t> frame)
{
    plan_ = {};
    if (frame.size() <= kVirtioHeaderSize)
        return false;
    const VirtioHeader header = decodeHeader(frame.data());
    const auto packet = frame.subspan(kVirtioHeaderSize);
    if (header.gsoType == kGsoNone)
        return false;
    const std::uint8_t type = header.gsoType & ~kGsoEcn;
    Parsed ip;
    if (!parseIp(packet, ip))
        return false;
    const bool v4 = (packet[0] >> 4) == 4;
    if (v4 && (load16(packet.data() + 6) & 0x3fff) != 0)
        return false;
    const bool fits = (type == kGsoTcpV4 && v4) || (type == kGsoTcpV6 && !v4) || type == kGsoUdpL4;
    if (!fits)
        return false;
    const bool tcp = type != kGsoUdpL4;
    if (ip.protocol != (tcp ? kProtocolTcp : kProtocolUdp) || header.checksumStart != ip.ipHeaderLength)
        return false;
    const std::uint8_t* p = packet.data();
    std::size_t transportHeaderLength = 8;
    if (tcp) {
        if (packet.size() < ip.ipHeaderLength + 20)
            return false;
        transportHeaderLength = std::size_t(p[ip.ipHeaderLength + 12] >> 4) * 4;
        if (transportHeaderLength < 20)
            return false;
    }
    const std::size_t headers = ip.ipHeaderLength + transportHeaderLength;
    if (headers >= packet.size() || header.gsoSize == 0)
        return false;
    Plan plan;
    plan.packet = p;
    plan.size = packet.size();
    plan.ipHeaderLength = ip.ipHeaderLength;
    plan.headers = headers;
    plan.segmentSize = header.gsoSize;
    plan.count = (packet.size() - headers + plan.segmentSize - 1) / plan.segmentSize;
    plan.tcp = tcp;
    plan.v4 = v4;
    plan.firstId = v4 ? load16(p + 4) : 0;
    plan.firstSequence = tcp ? load32(p + ip.ipHeaderLength + 4) : 0;
    plan.flags = tcp ? p[ip.ipHeaderLength + 13] : 0;
    plan_ = plan;
    return true;
}

std::span<const std::uint8_t> FrameCut::payloadOf(std::size_t index) const
{
    const std::size_t payload = plan_.size - plan_.headers;
    const std::size_t at = index * plan_.segmentSize;
    return {plan_.packet + plan_.headers + at, std::min(plan_.segmentSize, payload - at)};
}

std::size_t FrameCut::cut(std::size_t index, std::uint8_t* into, std::size_t capacity) const
{
    const std::span<const std::uint8_t> payload = payloadOf(index);
    const std::size_t length = plan_.headers + payload.size();
    if (length > capacity)
        return length;
    std::memcpy(into, plan_.packet, plan_.headers);
    std::memcpy(into + plan_.headers, payload.data(), payload.size());
    finishCutSegment(plan_, index, into, payload.size());
    return length;
}

Coalescer::Coalescer()
{
    buffer_.resize(kMaxPacket);
}

bool Coalescer::appendable(std::span<const std::uint8_t> packet, std::size_t ipHeaderLength,
                           std::size_t tcpHeaderLength, std::size_t payloadLength) const
{
    if (closed_ || segments_ == 0 || ipHeaderLength != ipHeaderLength_ ||
        ipHeaderLength + tcpHeaderLength != headersLength_ || payloadLength > segmentSize_ ||
        length_ + payloadLength > kMaxPacket)
        return false;
    const std::uint8_t* a = buffer_.data();
    const std::uint8_t* b = packet.data();
    if ((a[0] >> 4) != (b[0] >> 4))
        return false;
    if ((b[0] >> 4) == 4) {
        // Type of service, DF, time to live and the addresses (no options: the header is 20 bytes).
        if (a[1] != b[1] || (a[6] & 0x40) != (b[6] & 0x40) || a[8] != b[8] || std::memcmp(a + 12, b + 12, 8) != 0)
            return false;
    } else if (std::memcmp(a, b, 4) != 0 || a[7] != b[7] || std::memcmp(a + 8, b + 8, 32) != 0) {
        return false;
    }
    const std::uint8_t* ta = a + ipHeaderLength;
    const std::uint8_t* tb = b + ipHeaderLength;
    return std::memcmp(ta, tb, 4) == 0 && load32(tb + 4) == nextSequence_ && std::memcmp(ta + 8, tb + 8, 4) == 0 &&
           std::memcmp(ta + 14, tb + 14, 2) == 0 && std::memcmp(ta + 20, tb + 20, tcpHeaderLength - 20) == 0;
}

void Coalescer::add(std::span<const std::uint8_t> packet, FrameWriter& writer)
{
    Parsed ip;
    bool candidate = parseIp(packet, ip) && ip.protocol == kProtocolTcp && packet.size() >= ip.ipHeaderLength + 20;
    const std::uint8_t* p = packet.data();
    if (candidate && (p[0] >> 4) == 4)
        candidate = ip.ipHeaderLength == 20 && (load16(p + 6) & 0x3fff) == 0 && internetChecksum({p, 20}) == 0;
    std::size_t tcpHeaderLength = 0;
    std::size_t payload = 0;
    if (candidate) {
        const std::uint8_t* tcp = p + ip.ipHeaderLength;
        tcpHeaderLength = std::size_t(tcp[12] >> 4) * 4;
        candidate = tcpHeaderLength >= 20 && ip.ipHeaderLength + tcpHeaderLength < packet.size() &&
                    (tcp[13] & ~kTcpPsh) == kTcpAck;
        if (candidate) {
            payload = packet.size() - ip.ipHeaderLength - tcpHeaderLength;
            const std::size_t l4Length = packet.size() - ip.ipHeaderLength;
            // Joined segments reach the kernel as already checked: a segment that fails is left to it.
            candidate = internetChecksum({tcp, l4Length}, pseudoHeaderSum(p, kProtocolTcp, l4Length)) == 0;
        }
    }
    if (!candidate) {
        flush(writer);
        writer.writeFrame({}, packet);
        return;
    }
    const std::uint8_t* tcp = p + ip.ipHeaderLength;
    const bool push = (tcp[13] & kTcpPsh) != 0;
    if (appendable(packet, ip.ipHeaderLength, tcpHeaderLength, payload)) {
        std::memcpy(buffer_.data() + length_, p + headersLength_, payload);
        length_ += payload;
        nextSequence_ += static_cast<std::uint32_t>(payload);
        segments_ += 1;
        if (push)
            buffer_[ipHeaderLength_ + 13] |= kTcpPsh;
        // A short segment or a push ends what the sender wrote; the next one starts anew.
        closed_ = push || payload < segmentSize_;
        return;
    }
    flush(writer);
    std::memcpy(buffer_.data(), p, packet.size());
    length_ = packet.size();
    ipHeaderLength_ = ip.ipHeaderLength;
    headersLength_ = ip.ipHeaderLength + tcpHeaderLength;
    segmentSize_ = static_cast<std::uint16_t>(payload);
    nextSequence_ = load32(tcp + 4) + static_cast<std::uint32_t>(payload);
    segments_ = 1;
    closed_ = push;
}

void Coalescer::flush(FrameWriter& writer)
{
    if (segments_ == 0)
        return;
    std::uint8_t* p = buffer_.data();
    VirtioHeader header;
    if (segments_ > 1) {
        setIpLength(p, ipHeaderLength_, length_);
        // The kernel completes the checksum over the joined segment from the pseudo-header's sum.
        const std::size_t l4Length = length_ - ipHeaderLength_;
        store16(p + ipHeaderLength_ + 16, pseudoHeaderSum(p, kProtocolTcp, l4Length));
        header.flags = kNeedsChecksum;
        header.gsoType = (p[0] >> 4) == 4 ? kGsoTcpV4 : kGsoTcpV6;
        header.headerLength = static_cast<std::uint16_t>(headersLength_);
        header.gsoSize = segmentSize_;
        header.checksumStart = static_cast<std::uint16_t>(ipHeaderLength_);
        header.checksumOffset = 16;
    }
    segments_ = 0;
    closed_ = false;
    writer.writeFrame(header, {p, length_});
}

} // namespace korvel::platform::tunoffload
