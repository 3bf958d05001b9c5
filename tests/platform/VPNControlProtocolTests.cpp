/*
 * Checks how length-prefixed JSON frames are cut out of a byte stream and how an unfinished frame
 * is timed. The helpers build raw bytes, the tests feed them to a FrameReader in chosen chunks,
 * and next() is drained until it returns nothing. A FrameDeadline then looks at the reader and
 * answers start, keep or stop, so it is asked after the drain.
 */
#include "platform/vpn/VPNControlProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::platform;
using Action = vpncontrol::FrameDeadline::Action;

namespace {

// Writes the size as four bytes, highest first: 65 becomes 00 00 00 41 in hex. The casts keep just
// the low eight bits of each shifted value.
std::string header(std::uint32_t size)
{
    return {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
            static_cast<char>(size)};
}

std::string framed(const std::string& body)
{
    return header(static_cast<std::uint32_t>(body.size())) + body;
}

bool append(vpncontrol::FrameReader& reader, const std::string& bytes)
{
    return reader.append(bytes.data(), bytes.size());
}

TEST(FrameReaderTest, ABadHeaderEndsTheStreamAsSoonAsItArrives)
{
    const std::string request = framed(R"({"type":"load","id":1})");
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
    };
    const Case cases[] = {
        {"empty frame", {header(0)}},
        {"over the limit", {header(65)}},
        {"largest header", {header(0xffffffff)}},
        {"behind a complete frame", {request + header(0)}},
        {"behind a complete frame, byte by byte", {request + header(0).substr(0, 2), header(0).substr(2)}},
        {"behind two complete frames", {request + request + header(1000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A header announcing 65 is one past this limit, while the 22-byte request fits.
        vpncontrol::FrameReader reader(64);
        bool sound = true;
        for (const auto& chunk : c.chunks)
            sound = append(reader, chunk);
        // The answer to the last chunk is the one checked. A frame completed ahead of the bad
        // header is dropped with it, so hasFrame() is false and the buffer empty.
        EXPECT_FALSE(sound);
        EXPECT_FALSE(reader.hasFrame());
        EXPECT_EQ(reader.bufferedBytes(), 0u);
        EXPECT_FALSE(append(reader, request)) << "a broken stream takes nothing more";
    }
}

TEST(FrameReaderTest, FramesComeOutWholeInOrderHoweverTheBytesArrive)
{
    const std::string stream = framed(R"({"n":1})") + framed(R"({"n":2,"text":"zwei"})") + framed(R"({"n":3})");
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE("chunks of " + std::to_string(step));
        vpncontrol::FrameReader reader(64);
        std::vector<std::int64_t> seen;
        for (std::size_t at = 0; at < stream.size(); at += step) {
            ASSERT_TRUE(append(reader, stream.substr(at, step)));
            while (auto body = reader.next())
                seen.push_back((*body)["n"].get<std::int64_t>());
        }
        EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
        EXPECT_FALSE(reader.partial());
        EXPECT_EQ(reader.bufferedBytes(), 0u);
    }

    vpncontrol::FrameReader reader(64);
    ASSERT_TRUE(append(reader, framed("[1]") + framed("{}")));
    // An array is valid JSON but no message, so next() throws. The frame must already be taken out
    // by then, or the following call would meet it again.
    EXPECT_THROW(reader.next(), DecodingError);
    EXPECT_TRUE(reader.next().has_value()) << "the frame after a bad body is still whole";
}

// Each unfinished frame is timed from its own first byte: a busy peer whose frames keep completing is never
// held to the first one's deadline.
TEST(FrameReaderTest, TheDeadlineRestartsForEveryNewUnfinishedFrame)
{
    const std::string one = framed(R"({"n":1})");
    const std::string two = framed(R"({"n":2})");
    vpncontrol::FrameReader reader(64);
    vpncontrol::FrameDeadline deadline;
    const auto step = [&](const std::string& bytes) {
        EXPECT_TRUE(append(reader, bytes));
        while (reader.next()) {
        }
        return deadline.after(reader);
    };
    // Each frame is 11 bytes, 4 of header and 7 of body, so these first 5 bytes end one byte into
    // the body.
    EXPECT_EQ(step(one.substr(0, 5)), Action::start);
    EXPECT_EQ(step(one.substr(5, 2)), Action::keep);
    // The first frame completes and the second begins in the same read.
    EXPECT_EQ(step(one.substr(7) + two.substr(0, 2)), Action::start);
    EXPECT_EQ(step(two.substr(2, 3)), Action::keep);
    EXPECT_EQ(step(two.substr(5)), Action::stop);
    EXPECT_EQ(step(one.substr(0, 1)), Action::start);
}

} // namespace
