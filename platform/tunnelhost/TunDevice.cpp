#include "platform/tunnelhost/TunDevice.h"

#include "platform/network/LinuxRouting.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace korvel::platform {
namespace {

constexpr std::size_t kMaxPacketSize = 65535;
// An IPv6 segment may carry 64 KiB of payload behind its 40-byte header.
constexpr std::size_t kReadBufferSize = tunoffload::kVirtioHeaderSize + kMaxPacketSize + 40;
// What each read puts straight into a batch buffer: a packet of a usual MTU.
constexpr std::size_t kSlotSize = PacketBatch::kInitialCapacity;

// Older kernel headers lack the UDP segmentation flags.
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

} // namespace

std::size_t TunDevice::queuesFor(unsigned processors)
{
    return processors <= 3 ? 1 : std::min<std::size_t>(4, processors / 2);
}

TunDevice::TunDevice(const std::string& name, Offloads offloads, std::size_t queues) : name_(name)
{
    if (!isValidInterfaceName(name))
        throw std::invalid_argument("invalid interface name");
    queues = std::clamp<std::size_t>(queues, 1, kMaxQueues);
    // Without the offloads the device is what it always was; a kernel that refuses them gets that one.
    if (offloads == Offloads::none || !open(true, queues))
        open(false, queues);
    index_ = static_cast<int>(::if_nametoindex(name.c_str()));
    if (index_ <= 0) {
        const int code = errno;
        close();
        throw std::system_error(code, std::generic_category(), "tun interface index");
    }
}

int TunDevice::attach(bool withOffloads, bool multiQueue, bool first)
{
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open /dev/net/tun");
    ifreq request{};
    std::memcpy(request.ifr_name, name_.data(), name_.size());
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (withOffloads ? IFF_VNET_HDR : 0) |
                                           (multiQueue ? IFF_MULTI_QUEUE : 0));
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        const int code = errno;
        ::close(fd);
        if (withOffloads || multiQueue || !first)
            return -1;
        throw std::system_error(code, std::generic_category(), "create tun interface");
    }
    // The kernel may hand back another name only for a template; refuse anything but the name asked for.
    if (std::strncmp(request.ifr_name, name_.c_str(), IFNAMSIZ) != 0) {
        ::close(fd);
        close();
        throw std::system_error(EINVAL, std::generic_category(), "tun interface name");
    }
    return fd;
}

bool TunDevice::open(bool withOffloads, std::size_t queues)
{
    // A kernel without multi-queue devices gets the single queue it always had.
    bool multiQueue = queues > 1;
    int fd = attach(withOffloads, multiQueue, true);
    if (fd < 0 && multiQueue) {
        multiQueue = false;
        fd = attach(withOffloads, false, true);
    }
    if (fd < 0)
        return false;
    queues_.push_back({fd, {}});
    if (withOffloads) {
        // The header size and the offloads belong to the interface, set once through its first queue.
        int headerSize = static_cast<int>(tunoffload::kVirtioHeaderSize);
        if (::ioctl(fd, TUNSETVNETHDRSZ, &headerSize) == 0) {
            const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
            for (const unsigned flags : {base | kTunUso4 | kTunUso6, base}) {
                if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(flags)) == 0) {
                    offloaded_ = true;
                    offloadFlags_ = flags;
                    break;
                }
            }
        }
        if (!offloaded_) {
            // Closing the descriptor removes the interface, so the plain device can take the same name.
            close();
            return false;
        }
    }
    // Further queues join the interface the first one made; one the kernel refuses leaves the ones it took.
    while (multiQueue && queues_.size() < queues) {
        const int more = attach(withOffloads, true, false);
        if (more < 0)
            break;
        queues_.push_back({more, {}});
    }
    return true;
}

TunDevice::~TunDevice()
{
    close();
}

void TunDevice::close()
{
    for (auto& queue : queues_) {
        if (queue.fd >= 0)
            ::close(queue.fd);
        queue.fd = -1;
    }
}

void TunDevice::readAvailable(PacketBatch& batch, std::size_t maxPackets, std::size_t queue,
                              tunoffload::FrameCut* uncut)
{
    batch.clear();
    if (uncut)
        uncut->plan({});
    if (queue >= queues_.size() || queues_[queue].fd < 0)
        return;
    const int fd = queues_[queue].fd;
    // The device's buffer holds the header and whatever of the packet is beyond a batch buffer, with room
    // between the two to bring a frame that must be cut back together.
    Bytes& buffer = queues_[queue].readBuffer;
    if (buffer.empty())
        buffer.resize(kReadBufferSize + kSlotSize);
    const std::size_t headerSize = offloaded_ ? tunoffload::kVirtioHeaderSize : 0;
    std::uint8_t* const frame = buffer.data();
    std::uint8_t* const beyond = frame + headerSize + kSlotSize;
    while (batch.size() < maxPackets) {
        // The packet lands in the batch's own buffer; only a longer one spills into the device's.
        Bytes& slot = batch.nextSized(kSlotSize);
        iovec parts[3];
        int count = 0;
        if (offloaded_)
            parts[count++] = {frame, headerSize};
        parts[count++] = {slot.data(), kSlotSize};
        parts[count++] = {beyond, static_cast<std::size_t>(frame + buffer.size() - beyond)};
        const auto received = ::readv(fd, parts, count);
        if (received <= 0) {
            batch.truncate(batch.size() - 1);
            if (received < 0 && errno == EINTR)
                continue;
            break;
        }
        const auto size = static_cast<std::size_t>(received);
        if (!offloaded_) {
            if (size <= kSlotSize)
                slot.resize(size);
            else
                slot.insert(slot.end(), beyond, beyond + (size - kSlotSize));
            continue;
        }
        const std::size_t length = size > headerSize ? size - headerSize : 0;
        const tunoffload::VirtioHeader header = tunoffload::decodeHeader(frame);
        if (length > 0 && length <= kSlotSize && header.gsoType == tunoffload::kGsoNone) {
            slot.resize(length);
            if (!tunoffload::completeChecksum(header, slot)) {
                batch.truncate(batch.size() - 1);
                refusedFrames_.fetch_add(1, std::memory_order_relaxed);
            }
            continue;
        }
        // A segment to cut: its start joins the rest behind the header, and the cut fills the batch.
        std::memcpy(frame + headerSize, slot.data(), std::min(length, kSlotSize));
        batch.truncate(batch.size() - 1);
        if (uncut && header.gsoType != tunoffload::kGsoNone) {
            // Left whole in this buffer, which the next read overwrites: the batch ends with it.
            if (!uncut->plan({frame, size})) {
                refusedFrames_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (uncut->count() > 1)
                cutFrames_.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        const std::size_t before = batch.size();
        if (!tunoffload::splitFrame({frame, size}, batch))
            refusedFrames_.fetch_add(1, std::memory_order_relaxed);
        else if (batch.size() > before + 1)
            cutFrames_.fetch_add(1, std::memory_order_relaxed);
    }
}

bool TunDevice::write(std::span<const std::uint8_t> packet, std::size_t queue)
{
    return writeFrame({}, packet, queue);
}

bool TunDevice::writeFrame(const tunoffload::VirtioHeader& header, std::span<const std::uint8_t> packet,
                           std::size_t queue)
{
    if (queue >= queues_.size())
        return false;
    const int fd = queues_[queue].fd;
    if (fd < 0 || packet.empty() || packet.size() > kMaxPacketSize)
        return false;
    std::uint8_t encoded[tunoffload::kVirtioHeaderSize];
    iovec parts[2];
    int count = 0;
    if (offloaded_) {
        tunoffload::encodeHeader(header, encoded);
        parts[count++] = {encoded, sizeof encoded};
    } else if (header.flags != 0 || header.gsoType != tunoffload::kGsoNone) {
        return false;
    }
    parts[count++] = {const_cast<std::uint8_t*>(packet.data()), packet.size()};
    const auto expected = static_cast<ssize_t>((offloaded_ ? sizeof encoded : 0) + packet.size());
    for (;;) {
        const auto written = ::writev(fd, parts, count);
        if (written == expected) {
            if (header.gsoType != tunoffload::kGsoNone)
                joinedFrames_.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        if (written < 0 && errno == EINTR)
            continue;
        return false;
    }
}

} // namespace korvel::platform
