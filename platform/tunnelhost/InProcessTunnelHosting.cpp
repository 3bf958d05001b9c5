/*
 * Runs a tunnel provider inside the calling process, with the main loop standing between it and
 * the service. Launching checks the profile, builds a host object, passes it to the provider
 * factory and wraps the result in a tunnel. Calls on the tunnel are posted to the main loop before
 * they reach the provider, and completions and events are posted again on the way back. Settings
 * requests from every run end up in one vector, shared by the hosting object and each host.
 */
#include "platform/tunnelhost/InProcessTunnelHosting.h"

#include "platform/concurrency/MainThread.h"

#include <stdexcept>

namespace korvel::platform {
namespace {

// The callback, run from the main loop whichever thread calls it.
template <class... Args> std::function<void(Args...)> onMainLoop(std::function<void(Args...)> callback)
{
    // The wrapper is never empty, even around an empty callback, so the provider can call what it
    // receives without testing it. Each call copies the callback and arguments into its own task,
    // so the wrapper can be called repeatedly and outlive its maker.
    return [callback = std::move(callback)](Args... args) {
        postToMainThread([callback, args...]() mutable {
            if (callback)
                callback(std::move(args)...);
        });
    };
}

// The system as the provider sees it.
class InProcessProviderHost : public TunnelProviderHost {
public:
    InProcessProviderHost(std::optional<TunnelProviderProtocol> protocol, uid_t owner,
                          std::shared_ptr<PacketTunnelFlow> flow, HostedTunnel::Events events,
                          std::shared_ptr<std::vector<std::optional<PacketTunnelNetworkSettings>>> applied)
        : protocol_(std::move(protocol)), owner_(owner), flow_(std::move(flow)), events_(std::move(events)),
          applied_(std::move(applied))
    {
    }

    std::optional<TunnelProviderProtocol> protocolConfiguration() const override { return protocol_; }
    uid_t profileOwner() const override { return owner_; }
    std::shared_ptr<PacketTunnelFlow> packetFlow() const override { return flow_; }

    // Nothing can fail here: the completion gets a null error for every request, including a
    // removal.
    void applyNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                              SettingsCompletion completion) override
    {
        // Captures the vector and the callbacks rather than this, so a queued request still
        // completes after the host object is gone.
        postToMainThread([applied = applied_, settings = std::move(settings), completion = std::move(completion),
                          settingsApplied = events_.settingsApplied] {
            // Recorded first, reported second, completed last: when the provider hears back, the
            // request is already in the list and the service has been told.
            applied->push_back(settings);
            if (settingsApplied)
                settingsApplied(settings);
            if (completion)
                completion(nullptr);
        });
    }

    void reassertingChanged(bool reasserting) override { onMainLoop(events_.reasserting)(reasserting); }
    void cancelTunnel(std::exception_ptr error) override { onMainLoop(events_.cancelled)(std::move(error)); }

private:
    // Set before the provider exists and never changed, so any thread may read them.
    const std::optional<TunnelProviderProtocol> protocol_;
    const uid_t owner_;
    const std::shared_ptr<PacketTunnelFlow> flow_;
    const HostedTunnel::Events events_;
    // Shared with the hosting object and the other runs. It has no lock: it is appended to only in
    // main loop tasks and must be read on the main thread.
    const std::shared_ptr<std::vector<std::optional<PacketTunnelNetworkSettings>>> applied_;
};

// Each queued task holds its own reference to the provider, so dropping the tunnel does not
// destroy the provider under a pending call.
class InProcessTunnel : public HostedTunnel {
public:
    explicit InProcessTunnel(std::shared_ptr<PacketTunnelProvider> provider) : provider_(std::move(provider)) {}

    void start(std::optional<ProviderOptions> options, std::function<void(std::exception_ptr)> completion) override
    {
        // Two hops: this post takes the call in, and the wrapped completion posts the answer out.
        // A provider that completes inside runStart therefore still answers in a later task.
        postToMainThread([provider = provider_, options = std::move(options),
                          completion = onMainLoop(std::move(completion))]() mutable {
            provider->runStart(std::move(options), std::move(completion));
        });
    }

    void stop(ProviderStopReason reason, std::function<void()> completion) override
    {
        postToMainThread([provider = provider_, reason, completion = onMainLoop(std::move(completion))]() mutable {
            provider->runStop(reason, std::move(completion));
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
    std::shared_ptr<PacketTunnelProvider> provider_;
};

} // namespace

// A missing provider factory is refused here rather than at the first launch; the other two
// callbacks may be left empty.
InProcessTunnelHosting::InProcessTunnelHosting(Options options)
    : options_(std::move(options)),
      applied_(std::make_shared<std::vector<std::optional<PacketTunnelNetworkSettings>>>())
{
    if (!options_.makeProvider)
        throw std::invalid_argument("in-process hosting needs a provider factory");
}

// A profile without a protocol configuration is refused just like one that names another provider.
void InProcessTunnelHosting::check(const VPNProfile& profile) const
{
    const auto& protocol = profile.protocolConfiguration;
    if (!protocol || protocol->providerBundleIdentifier != options_.providerBundleIdentifier)
        throw VPNConnectionError(VPNConnectionError::Case::configurationInvalid,
                                 "no provider for this profile runs here");
}

std::shared_ptr<HostedTunnel> InProcessTunnelHosting::launch(const VPNProfile& profile, uid_t owner,
                                                             HostedTunnel::Events events)
{
    // Comes before either factory runs, so a refused profile creates no flow and no provider.
    check(profile);
    const auto& protocol = profile.protocolConfiguration;
    auto host = std::make_shared<InProcessProviderHost>(
        protocol, owner, options_.makeFlow ? options_.makeFlow() : nullptr, std::move(events), applied_);
    // Called directly on the caller's thread, not queued. The host is moved in and no reference is
    // kept here, so it lives only as long as the provider side holds it.
    auto provider = options_.makeProvider(std::move(host));
    if (!provider)
        throw VPNConnectionError(VPNConnectionError::Case::configurationInvalid, "the provider could not be made");
    // The provider has not been started yet; that waits for start on the returned tunnel.
    return std::make_shared<InProcessTunnel>(std::move(provider));
}

} // namespace korvel::platform
