// The WireGuard core with nothing of the product around it: packets read from a TUN device go straight into
// the core, what the device has ready in one call of KorvelTunnelCoreWritePackets where the core offers it (else
// KorvelTunnelCoreWritePacket each), and what the core hands back is written to the device. The tunnel benchmark
// measures the product's path against this, and uses it as the far side.
//
//   korvel_bare_core_tun <core library> <configuration json file> <interface name>
//
// Runs until killed; the caller configures the interface's address and routes once it exists.
#include "core/KorvelTunnelCoreABI.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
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
    const auto capabilities = symbol<KorvelTunnelCoreCapabilitiesFunction>(library, "KorvelTunnelCoreCapabilities");
    auto writePackets = symbol<KorvelTunnelCoreWritePacketsFunction>(library, "KorvelTunnelCoreWritePackets");
    if (!capabilities || (capabilities() & KORVEL_TUNNEL_CORE_CAPABILITY_WRITE_PACKETS) == 0)
        writePackets = nullptr;
    void* handle = nullptr;
    if (!start || !writePacket || start(configuration.str().c_str(), nullptr, onOutput, onEvent, &handle) != 0) {
        std::fprintf(stderr, "the core did not start\n");
        return 1;
    }

    // Reads until the device has nothing more ready (or the batch is full), then hands the batch over.
    constexpr int batch = 64;
    static std::uint8_t buffers[batch][65536];
    const std::uint8_t* packets[batch];
    std::int32_t lengths[batch], families[batch];
    if (::fcntl(tunFd, F_SETFL, ::fcntl(tunFd, F_GETFL) | O_NONBLOCK) != 0)
        return 1;
    pollfd ready{tunFd, POLLIN, 0};
    for (;;) {
        int count = 0;
        while (count < batch) {
            const ssize_t n = ::read(tunFd, buffers[count], sizeof buffers[count]);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            if (n <= 0)
                return 1;
            packets[count] = buffers[count];
            lengths[count] = static_cast<std::int32_t>(n);
            families[count] =
                (buffers[count][0] >> 4) == 6 ? KORVEL_TUNNEL_CORE_FAMILY_IPV6 : KORVEL_TUNNEL_CORE_FAMILY_IPV4;
            ++count;
        }
        if (count == 0) {
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR)
                return 1;
            continue;
        }
        for (int done = 0; done < count;) {
            if (writePackets) {
                std::int32_t status = 0;
                const std::int32_t taken =
                    writePackets(handle, packets + done, lengths + done, families + done, count - done, &status);
                // The refused packet is dropped, as a one-packet write would drop it.
                done += (taken < 0 ? count - done : taken) + (taken >= 0 && done + taken < count ? 1 : 0);
            } else {
                writePacket(handle, packets[done], lengths[done], families[done]);
                ++done;
            }
        }
    }
}
