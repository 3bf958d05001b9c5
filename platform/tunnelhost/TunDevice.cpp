#include "platform/tunnelhost/TunDevice.h"

#include "platform/network/LinuxRouting.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace korvel::platform {
namespace {

constexpr std::size_t kMaxPacketSize = 65535;

} // namespace

TunDevice::TunDevice(const std::string& name) : name_(name)
{
    if (!isValidInterfaceName(name))
        throw std::invalid_argument("invalid interface name");
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "open /dev/net/tun");
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd_, TUNSETIFF, &request) != 0) {
        const int code = errno;
        ::close(fd_);
        throw std::system_error(code, std::generic_category(), "create tun interface");
    }
    // The kernel may hand back another name only for a template; refuse anything but the name asked for.
    if (std::strncmp(request.ifr_name, name.c_str(), IFNAMSIZ) != 0) {
        ::close(fd_);
        throw std::system_error(EINVAL, std::generic_category(), "tun interface name");
    }
    index_ = static_cast<int>(::if_nametoindex(name.c_str()));
    if (index_ <= 0) {
        const int code = errno;
        ::close(fd_);
        throw std::system_error(code, std::generic_category(), "tun interface index");
    }
}

TunDevice::~TunDevice()
{
    close();
}

void TunDevice::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::vector<Bytes> TunDevice::readAvailable(std::size_t maxPackets)
{
    std::vector<Bytes> packets;
    if (fd_ < 0)
        return packets;
    if (readBuffer_.empty())
        readBuffer_.resize(kMaxPacketSize);
    Bytes& buffer = readBuffer_;
    while (packets.size() < maxPackets) {
        const auto received = ::read(fd_, buffer.data(), buffer.size());
        if (received < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (received == 0)
            break;
        packets.emplace_back(buffer.begin(), buffer.begin() + received);
    }
    return packets;
}

bool TunDevice::write(std::span<const std::uint8_t> packet)
{
    if (fd_ < 0 || packet.empty() || packet.size() > kMaxPacketSize)
        return false;
    for (;;) {
        const auto written = ::write(fd_, packet.data(), packet.size());
        if (written == static_cast<ssize_t>(packet.size()))
            return true;
        if (written < 0 && errno == EINTR)
            continue;
        return false;
    }
}

} // namespace korvel::platform
