// The control socket's frame reader over any byte stream, cut into reads of a size the input picks: frames come
// out whole or the stream is refused at its bad header, and the reader never holds more than the frame it waits for.
#include "fuzz/FuzzSupport.h"

#include "platform/vpn/VPNControlProtocol.h"

#include <algorithm>

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    constexpr std::size_t maximum = 4096;
    const std::size_t step = data[0] % 97 + 1;
    platform::vpncontrol::FrameReader reader(maximum);
    platform::vpncontrol::FrameDeadline deadline;
    std::uint64_t started = 0;
    for (std::size_t at = 1; at < size; at += step) {
        const std::size_t length = std::min(step, size - at);
        if (!reader.append(reinterpret_cast<const char*>(data + at), length)) {
            if (reader.bufferedBytes() != 0 || reader.hasFrame())
                fuzz::finding("a broken stream keeps bytes");
            if (reader.append(reinterpret_cast<const char*>(data), 1))
                fuzz::finding("a broken stream takes more");
            return 0;
        }
        for (;;) {
            try {
                const auto body = reader.next();
                if (!body)
                    break;
                if (!body->is_object())
                    fuzz::finding("a frame that is not an object came out");
            } catch (const KorvelError&) {
            }
        }
        if (reader.hasFrame())
            fuzz::finding("a complete frame was left behind");
        if (reader.bufferedBytes() >= 4 + maximum)
            fuzz::finding("the reader holds more than one frame");
        if (reader.framesStarted() < started)
            fuzz::finding("the count of frames went back");
        started = reader.framesStarted();
        const auto action = deadline.after(reader);
        if ((action == platform::vpncontrol::FrameDeadline::Action::stop) == reader.partial())
            fuzz::finding("the frame deadline disagrees with the reader");
    }
    return 0;
}
