#include "extension/hosting/LinuxTunnelHosting.h"

#include "extension/core/TunnelCoreError.h"
#include "extension/provider/PacketTunnelProvider.h"
#include "extension/provider/TunnelNetworkSettings.h"
#include "extension/verification/TunnelProfileReader.h"
#include "platform/concurrency/MainThread.h"
#include "platform/log/Logger.h"
#include "platform/log/Milestones.h"
#include "shared/models/SharedIdentifiers.h"

#include <stdexcept>

namespace korvel {

struct LinuxTunnelHosting::MachineClaim {
    const void* holder = nullptr;
    // What a keeping stop left for the next run.
    std::unique_ptr<Host::KeptInterface> kept;
    // Moves with every release, so a keeping stop under way at one closes instead.
    std::uint64_t releases = 0;
};

namespace {

using platform::HostedTunnel;
using platform::ProviderOptions;
using platform::ProviderStopReason;
using platform::TunnelProviderProtocol;

const platform::Logger& hostingLog()
{
    static const platform::Logger log("com.korvel.vpn", "tunnel-hosting");
    return log;
}

// The callback, run from the main loop whichever thread calls it.
template <class... Args> std::function<void(Args...)> onMainLoop(std::function<void(Args...)> callback)
{
    return [callback = std::move(callback)](Args... args) {
        postToMainThread([callback, args...]() mutable {
            if (callback)
                callback(std::move(args)...);
        });
    };
}

// The default host: the machine's own interface, routes and resolver.
class MachineHost : public LinuxTunnelHosting::Host {
public:
    MachineHost(platform::LinuxTunnelHost::Options options, std::optional<TunnelProviderProtocol> protocol)
        : host_(std::make_shared<platform::LinuxTunnelHost>(std::move(options), std::move(protocol)))
    {
    }

    void open() override { host_->open(); }
    void close() override { host_->close(); }
    std::unique_ptr<KeptInterface> closeKeepingInterface() override
    {
        auto kept = std::make_unique<Kept>();
        kept->host = host_->keepInterface();
        if (kept->host)
            return kept;
        host_->close();
        return nullptr;
    }
    void adopt(std::unique_ptr<KeptInterface> kept) override
    {
        auto* ours = dynamic_cast<Kept*>(kept.get());
        host_->adopt(ours ? std::move(ours->host) : nullptr);
    }
    std::optional<TunnelProviderProtocol> protocolConfiguration() const override
    {
        return host_->protocolConfiguration();
    }
    std::shared_ptr<platform::PacketTunnelFlow> packetFlow() const override { return host_->packetFlow(); }
    void applyNetworkSettings(std::optional<platform::PacketTunnelNetworkSettings> settings,
                              SettingsCompletion completion) override
    {
        host_->applyNetworkSettings(std::move(settings), std::move(completion));
    }
    void reassertingChanged(bool reasserting) override { host_->reassertingChanged(reasserting); }
    void cancelTunnel(std::exception_ptr error) override { host_->cancelTunnel(std::move(error)); }
    void resolveTunnelEndpoint(const std::string& host, EndpointRule usable, EndpointCompletion completion) override
    {
        host_->resolveTunnelEndpoint(host, std::move(usable), std::move(completion));
    }

private:
    struct Kept : KeptInterface {
        std::unique_ptr<platform::LinuxTunnelHost> host;
    };

    std::shared_ptr<platform::LinuxTunnelHost> host_;
};

// One run's hold on the machine. Completions keep it, not the run, so a run dropped while its provider still
// stops closes the interface only once the stop is through, and nothing holds the provider in a cycle.
class RunMachine {
public:
    RunMachine(std::shared_ptr<LinuxTunnelHosting::Host> host, std::shared_ptr<LinuxTunnelHosting::MachineClaim> claim)
        : host_(std::move(host)), claim_(std::move(claim))
    {
    }
    RunMachine(const RunMachine&) = delete;
    RunMachine& operator=(const RunMachine&) = delete;
    ~RunMachine() { close(); }

    // Main thread. Throws when another run holds the machine or the interface cannot be made.
    void open()
    {
        if (claim_->holder && claim_->holder != this)
            throw std::runtime_error("another tunnel holds the tunnel interface");
        claim_->holder = this;
        try {
            if (claim_->kept)
                host_->adopt(std::move(claim_->kept));
            else
                host_->open();
        } catch (...) {
            close();
            throw;
        }
    }

    // Main thread. What releasesSoFar() is compared with when a keeping stop ends.
    std::uint64_t releasesSoFar() const { return claim_->releases; }

    // Main thread. Ends the run and leaves the interface to the next one, unless a release came since the stop
    // began (then it closes). Never throws.
    void closeKeeping(std::uint64_t releasesAtStop)
    {
        if (claim_->holder != this)
            return;
        if (claim_->releases != releasesAtStop) {
            close();
            return;
        }
        std::unique_ptr<LinuxTunnelHosting::Host::KeptInterface> kept;
        try {
            kept = host_->closeKeepingInterface();
        } catch (const std::exception& error) {
            hostingLog().error(std::string("keeping the tunnel interface failed: ") + error.what());
            close();
            return;
        } catch (...) {
            hostingLog().error("keeping the tunnel interface failed");
            close();
            return;
        }
        claim_->holder = nullptr;
        claim_->kept = std::move(kept);
    }

    // Main thread. Never throws: a failure is logged and the next open removes what is left.
    void close()
    {
        if (claim_->holder != this)
            return;
        try {
            host_->close();
        } catch (const std::exception& error) {
            hostingLog().error(std::string("closing the tunnel interface failed: ") + error.what());
        } catch (...) {
            hostingLog().error("closing the tunnel interface failed");
        }
        claim_->holder = nullptr;
    }

private:
    std::shared_ptr<LinuxTunnelHosting::Host> host_;
    std::shared_ptr<LinuxTunnelHosting::MachineClaim> claim_;
};

// What the provider sees: the run's host, with reasserting and the provider giving up also told to the service.
class RunHost : public platform::TunnelProviderHost {
public:
    RunHost(std::shared_ptr<LinuxTunnelHosting::Host> host, uid_t owner, HostedTunnel::Events events)
        : host_(std::move(host)), owner_(owner), reasserting_(onMainLoop(std::move(events.reasserting))),
          cancelled_(onMainLoop(std::move(events.cancelled))),
          settingsApplied_(onMainLoop(std::move(events.settingsApplied)))
    {
    }

    std::optional<TunnelProviderProtocol> protocolConfiguration() const override
    {
        return host_->protocolConfiguration();
    }
    uid_t profileOwner() const override { return owner_; }
    std::shared_ptr<platform::PacketTunnelFlow> packetFlow() const override { return host_->packetFlow(); }
    // The service learns what took effect (the kill switch lets DNS through to its resolvers) before the
    // provider goes on.
    void applyNetworkSettings(std::optional<platform::PacketTunnelNetworkSettings> settings,
                              SettingsCompletion completion) override
    {
        host_->applyNetworkSettings(settings, [told = settingsApplied_, settings,
                                               completion = std::move(completion)](std::exception_ptr error) {
            if (!error)
                told(settings);
            if (completion)
                completion(std::move(error));
        });
    }
    void reassertingChanged(bool reasserting) override
    {
        host_->reassertingChanged(reasserting);
        reasserting_(reasserting);
    }
    // The service answers with a stop, which closes the interface.
    void cancelTunnel(std::exception_ptr error) override { cancelled_(std::move(error)); }
    void resolveTunnelEndpoint(const std::string& host, EndpointRule usable, EndpointCompletion completion) override
    {
        host_->resolveTunnelEndpoint(host, std::move(usable), std::move(completion));
    }

private:
    // Set before the provider exists and never changed, so any thread may use them.
    const std::shared_ptr<LinuxTunnelHosting::Host> host_;
    const uid_t owner_;
    const std::function<void(bool)> reasserting_;
    const std::function<void(std::exception_ptr)> cancelled_;
    const std::function<void(const std::optional<platform::PacketTunnelNetworkSettings>&)> settingsApplied_;
};

class LinuxHostedTunnel : public HostedTunnel {
public:
    LinuxHostedTunnel(std::shared_ptr<RunMachine> machine, std::shared_ptr<platform::PacketTunnelProvider> provider)
        : machine_(std::move(machine)), provider_(std::move(provider))
    {
    }

    void start(std::optional<ProviderOptions> options, std::function<void(std::exception_ptr)> completion) override
    {
        postToMainThread([machine = machine_, provider = provider_, options = std::move(options),
                          completion = std::move(completion)]() mutable {
            try {
                machine->open();
            } catch (...) {
                if (completion)
                    completion(tunnelStartFailure(std::current_exception()));
                return;
            }
            platform::milestone("host: device opened");
            provider->runStart(std::move(options), [machine, completion](std::exception_ptr error) {
                postToMainThread([machine, completion, error] {
                    if (error)
                        machine->close();
                    if (completion)
                        completion(error ? tunnelStartFailure(error) : nullptr);
                });
            });
        });
    }

    void stop(ProviderStopReason reason, std::function<void()> completion) override
    {
        postToMainThread([machine = machine_, provider = provider_, reason, completion = std::move(completion)] {
            provider->runStop(reason, [machine, completion] {
                platform::milestone("host: provider stopped");
                postToMainThread([machine, completion] {
                    machine->close();
                    platform::milestone("host: device closed");
                    if (completion)
                        completion();
                });
            });
        });
    }

    void stopKeepingInterface(ProviderStopReason reason, std::function<void()> completion) override
    {
        // Counted now: a release the service makes before the posted stop runs still counts against it.
        const auto releases = machine_->releasesSoFar();
        postToMainThread(
            [machine = machine_, provider = provider_, reason, releases, completion = std::move(completion)] {
                provider->runStop(reason, [machine, completion, releases] {
                    platform::milestone("host: provider stopped");
                    postToMainThread([machine, completion, releases] {
                        machine->closeKeeping(releases);
                        platform::milestone("host: device kept");
                        if (completion)
                            completion();
                    });
                });
            });
    }

    void sendMessage(Bytes message, std::function<void(std::optional<Bytes>)> completion) override
    {
        postToMainThread([provider = provider_, message = std::move(message),
                          completion = onMainLoop(std::move(completion))]() mutable {
            provider->runAppMessage(std::move(message), std::move(completion));
        });
    }

    void sleep(std::function<void()> completion) override
    {
        postToMainThread([provider = provider_, completion = onMainLoop(std::move(completion))]() mutable {
            provider->runSleep(std::move(completion));
        });
    }

    void wake() override
    {
        postToMainThread([provider = provider_] { provider->runWake(); });
    }

private:
    std::shared_ptr<RunMachine> machine_;
    std::shared_ptr<platform::PacketTunnelProvider> provider_;
};

} // namespace

LinuxTunnelHosting::LinuxTunnelHosting(Options options)
    : options_(std::move(options)), claim_(std::make_shared<MachineClaim>())
{
    if (!options_.makeHost) {
        options_.makeHost = [hostOptions = options_.host](std::optional<TunnelProviderProtocol> protocol) {
            return std::make_shared<MachineHost>(hostOptions, std::move(protocol));
        };
    }
    if (!options_.makeProvider) {
        options_.makeProvider = [managers = options_.managers](std::shared_ptr<platform::TunnelProviderHost> host) {
            PacketTunnelProvider::Dependencies dependencies;
            dependencies.managers = managers;
            return std::shared_ptr<platform::PacketTunnelProvider>(
                PacketTunnelProvider::create(std::move(host), std::move(dependencies)));
        };
    }
}

void LinuxTunnelHosting::check(const platform::VPNProfile& profile) const
{
    const auto& protocol = profile.protocolConfiguration;
    if (!protocol || protocol->providerBundleIdentifier != SharedIdentifiers::tunnelExtensionBundleIdentifier)
        throw platform::VPNConnectionError(platform::VPNConnectionError::Case::configurationInvalid,
                                           "no provider for this profile runs here");
}

std::vector<std::string> LinuxTunnelHosting::expectedDNSServers(const platform::VPNProfile& profile) const
{
    try {
        check(profile);
        const TunnelProtocolConfiguration protocol{TunnelProtocolConfiguration::Kind::tunnelProvider,
                                                   profile.protocolConfiguration->providerConfiguration};
        return makeDNSSettings(loadTunnelConfiguration(&protocol)).servers;
    } catch (...) {
        return {};
    }
}

void LinuxTunnelHosting::releaseKeptInterface()
{
    ++claim_->releases;
    // The interface and what the last run applied to it go now.
    claim_->kept.reset();
}

std::shared_ptr<HostedTunnel> LinuxTunnelHosting::launch(const platform::VPNProfile& profile, uid_t owner,
                                                         HostedTunnel::Events events)
{
    check(profile);
    const auto& protocol = profile.protocolConfiguration;
    auto host = options_.makeHost(protocol);
    if (!host)
        throw platform::VPNConnectionError(platform::VPNConnectionError::Case::configurationInvalid,
                                           "the tunnel interface could not be prepared");
    auto provider = options_.makeProvider(std::make_shared<RunHost>(host, owner, std::move(events)));
    if (!provider)
        throw platform::VPNConnectionError(platform::VPNConnectionError::Case::configurationInvalid,
                                           "the provider could not be made");
    return std::make_shared<LinuxHostedTunnel>(std::make_shared<RunMachine>(std::move(host), claim_),
                                               std::move(provider));
}

} // namespace korvel
