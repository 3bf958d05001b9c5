// The WireGuard core with nothing of the product around it: packets read from a TUN device go straight into
// KorvelTunnelCoreWritePacket, and what the core hands back is written to the device. The tunnel benchmark
// measures the product's path against this.
//
//   korvel_bare_core_tun <core library> <configuration json file> <interface name>
//
// Runs until killed; the caller configures the interface's address and routes once it exists.
#include "core/KorvelTunnelCoreABI.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int tunFd = -1;

void onOutput(void*, const std::uint8_t* packet, std::int32_t length, std::int32_t)
{
    // A full device queue drops the packet, as the kernel would.
    (void)!::write(tunFd, packet, static_cast<std::size_t>(length));
}

void onEvent(void*, const char* json)
{
    std::fprintf(stderr, "core event: %s\n", json);
}

template <typename T> T symbol(void* library, const char* name)
{
    return reinterpret_cast<T>(::dlsym(library, name));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <core library> <configuration file> <interface>\n", argv[0]);
        return 2;
    }
    std::stringstream configuration;
    configuration << std::ifstream(argv[2]).rdbuf();

    tunFd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, argv[3], IFNAMSIZ - 1);
    if (tunFd < 0 || ::ioctl(tunFd, TUNSETIFF, &request) != 0) {
        std::perror("TUN device");
        return 1;
    }

    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 1;
    }
    const auto start = symbol<KorvelTunnelCoreStartFunction>(library, "KorvelTunnelCoreStart");
    const auto writePacket = symbol<KorvelTunnelCoreWritePacketFunction>(library, "KorvelTunnelCoreWritePacket");
    void* handle = nullptr;
    if (!start || !writePacket || start(configuration.str().c_str(), nullptr, onOutput, onEvent, &handle) != 0) {
        std::fprintf(stderr, "the core did not start\n");
        return 1;
    }

    static std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(tunFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        const std::int32_t family =
            (buffer[0] >> 4) == 6 ? KORVEL_TUNNEL_CORE_FAMILY_IPV6 : KORVEL_TUNNEL_CORE_FAMILY_IPV4;
        writePacket(handle, buffer, static_cast<std::int32_t>(n), family);
    }
}
