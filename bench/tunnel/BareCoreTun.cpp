// The WireGuard core with nothing of the product around it: a TUN device read and written through the host's
// own packet flow (virtio header, segments cut on read and TCP segments joined on write where the kernel takes
// the offloads), each read batch handed to the core in one call of KorvelTunnelCoreWritePackets where the core
// offers it (else KorvelTunnelCoreWritePacket each), and what the core hands back queued to the device. The
// tunnel benchmark measures the product's path against this, and uses it as the far side.
//
//   korvel_bare_core_tun <core library> <configuration json file> <interface name> [--no-offloads]
//
// --no-offloads opens a plain device of one packet per read and write (the baseline the offloads are weighed
// against). Runs until killed; the caller configures the interface's address and routes once it exists.
#include "core/KorvelTunnelCoreABI.h"
#include "platform/tunnelhost/TunDevice.h"
#include "platform/tunnelhost/TunPacketFlow.h"

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

using korvel::Bytes;
using korvel::platform::TunDevice;
using korvel::platform::TunPacketFlow;

std::shared_ptr<TunPacketFlow> flow;

void onOutput(void*, const std::uint8_t* packet, std::int32_t length, std::int32_t family)
{
    // A full queue drops the packet, as a full device queue would.
    (void)flow->writePacket({packet, static_cast<std::size_t>(length)}, family);
}

void onEvent(void*, const char* json)
{
    std::fprintf(stderr, "core event: %s\n", json);
}

template <typename T> T symbol(void* library, const char* name)
{
    return reinterpret_cast<T>(::dlsym(library, name));
}

struct Core {
    void* handle = nullptr;
    KorvelTunnelCoreWritePacketFunction writePacket = nullptr;
    KorvelTunnelCoreWritePacketsFunction writePackets = nullptr;
    void write(const std::vector<Bytes>& batch, const std::vector<std::int32_t>& families)
    {
        // Reused for every batch of this reader thread (one per device queue): the pointers into its packets.
        thread_local std::vector<const std::uint8_t*> packets;
        thread_local std::vector<std::int32_t> lengths;
        packets.clear();
        lengths.clear();
        for (const auto& packet : batch) {
            packets.push_back(packet.data());
            lengths.push_back(static_cast<std::int32_t>(packet.size()));
        }
        const auto count = static_cast<std::int32_t>(batch.size());
        for (std::int32_t done = 0; done < count;) {
            if (!writePackets) {
                writePacket(handle, packets[done], lengths[done], families[done]);
                ++done;
                continue;
            }
            std::int32_t status = 0;
            const std::int32_t taken = writePackets(handle, packets.data() + done, lengths.data() + done,
                                                    families.data() + done, count - done, &status);
            if (taken < 0)
                break;
            // The refused packet is dropped, as a one-packet write would drop it.
            done += taken + (done + taken < count ? 1 : 0);
        }
    }
};

Core core;

void armRead()
{
    flow->readPackets([](std::vector<Bytes>& batch, std::vector<std::int32_t>& families) {
        core.write(batch, families);
        armRead();
    });
}

} // namespace

int main(int argc, char** argv)
{
    const bool offloads = !(argc == 5 && std::strcmp(argv[4], "--no-offloads") == 0);
    if (argc != 4 && offloads) {
        std::fprintf(stderr, "usage: %s <core library> <configuration file> <interface> [--no-offloads]\n", argv[0]);
        return 2;
    }
    std::stringstream configuration;
    configuration << std::ifstream(argv[2]).rdbuf();
    // Blocked before any thread starts, so only sigwait below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::shared_ptr<TunDevice> device;
    try {
        device =
            std::make_shared<TunDevice>(argv[3], offloads ? TunDevice::Offloads::wanted : TunDevice::Offloads::none,
                                        TunDevice::queuesFor(std::thread::hardware_concurrency()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "TUN device: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "TUN device %s: offload flags 0x%x, %zu queues\n", argv[3], device->offloadFlags(),
                 device->queueCount());
    flow = std::make_shared<TunPacketFlow>(device);

    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 1;
    }
    const auto start = symbol<KorvelTunnelCoreStartFunction>(library, "KorvelTunnelCoreStart");
    const auto capabilities = symbol<KorvelTunnelCoreCapabilitiesFunction>(library, "KorvelTunnelCoreCapabilities");
    core.writePacket = symbol<KorvelTunnelCoreWritePacketFunction>(library, "KorvelTunnelCoreWritePacket");
    core.writePackets = symbol<KorvelTunnelCoreWritePacketsFunction>(library, "KorvelTunnelCoreWritePackets");
    if (!capabilities || (capabilities() & KORVEL_TUNNEL_CORE_CAPABILITY_WRITE_PACKETS) == 0)
        core.writePackets = nullptr;
    if (!start || !core.writePacket ||
        start(configuration.str().c_str(), nullptr, onOutput, onEvent, &core.handle) != 0) {
        std::fprintf(stderr, "the core did not start\n");
        return 1;
    }
    armRead();

    // Until killed: the threads of the flow and of the core do the work.
    int received = 0;
    ::sigwait(&signals, &received);
    std::fprintf(stderr, "write queue drops %llu, waits %llu, frames cut %llu, joined %llu\n",
                 static_cast<unsigned long long>(flow->writeQueueDrops()),
                 static_cast<unsigned long long>(flow->writeQueueWaits()),
                 static_cast<unsigned long long>(device->cutFrames()),
                 static_cast<unsigned long long>(device->joinedFrames()));
    std::fflush(stderr);
    std::_Exit(0);
}
