/*
 * Checks how large frames behind a virtio header are cut into packets and how packets are joined
 * into such frames. Helpers build packets with right lengths and checksums, gsoFrame turns one
 * into a frame, and splitFrame or FrameCut must give the expected pieces. The other way, Coalescer
 * passes frames to a FrameWriter, and cutting them again has to return the packets that went in.
 * Checksums are judged by plainSum, a separate simple sum. TunReadBatch is tested on top of the
 * cutting, and TunPacketFlow::writerOf on its own.
 */
#include "platform/tunnelhost/TunOffload.h"
#include "platform/tunnelhost/TunPacketFlow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

using namespace korvel;
using namespace korvel::platform::tunoffload;
using korvel::platform::PacketBatch;

namespace {

// Bits of the TCP flags byte, which is byte 13 of the TCP header.
constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80, kSyn = 0x02;

// Writes in network byte order and drops bits above the low sixteen. tcpPacket relies on that when
// it stores the lower half of a sequence number by passing the whole number.
void put16(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
std::uint32_t get16(const Bytes& b, std::size_t at)
{
    return (std::uint32_t(b[at]) << 8) | b[at + 1];
}
std::uint32_t get32(const Bytes& b, std::size_t at)
{
    return (get16(b, at) << 16) | get16(b, at + 2);
}

// A checksum written out word by word, apart from the code under test.
std::uint32_t plainSum(const Bytes& b, std::size_t from, std::size_t to, std::uint32_t sum = 0)
{
    // An odd last byte is the high half of a word whose low half is zero. Even 65535 bytes of 0xff
    // add up to less than 2^31, so 32 bits hold the sum until it is folded.
    for (std::size_t i = from; i < to; i += 2)
        sum += (std::uint32_t(b[i]) << 8) | (i + 1 < to ? b[i + 1] : 0);
    // Folding can carry again, so it is repeated: 0x1ffff becomes 0x10000 and then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}
// Sum over the pseudo-header: the addresses, at bytes 12 to 19 in IPv4 and 8 to 39 in IPv6, with
// protocol and transport length as the starting value. It is folded but not complemented, which is
// the form a partial checksum field holds.
std::uint32_t pseudo(const Bytes& p, std::uint8_t protocol, std::size_t length)
{
    if ((p[0] >> 4) == 4)
        return plainSum(p, 12, 20, protocol + static_cast<std::uint32_t>(length));
    return plainSum(p, 8, 40, protocol + static_cast<std::uint32_t>(length));
}
// IPv4 states its header length in four-byte words in the low half of the first byte, so 0x45
// gives 5 * 4 = 20. IPv6 is taken to have its fixed 40 bytes and no extension headers.
std::size_t ipLength(const Bytes& p)
{
    return (p[0] >> 4) == 4 ? std::size_t(p[0] & 15) * 4 : 40;
}
// Whether the IPv4 header's and the transport's checksums hold.
bool checksumsHold(const Bytes& p)
{
    const std::size_t ip = ipLength(p);
    // A range that includes its own right checksum sums to 0xffff, because the field holds the
    // complement of the rest.
    if ((p[0] >> 4) == 4 && plainSum(p, 0, ip) != 0xffff)
        return false;
    const std::uint8_t protocol = (p[0] >> 4) == 4 ? p[9] : p[6];
    return plainSum(p, ip, p.size(), pseudo(p, protocol, p.size() - ip)) == 0xffff;
}

// The tests fill this by position, so the order of the fields matters: {6, 3624, kAck, 1000, 12}
// is IPv6 with 3624 payload bytes, ACK, sequence 1000 and 12 bytes of options. A field put in the
// middle would shift the values of existing cases.
struct Segment {
    int version = 4;
    std::size_t payload = 1000;
    std::uint8_t flags = kAck;
    std::uint32_t sequence = 1000;
    std::size_t options = 0; // bytes of TCP options (a multiple of 4)
    // Value of each option byte. Two packets that differ here have options of the same length but
    // not the same content.
    std::uint8_t optionByte = 1;
    std::uint16_t sourcePort = 40000;
    std::uint16_t id = 7;
    std::uint8_t fill = 0; // added to every payload byte
};

// A TCP packet with valid lengths and checksums; payload byte i is (sequence + i + fill) mod 256.
Bytes tcpPacket(const Segment& s)
{
    const std::size_t ip = s.version == 4 ? 20 : 40;
    const std::size_t tcp = 20 + s.options;
    Bytes p(ip + tcp + s.payload, 0);
    if (s.version == 4) {
        p[0] = 0x45;
        put16(p, 2, static_cast<std::uint32_t>(p.size()));
        put16(p, 4, s.id);
        p[6] = 0x40; // DF
        p[8] = 64;
        p[9] = 6;
        const std::uint8_t addresses[] = {10, 9, 0, 1, 10, 9, 0, 2};
        std::memcpy(&p[12], addresses, 8);
        // Summed while the checksum field is still zero and after the other IPv4 fields are set; a
        // field written later would make the checksum wrong.
        put16(p, 10, ~plainSum(p, 0, 20) & 0xffff);
    } else {
        p[0] = 0x60;
        // The IPv6 length leaves out the 40 header bytes, whereas the IPv4 total length above
        // includes its header.
        put16(p, 4, static_cast<std::uint32_t>(tcp + s.payload));
        p[6] = 6;
        p[7] = 64;
        for (int i = 0; i < 16; ++i) {
            p[8 + i] = static_cast<std::uint8_t>(0x20 + i);
            p[24 + i] = static_cast<std::uint8_t>(0x40 + i);
        }
    }
    put16(p, ip, s.sourcePort);
    put16(p, ip + 2, 5201);
    put16(p, ip + 4, s.sequence >> 16);
    put16(p, ip + 6, s.sequence);
    put16(p, ip + 8, 0x1234);
    put16(p, ip + 10, 0x5678);
    // The header length goes into the high four bits in four-byte words: with 12 bytes of options
    // it is 32 / 4 = 8, stored as 0x80.
    p[ip + 12] = static_cast<std::uint8_t>((tcp / 4) << 4);
    p[ip + 13] = s.flags;
    put16(p, ip + 14, 502);
    for (std::size_t i = 0; i < s.options; ++i)
        p[ip + 20 + i] = s.optionByte;
    // Each byte follows from its sequence number, so a segment built on its own has the same bytes
    // as that stretch of a longer one, and misplaced payload shows up.
    for (std::size_t i = 0; i < s.payload; ++i)
        p[ip + tcp + i] = static_cast<std::uint8_t>(s.sequence + i + s.fill);
    // Comes last because it covers the TCP header, options and payload, and needs its own field to
    // be zero until now.
    put16(p, ip + 16, ~plainSum(p, ip, p.size(), pseudo(p, 6, p.size() - ip)) & 0xffff);
    return p;
}

Bytes udpPacket(std::size_t payload)
{
    Bytes p(20 + 8 + payload, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    p[8] = 64;
    p[9] = 17;
    const std::uint8_t addresses[] = {10, 9, 0, 1, 10, 9, 0, 2};
    std::memcpy(&p[12], addresses, 8);
    put16(p, 10, ~plainSum(p, 0, 20) & 0xffff);
    put16(p, 20, 5353);
    put16(p, 22, 53);
    // The UDP length counts the 8 header bytes as well as the payload.
    put16(p, 24, static_cast<std::uint32_t>(8 + payload));
    for (std::size_t i = 0; i < payload; ++i)
        p[28 + i] = static_cast<std::uint8_t>(i * 7);
    put16(p, 26, ~plainSum(p, 20, p.size(), pseudo(p, 17, p.size() - 20)) & 0xffff);
    return p;
}

// A frame as the kernel hands a large segment over: the whole payload behind one header, the transport
// checksum holding only the pseudo-header's sum.
Bytes gsoFrame(Bytes packet, std::uint8_t gsoType, std::uint16_t gsoSize)
{
    // The packet was passed by value, so the checksum patched below does not change the caller's
    // copy.
    const std::size_t ip = ipLength(packet);
    const std::uint8_t protocol = (packet[0] >> 4) == 4 ? packet[9] : packet[6];
    // The checksum is at byte 16 of a TCP header and byte 6 of a UDP header; whatever is not
    // protocol 6 is treated as UDP here.
    const std::size_t field = ip + (protocol == 6 ? 16 : 6);
    // The sum is made with the length of the whole large segment. Each piece is shorter, so the
    // cutting has to work out a sum for its own length.
    put16(packet, field, pseudo(packet, protocol, packet.size() - ip));
    VirtioHeader header;
    header.flags = kNeedsChecksum;
    header.gsoType = gsoType;
    header.gsoSize = gsoSize;
    header.checksumStart = static_cast<std::uint16_t>(ip);
    header.checksumOffset = protocol == 6 ? 16 : 6;
    Bytes frame(kVirtioHeaderSize);
    encodeHeader(header, frame.data());
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

Bytes plainFrame(const Bytes& packet)
{
    // Sized once, then filled: GCC 12 at -O3 misreads an insert behind the header as out of bounds.
    Bytes frame(kVirtioHeaderSize + packet.size(), 0);
    std::copy(packet.begin(), packet.end(), frame.begin() + kVirtioHeaderSize);
    return frame;
}

// Cut one by one into a buffer, each packet is the batch's; one longer than the buffer leaves it untouched.
void expectTheSameCutInPlace(const Bytes& frame, const std::vector<Bytes>& packets)
{
    FrameCut cut;
    // A failing ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(cut.plan(frame));
    ASSERT_EQ(cut.count(), packets.size());
    // Goes from last to first, so a cut cannot depend on an earlier one having moved some position
    // forward.
    for (std::size_t i = packets.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        // Three spare bytes filled with 0xee let the check of the last one notice writing past the
        // packet.
        Bytes buffer(packets[i].size() + 3, 0xee);
        ASSERT_EQ(cut.cut(i, buffer.data(), buffer.size()), packets[i].size());
        EXPECT_TRUE(std::equal(packets[i].begin(), packets[i].end(), buffer.begin()));
        EXPECT_EQ(buffer.back(), 0xee);
        Bytes small(packets[i].size() - 1, 0xee);
        // The needed length is returned even when nothing is written, so the caller tells the two
        // apart by comparing it with the size of its buffer.
        EXPECT_EQ(cut.cut(i, small.data(), small.size()), packets[i].size());
        EXPECT_EQ(std::count(small.begin(), small.end(), 0xee), static_cast<long>(small.size()));
    }
}

TEST(TunOffload, CutsLargeSegmentsIntoPacketsWithTheirOwnHeaders)
{
    struct Case {
        const char* name;
        Segment whole;
        std::uint8_t gsoType;
        std::uint16_t gsoSize;
        std::vector<std::size_t> sizes;
    };
    // The sizes follow from payload and segment size: 2500 at 1000 is 1000, 1000 and 500. In the
    // wrapping case the start is 1024 below 2^32, so after 1448 bytes the second segment begins at
    // sequence 424.
    const Case cases[] = {
        {"v4, a short last segment, PSH and FIN only on it",
         {4, 2500, kAck | kPsh | kFin},
         kGsoTcpV4,
         1000,
         {1000, 1000, 500}},
        {"v6 with timestamp options, an even cut", {6, 3624, kAck, 1000, 12}, kGsoTcpV6, 1208, {1208, 1208, 1208}},
        {"CWR stays on the first segment only", {4, 2000, kAck | kCwr}, kGsoTcpV4 | kGsoEcn, 1000, {1000, 1000}},
        {"sequence numbers wrap", {4, 3000, kAck, 0xfffffc00}, kGsoTcpV4, 1448, {1448, 1448, 104}},
        {"one segment is a packet of its own", {6, 700, kAck | kPsh}, kGsoTcpV6, 1220, {700}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes original = tcpPacket(c.whole);
        PacketBatch batch;
        ASSERT_TRUE(splitFrame(gsoFrame(original, c.gsoType, c.gsoSize), batch));
        const std::vector<Bytes>& out = batch.packets();
        ASSERT_EQ(out.size(), c.sizes.size());
        expectTheSameCutInPlace(gsoFrame(original, c.gsoType, c.gsoSize), out);
        // Bytes in front of the payload, the same for each piece, since options are repeated in
        // every one of them.
        const std::size_t headers = ipLength(original) + 20 + c.whole.options;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes& p = out[i];
            ASSERT_EQ(p.size(), headers + c.sizes[i]);
            EXPECT_TRUE(checksumsHold(p));
            const std::size_t ip = ipLength(p);
            if (c.whole.version == 4) {
                EXPECT_EQ(get16(p, 2), p.size());
                // Identification goes up by one per piece, so that each is a datagram of its own:
                // 7, 8, 9.
                EXPECT_EQ(get16(p, 4), c.whole.id + i);
            } else {
                EXPECT_EQ(get16(p, 4), p.size() - 40);
            }
            // The cast cuts the 64-bit sum to 32 bits, which gives the wrapped sequence number.
            EXPECT_EQ(get32(p, ip + 4), static_cast<std::uint32_t>(c.whole.sequence + offset));
            // PSH and FIN speak of the end of the data and stay on the last piece; CWR stays on
            // the first. A frame that gives a single piece keeps them all.
            std::uint8_t flags = c.whole.flags;
            if (i + 1 < out.size())
                flags &= static_cast<std::uint8_t>(~(kPsh | kFin));
            if (i > 0)
                flags &= static_cast<std::uint8_t>(~kCwr);
            EXPECT_EQ(p[ip + 13], flags);
            // Options and the payload carried over unchanged, in order.
            EXPECT_TRUE(std::equal(p.begin() + static_cast<long>(ip + 20), p.begin() + static_cast<long>(headers),
                                   original.begin() + static_cast<long>(ip + 20)));
            EXPECT_TRUE(std::equal(p.begin() + static_cast<long>(headers), p.end(),
                                   original.begin() + static_cast<long>(headers + offset)));
            offset += c.sizes[i];
        }
    }
}

TEST(TunOffload, CutsUdpSegmentsAndCompletesPartialChecksums)
{
    PacketBatch batch;
    // A reference to the batch's own list, so it shows the new packets after each clear and split
    // below.
    const std::vector<Bytes>& out = batch.packets();
    ASSERT_TRUE(splitFrame(gsoFrame(udpPacket(1200), kGsoUdpL4, 500), batch));
    ASSERT_EQ(out.size(), 3u);
    expectTheSameCutInPlace(gsoFrame(udpPacket(1200), kGsoUdpL4, 500), out);
    const std::size_t sizes[] = {500, 500, 200};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].size(), 28 + sizes[i]);
        EXPECT_EQ(get16(out[i], 24), 8 + sizes[i]);
        EXPECT_TRUE(checksumsHold(out[i])) << i;
    }

    // A packet the kernel left to be checksummed, without a cut: the checksum is completed, nothing else.
    for (const Bytes& packet : {udpPacket(300), tcpPacket({6, 900})}) {
        Bytes frame = gsoFrame(packet, kGsoNone, 0);
        batch.clear();
        ASSERT_TRUE(splitFrame(frame, batch));
        ASSERT_EQ(out.size(), 1u);
        // The packet was built with its full checksum and gsoFrame put the partial one in its
        // place, so equality means that completing it gave the full value back.
        EXPECT_EQ(out[0], packet);
    }

    // No offload asked for: the bytes pass as they are, whatever they are.
    const Bytes odd = {0x00, 0x01, 0x02};
    batch.clear();
    ASSERT_TRUE(splitFrame(plainFrame(odd), batch));
    EXPECT_EQ(out, std::vector<Bytes>{odd});
}

// A reader fills one batch read after read: each read holds only its own packets, in the buffers the last one
// left, and a packet the handler moved out stays the taker's.
TEST(TunOffload, ABatchReadAgainHoldsOnlyItsNewPacketsInTheBuffersItKept)
{
    const Bytes small = {0x45, 0x00, 0x01};
    const Bytes whole = tcpPacket({4, 3000});
    // Expected packets come from a fresh batch, where no buffer has been used before.
    const auto cutOf = [&](std::uint16_t size) {
        PacketBatch alone;
        EXPECT_TRUE(splitFrame(gsoFrame(whole, kGsoTcpV4, size), alone));
        return alone.packets();
    };
    PacketBatch batch;
    ASSERT_TRUE(splitFrame(gsoFrame(whole, kGsoTcpV4, 1000), batch));
    ASSERT_EQ(batch.size(), 3u);
    // Addresses of the three buffers the first read filled. Later reads must stay within these, so
    // clear() has to keep the buffers, where clearing a plain vector of Bytes would free them.
    std::vector<const std::uint8_t*> buffers;
    for (const Bytes& packet : batch.packets())
        buffers.push_back(packet.data());
    const auto reused = [&](const Bytes& packet) {
        return std::find(buffers.begin(), buffers.end(), packet.data()) != buffers.end();
    };

    // The lengths go down and up again: 3 bytes after 1040, then 1540 from the cut at 1500. Kept
    // buffers therefore need room beyond what the first read put in them, and old bytes must not
    // show behind a short packet.
    const struct {
        const char* what;
        Bytes frame;
        std::vector<Bytes> expected;
    } reads[] = {
        {"a short packet after long ones", plainFrame(small), {small}},
        {"a frame that does not parse", Bytes(4, 0), {}},
        {"a cut into fewer segments", gsoFrame(whole, kGsoTcpV4, 1500), cutOf(1500)},
        {"a cut into as many", gsoFrame(whole, kGsoTcpV4, 1000), cutOf(1000)},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.what);
        batch.clear();
        // An empty expectation stands for a refused frame, which has to leave the cleared batch
        // empty.
        EXPECT_EQ(splitFrame(read.frame, batch), !read.expected.empty());
        EXPECT_EQ(batch.packets(), read.expected);
        for (const Bytes& packet : batch.packets())
            EXPECT_TRUE(reused(packet)) << "a new buffer for a packet";
    }

    // Copied before the move, so there is something to compare with that does not share the buffer
    // in question.
    const Bytes taken = batch.packets()[0];
    // The move takes the buffer itself out of the batch. The next read has to provide another for
    // that place and still deliver three packets.
    Bytes moved = std::move(batch.packets()[0]);
    batch.clear();
    ASSERT_TRUE(splitFrame(gsoFrame(whole, kGsoTcpV4, 1000), batch));
    EXPECT_EQ(batch.packets(), cutOf(1000));
    EXPECT_EQ(moved, taken) << "the next read wrote into a packet the handler took";
}

// A read batch placed packet by packet into a taker's buffer holds what it holds cut: the whole packets first, then
// the segments in order, each with its family. One longer than the buffer is told by its length and not written.
TEST(TunReadBatch, PlacedPacketByPacketItHoldsWhatItHoldsCut)
{
    struct Case {
        const char* name;
        std::vector<Bytes> whole;
        Bytes frame; // left uncut; none when empty
    };
    const Case cases[] = {
        {"whole packets, then a v4 segment",
         {udpPacket(100), tcpPacket({4, 60})},
         gsoFrame(tcpPacket({4, 3500, kAck | kPsh}), kGsoTcpV4, 1000)},
        {"a v6 segment alone", {}, gsoFrame(tcpPacket({6, 2400}), kGsoTcpV6, 1208)},
        {"whole packets only", {udpPacket(40), tcpPacket({6, 10})}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are filled alike. One is read through place() first, the other turned into packets
        // at once, which gives the expected values.
        platform::TunReadBatch placed, cut;
        for (platform::TunReadBatch* batch : {&placed, &cut}) {
            for (const Bytes& packet : c.whole) {
                batch->whole.next() = packet;
                // Families are entered for the whole packets alone; protocols() must still return
                // one for each segment of the uncut frame.
                batch->families.push_back(platform::protocolFamilyOfPacket(packet));
            }
            // Without a frame, plan is not called and nothing is pending.
            batch->uncutPending = !c.frame.empty() && batch->uncut.plan(c.frame);
            ASSERT_EQ(batch->uncutPending, !c.frame.empty());
        }
        const std::vector<Bytes> packets = cut.packets();
        const std::vector<std::int32_t> families = cut.protocols();
        // Segments count before they are cut: two whole packets and 3500 bytes at 1000 make 2 + 4
        // = 6.
        ASSERT_EQ(placed.size(), packets.size());
        ASSERT_EQ(families.size(), packets.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            SCOPED_TRACE(i);
            // Large enough for each packet here, the longest being 40 + 20 + 1208 = 1268 bytes.
            Bytes buffer(2048, 0xee);
            std::int32_t family = 0;
            ASSERT_EQ(placed.place(i, buffer.data(), buffer.size(), family), packets[i].size());
            EXPECT_TRUE(std::equal(packets[i].begin(), packets[i].end(), buffer.begin()));
            EXPECT_EQ(family, families[i]);
            EXPECT_EQ(family, platform::protocolFamilyOfPacket(packets[i]));
            Bytes small(packets[i].size() - 1, 0xee);
            EXPECT_EQ(placed.place(i, small.data(), small.size(), family), packets[i].size());
            EXPECT_EQ(std::count(small.begin(), small.end(), 0xee), static_cast<long>(small.size()));
        }
        // Taken as packets after all, the placed batch is the same.
        EXPECT_EQ(placed.packets(), packets);
        // Placing must not use the batch up, so packets and families can still be taken afterwards
        // in full.
        EXPECT_EQ(placed.protocols(), families);
    }
}

TEST(TunOffload, RefusesFramesWhoseHeaderAndPacketDisagree)
{
    const Bytes v4 = tcpPacket({4, 3000});
    const Bytes good = gsoFrame(v4, kGsoTcpV4, 1000);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
    };
    // Decodes the virtio header, lets the case change a field and encodes it again, so the other
    // fields and the packet stay as they were.
    const auto header = [](Bytes& f, auto change) {
        VirtioHeader h = decodeHeader(f.data());
        change(h);
        encodeHeader(h, f.data());
    };
    // Offsets count from the end of the virtio header. Byte 32 of the packet is byte 12 of its TCP
    // header, where 0x40 claims 4 words, one less than the smallest header. Byte 6 of the IPv4
    // header holds the fragment bits, and 0x20 says more fragments follow.
    const Case cases[] = {
        {"cut short", [](Bytes& f) { f.resize(f.size() - 1); }},
        {"longer than the IPv4 length", [](Bytes& f) { f.push_back(0); }},
        {"only a header", [](Bytes& f) { f.resize(kVirtioHeaderSize); }},
        {"shorter than a header", [](Bytes& f) { f.resize(4); }},
        {"segment size zero", [&](Bytes& f) { header(f, [](VirtioHeader& h) { h.gsoSize = 0; }); }},
        {"IPv6 offload for an IPv4 packet",
         [&](Bytes& f) { header(f, [](VirtioHeader& h) { h.gsoType = kGsoTcpV6; }); }},
        {"UDP offload for a TCP packet", [&](Bytes& f) { header(f, [](VirtioHeader& h) { h.gsoType = kGsoUdpL4; }); }},
        {"an offload type it does not know", [&](Bytes& f) { header(f, [](VirtioHeader& h) { h.gsoType = 3; }); }},
        {"checksum start off the transport header",
         [&](Bytes& f) { header(f, [](VirtioHeader& h) { h.checksumStart = 24; }); }},
        {"TCP data offset below five words", [](Bytes& f) { f[kVirtioHeaderSize + 32] = 0x40; }},
        {"TCP header past the end",
         [](Bytes& f) {
             // A short packet is needed here: 0xf0 claims 15 * 4 = 60 header bytes, more than the
             // 20 + 10 bytes of this TCP segment, but they would fit within 3000 bytes of payload.
             f = gsoFrame(tcpPacket({4, 10}), kGsoTcpV4, 1000);
             f[kVirtioHeaderSize + 32] = 0xf0;
         }},
        {"an IPv4 fragment", [](Bytes& f) { f[kVirtioHeaderSize + 6] |= 0x20; }},
        {"partial checksum past the end",
         [&](Bytes& f) {
             // Without segmentation the checksum position is what remains to be checked. 20 +
             // 0xfff0 is 65540, far past the packet, but in 16 bits it would wrap to 4 and seem to
             // lie inside.
             header(f, [](VirtioHeader& h) {
                 h.gsoType = kGsoNone;
                 h.checksumOffset = 0xfff0;
             });
         }},
    };
    PacketBatch out;
    // The unspoiled frame has to pass, or the refusals below would prove nothing.
    ASSERT_TRUE(splitFrame(good, out));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = good;
        c.spoil(frame);
        PacketBatch refused;
        // An entry from before shows that a refused frame leaves earlier packets in place too.
        refused.next().push_back(1);
        EXPECT_FALSE(splitFrame(frame, refused));
        EXPECT_EQ(refused.packets(), std::vector<Bytes>{Bytes{1}}) << "nothing appended";
        FrameCut cut;
        EXPECT_FALSE(cut.plan(frame));
        // After a refusal a loop over count() does nothing.
        EXPECT_EQ(cut.count(), 0u);
    }
}

// Stands in for the device and copies each frame, since a span does not own its bytes and they are
// needed after the call.
class Recorder : public FrameWriter {
public:
    struct Frame {
        VirtioHeader header;
        Bytes packet;
    };
    void writeFrame(const VirtioHeader& header, std::span<const std::uint8_t> packet) override
    {
        frames.push_back({header, Bytes(packet.begin(), packet.end())});
    }
    std::vector<Frame> frames;
};

// Consecutive segments of one flow of 1000-byte payloads, from sequence 1000 on.
std::vector<Bytes> flow(int version, std::vector<std::size_t> payloads, std::vector<std::uint8_t> flags = {})
{
    std::vector<Bytes> packets;
    std::uint32_t sequence = 1000;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        // Packets beyond the end of the flags list get a plain ACK.
        Segment s{version, payloads[i], i < flags.size() ? flags[i] : kAck, sequence};
        // Identification counts up as it does when a frame is cut, so packets cut out of a joined
        // frame can equal these byte for byte.
        s.id = static_cast<std::uint16_t>(7 + i);
        packets.push_back(tcpPacket(s));
        sequence += static_cast<std::uint32_t>(payloads[i]);
    }
    return packets;
}

TEST(TunOffload, JoinsSegmentsOfOneFlowAsTheKernelWouldTakeThem)
{
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        // Segments in each written frame; 1 is a packet written alone and unchanged.
        std::vector<int> frames;
    };
    auto withBadChecksum = flow(4, {1000, 1000, 1000});
    // Byte 60 lies 20 bytes into the payload, so the TCP checksum breaks and the IPv4 one still
    // holds.
    withBadChecksum[1][60] ^= 1;
    auto withBadHeader = flow(4, {1000, 1000});
    withBadHeader[1][8] = 3; // the time to live changes, the header checksum does not
    auto gap = flow(4, {1000, 1000, 1000});
    // Leaves sequences 1000 and 3000, with the 1000 bytes between them gone.
    gap.erase(gap.begin() + 1);
    auto interleaved = flow(4, {1000, 1000});
    // Same addresses and sequence number but another source port, which alone makes it a different
    // flow.
    interleaved.insert(interleaved.begin() + 1, tcpPacket({4, 1000, kAck, 1000, 0, 1, 40001}));
    // Timestamps alike join; a new one starts a frame, as does a header of another length.
    const std::vector<Bytes> otherOptions = {
        tcpPacket({4, 1000, kAck, 1000, 12, 1, 40000, 7}), tcpPacket({4, 1000, kAck, 2000, 12, 1, 40000, 8}),
        tcpPacket({4, 1000, kAck, 3000, 12, 2, 40000, 9}), tcpPacket({4, 1000, kAck, 4000, 0, 1, 40000, 10})};
    auto udpBetween = flow(4, {1000, 1000});
    // The expected result keeps all three apart: joining the two TCP segments would move one of
    // them past the UDP packet.
    udpBetween.insert(udpBetween.begin() + 1, udpPacket(100));
    // The first segment sets the size for its frame. Later ones of that size join, a shorter one
    // joins and ends the frame, a longer one begins another. The length limit is that of an IPv4
    // packet: 65 * 1000 + 40 = 65040 fits in 65535 and 66040 does not, so 70 segments give 65 and
    // 5.
    const Case cases[] = {
        {"one flow, the last short", flow(4, {1000, 1000, 500}), {3}},
        {"IPv6", flow(6, {1220, 1220, 1220, 1220}), {4}},
        {"PSH in the middle ends the frame", flow(4, {1000, 1000, 1000}, {kAck, kAck | kPsh, kAck}), {2, 1}},
        {"FIN in the middle goes alone", flow(4, {1000, 1000, 1000}, {kAck, kAck | kFin, kAck}), {1, 1, 1}},
        {"SYN is not joined", flow(4, {1000, 1000}, {kSyn | kAck, kAck}), {1, 1}},
        {"a short segment ends the frame", flow(4, {1000, 500, 1000}), {2, 1}},
        {"a longer segment starts anew", flow(4, {500, 1000}), {1, 1}},
        {"a gap in the sequence", gap, {1, 1}},
        {"another flow in between", interleaved, {1, 1, 1}},
        {"options that differ", otherOptions, {2, 1, 1}},
        {"a bad TCP checksum is left to the kernel", withBadChecksum, {1, 1, 1}},
        {"a bad IPv4 header checksum is left to the kernel", withBadHeader, {1, 1}},
        {"UDP passes between", udpBetween, {1, 1, 1}},
        {"no more than an IP packet holds", flow(4, std::vector<std::size_t>(70, 1000)), {65, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Coalescer coalescer;
        Recorder recorder;
        for (const auto& packet : c.packets)
            coalescer.add(packet, recorder);
        // The last segments may still be held back for a successor; without the flush they would
        // not reach the recorder.
        coalescer.flush(recorder);
        ASSERT_EQ(recorder.frames.size(), c.frames.size());
        // Index of the first input packet the current frame should hold. Moving it on frame by
        // frame checks the order too.
        std::size_t next = 0;
        for (std::size_t f = 0; f < c.frames.size(); ++f) {
            SCOPED_TRACE(f);
            const auto& frame = recorder.frames[f];
            const int joined = c.frames[f];
            if (joined == 1) {
                EXPECT_EQ(frame.header.gsoType, kGsoNone);
                EXPECT_EQ(frame.header.flags, 0);
                EXPECT_EQ(frame.packet, c.packets[next]) << "written as it came";
                next += 1;
                continue;
            }
            // Cut again as the kernel would: the very segments that went in come out.
            Bytes written(kVirtioHeaderSize);
            encodeHeader(frame.header, written.data());
            written.insert(written.end(), frame.packet.begin(), frame.packet.end());
            PacketBatch cutBatch;
            ASSERT_TRUE(splitFrame(written, cutBatch));
            const std::vector<Bytes>& cut = cutBatch.packets();
            ASSERT_EQ(cut.size(), static_cast<std::size_t>(joined));
            for (int i = 0; i < joined; ++i)
                EXPECT_EQ(cut[i], c.packets[next + i]) << "segment " << i;
            next += static_cast<std::size_t>(joined);
        }
        // Every input packet is accounted for, none dropped or written twice.
        EXPECT_EQ(next, c.packets.size());
    }
}

TEST(TunOffload, JoinedSegmentCarriesTheLengthsAndPartialChecksumTheKernelExpects)
{
    const auto packets = flow(4, {1000, 1000, 400}, {kAck, kAck, kAck | kPsh});
    Coalescer coalescer;
    Recorder recorder;
    for (const auto& packet : packets)
        coalescer.add(packet, recorder);
    coalescer.flush(recorder);
    ASSERT_EQ(recorder.frames.size(), 1u);
    const auto& [header, joined] = recorder.frames[0];
    EXPECT_EQ(header.gsoType, kGsoTcpV4);
    EXPECT_EQ(header.flags, kNeedsChecksum);
    EXPECT_EQ(header.gsoSize, 1000);
    // 20 bytes of IPv4 header and 20 of TCP, as there are no options.
    EXPECT_EQ(header.headerLength, 40);
    EXPECT_EQ(header.checksumStart, 20);
    EXPECT_EQ(header.checksumOffset, 16);
    ASSERT_EQ(joined.size(), 40u + 2400u);
    EXPECT_EQ(get16(joined, 2), joined.size());
    EXPECT_EQ(plainSum(joined, 0, 20), 0xffffu) << "IPv4 header checksum";
    // Byte 33 is the flags byte, 20 + 13. The PSH of the last segment has to appear on the joined
    // one, or it would be lost when that is cut again.
    EXPECT_EQ(joined[33], kAck | kPsh);
    // Byte 36 is the TCP checksum, 20 + 16. It holds the pseudo-header sum for the joined length
    // of 2420, not for one segment.
    EXPECT_EQ(get16(joined, 36), pseudo(joined, 6, joined.size() - 20));
    // The kernel's sum from the checksum start over the rest, stored complemented, makes a valid segment.
    Bytes completed = joined;
    // The field still holds the partial sum while this is computed, and that is how the
    // pseudo-header gets into the result.
    put16(completed, 36, ~plainSum(completed, 20, completed.size()) & 0xffff);
    EXPECT_TRUE(checksumsHold(completed));
}

TEST(TunOffload, InternetChecksumOfOddLengthsAndASeed)
{
    const Bytes data = {0x45, 0x00, 0x00, 0x1c, 0xab, 0xcd, 0x12};
    // Starts at no bytes, where the sum is 0 and the checksum 0xffff, and takes in odd lengths,
    // whose last byte is padded.
    for (std::size_t size = 0; size <= data.size(); ++size) {
        const Bytes part(data.begin(), data.begin() + static_cast<long>(size));
        EXPECT_EQ(internetChecksum(part), ~plainSum(part, 0, size) & 0xffff) << size;
        EXPECT_EQ(internetChecksum(part, 0x1234), ~plainSum(part, 0, size, 0x1234) & 0xffff) << size;
    }
    // Lengths around the sixteen-byte steps and eight-byte words the bulk is summed in, at every alignment, of
    // bytes that carry often (all 0xff, mostly high) and of varied ones.
    for (const int fill : {0, 1, 2}) {
        // Just enough for the largest offset and size together: 7 + 1593 = 1600.
        Bytes bytes(1600);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = fill == 0   ? 0xff
                       : fill == 1 ? static_cast<std::uint8_t>(0xf0 | (i % 16))
                                   : static_cast<std::uint8_t>(i * 131 + 7);
        for (const std::size_t offset : {0, 1, 2, 3, 5, 7})
            for (const std::size_t size :
                 {8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 40, 47, 48, 49, 63, 64, 65, 1279, 1280, 1500, 1593}) {
                const Bytes part(bytes.begin() + static_cast<long>(offset),
                                 bytes.begin() + static_cast<long>(offset + size));
                EXPECT_EQ(internetChecksum(part), ~plainSum(part, 0, size) & 0xffff)
                    << "fill " << fill << ", offset " << offset << ", " << size << " bytes";
                // A seed close to the top of 16 bits makes a carry likely as soon as data is
                // added.
                EXPECT_EQ(internetChecksum(part, 0xfffe), ~plainSum(part, 0, size, 0xfffe) & 0xffff)
                    << "fill " << fill << ", offset " << offset << ", " << size << " bytes";
            }
    }
    // The largest segment of all 0xff: the most carries the wide sums hold.
    const Bytes largest(65535, 0xff);
    EXPECT_EQ(internetChecksum(largest), ~plainSum(largest, 0, largest.size()) & 0xffff);
    EXPECT_EQ(internetChecksum(largest, 0xffff), ~plainSum(largest, 0, largest.size(), 0xffff) & 0xffff);
}

} // namespace

namespace {

// Packets of one flow reach the device through one writer, so they stay in order; flows spread over the writers.
TEST(TunPacketFlowWriters, KeepEachFlowOnOneWriterAndSpreadFlowsOverAll)
{
    using korvel::platform::TunPacketFlow;
    // The number of writers is passed in with each call, and the result must be an index below it.
    constexpr std::size_t writers = 4;
    for (const int version : {4, 6}) {
        SCOPED_TRACE(version);
        // The same flow with other sequence numbers, lengths, flags and identification.
        const std::size_t first = TunPacketFlow::writerOf(tcpPacket({.version = version}), writers);
        for (std::uint32_t i = 1; i < 32; ++i) {
            const Bytes packet = tcpPacket({.version = version,
                                            .payload = 100 + i * 37,
                                            .flags = static_cast<std::uint8_t>(i % 2 ? kAck : kAck | kPsh),
                                            .sequence = 1000 + i * 1460,
                                            .id = static_cast<std::uint16_t>(i)});
            // Addresses, protocol and ports are what these packets share, so the choice may rest
            // on those and not on anything that changes from packet to packet.
            EXPECT_EQ(TunPacketFlow::writerOf(packet, writers), first) << i;
        }
        std::vector<bool> used(writers);
        // 64 flows that differ in the source port alone. Each of the four writers has to get at
        // least one of them.
        for (std::uint16_t port = 40000; port < 40064; ++port) {
            const std::size_t writer =
                TunPacketFlow::writerOf(tcpPacket({.version = version, .sourcePort = port}), writers);
            // ASSERT, because the value is used as an index on the next line.
            ASSERT_LT(writer, writers);
            used[writer] = true;
        }
        EXPECT_EQ(std::count(used.begin(), used.end(), true), static_cast<long>(writers));
    }
    // One writer takes everything; what is too short to parse still gets a writer.
    EXPECT_EQ(TunPacketFlow::writerOf(tcpPacket({}), 1), 0u);
    // Three bytes and one byte: the version can be read but not the addresses or ports, so the
    // choice must be made without reading past the end.
    EXPECT_LT(TunPacketFlow::writerOf(Bytes{0x45, 0, 0}, writers), writers);
    EXPECT_LT(TunPacketFlow::writerOf(Bytes{0x60}, writers), writers);
}

// The fragments of one datagram carry the ports in the first one only: all go to that fragment's writer.
TEST(TunPacketFlowWriters, KeepTheFragmentsOfADatagramTogether)
{
    using korvel::platform::TunPacketFlow;
    constexpr std::size_t writers = 4;
    Bytes firstFragment = udpPacket(64);
    firstFragment[6] = 0x20; // more fragments, offset 0
    // This fragment does have ports, but they must not count: later fragments cannot show them, so
    // the choice has to rest on what all fragments carry.
    const std::size_t writer = TunPacketFlow::writerOf(firstFragment, writers);
    // Sixteen payloads put different bytes where ports would be. A choice that read them as ports
    // would be likely to send some fragments to another writer.
    for (std::uint8_t b = 0; b < 16; ++b) {
        Bytes later = udpPacket(64);
        later[6] = 0x00;
        later[7] = 0x09; // offset 72 bytes, the last fragment
        // Where the first fragment has its ports, a later one has payload.
        for (std::size_t i = 20; i < 24; ++i)
            later[i] = static_cast<std::uint8_t>(b * 17 + i);
        EXPECT_EQ(TunPacketFlow::writerOf(later, writers), writer) << int(b);
    }
}

} // namespace
