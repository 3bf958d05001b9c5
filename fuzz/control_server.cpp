// The tunnel host's control server, as any local peer reaches it: the input is what one connection sends. The
// server answers or closes that connection, never crashes, and is left with no connection once the peer goes.
#include "fuzz/FuzzSupport.h"

#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "platform/tunnelhost/VPNControlServer.h"
#include "platform/vpn/VPNPreferencesStore.h"

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace korvel;
using namespace korvel::platform;

namespace {

constexpr const char* application = "com.korvel.vpn.macos";
constexpr const char* providerBundle = "com.korvel.vpn.macos.tunnel";

// Starts fail and messages get no reply: nothing leaves the process.
class RefusingProvider : public PacketTunnelProvider {
public:
    using PacketTunnelProvider::PacketTunnelProvider;
    void startTunnel(std::optional<ProviderOptions>, ErrorCompletion completion) override
    {
        completion(std::make_exception_ptr(std::runtime_error("no tunnel while fuzzing")));
    }
    void stopTunnel(ProviderStopReason, std::function<void()> completion) override { completion(); }
    void handleAppMessage(Bytes, MessageCompletion completion) override { completion(std::nullopt); }
};

struct Host {
    Host()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvel-fuzz-control-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        folder = pattern;
        InProcessTunnelHosting::Options hostingOptions;
        hostingOptions.providerBundleIdentifier = providerBundle;
        hostingOptions.makeProvider = [](std::shared_ptr<TunnelProviderHost> host) {
            return std::make_shared<RefusingProvider>(std::move(host));
        };
        auto hosting = std::make_shared<InProcessTunnelHosting>(hostingOptions);
        auto store = std::make_shared<FileVPNPreferencesStore>(folder / "profiles" / "vpn-profiles.json");
        service = LocalVPNService::create(store, application, hosting, {});
        VPNControlServer::Options options;
        options.socketPath = (folder / "control.sock").string();
        options.serviceFor = [this](const std::string& asked) { return asked == application ? service : nullptr; };
        server = std::make_unique<VPNControlServer>(options);
        server->listen();
    }

    static void turn()
    {
        QCoreApplication::processEvents();
        MainThreadExecutor::shared().runPending();
    }

    int argc = 1;
    char name[16] = "control_server";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    std::filesystem::path folder;
    std::shared_ptr<LocalVPNService> service;
    std::unique_ptr<VPNControlServer> server;
};

Host& host()
{
    // Kept for the whole run: the event loop and the socket are made once.
    static Host* made = new Host;
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& h = host();
    // Every input starts from an empty store.
    std::error_code ignored;
    std::filesystem::remove_all(h.folder / "profiles", ignored);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (h.folder / "control.sock").c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fuzz::finding("the control socket does not take a connection");
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    char sink[65536];
    for (int round = 0; round < 200; ++round) {
        if (written < size) {
            const auto n = ::send(fd, data + written, size - written, MSG_NOSIGNAL);
            if (n > 0)
                written += static_cast<std::size_t>(n);
        }
        Host::turn();
        // Answers are read and let go, so the server never waits on this peer.
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        if (written == size && round >= 20)
            break;
    }
    ::close(fd);
    for (int round = 0; round < 200 && h.server->connectionCount() > 0; ++round)
        Host::turn();
    if (h.server->connectionCount() != 0)
        fuzz::finding("a connection outlived its peer");
    return 0;
}
